// MailboxDetection: see MailboxDetection.h.
#include "engine/detect/MailboxDetection.h"

#include <poll.h>

#include <algorithm>

#include "config/TableSchemas.h"
#include "engine/base/Diagnostics.h"
#include "engine/detect/AutoconfigXml.h"
#include "engine/detect/HttpsDocument.h"
#include "engine/detect/Pop3Probe.h"
#include "engine/detect/ProviderTable.h"
#include "engine/detect/SrvLookup.h"
#include "engine/oauth/UrlFormEncoding.h"
#include "platform/SameText.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// An autoconfig document is a few KiB; anything far larger is not one.
constexpr std::size_t MaxDocument = 256 * 1024;

// A zero-timeout poll: any readiness reported on the descriptor counts as cancelled, and a
// negative descriptor never cancels.
bool Cancelled(int Fd) {
  if (Fd < 0) return false;
  pollfd P{Fd, POLLIN, 0};
  return ::poll(&P, 1, 0) > 0;
}

// Clamped at zero so that a passed deadline gives 0, which each source reads as "skip this try".
Millis Left(Clock::time_point Deadline) {
  return std::max(Millis(0), std::chrono::duration_cast<Millis>(Deadline - Clock::now()));
}

// Fills the TDetection it refers to; each source returns true only after Found, so the || chain in
// DetectMailbox stops at the first source that finds a server.
class TDetector {
 public:
  TDetector(TDetection& D, const TDetectOptions& O) : FD(D), FO(O) {}

  // Steps keeps the same lines, in the same order, that OnStep hears.
  void Step(const std::string& Line) {
    FD.Steps.push_back(Line);
    if (FO.OnStep) FO.OnStep(Line);
  }
  bool Stop() const { return Cancelled(FO.CancelFd); }

  // Table entries leave UserName empty, so the whole address is the user name. It always returns
  // true, so a source can end with return Found(...).
  bool Found(TDetectSource Source, std::string Where, TMailboxSettings S) {
    if (S.UserName.empty()) S.UserName = FD.Address;
    FD.Found = std::move(S);
    FD.Source = Source;
    FD.Where = std::move(Where);
    return true;
  }

  bool BuiltIn() {
    const auto P = KnownProvider(FD.Domain);
    if (!P) {
      Step("Built-in table: " + FD.Domain + " is not a provider Torvane knows");
      return false;
    }
    Step("Built-in table: " + FD.Domain + " is served by " + P->Name);
    return Found(TDetectSource::BuiltIn, P->Name, P->Settings);
  }

  // Both URLs share one deadline: with the 10 s default, if the first takes 7 s the second gets 3
  // s; if the first uses it all, the second is only logged as not asked.
  bool Autoconfig() {
    const std::string Urls[] = {
        "https://autoconfig." + FD.Domain + "/mail/config-v1.1.xml?emailaddress=" + UrlFormEncode(FD.Address),
        "https://" + FD.Domain + "/.well-known/autoconfig/mail/config-v1.1.xml"};
    const auto Deadline = Clock::now() + FO.Limits.Autoconfig;
    for (const std::string& Url : Urls) {
      if (Stop()) return false;
      const Millis Limit = Left(Deadline);
      if (Limit.count() == 0) {
        Step("Autoconfig " + Url + ": not asked (the step's " + SecondsText(FO.Limits.Autoconfig) + " are up)");
        continue;
      }
      const THttpsGet Got = HttpsGet(Url, FO.CAFile, Limit, FO.CancelFd, MaxDocument);
      if (!Got.Failure.empty()) {
        // Failure text is cut to 300 printable characters before it goes into the step.
        Step("Autoconfig " + Url + ": " + diagnostics::Printable(Got.Failure, 300));
        continue;
      }
      // Only 200 counts; a redirect is not followed, so it arrives here as its status.
      if (Got.Status != 200) {
        Step("Autoconfig " + Url + ": HTTP status " + std::to_string(Got.Status));
        continue;
      }
      std::string Why;
      // Why explains a document that answered but gave no POP3 server with TLS.
      if (auto S = PopServerOfAutoconfig(Got.Body, FD.Address, Why)) {
        Step("Autoconfig " + Url + ": " + S->Host + ":" + std::to_string(S->Port) + ", " + SecurityText(S->Security));
        return Found(TDetectSource::Autoconfig, Url, *S);
      }
      Step("Autoconfig " + Url + ": " + Why);
    }
    return false;
  }

  // The _pop3s name is asked before _pop3, under one shared deadline.
  bool Srv() {
    const std::pair<std::string, TTransportSecurity> Names[] = {
        {"_pop3s._tcp." + FD.Domain, TTransportSecurity::ImplicitTls},
        {"_pop3._tcp." + FD.Domain, TTransportSecurity::StartTls}};
    const auto Deadline = Clock::now() + FO.Limits.Srv;
    for (const auto& [Name, Security] : Names) {
      if (Stop()) return false;
      const Millis Limit = Left(Deadline);
      if (Limit.count() == 0) {
        Step("DNS SRV " + Name + ": not asked (the step's " + SecondsText(FO.Limits.Srv) + " are up)");
        continue;
      }
      const TSrvAnswer A = LookupSrv(Name, Limit, FO.Nameserver);
      if (!A.Failure.empty()) {
        Step("DNS SRV " + Name + ": " + A.Failure);
        continue;
      }
      // The domain declines this service, so the next name is still asked.
      if (A.NotOffered) {
        Step("DNS SRV " + Name + ": the domain says this service is not offered");
        continue;
      }
      if (!A.Target) {
        Step("DNS SRV " + Name + ": no record");
        continue;
      }
      TMailboxSettings S;
      S.Host = A.Target->Host;
      // The trailing dot of a fully qualified target is dropped: "pop.example.com." becomes
      // "pop.example.com".
      if (!S.Host.empty() && S.Host.back() == '.') S.Host.pop_back();
      S.Port = A.Target->Port;
      S.Security = Security;
      if (Security == TTransportSecurity::StartTls)
        S.Note = "the record names POP3 on a plain port: Torvane asks for STLS there and signs in only after it";
      Step("DNS SRV " + Name + ": " + S.Host + ":" + std::to_string(S.Port) + ", " + SecurityText(Security));
      return Found(TDetectSource::DnsSrv, Name, S);
    }
    return false;
  }

  // Ports are the outer loop: pop.D:995, mail.D:995, D:995, then the same hosts on 110. Each try
  // waits at most min(ProbeWait, time left); with the defaults of 6 s and 30 s, later tries may
  // get less than a full wait.
  bool Probe() {
    const std::string Hosts[] = {"pop." + FD.Domain, "mail." + FD.Domain, FD.Domain};
    const std::pair<std::uint16_t, TTransportSecurity> Ports[] = {{995, TTransportSecurity::ImplicitTls},
                                                                  {110, TTransportSecurity::StartTls}};
    const auto Deadline = Clock::now() + FO.Limits.Probe;
    for (const auto& [Port, Security] : Ports)
      for (const std::string& Host : Hosts) {
        if (Stop()) return false;
        const std::string Where = Host + ":" + std::to_string(Port);
        const Millis Wait = std::min(FO.Limits.ProbeWait, Left(Deadline));
        if (Wait.count() == 0) {
          Step("Probe " + Where + ": not tried (the step's " + SecondsText(FO.Limits.Probe) + " are up)");
          continue;
        }
        const TProbeResult R = ProbePop3(Host, Port, Security, Wait, FO.CAFile, FO.CancelFd);
        if (!R.Pop3) {
          Step("Probe " + Where + " (" + SecurityText(Security) + "): " + diagnostics::Printable(R.Failure, 300));
          continue;
        }
        TMailboxSettings S;
        S.Host = Host;
        S.Port = Port;
        S.Security = Security;
        // An untrusted certificate still counts as a find; its reason travels to the user as the
        // Note.
        S.Note = R.Untrusted;
        Step("Probe " + Where + " (" + SecurityText(Security) + "): a POP3 server answered" +
             (R.Untrusted.empty() ? "" : ", with a certificate that is not trusted"));
        return Found(TDetectSource::Probe, Where, S);
      }
    return false;
  }

 private:
  TDetection& FD;
  const TDetectOptions& FO;
};

}  // namespace

std::string MailDomainOf(const std::string& Address) {
  const auto At = Address.rfind('@');
  if (At == std::string::npos || At == 0) throw EDetectError("'" + diagnostics::Printable(Address, 100) + "' is not a mail address (user@domain)");
  const std::string Domain = platform::AsciiLowerCase(Address.substr(At + 1));
  bool Ok = !Domain.empty() && Domain.size() <= 253 && Domain.find('.') != std::string::npos &&
            Domain.front() != '.' && Domain.back() != '.' && Domain.find("..") == std::string::npos;
  for (const char C : Domain)
    Ok = Ok && ((C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' || C == '-');
  if (!Ok) throw EDetectError("'" + diagnostics::Printable(Domain, 100) + "' is not a mail domain (as in user@example.com)");
  return Domain;
}

std::string SecurityText(TTransportSecurity Security) {
  switch (Security) {
    case TTransportSecurity::ImplicitTls: return "TLS";
    case TTransportSecurity::StartTls: return "STLS";
    // Any other value of the enum reads as no security.
    default: return "no security";
  }
}

std::string TDetection::SourceText() const {
  switch (Source) {
    case TDetectSource::BuiltIn: return "Torvane's table of providers (" + Where + ")";
    case TDetectSource::Autoconfig: return "the domain's autoconfig document " + Where;
    case TDetectSource::DnsSrv: return "the DNS SRV record " + Where;
    case TDetectSource::Probe: return "a probe of " + Where;
  }
  // Reached only for a value outside the four sources.
  return Where;
}

TDetection DetectMailbox(const std::string& Address, const TDetectOptions& Options) {
  TDetection D;
  const auto First = Address.find_first_not_of(" \t"), Last = Address.find_last_not_of(" \t");
  D.Address = First == std::string::npos ? "" : Address.substr(First, Last - First + 1);
  D.Domain = MailDomainOf(D.Address);
  TDetector Run(D, Options);
  if (Run.BuiltIn() || Run.Autoconfig() || Run.Srv() || Run.Probe()) return D;
  // Nothing was found; if the cancel descriptor is readable, the last step says so.
  if (Run.Stop()) Run.Step("Cancelled");
  return D;
}

std::vector<std::string> DetectionLines(const TDetection& D) {
  std::vector<std::string> L;
  if (D.Found) {
    const TMailboxSettings& S = *D.Found;
    L.push_back("Server: " + S.Host + ":" + std::to_string(S.Port) + ", " + SecurityText(S.Security));
    L.push_back("User name: " + S.UserName);
    // The provider is named only for an OAuth2 sign-in.
    L.push_back(std::string("Sign-in: ") + (S.AuthMethod == Pop3AuthOAuth2 ? "OAuth2" : "password") +
                (S.AuthMethod == Pop3AuthOAuth2 && S.OAuthProvider == OAuthProviderGoogle      ? " (Google)"
                 : S.AuthMethod == Pop3AuthOAuth2 && S.OAuthProvider == OAuthProviderMicrosoft ? " (Microsoft)"
                                                                                                : ""));
    L.push_back("Found in: " + D.SourceText());
    if (!S.Note.empty()) L.push_back("Note: " + S.Note);
  } else {
    L.push_back("No POP3 server with TLS found for " + D.Domain);
  }
  L.push_back("Steps:");
  for (const auto& S : D.Steps) L.push_back("  " + S);
  return L;
}
