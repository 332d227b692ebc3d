// DnsTestServer: a tiny DNS server on loopback (UDP, 127.0.0.1, a free port) that
// answers SRV questions from a table the test sets, NXDOMAIN for every other name and
// type. A resolver is pointed at it through the detection's Nameserver option, so no
// test touches the machine's resolver configuration or leaves the machine. Every
// question is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/WakePipe.h"

namespace testkit {

struct DnsSrvRecord {
  std::uint16_t Priority = 0, Weight = 0, Port = 0;
  std::string Target;  // "." for "not offered"
};

class DnsTestServer {
 public:
  DnsTestServer();
  ~DnsTestServer();
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  // The records answered for Name (lower case, without the final dot).
  void SetSrv(const std::string& Name, std::vector<DnsSrvRecord> Records);
  // Every name asked, in order.
  std::vector<std::string> Questions() const;

 private:
  void Serve();
  std::string Answer(const std::string& Query);

  std::uint16_t FPort = 0;
  platform::TUniqueFd FSocket;
  TWakePipe FWake{"DnsTestServer"};
  mutable std::mutex FLock;
  std::map<std::string, std::vector<DnsSrvRecord>> FSrv;
  std::vector<std::string> FQuestions;
  std::thread FThread;
};

}  // namespace testkit
