// Every time limit of the mail flow, in one place.
//
// The SMTP limits follow RFC 5321 section 4.5.3.2; the POP3 limits are of the same
// order. Each limit bounds ONE wait (a connect, one reply, one read or write of a data
// block): a peer that stops is cut off by it.
//
// The trickle bound. A peer that sends (or takes) a byte every few seconds never lets a
// single wait expire, so each step of a conversation also has a bound of its own: a
// command with its whole reply, or a message's transfer (RETR, the content after DATA),
// may take at most
//
//     step limit = the step's reply limit + the bytes moved in the step / FloorRate
//
// (StepLimit below; TNetConnection::BeginStep applies it). A session therefore lasts
// at most the sum of its commands' reply limits plus the size of its messages at the
// floor rate, however its peer behaves.
//
// The clients take their limits from the structs below. A scan run takes them from
// RunTimeouts(), which production never changes; tests shorten them for the whole
// process with TScopedRunTimeouts, so that a silent server fails a test in moments.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

namespace timeouts {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// The slowest transfer a step is given time for beyond its reply limit: 8 KiB/s (a
// 50 MB message then has 1 h 47 min on top of its 10 minutes).
inline constexpr std::uint64_t FloorRate = 8 * 1024;  // bytes per second

// The bound of one step that has moved Bytes so far (see above).
inline Millis StepLimit(Millis ReplyLimit, std::uint64_t Bytes) {
  return ReplyLimit + Millis(static_cast<Millis::rep>(Bytes / FloorRate * 1000 + Bytes % FloorRate * 1000 / FloorRate));
}

// The milliseconds left until Deadline, for poll(): 0 once it has passed, rounded up
// otherwise, so that a deadline not yet passed never gives 0 (which would make poll
// return at once, and a caller take a wait that has time left for a time-out), and
// at most INT_MAX.
inline int MillisLeft(std::chrono::steady_clock::time_point Deadline) {
  const auto Left = std::chrono::ceil<Millis>(Deadline - std::chrono::steady_clock::now()).count();
  if (Left <= 0) return 0;
  return Left > INT_MAX ? INT_MAX : static_cast<int>(Left);
}

struct TSmtpTimeouts {
  Millis Connect = 5min;     // TCP connect
  Millis Greeting = 5min;    // the 220 greeting
  Millis Command = 5min;     // EHLO, HELO, RSET
  Millis Mail = 5min;        // MAIL FROM
  Millis Rcpt = 5min;        // each RCPT TO
  Millis DataInit = 2min;    // DATA -> 354
  Millis DataBlock = 3min;   // each write of the message content
  Millis DataTerm = 10min;   // "." -> 250
};

struct TPop3Timeouts {
  Millis Connect = 2min;     // TCP connect
  Millis Greeting = 2min;    // the +OK greeting
  Millis Reply = 10min;      // the status line of each command (USER, PASS, STAT, RETR, DELE)
  Millis DataBlock = 3min;   // each read while a RETR answer streams in
  // The replies after the first of a pipelined flight: a server that lists PIPELINING
  // but throws away what arrived behind a command answers only the first one. Past this
  // the session is read again without pipelining (a correct server answers the rest
  // of a flight at once).
  Millis PipelineStall = 10s;
};

struct TMailTimeouts {
  TSmtpTimeouts Smtp;
  TPop3Timeouts Pop3;
};

// Every limit set to the same value (tests).
inline TMailTimeouts Uniform(Millis Limit) {
  TMailTimeouts T;
  T.Smtp = {Limit, Limit, Limit, Limit, Limit, Limit, Limit, Limit};
  T.Pop3 = {Limit, Limit, Limit, Limit, Limit};
  return T;
}

namespace detail {
inline std::mutex RunTimeoutsGuard;
inline TMailTimeouts RunTimeoutsValue;
}  // namespace detail

// The limits a scan run uses, read once per client.
inline TMailTimeouts RunTimeouts() {
  std::lock_guard Lock(detail::RunTimeoutsGuard);
  return detail::RunTimeoutsValue;
}

inline void SetRunTimeouts(const TMailTimeouts& Value) {
  std::lock_guard Lock(detail::RunTimeoutsGuard);
  detail::RunTimeoutsValue = Value;
}

// Sets the run's limits for the life of the object and restores the earlier ones.
class TScopedRunTimeouts {
 public:
  explicit TScopedRunTimeouts(const TMailTimeouts& Value) : FPrevious(RunTimeouts()) {
    SetRunTimeouts(Value);
  }
  ~TScopedRunTimeouts() { SetRunTimeouts(FPrevious); }
  TScopedRunTimeouts(const TScopedRunTimeouts&) = delete;
  TScopedRunTimeouts& operator=(const TScopedRunTimeouts&) = delete;

 private:
  TMailTimeouts FPrevious;
};

}  // namespace timeouts
