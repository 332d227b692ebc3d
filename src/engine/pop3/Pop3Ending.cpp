// TPop3Client: the two ways to end, named apart: Quit (the last DELE commands and QUIT,
// every answer judged; what went wrong is kept for CheckEnd) and Drop (at once, nothing
// that DELE marked is removed).
#include "engine/pop3/Pop3Client.h"

#include "engine/pop3/Pop3Replies.h"

using namespace pop3;

bool TPop3Client::Quit() noexcept {
  bool Removed = false;
  FEndError = nullptr;
  if (!FConnection.Connected()) {
    FEndError = std::make_exception_ptr(ENetError("QUIT: not connected"));
  } else {
    try {
      FConnection.BeginStep(Timeouts.Reply);
      if (!FMarked && FDeferredDeletes.empty() && FOutstanding.empty()) {
        // Nothing marked: nothing for QUIT to commit, so its answer is not awaited.
        QueueLine("QUIT");
        FlushLines("QUIT");
        FConnection.Close(Timeouts.Reply);
        FState = TState::Closed;
        ResetPipeline();
        WipePassword();
        return true;
      }
      // A pipelined session's last DELE commands go out with QUIT.
      for (const int Number : FDeferredDeletes) {
        QueueLine("DELE " + std::to_string(Number));
        FOutstanding.push_back({TKind::Dele, Number, 0});
      }
      FDeferredDeletes.clear();
      QueueLine("QUIT");
      FlushLines("QUIT");
      // The replies before QUIT's, in order: a RETR sent ahead for a message the session
      // did not ask for after all is read and dropped (within its bound); a DELE not
      // answered "+OK" marked nothing.
      while (!FOutstanding.empty()) {
        const TOutstanding O = FOutstanding.front();
        FOutstanding.pop_front();
        const std::string Verb = VerbOf(O);
        FConnection.BeginStep(Timeouts.Reply);
        const std::string_view Reply = ReadStatus(Verb, Timeouts.Reply);
        if (IsOk(Reply)) {
          if (O.Kind == TKind::Retr)
            ReadMessage(O.Number, O.Announced, [](const char*, std::size_t) {}, TContent::Unchecked);
        } else if (O.Kind == TKind::Dele) {
          FRefusedDeletes.push_back({O.Number, diagnostics::Printable(Reply, 200)});
        }
      }
      FConnection.BeginStep(Timeouts.Reply);
      const std::string_view Reply = ReadStatus("QUIT", Timeouts.Reply);
      Removed = IsOk(Reply);
      if (!Removed)
        throw EPop3Error(RefusedText("QUIT", diagnostics::Printable(Reply, 200)) +
                         "; what this session marked for deletion stays on the server");
    } catch (EEngineError& E) {
      // No "+OK" to QUIT: whether the server removed what DELE marked is not known.
      E.NamePeer(PeerName());
      FEndError = std::current_exception();
    } catch (...) {
      FEndError = std::current_exception();
    }
    FConnection.Close(Timeouts.Reply);
  }
  FState = TState::Closed;
  ResetPipeline();
  WipePassword();
  return Removed;
}

void TPop3Client::CheckEnd() const {
  if (FEndError) std::rethrow_exception(FEndError);
}

void TPop3Client::Drop() noexcept {
  FConnection.Abort();
  FState = TState::Closed;
  ResetPipeline();
}
