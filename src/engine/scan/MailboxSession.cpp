// MailboxSession: one account's POP3 session within a scan run. Logs in, takes the
// messages from the highest number down to 1, hands each to ForwardMessage and then
// deletes it or keeps it by the account's retention settings, and ends with QUIT.
//
// Mail is never lost: any error drops the connection without QUIT, so that no DELE of
// this session takes effect; a DELE is therefore only ever committed once every
// message before it in the session has been accepted by the internal mail server.
// (With pipelining the last DELE commands go out with QUIT: one the server refuses
// fails the session after QUIT, and the others, all of accepted messages, stand.)
//
// A message that the internal server refuses for good (EMessageRefused), and one that
// is not retrieved at all because its announced size is over MaxMessageSize or that
// names no local recipient, is not an error of the session: it stays on the POP3 server (no DELE), one activity-log line
// names it and the account, and the session goes on with the next message and ends
// with QUIT, so the messages around it are delivered and deleted once. It is offered
// again at the next scan. A busy internal server (EServerBusy: it turned a connection
// away) is no error either, but the session stops there and ends with QUIT: the message
// in hand and the ones after it wait for the next scan.
//
// Delivered once: after STAT the session asks for the unique ids (UIDL) and every
// message's size (one LIST), and reads the account's delivery ledger (DeliveryLedger.h).
// A message whose id is in the ledger with the same size was accepted by the internal
// server in an earlier session: it is neither retrieved nor forwarded again, nor counted
// in NewMessages; the retention rule still applies to it, from the date kept in the
// ledger. StepFor is the one place that decides, per message, between fetching it,
// keeping it and deleting it unseen. An accepted message's id, size and header mark
// (HeaderMark.h) are recorded before its DELE.
//
// Deleted unread only when certainly the message recorded: before a message is deleted
// without being retrieved (its retention has run out, or an earlier session's DELE did
// not take) and when a known id comes with another size (a store that rewrote a
// "Status:" header, or a new message under an old id), its header mark is read with
// "TOP k 0" (one flight for all of them when the server pipelines) and compared with the
// recorded one. Another mark: a new message, fetched and delivered. No TOP: the message
// is fetched and compared; delivered only when it differs. A record without a mark (an
// earlier version's) is never trusted for an unread deletion: such a message is fetched
// instead; one kept on the server learns its mark.
//
// Replies out of step: a message shorter than announced is not delivered, and one after
// which no status line came (a "." line the server did not stuff cut it short) leaves
// the ledger again, so that the next scan fetches it whole (EPop3OutOfStep). QUIT
// refused or unanswered fails the session like any other error.
//
// A server that lists PIPELINING but throws away commands sent ahead (EPop3PipelineStalled)
// is read again at once without pipelining; the account remembers it (PipeliningMemory.h)
// and is not pipelined at later scans. The appended records are made durable before QUIT; once the server
// has answered QUIT with "+OK", the ids of this session's deletions and of messages no
// longer on the server leave the ledger (a server may give a gone message's id to a new
// one). A server without UIDL works as before, and one journal line says why
// duplicates can then occur; so does one whose ids the ledger cannot keep.
//
// Never twice at once: the session holds the mailbox's lock file (AccountFiles.h: one
// per host and user, however many accounts name it) from before the sign-in to the
// end; a scan that finds it taken leaves the account to the scan that holds it, with
// one journal line (no activity-log line, no failure).
//
// Never unrecorded: before the first SMTP transaction the ledger must be writable and
// holds the room its records will take (Reserve). A record that still fails after the internal server accepted the message ends the
// session: that message is still deleted (delete mode), the session ends with QUIT, and
// the failure names the ledger and the system's reason.
//
// An error is logged as one line naming the account (the text the log has always
// had); its reason (server, command, reply or system error) goes to the journal and
// to the host's OnDiagnostic.
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/DatamodScan.h"
#include "config/TableSchemas.h"
#include "engine/scan/AccountClients.h"
#include "engine/scan/AccountFiles.h"
#include "engine/scan/DeliveryLedger.h"
#include "engine/base/Diagnostics.h"
#include "engine/base/EngineError.h"
#include "engine/message/HeaderMark.h"
#include "engine/message/MailMessage.h"
#include "engine/message/MessageName.h"
#include "engine/oauth/OAuthAccessTokenCache.h"
#include "engine/oauth/OAuthRefresh.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/scan/PipeliningMemory.h"
#include "engine/scan/ServerMemory.h"
#include "engine/smtp/DeliveryChannel.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "platform/FileLock.h"

namespace {

// Retention of one message: true when it is to be deleted from the POP3 server.
// Age is counted in whole days (the fraction dropped towards zero) from the message's
// date to now, both local; a message whose date could not be read is older than any
// keep time, one dated in the future is kept.
bool DeleteByRetention(TMemTable& Accounts, std::optional<std::time_t> DateUtc) {
  if (!Accounts.FieldByName("Pop3KeepMessages").AsBoolean()) return true;
  const std::int32_t Keep = Accounts.FieldByName("Pop3KeepTime").AsInteger();
  if (Keep <= 0) return false;
  if (!DateUtc) return true;
  const double Age = std::trunc(LocalDateTimeNow() - ToLocalDateTime(*DateUtc));
  return static_cast<double>(Keep) < Age;
}

// The largest message retrieved, in octets, from the settings row's MaxMessageSize (MB).
std::uint64_t MaxMessageOctets(TMemTable& System) {
  std::int64_t MB = DefaultMaxMessageSizeMB;
  if (const TField* Field = System.FindField("MaxMessageSize"); Field && !System.IsEmpty()) {
    const std::int32_t Stored = Field->AsInteger();
    if (Stored > 0) MB = Stored;
  }
  return static_cast<std::uint64_t>(MB) * 1024 * 1024;
}

// What the session does with one message. Verify: read its header mark (TOP) first;
// Compare: fetch it and deliver it only when its mark is not the recorded one.
enum class TStep { Fetch, Keep, Delete, Verify, Compare };

// The one place that decides it, from what the ledger knows of the message's id (Known:
// null for an id it does not know, or a message without a usable id) and the size the
// server gives the message now. Verify is resolved by Resolve once the mark is known.
TStep StepFor(TMemTable& Accounts, const TDeliveryLedger::TEntry* Known, std::uint64_t Size) {
  if (!Known) return TStep::Fetch;
  const bool SameSize = Known->Size && *Known->Size == Size;
  if (Known->Mark) {
    // Deleted unseen, or taken for the recorded message under another size, only once
    // its mark says it is that message.
    if (!SameSize) return TStep::Verify;
    return DeleteByRetention(Accounts, Known->Date) ? TStep::Verify : TStep::Keep;
  }
  // Recorded without a mark: another size means another message (RFC 1939 promises an
  // id only while its message exists), and nothing proves that a message is the one
  // recorded, so it is fetched rather than deleted unseen (at worst delivered once more).
  if (Known->Size && !SameSize) return TStep::Fetch;
  return DeleteByRetention(Accounts, Known->Date) ? TStep::Fetch : TStep::Keep;
}

// A Verify step once the message's mark is known (nullopt: the server has no TOP).
TStep Resolve(TMemTable& Accounts, const TDeliveryLedger::TEntry& Known, const std::optional<std::string>& Mark) {
  if (!Mark) return TStep::Compare;
  if (*Mark != *Known.Mark) return TStep::Fetch;  // a new message under a recorded id
  return DeleteByRetention(Accounts, Known.Date) ? TStep::Delete : TStep::Keep;
}

}  // namespace

// The steps of one session and the state they share, in the order they run: Lock,
// SignIn, List, Plan, FetchAndDeliver, Finish; Fail when any of them raised.
class TThreadScanMailBoxes::TSessionSteps {
 public:
  // Pipelining false: never pipelined, whatever the server offers. Remembered false:
  // the sign-in is not sent ahead, whatever the server said before.
  TSessionSteps(TThreadScanMailBoxes& Run, bool Pipelining, bool Remembered = true);
  ~TSessionSteps() { Pop3.OnProgress = nullptr; }
  TSessionSteps(const TSessionSteps&) = delete;
  TSessionSteps& operator=(const TSessionSteps&) = delete;
  // False: another scan holds the account; it is left to that scan.
  bool Lock();
  // False: the server closed the connection right after the sign-in (logged).
  bool SignIn();
  void List();
  void Plan();
  void FetchAndDeliver();
  void Finish();
  // The error guard: nothing of this session is deleted, one log line names the account.
  void Fail(const std::exception* E);
  // Ends a session that is to be read again (no log line, no failure): nothing of it is
  // deleted, what it recorded is kept.
  void Abandon() noexcept;

 private:
  const std::string& IdOf(int K) const {
    return Ids && TDeliveryLedger::Trackable((*Ids)[static_cast<std::size_t>(K - 1)])
               ? (*Ids)[static_cast<std::size_t>(K - 1)]
               : NoId;
  }
  const TDeliveryLedger::TEntry* KnownOf(int K) const { return IdOf(K).empty() ? nullptr : Ledger.Find(IdOf(K)); }
  // A server without a usable multi-line LIST is asked LIST k, once per message.
  std::uint64_t SizeOf(int K) { return Sizes ? (*Sizes)[static_cast<std::size_t>(K - 1)] : Pop3.MessageSize(K); }
  void Delete(int K, const std::string& Id) {
    Pop3.Delete(K);
    if (!Id.empty()) Deleted.insert(Id);
  }
  // Warns when the server's ids cannot keep a message from being delivered twice.
  void WarnAboutIds();
  // One message that is fetched: delivered, recorded and deleted or kept. Compare: the
  // recorded message's mark, and the message is handled as known when it has it. False
  // when the session is to end (a record failed, or the internal server is busy).
  bool FetchOne(int K, const std::string& Id, std::uint64_t Size, const TDeliveryLedger::TEntry* Compare);
  // Keep or delete a known message without fetching it; its record learns a size or a
  // mark it did not have (Learned).
  void KeepOrDelete(int K, TStep Step, const std::string& Id, std::uint64_t Size,
                    const std::optional<std::string>& Learned);

  TThreadScanMailBoxes& Run;
  TMemTable& Accounts;
  TPop3Client& Pop3;
  TMailMessage& Message;
  const std::string AccountName;
  std::string Host;
  std::int32_t Port = 0;
  int AccountID = 0;
  std::unique_ptr<platform::TFileLock> AccountLock;
  TDeliveryLedger Ledger;
  int Count = 0;
  std::optional<std::vector<std::string>> Ids;
  std::optional<std::vector<std::uint64_t>> Sizes;
  std::unordered_set<std::string> OnServer;  // trackable ids the server listed
  std::unordered_set<std::string> Deleted;   // ids this session marked with DELE
  std::vector<std::optional<TStep>> Planned;  // by message number: the step decided in Plan
  std::vector<std::optional<std::string>> Marks;  // by message number: marks read with TOP
  std::optional<ELedgerError> Unrecorded;     // a record that failed after its message was accepted
  const std::string NoId;
  std::uint64_t Counted = 0;  // the client's octets already added to the run's progress
  bool UseMemory = true;      // a server seen to pipeline gets its sign-in sent ahead
  TDeliveryChannel Delivery;  // this session's SMTP connections; a kept one gets QUIT at the end
};

TThreadScanMailBoxes::TSessionSteps::TSessionSteps(TThreadScanMailBoxes& R, bool Pipelining, bool Remembered)
    : Run(R),
      Accounts(R.DmScan().dbAccounts),
      Pop3(R.Pop3Client()),
      Message(R.MessageComponent()),
      AccountName(Accounts.FieldByName("AccountName").AsString()) {
  {
    std::string Password = Accounts.FieldByName("Pop3Password").AsString();
    Pop3.SetPassword(Password);
    sodium_memzero(Password.data(), Password.size());
  }
  Host = Accounts.FieldByName("Pop3Server").AsString();
  Port = Accounts.FieldByName("Pop3Port").AsInteger();
  AccountID = Accounts.FieldByName("AccountID").AsInteger();
  Pop3.MaxMessageSize = MaxMessageOctets(Run.DmScan().dbSystem);
  Counted = Pop3.OctetsRetrieved();
  Pop3.OnProgress = [this](std::uint64_t) {
    const std::uint64_t Now = Pop3.OctetsRetrieved();
    Run.FBytesSoFar += Now - Counted;
    Counted = Now;
    Run.Report(Run.Progress());
  };
  Pop3.OnTrace = Run.TraceFor("POP3");
  Pop3.AllowPipelining = Pipelining && !PipeliningStalled(Run.DataDir, AccountID, Host, Port);
  UseMemory = Remembered;
}

bool TThreadScanMailBoxes::TSessionSteps::Lock() {
  SetPop3Server(Pop3, Accounts);
  // One scan at a time reads an account, across processes: two sessions on one
  // mailbox would both deliver what neither has recorded yet.
  const std::string LockPath = Run.DataDir + MailboxLockFileName(Host, Pop3.Username);
  AccountLock = platform::TFileLock::TryLock(LockPath);
  if (AccountLock) return true;
  Run.FSkippedAccounts += 1;
  Run.Diagnose(diagnostics::TSeverity::Warning, AccountName + ": skipped: another scan is reading this account (" +
                                                    LockPath + " is locked); that scan handles its mail");
  return false;
}

bool TThreadScanMailBoxes::TSessionSteps::SignIn() {
  // Checked before anything is fetched: an account that could not forward its mail
  // leaves it all on the server.
  CheckForwardMethod(Accounts.FieldByName("ForwardMethod").AsInteger());
  if (Pop3AuthMethodOf(Accounts) == Pop3AuthOAuth2) {
    Pop3.AuthMethod = TPop3Client::TAuthMethod::XOAuth2;
    const TOAuthSettings Settings = OAuthSettingsOf(Accounts);
    std::string Token = FetchAccessToken(Run.DataDir, Settings);
    Pop3.SetAccessToken(Token);
    sodium_memzero(Token.data(), Token.size());
  } else {
    Pop3.AuthMethod = TPop3Client::TAuthMethod::Password;
  }
  // A server seen to pipeline gets CAPA, USER and PASS in one flight.
  Pop3.KnownPipelining = UseMemory && Run.FServers && Run.FServers->Pipelines(Host, Port);
  Pop3.Connect();
  if (Run.FServers) Run.FServers->Remember(Host, Port, Pop3.ListedPipelining());
  if (Pop3.Connected()) return true;
  const std::string Line = "Unable to connect to " + AccountName;
  const std::string Reason = Pop3.PeerName() + ": the server closed the connection right after the login";
  Run.AccountFailed(AccountName, Reason);
  Run.Diagnose(diagnostics::TSeverity::Error, Line + ": " + Reason);
  Run.WriteLog(Line);
  return false;
}

void TThreadScanMailBoxes::TSessionSteps::List() {
  // The number of messages, their unique ids when the server has them, and every
  // message's size.
  TPop3Client::TMailboxListing Listing = Pop3.ListMailbox();
  Count = Listing.Count;
  Run.Progress().MessageCount = Count;
  Run.FMessagesListed += std::max(Count, 0);
  Run.Progress().MessageIndex = 0;
  Run.Report(Run.Progress());
  Ids = std::move(Listing.Ids);
  Sizes = std::move(Listing.Sizes);
  if (Count >= 1) WarnAboutIds();
  if (Count < 1 || Ids) {
    Ledger.Open(Run.DataDir + TDeliveryLedger::FileName(AccountID), TDeliveryLedger::MailboxKey(Host, Pop3.Username),
                TDeliveryLedger::FormerMailboxKey(Host, Port, Pop3.Username));
    if (Ids)
      for (const auto& Id : *Ids)
        if (TDeliveryLedger::Trackable(Id)) OnServer.insert(Id);
    // Before the first SMTP transaction: a message the internal server accepted must
    // be recorded, or it would come again at every scan.
    if (Count >= 1) Ledger.CheckWritable();
  }
}

void TThreadScanMailBoxes::TSessionSteps::WarnAboutIds() {
  if (!Ids) {
    Run.Diagnose(diagnostics::TSeverity::Warning,
                 AccountName + ": " + Pop3.PeerName() +
                     " does not offer UIDL: a message kept on the server, or left there by a session that "
                     "ended early, is delivered again at the next scan");
    return;
  }
  const auto Untracked =
      std::count_if(Ids->begin(), Ids->end(), [](const std::string& Id) { return !TDeliveryLedger::Trackable(Id); });
  if (Untracked == 0) return;
  Run.Diagnose(diagnostics::TSeverity::Warning,
               AccountName + ": " + Pop3.PeerName() + " gives " + std::to_string(Untracked) +
                   (Untracked == 1 ? " message" : " messages") +
                   " no usable unique id (none, one shared with another message, or one longer than " +
                   std::to_string(TDeliveryLedger::MaxIdLength) +
                   " octets): such a message kept on the server, or left there by a session that ended early, "
                   "is delivered again at the next scan");
}

void TThreadScanMailBoxes::TSessionSteps::Plan() {
  // With every size known the steps are decided once, so that the fetch loop asks for
  // exactly what was planned. Marks are read first for every message that may be
  // deleted unseen, or whose size changed, and for kept ones recorded without a mark;
  // with PIPELINING in CAPA the retrievals are planned: their RETR go out ahead of
  // their turn, and each DELE without awaiting its reply.
  Planned.assign(static_cast<std::size_t>(std::max(Count, 0)) + 1, std::nullopt);
  Marks.assign(Planned.size(), std::nullopt);
  if (!Sizes) {
    // LIST k per message: decided one by one; room for a record of each.
    if (Count >= 1 && Ids) Ledger.Reserve(static_cast<std::size_t>(Count));
    return;
  }
  std::vector<TPop3Client::TPlanned> Top;
  bool AnyFetch = false;
  for (int K = Count; K >= 1; --K) {
    const TDeliveryLedger::TEntry* Known = KnownOf(K);
    const TStep Step = StepFor(Accounts, Known, SizeOf(K));
    Planned[static_cast<std::size_t>(K)] = Step;
    if (Step == TStep::Verify || (Step == TStep::Keep && !Known->Mark)) Top.push_back({K, SizeOf(K)});
    AnyFetch = AnyFetch || Step == TStep::Fetch;
  }
  // A server that lists PIPELINING only after the sign-in is asked now, when there is
  // anything to pipeline.
  const bool Pipelining = (AnyFetch || !Top.empty()) && Pop3.ReadCapabilities();
  if (!Top.empty()) {
    const auto Read = Pop3.HeaderMarks(Top);
    for (std::size_t I = 0; I < Top.size(); ++I) {
      const auto K = static_cast<std::size_t>(Top[I].Number);
      Marks[K] = Read[I];
      if (*Planned[K] == TStep::Verify) Planned[K] = Resolve(Accounts, *KnownOf(Top[I].Number), Read[I]);
    }
  }
  std::vector<TPop3Client::TPlanned> Plan;
  std::size_t Records = 0;
  for (int K = Count; K >= 1; --K) {
    const TStep Step = *Planned[static_cast<std::size_t>(K)];
    if (Step == TStep::Fetch || Step == TStep::Compare) Plan.push_back({K, SizeOf(K)});
    if (!IdOf(K).empty() && Step != TStep::Delete) ++Records;
  }
  if (Records > 0) Ledger.Reserve(Records);
  if (!Plan.empty() && Pipelining) Pop3.PlanRetrievals(std::move(Plan));
}

void TThreadScanMailBoxes::TSessionSteps::FetchAndDeliver() {
  for (int K = Count; K >= 1; --K) {
    // Stopped: the session ends here, with QUIT, after the message handed over last.
    if (Run.FStopRequested) return;
    const std::string& Id = IdOf(K);
    const TDeliveryLedger::TEntry* Known = KnownOf(K);
    const std::uint64_t Size = SizeOf(K);
    const std::optional<TStep>& Decided = Planned[static_cast<std::size_t>(K)];
    TStep Step = Decided ? *Decided : StepFor(Accounts, Known, Size);
    std::optional<std::string> Mark = Marks.empty() ? std::nullopt : Marks[static_cast<std::size_t>(K)];
    if (Step == TStep::Verify) {
      // Without a multi-line LIST, one message at a time.
      Mark = Pop3.HeaderMarks({{K, Size}}).front();
      Step = Resolve(Accounts, *Known, Mark);
    }
    switch (Step) {
      case TStep::Keep:
      case TStep::Delete:
        KeepOrDelete(K, Step, Id, Size, Mark);
        continue;
      case TStep::Fetch:
      case TStep::Compare:
      case TStep::Verify:
        if (!FetchOne(K, Id, Size, Step == TStep::Compare ? Known : nullptr)) return;
        continue;
    }
  }
}

void TThreadScanMailBoxes::TSessionSteps::KeepOrDelete(int K, TStep Step, const std::string& Id, std::uint64_t Size,
                                                        const std::optional<std::string>& Learned) {
  const TDeliveryLedger::TEntry& Known = *KnownOf(K);
  if (Step == TStep::Delete) {
    Delete(K, Id);
    return;
  }
  // A kept message's record follows the message: its size now (a store may have
  // rewritten it), and a mark it did not have.
  const std::optional<std::string> Mark = Known.Mark ? Known.Mark : Learned;
  if (!Known.Size || *Known.Size != Size || Mark != Known.Mark) Ledger.Record(Id, Size, Known.Date, Mark);
}

bool TThreadScanMailBoxes::TSessionSteps::FetchOne(int K, const std::string& Id, std::uint64_t Size,
                                                   const TDeliveryLedger::TEntry* Compare) {
  if (!Compare) {
    Run.FNewMessages += 1;
    Run.Progress().MessageIndex = Count - K + 1;
    Run.FMessagesDone += 1;
    Run.Report(Run.Progress());
  }
  Message.Clear();
  std::string Mark;
  try {
    Mark = Pop3.Retrieve(K, Size, Message);  // a message over the maximum size is refused unread
    if (Compare && Mark == *Compare->Mark) {
      // The recorded message itself (the server has no TOP): not delivered again.
      KeepOrDelete(K, DeleteByRetention(Accounts, Compare->Date) ? TStep::Delete : TStep::Keep, Id, Size, Mark);
      return true;
    }
    if (Compare) {
      Run.FNewMessages += 1;
      Run.Progress().MessageIndex = Count - K + 1;
      Run.FMessagesDone += 1;
      Run.Report(Run.Progress());
    }
    Run.ForwardMessage(AccountID, Message, Delivery);
  } catch (const EMessageRefused& Refusal) {
    Run.FRefusedMessages += 1;
    // A busy internal server would turn the next messages away too: they wait for the
    // next scan with this one, and the session ends with QUIT.
    const bool Busy = dynamic_cast<const EServerBusy*>(&Refusal) != nullptr;
    const std::string What = Busy ? " deferred, the internal mail server is busy: " : " refused: ";
    const std::string Line = "Message " + MessageName(Message, K) + " of " + AccountName + What +
                             diagnostics::Printable(Refusal.what());
    // A refusal with a reply code is the internal server's; the others are Torvane's own.
    // The journal first, as for a failed account.
    Run.Diagnose(diagnostics::TSeverity::Error, "Message " + MessageName(Message, K) + " of " + AccountName + What +
                                                    (Refusal.ReplyCode() || Busy ? ReasonOf(Refusal) : Refusal.what()));
    Run.WriteLog(Line);
    return !Busy;  // it stays on the server; the next scan offers it again
  }
  const bool DeleteIt = DeleteByRetention(Accounts, Message.DateUtc());
  try {
    if (!Id.empty()) Ledger.Record(Id, Size, Message.DateUtc(), Mark);
  } catch (const ELedgerError& E) {
    // Accepted but not recorded: deleting it is still safe, and keeps it from coming
    // again; the session ends here (with QUIT, so that its deletions stand).
    if (DeleteIt) Pop3.Delete(K);
    Unrecorded.emplace(E);
    return false;
  }
  if (DeleteIt) Delete(K, Id);
  return true;
}

void TThreadScanMailBoxes::TSessionSteps::Finish() {
  // Every record durable before QUIT lets a deletion take effect.
  Ledger.Flush();
  // Only a "+OK" to QUIT says the marked messages are gone: then their ids leave the
  // ledger (a server may give an id to a new message once its own is gone). In a
  // pipelined session the last DELE commands went out with QUIT; one the server
  // refused marked nothing, and its message stays (known to the ledger).
  const bool Removed = Pop3.Quit();
  for (const auto& Refused : Pop3.RefusedDeletes()) Deleted.erase(IdOf(Refused.Number));
  if (Unrecorded) throw *Unrecorded;
  if (Removed)
    for (const auto& Id : Deleted) OnServer.erase(Id);
  Ledger.Commit(OnServer);
  // QUIT refused or unanswered, or the connection lost while the last replies were
  // due: the session failed, as it would have at any earlier command.
  Pop3.CheckEnd();
  // A refused DELE fails the session, as it does without pipelining.
  Pop3.CheckRefusedDeletes();
}

void TThreadScanMailBoxes::TSessionSteps::Abandon() noexcept {
  Pop3.Drop();
  Ledger.Flush();
}

void TThreadScanMailBoxes::TSessionSteps::Fail(const std::exception* E) {
  // Drop first: whatever happens to the log line, no deletion of this session may
  // take effect. What the ledger recorded goes to disk all the same.
  Pop3.Drop();
  Ledger.Flush();
  // A message after which the replies went out of step may have been cut short: its
  // record goes, so that the next scan fetches it whole.
  std::string Withdrawn;
  if (const auto* Step = dynamic_cast<const EPop3OutOfStep*>(E); Step && Step->MessageBefore() > 0) {
    const std::string& Id = IdOf(Step->MessageBefore());
    if (!Id.empty() && Ledger.Find(Id)) {
      try {
        Ledger.Withdraw(Id);
        Withdrawn = "; message " + std::to_string(Step->MessageBefore()) + " (" + Id +
                    ") is fetched again at the next scan";
      } catch (const ELedgerError& L) {
        Withdrawn = "; " + std::string(L.what());
      }
    }
  }
  // A token the server refused is not offered again: the next session asks the provider.
  if (E && dynamic_cast<const EPop3AuthError*>(E)) ForgetAccessToken(AccountID);
  const std::string Line = "Error while connecting to " + AccountName;
  // A server's error names that server; Torvane's own (a ledger or lock error names its
  // file) none.
  const std::string Reason = (E ? ReasonOf(*E) : Pop3.PeerName() + ": unknown error") + Withdrawn;
  Run.AccountFailed(AccountName, Reason);
  // The journal first: when the log line cannot be written either (a full disk), the
  // reason that came first is not lost behind the log's.
  Run.Diagnose(diagnostics::TSeverity::Error, Line + ": " + Reason);
  Run.WriteLog(Line);
}

void TThreadScanMailBoxes::MailboxSession() {
  for (bool Again = true, Remembered = true;;) {
    TSessionSteps Session(*this, Again, Remembered);
    try {
      if (!Session.Lock() || !Session.SignIn()) return;
      Session.List();
      Session.Plan();
      Session.FetchAndDeliver();
      Session.Finish();
    } catch (const EPop3PipelineStalled& E) {
      // Read again without pipelining, once; what the first try delivered is in the
      // ledger, so it is not delivered twice.
      if (Again) {
        Session.Abandon();
        Again = false;
        TMemTable& Accounts = DmScan().dbAccounts;
        const int AccountID = Accounts.FieldByName("AccountID").AsInteger();
        std::string Remembered;
        try {
          RememberPipeliningStalled(DataDir, AccountID, Accounts.FieldByName("Pop3Server").AsString(),
                                    Accounts.FieldByName("Pop3Port").AsInteger());
        } catch (const std::exception& R) {
          Remembered = " (not remembered: " + std::string(R.what()) + ")";
        }
        Diagnose(diagnostics::TSeverity::Warning, Accounts.FieldByName("AccountName").AsString() + ": " +
                                                      ReasonOf(E) + "; read again without pipelining, and "
                                                      "this account is no longer pipelined" + Remembered);
        continue;
      }
      Session.Fail(&E);
    } catch (const EPop3Error& E) {
      // USER or PASS refused after the sign-in went out in one flight: a server that
      // threw away what arrived behind CAPA answers so. Once more, one command at a time.
      if (Remembered && Pop3Client().SignInSentAhead() && !dynamic_cast<const EPop3OutOfStep*>(&E)) {
        Session.Abandon();
        Remembered = false;
        continue;
      }
      Session.Fail(&E);
    } catch (const std::exception& E) {
      Session.Fail(&E);
    } catch (...) {
      Session.Fail(nullptr);
    }
    return;
  }
}
