// OAuthSignIn: see OAuthSignIn.h.
#include "engine/oauth/OAuthSignIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "config/TableSchemas.h"
#include "engine/base/Diagnostics.h"
#include "engine/base/Timeouts.h"
#include "platform/Base64.h"
#include "platform/FileIo.h"
#include "platform/Trim.h"
#include "platform/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both bounds keep a stray local client or an endless paste from growing memory without limit.
constexpr std::size_t MaxRequestHead = 16 * 1024;
constexpr std::size_t MaxPastedLine = 16 * 1024;
// One browser connection may hold the wait loop for at most 10 seconds while its request head is
// read.
constexpr int BrowserReadLimitMs = 10000;
// What an answer without this sign-in's state gets (a page, or a line for a pasted one).
constexpr const char* NotThisSignIn =
    "That answer does not belong to this sign-in (its state does not match); still waiting for the sign-in.";

// Random bytes in unpadded URL-safe Base64, 4 characters per 3 bytes: 48 bytes give a 64-character
// verifier, 18 give a 24-character state.
std::string RandomUrlSafe(std::size_t Bytes) {
  std::string Raw(Bytes, '\0');
  randombytes_buf(Raw.data(), Raw.size());
  return platform::Base64Encode(Raw, platform::TBase64::UrlSafeNoPadding);
}

// The PKCE S256 challenge: 32 bytes of SHA-256 become 43 unpadded Base64 characters.
std::string S256(const std::string& Verifier) {
  unsigned char Hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(Hash, reinterpret_cast<const unsigned char*>(Verifier.data()), Verifier.size());
  return platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(Hash), sizeof Hash),
                                platform::TBase64::UrlSafeNoPadding);
}

platform::TUniqueFd ListenOnLoopback(std::uint16_t& Port) {
  platform::TUniqueFd Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  if (!Fd || ::bind(Fd.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd.Get(), 8) != 0 ||
      ::getsockname(Fd.Get(), reinterpret_cast<sockaddr*>(&A), &Len) != 0)
    throw EOAuthError("Cannot listen on 127.0.0.1 for the browser's redirect: " +
                      platform::ReasonText(errno));
  Port = ntohs(A.sin_port);
  return Fd;
}

void SendPage(int Fd, int Status, const std::string& Text) {
  const std::string Body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Torvane</title></head><body><p>" +
                           Text + "</p></body></html>\n";
  // Only 200 and 400 get their own reason phrases; any other status is labelled Not Found.
  const std::string Answer = "HTTP/1.1 " + std::to_string(Status) + (Status == 200 ? " OK" : Status == 400 ? " Bad Request" : " Not Found") +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(Body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
                             Body;
  std::size_t Done = 0;
  while (Done < Answer.size()) {
    // MSG_NOSIGNAL turns a browser that has already closed into an error instead of SIGPIPE.
    // Partial sends loop, and an error quietly drops the page.
    const ssize_t N = ::send(Fd, Answer.data() + Done, Answer.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Done += static_cast<std::size_t>(N);
  }
}

// Reads one request head from the browser (bounded in size and time); returns the
// query of a "GET /?..." request, "" for anything else (a favicon, a stray request).
std::string QueryOfRequest(int Fd) {
  std::string Head;
  const auto Deadline = Clock::now() + std::chrono::milliseconds(BrowserReadLimitMs);
  // A head ending in a bare LF is accepted as well as CRLF.
  while (Head.find("\r\n\r\n") == std::string::npos && Head.find("\n\n") == std::string::npos) {
    if (Head.size() > MaxRequestHead) return "";
    pollfd P{Fd, POLLIN, 0};
    // Every wait uses the time left to one deadline, so a head sent in many slow pieces still gets
    // 10 seconds in all.
    const int R = ::poll(&P, 1, timeouts::MillisLeft(Deadline));
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) return "";
    char Buf[4096];
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) return "";
    Head.append(Buf, static_cast<std::size_t>(N));
  }
  const std::string Line = Head.substr(0, Head.find_first_of("\r\n"));
  // Only a GET of the root path with a query counts; "GET /favicon.ico HTTP/1.1" gives "".
  if (Line.rfind("GET /?", 0) != 0) return "";
  const std::size_t End = Line.find(' ', 4);
  // Searching from index 4 skips the space after "GET". Example: "GET /?code=a&state=b HTTP/1.1"
  // gives "code=a&state=b".
  return Line.substr(6, End == std::string::npos ? std::string::npos : End - 6);
}

// What came back from the authorization endpoint.
struct TRedirect {
  std::string Code;
  std::string State;
  std::string Error;
  ~TRedirect() { platform::WipeString(Code); }
};

// True when a code or an error came back; the caller checks the state. Every parsed value is wiped
// after copying, unused ones included.
bool ReadRedirect(const std::string& Query, TRedirect& Out) {
  auto Form = ParseUrlForm(Query);
  Out.Code = Form["code"];
  Out.State = Form["state"];
  Out.Error = Form["error"];
  if (!Out.Error.empty() && !Form["error_description"].empty()) Out.Error += ": " + Form["error_description"];
  for (auto& [Name, Value] : Form) platform::WipeString(Value);
  return !Out.Code.empty() || !Out.Error.empty();
}

// The query of a pasted address: the text after '?', up to a '#'.
std::string QueryOfPasted(std::string_view Pasted) {
  const std::string_view Line = platform::Trim(platform::TrimEnd(Pasted, " \t\r"));
  const std::size_t Q = Line.find('?');
  std::string Query(Q == std::string_view::npos ? Line : Line.substr(Q + 1));
  const std::size_t Hash = Query.find('#');
  if (Hash != std::string::npos) Query.resize(Hash);
  return Query;
}

[[noreturn]] void Cancelled() { throw EOAuthError("The sign-in was cancelled"); }

// Waits Interval, or less when CancelFd becomes readable (then raises).
void WaitUnlessCancelled(std::chrono::seconds Interval, int CancelFd) {
  // Without a cancel descriptor this is a plain sleep.
  if (CancelFd < 0) {
    std::this_thread::sleep_for(Interval);
    return;
  }
  const auto Deadline = Clock::now() + Interval;
  for (;;) {
    pollfd P{CancelFd, POLLIN, 0};
    const int R = ::poll(&P, 1, timeouts::MillisLeft(Deadline));
    if (R < 0 && errno == EINTR) continue;
    if (R > 0) Cancelled();
    // Ends on a poll timeout or a passed deadline. EINTR retries with only the time that is left.
    if (R == 0 || Clock::now() >= Deadline) return;
  }
}

void RequireRefreshToken(const TOAuthTokens& Tokens) {
  if (Tokens.RefreshToken.empty())
    throw EOAuthError("The provider gave no refresh token, so Torvane could not sign in on its own later. Check that "
                      "the scope asks for offline access, then sign in again");
}

}  // namespace

std::string AuthorizationAddress(const TOAuthSettings& Settings, const std::string& RedirectURI,
                                 const std::string& State, const std::string& Challenge) {
  TUrlFormFields Query = {{"response_type", "code"},
                       {"client_id", Settings.ClientID},
                       {"redirect_uri", RedirectURI},
                       {"scope", Settings.Scope},
                       {"state", State},
                       {"code_challenge", Challenge},
                       {"code_challenge_method", "S256"}};
  // Google hands out a refresh token only for offline access, and again only after consent.
  if (Settings.Provider == OAuthProviderGoogle) {
    Query.emplace_back("access_type", "offline");
    Query.emplace_back("prompt", "consent");
  }
  // If AuthURL already holds a query, for example "...?tenant=x", the parameters are joined with
  // '&'.
  const char Joiner = Settings.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return Settings.AuthURL + Joiner + UrlFormBody(Query);
}

TOAuthTokens SignInWithDeviceCode(const TOAuthSettings& Settings, std::ostream& Out, const TSignInLimits& Limits,
                                  const TSignInEvents& Events) {
  // Checked first, so that a bad token URL fails before the user is shown a code.
  CheckEndpointUrl(Settings.TokenURL, "token endpoint");
  const TDeviceAuthorization D = RequestDeviceAuthorization(Settings, Limits.Http);
  // Waits the shorter of the caller's limit and the code's lifetime. Example: 900 s and ExpiresIn
  // 600 give 600 s, printed as (600+59)/60 = 10 minutes.
  const auto Wait = std::min<std::chrono::seconds>(Limits.Wait, std::chrono::seconds(D.ExpiresIn));
  Out << "To sign in, open this address on any device:\n\n  " << D.VerificationURI << "\n\nand enter the code:  "
      << D.UserCode << "\n\nWaiting for the sign-in to finish (at most " << (Wait.count() + 59) / 60
      << " minutes)...\n";
  Out.flush();
  if (Events.OnDeviceCode) Events.OnDeviceCode(D.VerificationURI, D.UserCode);
  const auto Deadline = Clock::now() + Wait;
  auto Interval = std::chrono::seconds(D.Interval);
  for (;;) {
    // Stops rather than wait past the deadline. Example: a 5 s interval with 3 s left ends the
    // loop without another poll.
    if (Clock::now() + Interval > Deadline) break;
    WaitUnlessCancelled(Interval, Events.CancelFd);  // the provider asks for this pace between polls
    TOAuthTokens Tokens;
    switch (PollDeviceToken(Settings, D.DeviceCode, Tokens, Limits.Http)) {
      case TDevicePoll::Granted:
        RequireRefreshToken(Tokens);
        return Tokens;
      case TDevicePoll::SlowDown:
        // After a slow_down answer, each later wait is 5 seconds longer.
        Interval += std::chrono::seconds(5);
        break;
      case TDevicePoll::Pending:
        break;
    }
  }
  throw EOAuthError("The code was not entered in time; run the sign-in again");
}

TOAuthTokens SignInWithBrowser(const TOAuthSettings& Settings, std::ostream& Out, int PasteFd,
                               const TSignInLimits& Limits, const TSignInEvents& Events) {
  CheckEndpointUrl(Settings.AuthURL, "authorization endpoint");
  CheckEndpointUrl(Settings.TokenURL, "token endpoint");
  std::uint16_t Port = 0;
  // Listens before building the address, so the redirect URI carries the real port.
  const platform::TUniqueFd Listener = ListenOnLoopback(Port);
  const std::string RedirectURI = "http://127.0.0.1:" + std::to_string(Port) + "/";
  // Only the verifier's S256 goes into the address. The verifier itself is sent with the code
  // exchange and wiped on exit.
  std::string Verifier = RandomUrlSafe(48);
  struct TWipe {
    std::string& S;
    ~TWipe() { platform::WipeString(S); }
  } WipeVerifier{Verifier};
  const std::string State = RandomUrlSafe(18);

  const std::string Address = AuthorizationAddress(Settings, RedirectURI, State, S256(Verifier));
  Out << "Open this address in a browser and sign in:\n\n  " << Address << "\n\n"
      << "Waiting for the browser to come back to " << RedirectURI << " ...\n"
      << "If the browser runs on another machine, it cannot reach this one: after the sign-in, copy the\n"
      << "address it could not open (it starts with " << RedirectURI << ") and paste it here.\n";
  Out.flush();
  if (Events.OnAuthorizationAddress) Events.OnAuthorizationAddress(Address);

  TRedirect Got;
  // poll ignores a negative descriptor, so a missing or closed paste source or a CancelFd of -1
  // simply never fires.
  bool PasteOpen = PasteFd >= 0;
  std::string Pasted;
  const auto Deadline = Clock::now() + Limits.Wait;
  for (;;) {
    pollfd P[3] = {{Listener.Get(), POLLIN, 0}, {PasteOpen ? PasteFd : -1, POLLIN, 0}, {Events.CancelFd, POLLIN, 0}};
    const int Left = timeouts::MillisLeft(Deadline);
    // A time left of 0 is taken as the deadline having passed.
    if (Left == 0) throw EOAuthError("The sign-in did not come back in time; run it again");
    const int R = ::poll(P, 3, Left);
    if (R < 0 && errno == EINTR) continue;
    if (R < 0) throw EOAuthError("Waiting for the browser failed: " + platform::ReasonText(errno));
    // Any event on the cancel descriptor cancels, a hangup included.
    if (P[2].revents) Cancelled();
    if (P[0].revents & POLLIN) {
      const platform::TUniqueFd Browser(::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept goes back to waiting.
      if (!Browser) continue;
      const std::string Query = QueryOfRequest(Browser.Get());
      // Requests with no code and no error, such as a favicon, get 404 and the wait goes on.
      if (!ReadRedirect(Query, Got)) {
        SendPage(Browser.Get(), 404, "Nothing here.");
        continue;
      }
      // Any local process can reach this port: an answer without this sign-in's state
      // is not the provider's, whatever it says. It is refused, and the wait goes on.
      if (Got.State != State) {
        SendPage(Browser.Get(), 400, NotThisSignIn);
        continue;
      }
      // A matching answer ends the wait even when it carries an error; that error is raised after
      // the loop.
      SendPage(Browser.Get(), 200,
               Got.Error.empty()
                   ? "Torvane received the sign-in. You can close this window and return to " + Events.ReturnTo + "."
                   : "The sign-in did not succeed. Please return to " + Events.ReturnTo + ".");
      break;
    }
    if (P[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char C;
      // Reading one byte at a time consumes nothing from PasteFd beyond the newline.
      const ssize_t N = ::read(PasteFd, &C, 1);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) {
        // End of input or a read error stops polling the paste source.
        PasteOpen = false;  // nothing more will be pasted; the browser may still come back
        continue;
      }
      if (C != '\n') {
        // The length is checked before appending, so a line may reach MaxPastedLine + 1 characters
        // before it is refused.
        if (Pasted.size() > MaxPastedLine) throw EOAuthError("The pasted address is too long");
        Pasted += C;
        continue;
      }
      const std::string Query = QueryOfPasted(Pasted);
      // The pasted address may hold an authorization code.
      platform::WipeString(Pasted);
      Pasted.clear();
      if (Query.empty()) continue;
      if (ReadRedirect(Query, Got)) {
        // A matching state ends the wait. A mismatch is printed, and the next line or browser
        // answer overwrites Got.
        if (Got.State == State) break;
        Out << NotThisSignIn << "\n";
      } else {
        Out << "That address holds no sign-in answer; paste the whole address the browser was sent to.\n";
      }
      Out.flush();
    }
  }
  // Wipes a partial paste left over when the browser answered first.
  platform::WipeString(Pasted);

  // The provider's error text is passed through diagnostics::Printable before it is shown.
  if (!Got.Error.empty()) throw EOAuthError("The provider refused the sign-in: " + diagnostics::Printable(Got.Error));
  // The exchange sends the same verifier and redirect URI that went into the authorization
  // address.
  TOAuthTokens Tokens = ExchangeAuthorizationCode(Settings, Got.Code, Verifier, RedirectURI, Limits.Http);
  RequireRefreshToken(Tokens);
  return Tokens;
}
