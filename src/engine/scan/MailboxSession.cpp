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
// again at the next scan.
//
// Delivered once: after STAT the session asks for the unique ids (UIDL) and every
// message's size (one LIST), and reads the account's delivery ledger (DeliveryLedger.h).
// A message whose id is in the ledger with the same size was accepted by the internal
// server in an earlier session: it is neither retrieved nor forwarded again, nor counted
// in NewMessages; the retention rule still applies to it, from the date kept in the
// ledger. StepFor is the one place that decides, per message, between fetching it,
// keeping it and deleting it unseen. An accepted message's id and size are recorded
// before its DELE. The appended records are made durable before QUIT; once the server
// has answered QUIT with "+OK", the ids of this session's deletions and of messages no
// longer on the server leave the ledger (a server may give a gone message's id to a new
// one). A server without UIDL works as before, and one journal line says why
// duplicates can then occur; so does one whose ids the ledger cannot keep.
//
// Never twice at once: the session holds the account's lock file (AccountFiles.h) from
// before the sign-in to the end; a scan that finds it taken leaves the account to the
// scan that holds it, with one journal line (no activity-log line, no failure).
//
// Never unrecorded: before the first SMTP transaction the ledger must be writable. A
// record that still fails after the internal server accepted the message ends the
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
#include "engine/message/MailMessage.h"
#include "engine/oauth/OAuthAccessTokenCache.h"
#include "engine/oauth/OAuthRefresh.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "platform/FileLock.h"
#include "platform/Trim.h"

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

// What the session does with one message.
enum class TStep { Fetch, Keep, Delete };

// The one place that decides it, from what the ledger knows of the message's id (Known:
// null for an id it does not know, or a message without a usable id) and the size the
// server gives the message now.
TStep StepFor(TMemTable& Accounts, const TDeliveryLedger::TEntry* Known, std::uint64_t Size) {
  if (!Known) return TStep::Fetch;
  if (Known->Size) {
    // Another size: the id now names another message (RFC 1939 promises an id only
    // while its message exists).
    if (*Known->Size != Size) return TStep::Fetch;
    return DeleteByRetention(Accounts, Known->Date) ? TStep::Delete : TStep::Keep;
  }
  // Adopted from a ledger that kept no sizes: trusted for a message that stays, but one
  // the retention rule would delete may be a new message under a deleted one's id, so
  // it is fetched rather than deleted unseen (at worst it is delivered once more).
  return DeleteByRetention(Accounts, Known->Date) ? TStep::Fetch : TStep::Keep;
}

// How a refused message is named: its Message-ID, or without one its number.
std::string MessageName(const TMailMessage& Message, int Number) {
  for (const auto& Value : Message.HeaderValues("Message-ID")) {
    const std::string_view Id = platform::Trim(Value);
    if (!Id.empty()) return diagnostics::Printable(Id, 200);
  }
  return "number " + std::to_string(Number);
}

}  // namespace


// The steps of one session and the state they share, in the order they run: Lock,
// SignIn, List, Plan, FetchAndDeliver, Finish; Fail when any of them raised.
class TThreadScanMailBoxes::TSessionSteps {
 public:
  explicit TSessionSteps(TThreadScanMailBoxes& Run);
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
  std::optional<ELedgerError> Unrecorded;     // a record that failed after its message was accepted
  const std::string NoId;
};

TThreadScanMailBoxes::TSessionSteps::TSessionSteps(TThreadScanMailBoxes& R)
    : Run(R),
      Accounts(R.DmScan().dbAccounts),
      Pop3(*R.FPop3),
      Message(*R.FMessage),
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
  Pop3.OnProgress = [&R = Run, &P = Pop3](std::uint64_t) {
    R.FProgress.BytesSoFar = P.OctetsRetrieved();
    R.Report(R.FProgress);
  };
  Pop3.OnTrace = Run.TraceFor("POP3");
}

bool TThreadScanMailBoxes::TSessionSteps::Lock() {
  SetPop3Server(Pop3, Accounts);
  // One scan at a time reads an account, across processes: two sessions on one
  // mailbox would both deliver what neither has recorded yet.
  const std::string LockPath = Run.DataDir + AccountLockFileName(AccountID);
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
  Pop3.Connect();
  if (Pop3.Connected()) return true;
  Run.FFailedAccounts += 1;
  const std::string Line = "Unable to connect to " + AccountName;
  Run.WriteLog(Line);
  Run.Diagnose(diagnostics::TSeverity::Error,
               Line + ": " + Pop3.PeerName() + ": the server closed the connection right after the login");
  return false;
}

void TThreadScanMailBoxes::TSessionSteps::List() {
  // The number of messages, their unique ids when the server has them, and every
  // message's size.
  TPop3Client::TMailboxListing Listing = Pop3.ListMailbox();
  Count = Listing.Count;
  Run.FProgress.MessageCount = Count;
  Run.FProgress.MessageIndex = 0;
  Run.Report(Run.FProgress);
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
  // With every size known and PIPELINING in CAPA, the retrievals are planned: their
  // RETR go out ahead of their turn, and each DELE without awaiting its reply. The
  // steps are decided once, so that the fetch loop asks for exactly what was planned.
  Planned.assign(static_cast<std::size_t>(std::max(Count, 0)) + 1, std::nullopt);
  if (!Sizes) return;
  std::vector<TPop3Client::TPlanned> Plan;
  for (int K = Count; K >= 1; --K) {
    const TStep Step = StepFor(Accounts, KnownOf(K), SizeOf(K));
    Planned[static_cast<std::size_t>(K)] = Step;
    if (Step == TStep::Fetch) Plan.push_back({K, SizeOf(K)});
  }
  if (!Plan.empty() && Pop3.ReadCapabilities()) Pop3.PlanRetrievals(std::move(Plan));
}

void TThreadScanMailBoxes::TSessionSteps::FetchAndDeliver() {
  for (int K = Count; K >= 1; --K) {
    const std::string& Id = IdOf(K);
    const TDeliveryLedger::TEntry* Known = KnownOf(K);
    const std::uint64_t Size = SizeOf(K);
    const std::optional<TStep>& Decided = Planned[static_cast<std::size_t>(K)];
    switch (Decided ? *Decided : StepFor(Accounts, Known, Size)) {
      case TStep::Keep:
        if (!Known->Size) Ledger.Record(Id, Size, Known->Date);  // an adopted entry learns its size
        continue;
      case TStep::Delete:
        Delete(K, Id);
        continue;
      case TStep::Fetch:
        break;
    }
    Run.FNewMessages += 1;
    Run.FProgress.MessageIndex = Count - K + 1;
    Run.Report(Run.FProgress);
    Message.Clear();
    try {
      Pop3.Retrieve(K, Size, Message);  // a message over the maximum size is refused unread
      Run.ForwardMessage(AccountID, Message);
    } catch (const EMessageRefused& Refusal) {
      Run.FRefusedMessages += 1;
      const std::string Line = "Message " + MessageName(Message, K) + " of " + AccountName + " refused: " +
                               diagnostics::Printable(Refusal.what());
      Run.WriteLog(Line);
      // A refusal with a reply code is the internal server's; the others are Torvane's own.
      Run.Diagnose(diagnostics::TSeverity::Error, "Message " + MessageName(Message, K) + " of " + AccountName +
                                                      " refused: " +
                                                      (Refusal.ReplyCode() ? ReasonOf(Refusal) : Refusal.what()));
      continue;  // it stays on the server; the next scan offers it again
    }
    const bool DeleteIt = DeleteByRetention(Accounts, Message.DateUtc());
    try {
      if (!Id.empty()) Ledger.Record(Id, Size, Message.DateUtc());
    } catch (const ELedgerError& E) {
      // Accepted but not recorded: deleting it is still safe, and keeps it from coming
      // again; the session ends here (with QUIT, so that its deletions stand).
      if (DeleteIt) Pop3.Delete(K);
      Unrecorded.emplace(E);
      return;
    }
    if (DeleteIt) Delete(K, Id);
  }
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
  // A refused DELE fails the session, as it does without pipelining.
  Pop3.CheckRefusedDeletes();
}

void TThreadScanMailBoxes::TSessionSteps::Fail(const std::exception* E) {
  // Drop first: whatever happens to the log line, no deletion of this session may
  // take effect. What the ledger recorded goes to disk all the same.
  Pop3.Drop();
  Ledger.Flush();
  // A token the server refused is not offered again: the next session asks the provider.
  if (E && dynamic_cast<const EPop3AuthError*>(E)) ForgetAccessToken(AccountID);
  Run.FFailedAccounts += 1;
  const std::string Line = "Error while connecting to " + AccountName;
  Run.WriteLog(Line);
  // A server's error names that server; Torvane's own (a ledger or lock error names its
  // file) none.
  Run.Diagnose(diagnostics::TSeverity::Error,
               Line + ": " + (E ? ReasonOf(*E) : Pop3.PeerName() + ": unknown error"));
}

void TThreadScanMailBoxes::MailboxSession() {
  TSessionSteps Session(*this);
  try {
    if (!Session.Lock() || !Session.SignIn()) return;
    Session.List();
    Session.Plan();
    Session.FetchAndDeliver();
    Session.Finish();
  } catch (const std::exception& E) {
    Session.Fail(&E);
  } catch (...) {
    Session.Fail(nullptr);
  }
}
