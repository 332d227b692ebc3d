// TPop3Client: the pipeline of a session: the planned RETR sent ahead within the window
// (and a NOOP behind the last), DELE written without awaiting its answer, and the
// answers read in order.
#include "engine/pop3/Pop3Client.h"

#include <algorithm>

#include "engine/pop3/Pop3Replies.h"

using namespace pop3;

void TPop3Client::PlanRetrievals(std::vector<TPlanned> Plan) {
  FPlan = std::move(Plan);
  FNextToSend = 0;
  FNoopSent = false;
}

void TPop3Client::SendAhead() {
  while (FNextToSend < FPlan.size()) {
    const TPlanned& P = FPlan[FNextToSend];
    if (MaxMessageSize != 0 && P.Announced > MaxMessageSize) {
      ++FNextToSend;  // refused unread when its turn comes: no RETR
      continue;
    }
    const bool RetrOut = std::any_of(FOutstanding.begin(), FOutstanding.end(),
                                     [](const TOutstanding& O) { return O.Kind == TKind::Retr; });
    // Always one message; beyond it, within the octets and with room for one DELE.
    if (RetrOut && (FOctetsAhead + P.Announced > WindowOctets || FOutstanding.size() + 2 > WindowCommands)) break;
    QueueLine("RETR " + std::to_string(P.Number));
    FOutstanding.push_back({TKind::Retr, P.Number, P.Announced});
    FOctetsAhead += P.Announced;
    ++FNextToSend;
  }
  if (FNextToSend == FPlan.size() && !FPlan.empty() && !FNoopSent) {
    QueueLine("NOOP");
    FOutstanding.push_back({TKind::Noop, 0, 0});
    FNoopSent = true;
  }
}

void TPop3Client::ReadNoopIfNext() {
  if (FOutstanding.empty() || FOutstanding.front().Kind != TKind::Noop) return;
  FOutstanding.pop_front();
  FConnection.BeginStep(Timeouts.Reply);
  ExpectOk("NOOP", Timeouts.Reply);
}

void TPop3Client::ConfirmMessageEnd() {
  if (FUnconfirmed == 0 || FOutstanding.empty()) return;
  const std::string Verb = VerbOf(FOutstanding.front());
  FConnection.BeginStep(Timeouts.Reply);
  FReadAhead = std::string(ReadStatus(Verb, Timeouts.Reply));
  FHasReadAhead = true;
}

std::string TPop3Client::VerbOf(const TOutstanding& O) {
  if (O.Kind == TKind::Noop) return "NOOP";
  return (O.Kind == TKind::Retr ? "RETR " : "DELE ") + std::to_string(O.Number);
}

void TPop3Client::SendPending(const std::string& Verb) {
  WriteDeferredDeletes();
  SendAhead();
  FlushLines(Verb);
}

void TPop3Client::ReadDeleteReply() {
  const TOutstanding O = FOutstanding.front();
  FOutstanding.pop_front();
  const std::string Verb = "DELE " + std::to_string(O.Number);
  FConnection.BeginStep(Timeouts.Reply);
  ExpectOk(Verb, Timeouts.Reply);
}

void TPop3Client::WriteDeferredDeletes() {
  while (!FDeferredDeletes.empty()) {
    if (FOutstanding.size() >= WindowCommands) {
      if (FOutstanding.front().Kind != TKind::Dele) return;  // written once that message has been read
      ReadDeleteReply();
      continue;
    }
    QueueLine("DELE " + std::to_string(FDeferredDeletes.front()));
    FOutstanding.push_back({TKind::Dele, FDeferredDeletes.front(), 0});
    FDeferredDeletes.pop_front();
  }
}

void TPop3Client::Delete(int Number) try {
  RequireTransaction("DELE");
  FMarked = true;
  const std::string Verb = "DELE " + std::to_string(Number);
  if (!Pipelined()) {
    Command(Verb, Verb);
    return;
  }
  // Written now, its reply read in its turn: before the next retrieval's, or by
  // FinishPipeline.
  FDeferredDeletes.push_back(Number);
  WriteDeferredDeletes();
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::CheckRefusedDeletes() const {
  if (FRefusedDeletes.empty()) return;
  const TRefusedDelete& First = FRefusedDeletes.front();
  EPop3Error E(RefusedText("DELE " + std::to_string(First.Number), First.Reply));
  E.NamePeer(PeerName());
  throw E;
}

void TPop3Client::ResetPipeline() noexcept {
  FPipelining = false;
  FFlights.clear();
  FQueued = 0;
  FFlightReplies = 0;
  FUnconfirmed = 0;
  FMarked = false;
  FHasReadAhead = false;
  FNoopSent = false;
  FPlan.clear();
  FNextToSend = 0;
  FOutstanding.clear();
  FDeferredDeletes.clear();
  FOctetsAhead = 0;
}
