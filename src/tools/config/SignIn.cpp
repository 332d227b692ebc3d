// torvane-config oauth: signs an OAuth2 account in to its provider (device code, or a
// browser with a loopback redirect) or stores a refresh token obtained elsewhere, then
// signs in to the mailbox once to prove it works. The refresh token goes to the
// account's token file, never into the tables.
#include <iostream>
#include <string>
#include <vector>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "engine/oauth/OAuthSettings.h"
#include "engine/oauth/OAuthSignIn.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "engine/scan/AccountClients.h"
#include "tools/config/ConfigTool.h"

namespace configtool {

// Parses the flags and locates the account, then obtains tokens, stores the refresh token and
// signs in to the mailbox once. Exit 1 comes only from that last mailbox sign-in, after the token
// is already stored. Argument and configuration problems exit 2.
int OAuth(TDmInOut& M, const std::vector<std::string>& Args) {
  const char* Form = "oauth ACCOUNTID [--device|--browser|--refresh-token -]";
  if (Args.size() < 2) throw EBadInput(std::string("Usage: torvane-config ") + Form);
  const auto Id = ParseId(Args[1], "AccountID");
  bool Device = false, Browser = false, Given = false;
  for (std::size_t I = 2; I < Args.size(); ++I) {
    if (Args[I] == "--device") {
      Device = true;
    } else if (Args[I] == "--browser") {
      Browser = true;
    } else if (Args[I] == "--refresh-token" && I + 1 < Args.size()) {
      // --refresh-token consumes the next argument, which must be "-". When it is the last
      // argument, the check fails and control reaches the usage error below.
      if (Args[++I] != "-")
        throw EBadInput("A refresh token is never taken from the command line: give --refresh-token - and type it "
                        "on standard input");
      Given = true;
    } else {
      throw EBadInput(std::string("Usage: torvane-config ") + Form);
    }
  }
  // The booleans add up as 0 or 1 each, so "--device --browser" gives 2 and is refused, while a
  // repeated "--device" still counts once.
  if (Device + Browser + Given > 1) throw EBadInput("Give one of --device, --browser and --refresh-token");
  // Locate leaves the cursor on the account's row. OAuthSettingsOf, ProveMailboxSignIn and the
  // field reads below all use that current row.
  if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));

  TOAuthSettings Settings;
  try {
    // A problem in the account's OAuth settings is reported as bad input, naming the account.
    Settings = OAuthSettingsOf(M.dbAccounts);
  } catch (const EOAuthError& E) {
    throw EBadInput(std::string(E.what()) + " (account " + std::to_string(Id) + ")");
  }

  TOAuthTokens Tokens;
  if (Given) {
    // ReadRawLine stops after Limit+1 bytes, so a line over 16 KiB arrives with size Limit+1 and
    // is refused by the length check below.
    TSecretLine Line(RefreshTokenLineLimit);
    if (!ReadRawLine(Line) || Line.Text().empty())
      throw EBadInput("--refresh-token - expects the refresh token on standard input");
    if (Line.Text().size() > Line.Limit()) throw EBadInput("The refresh token is longer than a refresh token can be");
    // Unlike a password, a refresh token is also refused when it contains a space, because 0x20
    // falls in this range.
    for (char C : Line.Text())
      if (static_cast<unsigned char>(C) <= 0x20 || C == 0x7F)
        throw EBadInput("The refresh token holds a space or a control character");
    // The token proves itself at once; a provider that rotates hands back the one to keep.
    Tokens = RefreshAccessToken(Settings, Line.Text());
    // A provider that returns no new refresh token leaves the one read from input as the token to
    // store.
    if (Tokens.RefreshToken.empty()) Tokens.RefreshToken = Line.Text();
  } else if (Device || (!Browser && !Settings.DeviceURL.empty())) {
    if (Settings.DeviceURL.empty())
      throw EBadInput("Account " + std::to_string(Id) + " has no device authorization endpoint (OAuthDeviceURL)");
    Tokens = SignInWithDeviceCode(Settings, std::cout);
  } else {
    if (Settings.AuthURL.empty())
      throw EBadInput("Account " + std::to_string(Id) + " has no authorization endpoint (OAuthAuthURL)");
    Tokens = SignInWithBrowser(Settings, std::cout, 0);
  }
  // The token is stored before the mailbox is tried, so a failed mailbox sign-in still leaves the
  // provider sign-in saved.
  const TOAuthTokenStore Store(M.DataDir, Id);
  Store.StoreRefreshToken(Tokens.RefreshToken);
  std::cout << "Signed in to the provider; the refresh token is stored in " << Printable(Store.Path()) << "\n";
  // The flush makes the stored-token line appear before the mailbox sign-in starts and before any
  // error it writes to stderr.
  std::cout.flush();

  const std::string Where = Printable(M.dbAccounts.FieldByName("Pop3UserName").AsString()) + " at " +
                            Printable(M.dbAccounts.FieldByName("Pop3Server").AsString());
  try {
    const int Count = ProveMailboxSignIn(M.dbAccounts, Tokens.AccessToken);
    std::cout << "Signed in to the mailbox of " << Where << ": " << Count << " message(s) waiting.\n";
  } catch (const std::exception& E) {
    std::cerr << "torvane-config: the refresh token is stored, but the sign-in to the mailbox of " << Where
              << " failed: " << Printable(E.what()) << "\n";
    return ExitFailure;
  }
  // A working OAuth2 sign-in does not change Pop3AuthMethod, so the command to switch the account
  // over is printed.
  if (M.dbAccounts.FieldByName("Pop3AuthMethod").AsInteger() != Pop3AuthOAuth2)
    std::cout << "Scans still sign this account in with its password; to use OAuth2:\n  torvane-config account set "
              << Id << " Pop3AuthMethod=1\n";
  return ExitOk;
}

}  // namespace configtool
