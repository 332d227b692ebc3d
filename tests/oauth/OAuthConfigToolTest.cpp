// torvane-config and the OAuth2 columns: every field set from the command line, the
// client secret only from standard input and never shown, values Torvane would not
// understand refused before anything is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/DatamodScan.h"
#include "config/TableSchemas.h"
#include "support/ToolProcess.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;

class OAuthConfigToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a fresh temporary root whose etc/machine-id holds a fixed value, so
    // every run of the tool sees the same file contents.
    Root.WriteFile("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Dir = Root.DataDir();
  }
  struct TRun {
    int Code;
    std::string Out, Err;
  };
  // Runs torvane-config against this test's data directory by putting --datadir first, so callers
  // pass only the command. An empty Input writes nothing, and standard input is closed either way
  // so the tool sees end of input instead of waiting. The exit code, stdout and stderr come back
  // together for checking.
  TRun Tool(std::vector<std::string> Args, const std::string& Input = "") {
    Args.insert(Args.begin(), {"--datadir", Dir});
    testkit::ToolProcess P("torvane-config", Args);
    if (!Input.empty()) P.Write(Input);
    P.CloseInput();
    const int Code = P.Wait(20s);
    return {Code, P.Out(), P.Err()};
  }
  std::string Accounts() { return testkit::ReadFile(Dir + AccountsFileName); }

  testkit::TempRoot Root;
  std::string Dir;
};

TEST_F(OAuthConfigToolTest, EveryFieldIsSetAndTheSecretsComeFromStandardInput) {
  // The two "-" values take lines from standard input in argument order: Pop3Password gets the
  // first line, "pop-password", and OAuthClientSecret the second, "client-secret-value".
  const auto Add = Tool({"account", "add", "AccountName=Office", "Pop3Password=-", "Pop3AuthMethod=1",
                         "OAuthProvider=2", "OAuthTenant=contoso.onmicrosoft.com", "OAuthClientID=cid-1",
                         "OAuthClientSecret=-", "OAuthScope=scope one", "OAuthAuthURL=https://login.example/a",
                         "OAuthTokenURL=http://127.0.0.1:8/t", "OAuthDeviceURL=https://login.example/d"},
                        "pop-password\nclient-secret-value\n");
  ASSERT_EQ(Add.Code, 0) << Add.Err;
  // The tool prints the new account's AccountID on stdout. It is 2 here, and that is the id the
  // later "account set 2" call edits.
  EXPECT_EQ(Add.Out, "2\n");

  TDmScan Scan;
  Scan.dbAccounts.LoadFromFile(Dir + AccountsFileName);
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"Pop3Password", "pop-password"}, {"Pop3AuthMethod", "1"},
      {"OAuthProvider", "2"},           {"OAuthTenant", "contoso.onmicrosoft.com"},
      {"OAuthClientID", "cid-1"},       {"OAuthClientSecret", "client-secret-value"},
      {"OAuthScope", "scope one"},      {"OAuthAuthURL", "https://login.example/a"},
      {"OAuthTokenURL", "http://127.0.0.1:8/t"}, {"OAuthDeviceURL", "https://login.example/d"}};
  for (const auto& [Field, Value] : Expected) EXPECT_EQ(Scan.dbAccounts.FieldByName(Field).AsString(), Value) << Field;
  // The secret reads back in clear through the table loader but never appears in the raw file
  // text. It is stored in a form that only the loader turns back into the value.
  EXPECT_EQ(Accounts().find("client-secret-value"), std::string::npos) << "the client secret is sealed in the file";

  const auto Show = Tool({"show"});
  // The text listing shows "(set)" in place of the secret. The JSON form gives a boolean
  // OAuthClientSecretSet and leaves out the key itself.
  EXPECT_NE(Show.Out.find("OAuthClientSecret=(set)"), std::string::npos) << Show.Out;
  EXPECT_NE(Show.Out.find("OAuthClientID=cid-1"), std::string::npos);
  const auto Json = nlohmann::json::parse(Tool({"show", "--json"}).Out);
  EXPECT_EQ(Json["accounts"][0]["OAuthClientSecretSet"], true);
  EXPECT_FALSE(Json["accounts"][0].contains("OAuthClientSecret"));
  for (const auto& Output : {Show.Out, Show.Err, Json.dump()})
    EXPECT_EQ(Output.find("client-secret-value"), std::string::npos);

  // Clearing a field and going back to the password.
  ASSERT_EQ(Tool({"account", "set", "2", "Pop3AuthMethod=0", "OAuthScope="}).Code, 0);
  // The file must be loaded again because the set command rewrote it. An empty value such as
  // "OAuthScope=" clears the field to null rather than storing an empty string.
  Scan.dbAccounts.LoadFromFile(Dir + AccountsFileName);
  EXPECT_EQ(Scan.dbAccounts.FieldByName("Pop3AuthMethod").AsInteger(), 0);
  EXPECT_TRUE(Scan.dbAccounts.FieldByName("OAuthScope").IsNull());
}

TEST_F(OAuthConfigToolTest, ValuesTorvaneWouldNotUnderstandAreRefusedAndNothingIsWritten) {
  ASSERT_EQ(Tool({"account", "add", "AccountName=Office"}).Code, 0);
  // Snapshot of the file after the one successful add. Each refused case below must leave it
  // unchanged byte for byte.
  const std::string Before = Accounts();
  struct TCase {
    std::vector<std::string> Args;
    std::string Input;
    std::string Reason;
  };
  // Each case expects exit code 2 and its Reason text somewhere on stderr. "OAuthClientSecret=-"
  // fails two ways: with no input at all, and with an input of only an empty line.
  const TCase Cases[] = {
      {{"account", "set", "2", "OAuthClientSecret=shown"}, "", "A secret is never taken from the command line"},
      {{"account", "set", "2", "OAuthClientSecret=-"}, "", "OAuthClientSecret=- expects the secret on standard input"},
      {{"account", "set", "2", "Pop3AuthMethod=2"}, "", "2 is not a valid value for field 'Pop3AuthMethod'. The allowed range is 0 to 1"},
      {{"account", "set", "2", "OAuthProvider=3"}, "", "3 is not a valid value for field 'OAuthProvider'. The allowed range is 0 to 2"},
      {{"account", "set", "2", "OAuthClientSecret=-"}, "\n", "The secret line on standard input is empty; to clear the secret give OAuthClientSecret="},
      {{"account", "set", "2", "OAuthTokenURL=http://oauth.example/t"}, "", "must be an https address"},
      {{"account", "set", "2", "OAuthDeviceURL=ftp://127.0.0.1/d"}, "", "must be an https address"},
      {{"oauth", "2", "--refresh-token", "1//abc"}, "", "A refresh token is never taken from the command line"},
      {{"oauth", "2", "--device", "--browser"}, "", "Give one of --device, --browser and --refresh-token"},
      {{"oauth", "2"}, "", "No OAuthClientID is set for this account (account 2)"},
      {{"oauth", "9"}, "", "No account has AccountID 9"},
  };
  for (const auto& C : Cases) {
    const auto R = Tool(C.Args, C.Input);
    EXPECT_EQ(R.Code, 2) << C.Reason;
    EXPECT_NE(R.Err.find(C.Reason), std::string::npos) << R.Err;
  }
  EXPECT_EQ(Accounts(), Before);
  // None of the refused oauth runs left a token file with any content for account 2.
  EXPECT_TRUE(testkit::ReadFile(Dir + "TVN_OAuth_2.json").empty());
}

}  // namespace
