// TPop3Client: the client's lines on the wire: commands written and flights counted,
// status lines read (a follow-up of a pipelined flight within PipelineStall, and after a
// message only a status line), and the secrets it holds. See Pop3Client.h.
#include "engine/pop3/Pop3Client.h"

#include <sodium.h>

#include <chrono>

#include "engine/pop3/Pop3Replies.h"

using namespace pop3;

TPop3Client::~TPop3Client() {
  Drop();
  WipePassword();
}

const char* TPop3Client::StateName(TState State) noexcept {
  switch (State) {
    case TState::Closed: return "closed";
    case TState::Greeting: return "greeting";
    case TState::Capa: return "CAPA";
    case TState::Stls: return "STLS";
    case TState::User: return "USER";
    case TState::Pass: return "PASS";
    case TState::XOAuth2: return "AUTH XOAUTH2";
    case TState::XOAuth2Response: return "XOAUTH2 response";
    case TState::Verify: return "first STAT";
    case TState::Transaction: return "transaction";
  }
  return "?";
}

void TPop3Client::SetPassword(std::string_view Password) {
  WipePassword();
  FPassword.assign(Password.data(), Password.size());
}

void TPop3Client::SetAccessToken(std::string_view Token) {
  WipePassword();
  FAccessToken.assign(Token.data(), Token.size());
}

void TPop3Client::WipePassword() noexcept {
  if (!FPassword.empty()) sodium_memzero(FPassword.data(), FPassword.size());
  FPassword.clear();
  if (!FAccessToken.empty()) sodium_memzero(FAccessToken.data(), FAccessToken.size());
  FAccessToken.clear();
}

std::string_view TPop3Client::ReadStatus(std::string_view What, timeouts::Millis Limit) {
  if (FHasReadAhead) {
    // Read and judged by ConfirmMessageEnd; the string stays until the next read ahead.
    FHasReadAhead = false;
    return FReadAhead;
  }
  // A reply after the first of a flight is due at once from a server that pipelines;
  // one that threw the rest of the flight away never sends it.
  const bool StallBound = !FFlights.empty() && FFlightReplies > 0 && Timeouts.PipelineStall < Limit;
  const auto Started = std::chrono::steady_clock::now();
  std::string_view Line;
  try {
    Line = FConnection.ReadLine(StallBound ? Timeouts.PipelineStall : Limit);
  } catch (const ENetError& E) {
    if (StallBound && std::chrono::steady_clock::now() - Started >= Timeouts.PipelineStall) {
      Drop();
      throw EPop3PipelineStalled(
          "POP3 server answered the first command of a pipelined flight but not " + std::string(What) + " within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Timeouts.PipelineStall).count()) +
          " s: it lists PIPELINING but does not answer commands sent ahead");
    }
    throw ENetError(std::string(What) + ": " + E.what());
  }
  if (!FFlights.empty() && ++FFlightReplies >= FFlights.front()) {
    FFlights.pop_front();
    FFlightReplies = 0;
  }
  if (OnTrace) Trace("S: " + diagnostics::Printable(Line, 1000));
  if (FUnconfirmed != 0) {
    // The first status line after a message says the message ended where the server
    // meant it to.
    const int Before = FUnconfirmed;
    if (!IsStatus(Line)) {
      const std::string Text = diagnostics::Printable(Line, 200);
      Drop();
      throw EPop3OutOfStep("POP3 server's answer to " + std::string(What) + " is not a status line (\"" + Text +
                               "\"): its replies are out of step, and message " + std::to_string(Before) +
                               " may not have arrived whole",
                           Before);
    }
    FUnconfirmed = 0;
  }
  return Line;
}

void TPop3Client::EndFlight() noexcept {
  if (FQueued == 0) return;
  FFlights.push_back(FQueued);
  FQueued = 0;
}

void TPop3Client::SendLine(std::string_view Line, std::string_view What) {
  FConnection.BeginStep(Timeouts.Reply);
  QueueLine(Line, What);
  FlushLines(What);
}

void TPop3Client::QueueLine(std::string_view Line, std::string_view What) {
  if (OnTrace) Trace("C: " + diagnostics::Printable(Line, 1000));
  try {
    FConnection.Write(std::string(Line) + "\r\n", Timeouts.Reply);
  } catch (const ENetError& E) {
    throw ENetError(std::string(What) + ": " + E.what());
  }
  ++FQueued;
}

void TPop3Client::FlushLines(std::string_view What) {
  try {
    FConnection.Flush(Timeouts.Reply);
  } catch (const ENetError& E) {
    throw ENetError(std::string(What) + ": " + E.what());
  }
  EndFlight();
}

std::string TPop3Client::ExpectOk(std::string_view What, timeouts::Millis Limit) {
  const std::string_view Line = ReadStatus(What, Limit);
  if (IsOk(Line)) return std::string(Line.size() > 4 ? Line.substr(4) : std::string_view());
  const std::string Text = diagnostics::Printable(Line, 200);
  Drop();
  throw EPop3Error(RefusedText(What, Text));
}

std::string TPop3Client::Command(std::string_view Line, std::string_view Shown) {
  // The command, its reply and (RETR) the message it brings form one step.
  SendLine(Line, Shown);
  return ExpectOk(Shown, Timeouts.Reply);
}

void TPop3Client::RequireTransaction(const char* What) const {
  if ((FState != TState::Transaction && FState != TState::Verify) || !FConnection.Connected())
    throw EPop3Error(std::string("POP3 ") + What + " without a session (state " + StateName(FState) + ")");
}

bool TPop3Client::Connected() {
  if ((FState != TState::Transaction && FState != TState::Verify) || !FConnection.Connected()) return false;
  if (FConnection.PeerClosed()) {
    Drop();
    return false;
  }
  return true;
}
