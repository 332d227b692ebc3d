// Every time limit of the mail flow, in one place.
//
// The SMTP limits follow RFC 5321 section 4.5.3.2; the POP3 limits are of the same
// order. Each limit bounds ONE wait (a connect, one reply, one read or write of a data
// block): a peer that keeps sending slowly is not cut off, a peer that stops is.
//
// The clients take their limits from the structs below. A scan run takes them from
// RunTimeouts(), which production never changes; tests shorten them for the whole
// process with TScopedRunTimeouts, so that a silent server fails a test in moments.
#pragma once

#include <chrono>
#include <mutex>

namespace timeouts {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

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
};

struct TMailTimeouts {
  TSmtpTimeouts Smtp;
  TPop3Timeouts Pop3;
};

// Every limit set to the same value (tests).
inline TMailTimeouts Uniform(Millis Limit) {
  TMailTimeouts T;
  T.Smtp = {Limit, Limit, Limit, Limit, Limit, Limit, Limit, Limit};
  T.Pop3 = {Limit, Limit, Limit, Limit};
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
