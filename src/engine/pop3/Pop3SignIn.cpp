// TPop3Client: connecting and signing in: the greeting, TLS (implicit or STLS), CAPA,
// USER and PASS (never anything behind PASS before its answer) or SASL XOAUTH2.
#include "engine/pop3/Pop3Client.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/pop3/Pop3Replies.h"
#include "platform/Base64.h"

using namespace pop3;

namespace {

// A user name or password holding a line end (or NUL) would end the command early
// and smuggle a second one onto the wire; such a value is never sent.
bool SafeArgument(std::string_view Value) {
  return Value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A SASL XOAUTH2 user name or token holding a line end, NUL or the field separator
// \x01 would change what the server reads; such a value is never sent.
bool SafeSaslArgument(std::string_view Value) {
  return SafeArgument(Value) && Value.find('\x01') == std::string_view::npos;
}

// The reason in a server's XOAUTH2 challenge: base64 of a JSON object such as
// {"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"}. Bounded and
// free of control characters; the raw text when it is not such an object.
std::string XOAuth2ErrorText(std::string_view Challenge) {
  std::string Text;
  if (const auto Decoded = platform::Base64Decode(Challenge, platform::TBase64::Standard, " \t")) {
    const auto Doc = nlohmann::json::parse(*Decoded, nullptr, false);
    if (!Doc.is_discarded() && Doc.is_object()) {
      for (const auto& [Key, Value] : Doc.items()) {
        if (!Text.empty()) Text += ", ";
        Text += Key + " " + (Value.is_string() ? Value.get<std::string>() : Value.dump());
      }
    } else {
      Text = *Decoded;
    }
  } else {
    Text = std::string(Challenge);
  }
  return diagnostics::Printable(Text, 300, ' ');
}

// True when a CAPA line names the capability Name (upper case), whatever its case and
// arguments.
bool IsCapability(std::string_view Line, std::string_view Name) {
  const std::string_view Word = Line.substr(0, Line.find(' '));
  return Word.size() == Name.size() && std::equal(Word.begin(), Word.end(), Name.begin(), [](char A, char B) {
           return std::toupper(static_cast<unsigned char>(A)) == B;
         });
}

}  // namespace

void TPop3Client::Connect() try {
  Drop();
  FRefusedDeletes.clear();
  FEndError = nullptr;
  FSentAhead = false;
  struct TWipeOnExit {
    TPop3Client& C;
    ~TWipeOnExit() { C.WipePassword(); }
  } Wipe{*this};

  try {
    Login();
  } catch (...) {
    Drop();
    throw;
  }
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::Login() {
  if (AuthMethod == TAuthMethod::XOAuth2) {
    if (!SafeSaslArgument(Username) || !SafeSaslArgument(FAccessToken))
      throw EPop3Error("POP3 user name or access token holds a control character; not sent");
    if (FAccessToken.empty()) throw EPop3Error("No access token for the XOAUTH2 sign-in");
    // A bearer token is as good as the password for the hour it lives: never in clear text
    // across a network.
    if (Security == TTransportSecurity::Plain && !IsLoopbackHost(Host))
      throw EPop3Error("An OAuth2 access token is sent only over TLS: set Pop3Security to 2 (implicit TLS, port 995) "
                       "or 1 (STLS); nothing sent");
  } else if (!SafeArgument(Username) || !SafeArgument(FPassword)) {
    throw EPop3Error("POP3 user name or password holds a line end; not sent");
  }
  FState = TState::Greeting;
  FConnection.SetMaxLineLength(MaxStatusLine);
  FConnection.SetCancelFd(CancelFd);
  FConnection.Connect(Host, Port, Timeouts.Connect);
  if (Security == TTransportSecurity::ImplicitTls) StartTls();
  FConnection.BeginStep(Timeouts.Greeting);
  ExpectOk("the connection (greeting)", Timeouts.Greeting);
  if (Security == TTransportSecurity::StartTls) UpgradeToTls();
  if (Security != TTransportSecurity::Plain && !FConnection.Secure())
    throw EPop3Error("POP3 session with " + Host + " is not secure; nothing sent");
  // Before the sign-in, so that a server offering PIPELINING gets it in one round trip.
  FState = TState::Capa;
  FConnection.BeginStep(Timeouts.Reply);
  // A server known to pipeline (KnownPipelining) gets CAPA, USER and PASS in one
  // flight; its CAPA answer still decides the rest of the session.
  const bool Ahead = KnownPipelining && AllowPipelining && AuthMethod == TAuthMethod::Password;
  FSentAhead = Ahead;
  QueueLine("CAPA");
  if (Ahead) {
    QueueLine("USER " + Username, "USER");
    SendPass();
  } else {
    FlushLines("CAPA");
  }
  const std::optional<TCapabilities> Offered = ReadCapabilityAnswer();
  FPipelining = AllowPipelining && Offered && Offered->Pipelining;
  FListedPipelining = Offered && Offered->Pipelining;
  if (Ahead) {
    FState = TState::User;
    ExpectOk("USER", Timeouts.Reply);
    FState = TState::Pass;
    FConnection.BeginStep(Timeouts.Reply);
    ExpectOk("PASS", Timeouts.Reply);
    FState = TState::Transaction;
    return;
  }
  if (AuthMethod == TAuthMethod::XOAuth2) {
    LoginXOAuth2();
    return;
  }

  FState = TState::User;
  FConnection.BeginStep(Timeouts.Reply);
  if (FPipelining) {
    QueueLine("USER " + Username, "USER");
  } else {
    Command("USER " + Username, "USER");
    FState = TState::Pass;
    FConnection.BeginStep(Timeouts.Reply);
  }

  SendPass();
  // Nothing goes out behind PASS until it is answered: some servers hand the
  // connection to another process once the sign-in succeeds and throw away whatever
  // arrived behind it.
  if (FPipelining) {
    ExpectOk("USER", Timeouts.Reply);
    FState = TState::Pass;
    FConnection.BeginStep(Timeouts.Reply);
  }
  ExpectOk("PASS", Timeouts.Reply);
  FState = TState::Transaction;
}

void TPop3Client::SendPass() {
  std::string Line;
  Line.reserve(5 + FPassword.size() + 2);
  Line.append("PASS ").append(FPassword).append("\r\n");
  WipePassword();
  Trace("C: PASS " + std::string(diagnostics::MaskedSecret));
  SendSecretLine(Line, "PASS");
}

std::optional<TPop3Client::TCapabilities> TPop3Client::AskCapabilities() {
  QueueLine("CAPA");
  FlushLines("CAPA");
  return ReadCapabilityAnswer();
}

std::optional<TPop3Client::TCapabilities> TPop3Client::ReadCapabilityAnswer() {
  if (!IsOk(ReadStatus("CAPA", Timeouts.Reply))) return std::nullopt;
  TCapabilities Listed;
  for (int Lines = 0;; ++Lines) {
    const std::string_view Line = ReadListingLine("CAPA");
    if (Line == ".") break;
    if (Lines >= MaxCapabilityLines) {
      Drop();
      throw EPop3Error("CAPA answer too long");
    }
    if (IsCapability(Line, "STLS")) Listed.Stls = true;
    if (IsCapability(Line, "PIPELINING")) Listed.Pipelining = true;
  }
  return Listed;
}

void TPop3Client::SendSecretLine(std::string& Line, std::string_view What) {
  try {
    FConnection.WriteSecret(Line, Timeouts.Reply);
  } catch (const ENetError& E) {
    sodium_memzero(Line.data(), Line.size());
    throw ENetError(std::string(What) + ": " + E.what());
  } catch (...) {
    sodium_memzero(Line.data(), Line.size());
    throw;
  }
  sodium_memzero(Line.data(), Line.size());
  ++FQueued;
  EndFlight();
}

void TPop3Client::LoginXOAuth2() {
  FState = TState::XOAuth2;
  SendLine("AUTH XOAUTH2", "AUTH XOAUTH2");
  {
    const std::string_view Line = ReadStatus("AUTH XOAUTH2", Timeouts.Reply);
    if (Line != "+" && Line.substr(0, 2) != "+ ") {
      const std::string Text = diagnostics::Printable(Line, 200);
      Drop();
      throw EPop3AuthError("POP3 server refused AUTH XOAUTH2: " + Text);
    }
  }

  FState = TState::XOAuth2Response;
  std::string Sasl;
  Sasl.reserve(Username.size() + FAccessToken.size() + 32);
  Sasl.append("user=").append(Username).append("\x01" "auth=Bearer ").append(FAccessToken).append("\x01\x01");
  WipePassword();
  std::string Line = platform::Base64Encode(Sasl, platform::TBase64::Standard, 2);
  sodium_memzero(Sasl.data(), Sasl.size());
  Line.append("\r\n");
  Trace("C: " + std::string(diagnostics::MaskedSecret));
  FConnection.BeginStep(Timeouts.Reply);
  SendSecretLine(Line, "XOAUTH2");

  const std::string_view Reply = ReadStatus("XOAUTH2", Timeouts.Reply);
  if (IsOk(Reply)) {
    FState = TState::Verify;
    return;
  }
  std::string Reason;
  if (Reply == "+" || Reply.substr(0, 2) == "+ ") {
    // The error challenge: answer it with an empty line; the server then ends the
    // exchange with "-ERR".
    Reason = XOAuth2ErrorText(Reply.size() > 2 ? Reply.substr(2) : std::string_view());
    SendLine("", "XOAUTH2");
    const std::string_view Final = ReadStatus("XOAUTH2", Timeouts.Reply);
    const std::string FinalText = diagnostics::Printable(Final, 200);
    if (!FinalText.empty()) Reason += " (" + FinalText + ")";
  } else {
    Reason = diagnostics::Printable(Reply, 200);
  }
  Drop();
  throw EPop3AuthError("POP3 server refused the XOAUTH2 sign-in: " + Reason);
}

void TPop3Client::StartTls() {
  FConnection.StartTls(Tls, Host, Port, Timeouts.Greeting, OnTrace);
}

void TPop3Client::UpgradeToTls() {
  FState = TState::Capa;
  FConnection.BeginStep(Timeouts.Reply);
  // The error names the server (PeerName); the text need not.
  const std::string NoStls = "STLS not offered";
  const std::string Fix = "; nothing was sent: use Pop3Security=2 (implicit TLS, port 995) if the server has it";
  const std::optional<TCapabilities> Offered = AskCapabilities();
  if (!Offered) throw EPop3Error(NoStls + " (it refused CAPA)" + Fix);
  if (!Offered->Stls) throw EPop3Error(NoStls + Fix);
  FState = TState::Stls;
  Command("STLS", "STLS");
  StartTls();
}

bool TPop3Client::ReadCapabilities() try {
  RequireTransaction("CAPA");
  if (!AllowPipelining) return false;
  if (FPipelining) return true;  // listed before the sign-in, so listed now (RFC 2449)
  FConnection.BeginStep(Timeouts.Reply);
  const std::optional<TCapabilities> Offered = AskCapabilities();
  FPipelining = Offered && Offered->Pipelining;
  return FPipelining;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}
