// The diagnostics channel of the mail flow: where the reason of a failure goes, so
// that a user can tell what to fix, and how a conversation is traced.
//
// - Journal: one entry per error line of a run (and a few warnings), written to the
//   system journal through the platform's event log with the running program's name
//   as its ident (TorvaneService, torvane-scan, TorvaneManager); below a test root the
//   entries land in the event log's file instead. An entry names the account, the
//   server, the command and the reply or system error. Never a password, a token or
//   message content.
// - Trace: the POP3 and SMTP clients report every line they send and receive to an
//   optional hook (torvane-scan --trace). Secrets are masked by the client before the
//   line reaches the hook (MaskedSecret); message content is shown as its size only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace diagnostics {

// Receives one line of a conversation: "C: <command>" or "S: <reply line>", or a note
// of the client's own (a TLS event, say).
using TTraceHook = std::function<void(std::string_view Line)>;

// What a trace shows in place of a password or a token.
inline constexpr std::string_view MaskedSecret = "********";

enum class TSeverity { Error, Warning, Information };

// Writes one journal entry. Never raises: a journal that cannot be written must not
// change what the run does.
void Journal(TSeverity Severity, std::string_view Text) noexcept;

// Text from a peer, a provider or a message, made fit for one line of a log, the
// journal, a reason or a terminal: it is cut after Max bytes (and "..." added), and
// each control character becomes StandIn. The one place where such text is cleaned
// for display: every reason, trace line and journal entry that carries a server's
// or a provider's words passes it through here.
std::string Printable(std::string_view Text, std::size_t Max = 300, char StandIn = '?');

}  // namespace diagnostics
