// MailboxDetection: the POP3 settings of a mailbox found from its e-mail address, for
// the desktop manager's "Add" and for "torvane-config account detect". The sources are
// asked in this order, and the first that knows the domain wins:
//
//   1. Torvane's own table of well-known providers (ProviderTable.h): no network.
//   2. The domain's autoconfig document (config-v1.1.xml), over HTTPS only:
//      https://autoconfig.DOMAIN/mail/config-v1.1.xml?emailaddress=ADDRESS, then
//      https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml (Autoconfig.h).
//   3. DNS SRV records (RFC 6186): _pop3s._tcp.DOMAIN, then _pop3._tcp.DOMAIN (SrvLookup.h).
//   4. A probe of pop.DOMAIN, mail.DOMAIN and DOMAIN: port 995 with TLS, then 110 with
//      STLS (Pop3Probe.h). A server that speaks neither is not offered: no setting found
//      here ever sends a password in the clear.
//
// Each step is bounded in time (TDetectLimits), and says what it tried and what came
// of it (Steps), so that a user sees why a source was passed over. What is found says
// where it came from (Source, Where). Nothing is stored: the caller puts the findings
// into the account row and checks them with a real sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/TransportSettings.h"
#include "engine/net/Net.h"
#include "platform/TorvaneError.h"

// The address cannot be looked up (no "@", no domain, characters no domain has).
class EDetectError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

enum class TDetectSource { BuiltIn, Autoconfig, DnsSrv, Probe };

// The settings of the account row that a detection fills.
struct TMailboxSettings {
  std::string Host;
  std::uint16_t Port = 995;
  TTransportSecurity Security = TTransportSecurity::ImplicitTls;
  int AuthMethod = 0;      // Pop3AuthMethod: 0 password, 1 OAuth2
  int OAuthProvider = 0;   // OAuthProvider, for an OAuth2 sign-in
  std::string UserName;
  // What the user must know to sign in ("an app password", "POP must be switched on"),
  // or what a probe saw (a certificate that is not trusted); "" when nothing.
  std::string Note;
};

struct TDetection {
  std::string Address;   // as given, trimmed
  std::string Domain;    // lower case
  std::optional<TMailboxSettings> Found;
  TDetectSource Source = TDetectSource::BuiltIn;
  std::string Where;     // the table's entry, the document's URL, the SRV name, the host probed
  std::vector<std::string> Steps;  // one line per source asked, in order

  // "the built-in table of providers (Gmail)", "the autoconfig document https://...",
  // "the DNS SRV record _pop3s._tcp.example.com", "a probe of pop.example.com:995".
  std::string SourceText() const;
};

struct TDetectLimits {
  std::chrono::milliseconds Autoconfig = std::chrono::seconds(10);  // both documents together
  std::chrono::milliseconds Srv = std::chrono::seconds(6);          // both names together
  std::chrono::milliseconds Probe = std::chrono::seconds(30);       // every host and port together
  std::chrono::milliseconds ProbeWait = std::chrono::seconds(6);    // one connect, handshake or reply
};

struct TDetectOptions {
  TDetectLimits Limits;
  // Trust for the HTTPS documents and the probe's TLS: empty means the system store.
  std::string CAFile;
  // The DNS server the SRV step asks instead of the system's (IPv4, with its port).
  std::optional<TNetAddress> Nameserver;
  // Readable when the caller gives up: the step under way ends at once.
  int CancelFd = -1;
  // Hears each step's line as soon as it is known (progress).
  std::function<void(const std::string& Line)> OnStep;
};

// The domain of Address in lower case; raises EDetectError for a text that is no
// mail address.
std::string MailDomainOf(const std::string& Address);

// Asks the sources in order (see above). A domain nobody knows gives Found empty, with
// Steps saying what each source answered. Raises EDetectError for a bad address.
TDetection DetectMailbox(const std::string& Address, const TDetectOptions& Options = {});

// The findings as lines for a terminal or a window: what was found, where from, and
// each step.
std::vector<std::string> DetectionLines(const TDetection& D);

// "TLS (port 995)" style words for a security mode.
std::string SecurityText(TTransportSecurity Security);
