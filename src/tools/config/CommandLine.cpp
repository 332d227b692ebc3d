// torvane-config: edits Torvane's configuration without a desktop, on the same
// editing model as the desktop manager (TDmInOut): the data directory in the
// registry, the settings row, the POP3 accounts and their send-to addresses.
//
// Every change is checked in full before anything is written: bad input gets a
// message on stderr and exit code 2 and leaves the table files as they were. A
// secret (Pop3Password=-, SMTPAuthPassword=-, OAuthClientSecret=-) is read only from
// standard input, never from the command line, and never shown.
//
// This file reads the command line and hands each command to its file: Input.cpp
// reads and checks input, Show.cpp shows the tables, TableEdits.cpp changes them,
// SignIn.cpp signs an OAuth2 account in, Detect.cpp finds a mailbox's settings,
// DataDirectory.cpp keeps the data directory.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/DataModInOut.h"
#include "platform/ProcessHardening.h"
#include "tools/config/ConfigTool.h"

using namespace configtool;

namespace {

const char Usage[] =
    "Usage: torvane-config [--datadir DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Edits Torvane's configuration tables in the data directory.\n"
    "\n"
    "Commands:\n"
    "  init                          create the table files that are missing\n"
    "  datadir [DIR]                 show the stored data directory, or store DIR\n"
    "  show [--json]                 show settings, accounts and send-to addresses\n"
    "  settings set FIELD=VALUE...   change the settings\n"
    "  account add FIELD=VALUE...    add an account; prints its AccountID\n"
    "  account set ID FIELD=VALUE... change the account with AccountID ID\n"
    "  account delete ID             delete the account with AccountID ID\n"
    "  account detect ADDRESS        find the POP3 settings of a mailbox from its address\n"
    "                                (built-in providers, autoconfig, DNS SRV, a probe);\n"
    "                                prints what was found and where; changes nothing\n"
    "  address add ACCOUNTID EMAIL   add a send-to address; prints its Key\n"
    "  address delete KEY            delete the send-to address with that Key\n"
    "  oauth ACCOUNTID [--device|--browser]\n"
    "                                sign an OAuth2 account in to its provider, then\n"
    "                                to its mailbox once to prove it works\n"
    "  oauth ACCOUNTID --refresh-token -\n"
    "                                store a refresh token obtained elsewhere (read\n"
    "                                from standard input), then prove it the same way\n"
    "\n"
    "FIELD is a column name of the table, in any case (e.g. Pop3Server, SMTPPort,\n"
    "CheckSchedule). Booleans take true/false, yes/no or 1/0; an empty VALUE\n"
    "clears the field. Pop3Password=- (SMTPAuthPassword=-, OAuthClientSecret=-) reads\n"
    "the secret from the first line of standard input (an empty line is refused;\n"
    "Pop3Password= clears it); a secret is never taken from the command line.\n"
    "ForwardMethod takes 0 (keep user names) or 1 (send to the account's list),\n"
    "Pop3Port 1 to 65535, Pop3KeepTime 0 to 31, Pop3AuthMethod 0 (password) or 1\n"
    "(OAuth2), OAuthProvider 0 to 2; SMTPPort 1 to 65535, Schedule 1 to 10080\n"
    "minutes (0 or empty: 5).\n"
    "\n"
    "Secure transport: Pop3Security / SMTPSecurity 0 plain, 1 STLS / STARTTLS,\n"
    "2 implicit TLS (POP3 port 995); Pop3VerifyCert / SMTPVerifyCert (default true);\n"
    "Pop3CAFile / SMTPCAFile a CA file instead of the system store; Pop3CertSHA256 /\n"
    "SMTPCertSHA256 the server certificate's SHA-256 (hex, colons allowed).\n"
    "SMTPAuthUser with SMTPAuthPassword=- signs in to the internal server (TLS only).\n"
    "SMTPKeepConnection=true hands a mailbox's messages to the internal server over\n"
    "one connection (default false: a connection per message).\n"
    "\n"
    "OAuth2 (Gmail, Microsoft 365): Pop3AuthMethod=1, OAuthProvider=1 (Google) or 2\n"
    "(Microsoft; OAuthTenant, default common) or 0 (custom: OAuthAuthURL,\n"
    "OAuthTokenURL, OAuthDeviceURL), OAuthClientID, optionally OAuthClientSecret=- and\n"
    "OAuthScope; then 'torvane-config oauth ACCOUNTID'. The device code is used where\n"
    "the provider offers it (Microsoft), a browser sign-in otherwise (Google).\n"
    "\n"
    "Without --datadir the data directory stored in the registry is used.\n"
    "Exit codes: 0 done, 1 failure, 2 bad input (nothing changed).\n";

int Run(std::vector<std::string> Args) {
  std::optional<std::string> DataDirOption;
  while (!Args.empty() && Args[0].rfind("--", 0) == 0) {
    if (Args[0] == "--help") {
      std::cout << Usage;
      return ExitOk;
    }
    if (Args[0] == "--datadir" && Args.size() >= 2) {
      DataDirOption = WithSeparator(Args[1]);
      Args.erase(Args.begin(), Args.begin() + 2);
    } else if (Args[0].rfind("--datadir=", 0) == 0) {
      DataDirOption = WithSeparator(Args[0].substr(10));
      Args.erase(Args.begin());
    } else {
      throw EBadInput("Unknown option '" + Printable(Args[0]) + "'; see torvane-config --help");
    }
  }
  if (Args.empty()) throw EBadInput("No command given; see torvane-config --help");
  for (const auto& A : Args)
    if (A == "--help") {
      std::cout << Usage;
      return ExitOk;
    }

  const std::string Command = Args[0];
  if (Command == "datadir") return DataDirCommand(Args);
  if (IsDetectCommand(Args)) return Detect(Args);
  if (Command != "init" && Command != "show" && Command != "oauth" && !IsChangeCommand(Command))
    throw EBadInput("Unknown command '" + Printable(Command) + "'; see torvane-config --help");
  if (Command == "show" && !(Args.size() == 1 || (Args.size() == 2 && Args[1] == "--json")))
    throw EBadInput("Usage: torvane-config show [--json]");
  if (Command == "init" && Args.size() != 1) throw EBadInput("Usage: torvane-config init");

  const auto Dir = DataDirToUse(DataDirOption);
  if (!Dir) return ExitBadInput;

  TDmInOut M{TDmInOut::TDeferLoad{}};
  if (Command == "init") return Init(M, *Dir);
  M.LoadTables(*Dir, false);
  if (Command == "show") return Show(M, Args.size() == 2);
  if (Command == "oauth") return OAuth(M, Args);

  return EditTables(M, Args);
}

}  // namespace

int main(int argc, char** argv) {
  // Passwords pass through this program: no core file, no other process reading them.
  if (const auto Failure = platform::HardenProcess(); !Failure.empty())
    std::cerr << "torvane-config: warning: " << Failure << "\n";
  std::vector<std::string> Args(argv + 1, argv + argc);
  try {
    return Run(std::move(Args));
  } catch (const EBadInput& E) {
    std::cerr << "torvane-config: " << E.what() << "\n";
    return ExitBadInput;
  } catch (const std::exception& E) {
    std::cerr << "torvane-config: " << E.what() << "\n";
    return ExitFailure;
  }
}
