// TPop3Client: the POP3 client component of a scan run (RFC 1939).
//
// One client serves the whole account loop; every account starts unconnected. The
// conversation is the one Torvane needs and nothing more: greeting "+OK", CAPA, USER,
// PASS (never APOP), STAT, UIDL, LIST, LIST k, RETR k, DELE k, QUIT. Every command that is
// answered "-ERR" (or anything but "+OK") raises EPop3Error; so does RETR, so that a
// message the server will not hand out is neither forwarded nor deleted. UIDL is
// optional in RFC 1939: a server that refuses it gives "no unique ids", not an error.
// A broken connection or an expired limit raises ENetError naming the command it
// happened in.
//
// Secure transport (Security): implicit TLS runs the handshake before the greeting;
// STLS reads the greeting, asks CAPA, sends STLS only when the server lists it and
// runs the handshake after its "+OK" (RFC 2595); what that CAPA said is forgotten.
// Without STLS in the capabilities, or
// when the handshake or the certificate fails, the session ends before USER: neither
// the user name nor the password is ever sent in the clear on such an account.
//
// Every retrieval is bounded by the size the server announces for the message: the
// multi-line LIST (MessageSizes) gives every message's size in one round trip; a server
// whose LIST fails or does not match STAT is asked LIST k per message instead
// (MessageSize). One announced above MaxMessageSize is not retrieved: it is refused for
// good (EMessageRefused), the session can go on. A RETR whose content grows past the
// announced size plus a margin (AllowedSize), or past MaxMessageSize, is broken off
// (the connection is dropped, EMessageTooLarge). The text says which bound was hit.
//
// An OAuth2 account signs in with SASL XOAUTH2 instead of USER and PASS, in the
// two-step form (RFC 5034): "AUTH XOAUTH2", the server's "+ ", then the base64 of
// "user=NAME\x01auth=Bearer TOKEN\x01\x01" on a line of its own (no initial response
// on the AUTH line: its 255-octet limit is too small for real tokens). A refusal
// comes as "+ " with a base64 JSON error, answered with an empty line, then "-ERR";
// the JSON is decoded into the reason. Some servers accept the AUTH and refuse the
// mailbox later, so the first STAT after an XOAUTH2 sign-in belongs to the sign-in:
// its failure is a sign-in failure (EPop3AuthError) too.
//
// OnTrace, when set, sees every command and status line; the password and the
// XOAUTH2 response are shown masked and a message as its size only.
//
// RETR reads the multi-line answer in large blocks straight from the connection's
// buffer, removes the dot-stuffing, accepts CR LF and lone LF line ends, hands the
// bytes on with CR LF line ends in large chunks, and stops at the terminating "." line.
// A message line longer than MaxMessageLine ends the session ("Line too long").
//
// Pipelining (RFC 2449): Connect asks CAPA once before the sign-in (over TLS when the
// account uses it). A server that lists PIPELINING there gets USER and PASS in one
// round trip, and the listing (ListMailbox: STAT, UIDL, LIST) in one more. Nothing is
// sent behind PASS (or the last AUTH line) before its answer: a server may discard
// what arrived behind it when the sign-in hands the session on. A server that lists it only after the sign-in is
// found by ReadCapabilities. When the session has planned its retrievals
// (PlanRetrievals), the RETR of the next messages go out while the current one is
// handed over, bounded by the window (announced octets, and a number of commands,
// always at least one message), and DELE goes out without awaiting its reply. Replies
// are read in command order and each is judged as it would have been at once. The last
// DELE commands go out with QUIT: Quit reads their replies before QUIT's, and a DELE
// the server refused leaves its message on the server (RefusedDeletes) while the
// others are removed. A broken connection leaves every DELE of the session without
// effect.
//
// Two ways to end, named apart: Quit sends QUIT, waits for the reply (the server now
// removes what DELE marked, and says so with "+OK") and closes; Drop closes at once
// without QUIT, so that nothing marked in this session is removed. Every wait is
// bounded by Timeouts.
//
// The members live in files named after their concern: Pop3Client.cpp (lines on the
// wire, flights, status lines, secrets), Pop3SignIn.cpp (connect, TLS, CAPA, USER and
// PASS or XOAUTH2), Pop3Listing.cpp (STAT, UIDL, LIST), Pop3Retrieval.cpp (RETR and its
// bounds, TOP header marks), Pop3Pipeline.cpp (the read-ahead and DELE) and
// Pop3Ending.cpp (Quit, CheckEnd, Drop); the errors are in Pop3Errors.h.
// The password (or access token) is wiped from memory once it has been sent, and on
// every end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/TransportSettings.h"
#include "engine/base/Diagnostics.h"
#include "engine/base/EngineError.h"
#include "engine/net/Net.h"
#include "engine/base/Timeouts.h"
#include "engine/pop3/Pop3Errors.h"

class TMailMessage;

class TPop3Client {
 public:
  // A status line longer than this ends the session (RFC 1939 allows 512 octets).
  static constexpr std::size_t MaxStatusLine = 64 * 1024;
  // A message line longer than this ends the session. Mail lines are at most 998
  // octets (RFC 5322); real mail breaks that, so the bound is generous while memory
  // stays bounded.
  static constexpr std::size_t MaxMessageLine = 1024 * 1024;
  // Chunks handed to the sink are at most about this large.
  static constexpr std::size_t ChunkSize = 64 * 1024;
  // How far a message's content may grow past the size LIST announced for it: servers
  // count a message's octets in its CR LF form, without dot-stuffing, so a correct
  // server never comes near; a quarter plus 64 KiB leaves room for one that counts
  // lone LF line ends or approximates.
  static std::uint64_t AllowedSize(std::uint64_t Announced) noexcept {
    return Announced + Announced / 4 + 64 * 1024;
  }

  // Receives the unstuffed bytes of a message, in order, in large chunks.
  using TSink = std::function<void(const char* Data, std::size_t Length)>;
  // Told the number of message octets received so far in the current RETR, now and
  // then (about every MiB); for progress display only.
  using TProgress = std::function<void(std::uint64_t OctetsSoFar)>;

  TPop3Client() = default;
  ~TPop3Client();
  TPop3Client(const TPop3Client&) = delete;
  TPop3Client& operator=(const TPop3Client&) = delete;

  // How Connect signs in.
  enum class TAuthMethod { Password, XOAuth2 };

  // Settings, read by Connect.
  std::string Host;
  std::uint16_t Port = 110;
  std::string Username;
  TAuthMethod AuthMethod = TAuthMethod::Password;
  // False: never pipeline, whatever CAPA says (a server known to stall on it).
  bool AllowPipelining = true;
  // True: this server listed PIPELINING when it was last seen (ServerMemory.h), so CAPA,
  // USER and PASS go out in one flight; its CAPA answer still decides the rest.
  bool KnownPipelining = false;
  void SetPassword(std::string_view Password);
  TTransportSecurity Security = TTransportSecurity::Plain;
  // Certificate rules for TLS; its host and port are taken from Host and Port.
  TTlsOptions Tls;
  // The OAuth2 access token for an XOAuth2 sign-in; wiped like the password.
  void SetAccessToken(std::string_view Token);
  timeouts::TPop3Timeouts Timeouts;
  // Readable when the host gives up on the session: every wait ends at once and the
  // connection is dropped (TNetConnection::SetCancelFd). -1: none.
  int CancelFd = -1;
  TProgress OnProgress;
  // The largest message retrieved, in octets of content; 0: no bound of its own.
  std::uint64_t MaxMessageSize = 0;
  diagnostics::TTraceHook OnTrace;

  // Connects, reads the greeting and logs in with USER and PASS (or XOAUTH2). An earlier
  // connection is dropped first. Raises ENetError or EPop3Error (EPop3AuthError for a
  // refused sign-in); the password and the token are wiped either way.
  void Connect();
  // True while the connection is open and the server has not closed it.
  bool Connected();
  // True while the session runs over TLS; the session's facts for a trace.
  bool Secure() const noexcept { return FConnection.Secure(); }
  TTlsInfo TlsInfo() const { return FConnection.TlsInfo(); }
  // STAT: the number of messages in the mailbox (after a sign-in that sent the listing
  // along, the listing's count, its lists read and dropped).
  int CheckMessages();
  // UIDL for a mailbox of Count messages: element k-1 is the unique id of message k,
  // "" for a message without one (missing, not printable characters only, or given to
  // two messages). How long an id may be is the caller's business. nullopt when the
  // server does not offer UIDL.
  std::optional<std::vector<std::string>> UniqueIds(int Count);
  // LIST for a mailbox of Count messages: element k-1 is the size in octets the server
  // announces for message k. nullopt when the server refuses it, or lists other numbers
  // than 1 to Count (STAT): ask MessageSize per message then.
  std::optional<std::vector<std::uint64_t>> MessageSizes(int Count);
  // What a session needs to know of the mailbox before it takes any message.
  struct TMailboxListing {
    int Count = 0;                                    // STAT
    std::optional<std::vector<std::string>> Ids;      // as UniqueIds
    std::optional<std::vector<std::uint64_t>> Sizes;  // as MessageSizes
  };
  // STAT, then UIDL and LIST. With PIPELINING offered the three go out at once, and an
  // empty mailbox gets empty lists; without it, each waits for the one before, and an
  // empty mailbox is asked STAT only.
  TMailboxListing ListMailbox();
  // LIST k: the size in octets the server announces for message k.
  std::uint64_t MessageSize(int Number);
  // RETR k, bounded by Announced (the size LIST gave): hands the message's bytes to
  // Sink. Raises EMessageRefused before RETR when Announced is over MaxMessageSize, and
  // EMessageTooLarge during it (the connection dropped) when the content grows past
  // AllowedSize(Announced) or MaxMessageSize. With a plan (PlanRetrievals, below),
  // Number must be its next message.
  void Retrieve(int Number, std::uint64_t Announced, const TSink& Sink);
  // The same into the message component (BeginLoad, Append..., EndLoad). Returns the
  // message's header mark (HeaderMark.h).
  std::string Retrieve(int Number, std::uint64_t Announced, TMailMessage& Message);
  // A retrieval whose content falls short of what the server announced (the LIST size,
  // beyond ShortfallAllowed; or the octet count in the RETR reply, where it gives one)
  // is not that message: the replies have slipped out of step. It raises EPop3OutOfStep
  // and is not handed over as whole.
  // The margin leaves room for servers that estimate sizes: a quarter, plus up to 256
  // octets (at most another quarter of a small message, which must not come empty).
  static std::uint64_t ShortfallAllowed(std::uint64_t Announced) noexcept {
    return Announced / 4 + std::min<std::uint64_t>(Announced / 4, 256);
  }
  // LIST k, then the above.
  void Retrieve(int Number, const TSink& Sink);
  std::string Retrieve(int Number, TMailMessage& Message);
  // DELE k (written without awaiting its reply in a pipelined session, see below).
  void Delete(int Number);
  // Orderly end: QUIT, its reply awaited (bounded by Timeouts.Reply), then close. True
  // when the server answered "+OK": it has removed what DELE marked. In a pipelined
  // session the DELE commands not yet answered are read first, see RefusedDeletes.
  // Never raises; CheckEnd raises what went wrong.
  bool Quit() noexcept;
  // After Quit: raises the first failure of the end, as the command would have raised
  // it at once: QUIT refused or unanswered, the connection lost while the last replies
  // were due, or replies out of step (EPop3OutOfStep). Nothing when QUIT was answered
  // "+OK". Cleared by Connect.
  void CheckEnd() const;
  // A DELE of a pipelined session that the server did not answer "+OK", as Quit read
  // it: its message was not marked and stays on the server. (Without pipelining a
  // refused DELE raises at once.) Cleared by Connect.
  struct TRefusedDelete {
    int Number;
    std::string Reply;  // cleaned for display
  };
  const std::vector<TRefusedDelete>& RefusedDeletes() const noexcept { return FRefusedDeletes; }
  // Raises for the first of RefusedDeletes the error a DELE refused at once raises.
  void CheckRefusedDeletes() const;
  // Drop the connection without QUIT. Never raises.
  void Drop() noexcept;

  // How failures name this client's server: "POP3 server host:port".
  std::string PeerName() const { return "POP3 server " + Host + ":" + std::to_string(Port); }

  // Pipelining (RFC 2449): true when the server lists PIPELINING in the TRANSACTION
  // state. One that listed it before the sign-in lists it there too (RFC 2449) and is
  // not asked again; any other is asked CAPA now. A server that refuses CAPA offers
  // nothing.
  bool ReadCapabilities();
  bool PipeliningOffered() const noexcept { return FPipelining; }
  // Whether the CAPA answer before the sign-in listed PIPELINING (for ServerMemory).
  bool ListedPipelining() const noexcept { return FListedPipelining; }
  // True when the last Connect sent CAPA, USER and PASS in one flight (KnownPipelining):
  // a refusal then may be a server that threw USER away, and is worth one try without.
  bool SignInSentAhead() const noexcept { return FSentAhead; }

  // The read-ahead of a pipelined session: RETR commands out whose content has not been
  // read are bounded by the octets LIST announced for them (always at least one
  // message) and, with the DELE commands whose reply is still to come, by a number of
  // commands. Unread answers wait in the socket, not in memory.
  static constexpr std::uint64_t WindowOctets = 4 * 1024 * 1024;
  static constexpr std::size_t WindowCommands = 1024;

  // A message the session is going to retrieve, with the size LIST announced for it.
  struct TPlanned {
    int Number;
    std::uint64_t Announced;
  };
  // The retrievals of the session, in the order it will ask for them. When the server
  // offers pipelining, the RETR of the messages after the current one go out ahead of
  // their turn, within the window, and DELE is written without waiting for its reply;
  // every reply is still read, in order, and judged as it would have been at once.
  // Without pipelining (or without a plan) every command waits for its reply.
  void PlanRetrievals(std::vector<TPlanned> Plan);
  // TOP k 0 for each message (pipelined when the server offers it): element i is the
  // header mark (HeaderMark.h) of Messages[i], nullopt when the server refuses TOP.
  std::vector<std::optional<std::string>> HeaderMarks(const std::vector<TPlanned>& Messages);

  // Message octets received by RETR since this client was made (progress).
  std::uint64_t OctetsRetrieved() const noexcept { return FOctetsRetrieved; }

 private:
  // A multi-line answer (CAPA) holds at most this many lines.
  static constexpr int MaxCapabilityLines = 512;
  // Lines a LIST answer may hold beyond the messages STAT counted before it is no
  // answer at all.
  static constexpr int MaxExtraListLines = 1024;

  // XOAuth2 and XOAuth2Response replace User and Pass for an OAuth2 sign-in; Verify is
  // a signed-in session whose first STAT still decides the sign-in.
  enum class TState { Closed, Greeting, Capa, Stls, User, Pass, XOAuth2, XOAuth2Response, Verify, Transaction };
  static const char* StateName(TState State) noexcept;

  // What a CAPA answer lists, of what Torvane uses.
  struct TCapabilities {
    bool Stls = false;
    bool Pipelining = false;
  };
  // CAPA: nullopt when the server refuses it.
  std::optional<TCapabilities> AskCapabilities();
  // The answer to a CAPA already written.
  std::optional<TCapabilities> ReadCapabilityAnswer();
  // PASS with the password, which is wiped.
  void SendPass();
  // Sends one command line and judges its status line; returns the text after "+OK".
  std::string Command(std::string_view Line, std::string_view Shown);
  std::string ExpectOk(std::string_view What, timeouts::Millis Limit);
  void Login();
  void UpgradeToTls();
  void StartTls();
  void LoginXOAuth2();
  // Writes a line holding a secret (PASS, the XOAUTH2 response) and wipes it, also on
  // error; a failure names What.
  void SendSecretLine(std::string& Line, std::string_view What);
  // One command line (traced), as one step; a failure names What.
  void SendLine(std::string_view Line, std::string_view What);
  // Queues one command line (traced) without sending it; a failure names What, by
  // default the line itself.
  void QueueLine(std::string_view Line, std::string_view What);
  void QueueLine(std::string_view Line) { QueueLine(Line, Line); }
  // Sends what is queued; a failure names What. The lines sent together are a flight.
  void FlushLines(std::string_view What);
  // The lines written since the last flight form one.
  void EndFlight() noexcept;
  // STAT's reply (STAT written): the number of messages. After an XOAUTH2 sign-in a
  // refusal is the sign-in's.
  int ReadStat();
  // The next status line (traced); a failure names What.
  std::string_view ReadStatus(std::string_view What, timeouts::Millis Limit);
  void RequireTransaction(const char* What) const;
  // A multi-line listing (UIDL, LIST): sends Verb and reads its status line. True for
  // "+OK" (the lines follow), false for "-ERR" (the server does not offer it); raises
  // for any other answer.
  bool BeginListing(std::string_view Verb);
  // The same for a Verb already written.
  bool ReadListingStatus(std::string_view Verb);
  // The lines of a UIDL and a LIST answer, after its "+OK" (see UniqueIds, MessageSizes).
  std::vector<std::string> ReadUniqueIds(int Count);
  std::optional<std::vector<std::uint64_t>> ReadMessageSizes(int Count);
  // The next line of a listing (traced); a failure names Verb.
  std::string_view ReadListingLine(std::string_view Verb);
  void WipePassword() noexcept;
  void Trace(std::string_view Line) const {
    if (OnTrace) OnTrace(Line);
  }

  // A command written whose reply has not been read yet (pipelining). After the last
  // planned RETR a NOOP goes out, so that the status line after the last message is
  // read (and the replies known to be in step) before that message is handed over.
  enum class TKind { Retr, Dele, Noop };
  struct TOutstanding {
    TKind Kind;
    int Number;
    std::uint64_t Announced;
  };
  bool Pipelined() const noexcept { return FPipelining && !FPlan.empty(); }
  // Writes the RETR of the planned messages after the last one sent, within the window.
  void SendAhead();
  // Reads the reply of the oldest outstanding command, a DELE.
  void ReadDeleteReply();
  // Writes the DELE commands waiting for room in the window.
  void WriteDeferredDeletes();
  // Writes the waiting DELE commands and the RETR the window allows, and sends them; a
  // failure names Verb (the retrieval under way).
  void SendPending(const std::string& Verb);
  // Forgets every command of the pipeline (the connection is gone).
  void ResetPipeline() noexcept;
  // The content of a RETR (or TOP) answer after its status line. For RETR, Counted is the
  // octet count its status line gave (0: none), and a content short of it or of
  // Announced raises EPop3OutOfStep.
  enum class TContent { Message, Top, Unchecked };
  void ReadMessage(int Number, std::uint64_t Announced, const TSink& Sink, TContent Kind = TContent::Message,
                   std::uint64_t Counted = 0);
  // Reads the NOOP that follows the last planned RETR, when it is next.
  void ReadNoopIfNext();
  // Pipelined, the answer to the next command is on its way behind a message: its status
  // line is read (and kept for the reader of that answer) before the message is handed
  // over, so that a message cut short (a "." line the server did not stuff) never goes
  // out. Nothing outstanding: the next status line read confirms it, as unpipelined.
  void ConfirmMessageEnd();
  // The command an outstanding answer belongs to, as its errors name it.
  static std::string VerbOf(const TOutstanding& O);
  // The bound of a message's content and its description, from its announced size.
  std::uint64_t ContentLimit(std::uint64_t Announced, std::string& Bound) const;
  // Raises EMessageRefused when Announced is over MaxMessageSize.
  void RefuseOversize(int Number, std::uint64_t Announced) const;

  bool FPipelining = false;
  bool FListedPipelining = false;
  bool FSentAhead = false;
  bool FMarked = false;  // a DELE went out in this session
  // Flights: the number of command lines of each flush whose replies are still to be
  // read, oldest first, and how many replies of the oldest have been read.
  std::deque<std::size_t> FFlights;
  std::size_t FQueued = 0;
  std::size_t FFlightReplies = 0;
  // The message whose content was read last, until a status line has followed it.
  int FUnconfirmed = 0;
  // A status line read ahead by ConfirmMessageEnd, returned by the next ReadStatus.
  bool FHasReadAhead = false;
  std::string FReadAhead;
  std::exception_ptr FEndError;
  bool FNoopSent = false;
  std::vector<TPlanned> FPlan;
  std::size_t FNextToSend = 0;         // index in FPlan of the next RETR to write
  std::deque<TOutstanding> FOutstanding;
  std::uint64_t FOctetsAhead = 0;      // announced octets of the RETR in FOutstanding
  std::deque<int> FDeferredDeletes;    // DELE not yet written: the window was full
  std::vector<TRefusedDelete> FRefusedDeletes;

  TNetConnection FConnection;
  TState FState = TState::Closed;
  std::string FPassword;
  std::string FAccessToken;
  std::uint64_t FOctetsRetrieved = 0;
};
