// DelayProxy: a TCP proxy on loopback that makes a local server look far away, for the
// benchmark (these machines have no netem qdisc).
//
// It listens on 127.0.0.1 on a free port and connects every client it accepts to the
// target port. Each direction is a pair of threads: a reader stamps every chunk it
// receives with the time it is due at the other end, a writer sends it then, in order.
// A chunk is due after the fixed one-way delay; with a rate cap it is first serialised
// behind the chunks before it at that rate (a link of that bandwidth), then delayed.
// TCP_NODELAY on both sides, so the proxy adds no Nagle delay of its own; a direction
// holds at most a few MiB in flight (then its reader stops reading, as a link's
// window would).
//
// With StripPipelining, a line "PIPELINING" is removed from what the server sends (the
// CAPA answer), so that a server that offers pipelining looks like one that does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>

#include "platform/UniqueFd.h"
#include "support/WakePipe.h"

namespace bench {

class TDelayProxy {
 public:
  struct TOptions {
    std::chrono::microseconds OneWay{0};  // delay of each direction (round trip / 2)
    double BitsPerSecond = 0;             // rate cap of each direction; 0: none
    bool StripPipelining = false;
  };

  TDelayProxy(std::uint16_t TargetPort, TOptions Options);
  ~TDelayProxy();
  TDelayProxy(const TDelayProxy&) = delete;
  TDelayProxy& operator=(const TDelayProxy&) = delete;

  std::uint16_t Port() const { return FPort; }

 private:
  class TLink;
  void Serve();

  std::uint16_t FTargetPort;
  TOptions FOptions;
  std::uint16_t FPort = 0;
  platform::TUniqueFd FListen;
  testkit::TWakePipe FWake{"DelayProxy"};
  std::list<std::unique_ptr<TLink>> FLinks;  // only the serving thread adds; cleared once it has ended
  std::thread FThread;
};

}  // namespace bench
