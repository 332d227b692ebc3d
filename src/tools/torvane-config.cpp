// torvane-config: edits Torvane's configuration without a desktop, on the same
// editing model as the desktop manager (TDmInOut): the data directory in the
// registry, the settings row, the POP3 accounts and their send-to addresses.
//
// Every change is checked in full before anything is written: bad input gets a
// message on stderr and exit code 2 and leaves the table files as they were. A
// secret (Pop3Password=-, SMTPAuthPassword=-, OAuthClientSecret=-) is read only from
// standard input, never from the command line, and never shown.
//
// "oauth ACCOUNTID" signs an OAuth2 account in to its provider (device code, or a
// browser with a loopback redirect) or stores a refresh token obtained elsewhere, then
// signs in to the mailbox once to prove it works. The refresh token goes to the
// account's token file, never into the tables.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "config/TransportSettings.h"
#include "config/etc.h"
#include "engine/oauth/OAuthSettings.h"
#include "engine/oauth/OAuthSignIn.h"
#include "engine/scan/AccountClients.h"
#include "engine/scan/AccountFiles.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "engine/message/RecipientResolution.h"
#include "platform/DataProtection.h"
#include "platform/ProcessHardening.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitBadInput = 2;

// Bad input from the command line or standard input: exit 2, nothing written.
class EBadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
    "\n"
    "OAuth2 (Gmail, Microsoft 365): Pop3AuthMethod=1, OAuthProvider=1 (Google) or 2\n"
    "(Microsoft; OAuthTenant, default common) or 0 (custom: OAuthAuthURL,\n"
    "OAuthTokenURL, OAuthDeviceURL), OAuthClientID, optionally OAuthClientSecret=- and\n"
    "OAuthScope; then 'torvane-config oauth ACCOUNTID'. The device code is used where\n"
    "the provider offers it (Microsoft), a browser sign-in otherwise (Google).\n"
    "\n"
    "Without --datadir the data directory stored in the registry is used.\n"
    "Exit codes: 0 done, 1 failure, 2 bad input (nothing changed).\n";

const char NoDataDirHint[] =
    "No data directory is set. Give one with --datadir DIR, or store one with:\n"
    "  torvane-config datadir DIR\n";

std::string WithSeparator(std::string Dir) {
  if (Dir.empty()) throw EBadInput("The data directory must not be empty");
  if (Dir.back() != '/') Dir += '/';
  return Dir;
}

std::int32_t ParseId(const std::string& Text, const char* What) {
  std::size_t Used = 0;
  long long V = 0;
  try {
    V = std::stoll(Text, &Used);
  } catch (const std::exception&) {
    Used = 0;
  }
  if (Used != Text.size() || Text.empty() || V < INT32_MIN || V > INT32_MAX)
    throw EBadInput(std::string("'") + Text + "' is not a valid " + What);
  return static_cast<std::int32_t>(V);
}

// Leaves the cursor on the row whose IdField equals Id; false when none has it.
bool Locate(TMemTable& Table, const char* IdField, std::int32_t Id) {
  for (Table.First(); !Table.Eof(); Table.Next())
    if (!Table.FieldByName(IdField).IsNull() && Table.FieldByName(IdField).AsInteger() == Id) return true;
  return false;
}

// Text for a terminal: control characters shown as '?'.
std::string Printable(std::string Text) {
  for (char& C : Text)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = '?';
  return Text;
}

// ---------------------------------------------------------------------------
// Field assignments

struct TAssignment {
  std::string Field;
  std::string Value;
};

std::vector<TAssignment> ParseAssignments(const std::vector<std::string>& Args, std::size_t From) {
  std::vector<TAssignment> Out;
  for (std::size_t I = From; I < Args.size(); ++I) {
    const auto Eq = Args[I].find('=');
    if (Eq == std::string::npos || Eq == 0) throw EBadInput("Expected FIELD=VALUE, got '" + Printable(Args[I]) + "'");
    Out.push_back({Args[I].substr(0, Eq), Args[I].substr(Eq + 1)});
  }
  if (Out.empty()) throw EBadInput("Nothing to change: give FIELD=VALUE");
  return Out;
}

// The longest password line read; the column takes far less, so a longer line is
// refused (by the length check) without being read any further.
constexpr std::size_t PasswordLineLimit = 1024;
// Refresh tokens are longer (Microsoft's run to a few KiB).
constexpr std::size_t RefreshTokenLineLimit = 16 * 1024;

// A password line: room for the whole line is taken at once, so the text never
// moves (a move would leave a copy behind), and it is wiped when done.
class TSecretLine {
 public:
  explicit TSecretLine(std::size_t Limit = PasswordLineLimit) : FLimit(Limit) { FText.reserve(Limit + 1); }
  ~TSecretLine() { platform::WipeString(FText); }
  std::string& Text() { return FText; }
  std::size_t Limit() const { return FLimit; }

 private:
  std::size_t FLimit;
  std::string FText;
};

// "password" for the password columns, "secret" for the others.
std::string SecretKind(const std::string& Field) {
  return Field.size() >= 8 && Field.compare(Field.size() - 8, 8, "Password") == 0 ? "password" : "secret";
}

// Reads the next line of standard input byte by byte, straight from the descriptor:
// a buffered stream would keep the secret in its buffer after use. A line longer than
// the limit is cut there (its length check refuses it). False when input ended
// before anything was read; a CR before the line end is dropped.
bool ReadRawLine(TSecretLine& Line) {
  bool Ended = false;
  while (Line.Text().size() <= Line.Limit()) {
    char C = 0;
    const ssize_t N = ::read(STDIN_FILENO, &C, 1);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    if (C == '\n') {
      Ended = true;
      break;
    }
    Line.Text().push_back(C);
    C = 0;
  }
  if (!Ended && Line.Text().empty()) return false;
  if (!Line.Text().empty() && Line.Text().back() == '\r') Line.Text().pop_back();
  return true;
}

// The line of a FIELD=- assignment.
void ReadSecretLine(TSecretLine& Line, const std::string& Field) {
  const std::string Kind = SecretKind(Field);
  if (!ReadRawLine(Line)) throw EBadInput(Field + "=- expects the " + Kind + " on standard input");
  // An empty line is far more likely a mistake than a wish to clear the secret.
  if (Line.Text().empty())
    throw EBadInput("The " + Kind + " line on standard input is empty; to clear the " + Kind + " give " + Field + "=");
}

// The values Torvane can act on for a column whose type holds more; nullopt for a
// column that takes whatever its type holds.
std::optional<TAcceptedRange> AcceptedRange(const std::string& TableName, const std::string& FieldName) {
  if (TableName == "accounts") return AccountFieldRange(FieldName);
  if (TableName == "settings") return SettingsFieldRange(FieldName);
  return std::nullopt;
}

EBadInput OutsideRange(long long V, const std::string& FieldName, const TAcceptedRange& Range) {
  return EBadInput(std::to_string(V) + " is not a valid value for field '" + FieldName + "'. The allowed range is " +
                   std::to_string(Range.Min) + " to " + std::to_string(Range.Max));
}

// A value the column's type holds but Torvane cannot act on (a forward method
// other than 0 and 1, port 0, a keep time over 31 days, a schedule longer than a
// week) is refused.
void CheckAccepted(TField& Field, const std::optional<TAcceptedRange>& Range) {
  if (!Range) return;
  if (Field.IsNull()) {
    if (!Range->MayBeEmpty) throw EBadInput("'" + Field.FieldName() + "' must not be empty");
    return;
  }
  const std::int32_t V = Field.AsInteger();
  if (V < Range->Min || V > Range->Max) throw OutsideRange(V, Field.FieldName(), *Range);
}

// An OAuth2 endpoint that a sign-in would refuse (not https, plain http off loopback)
// is refused here rather than failing the account at its next scan.
void CheckOAuthValue(const std::string& Name, const std::string& Value) {
  if (Value.empty()) return;
  if (Name == "OAuthAuthURL" || Name == "OAuthTokenURL" || Name == "OAuthDeviceURL") {
    try {
      CheckEndpointUrl(Value, Name.c_str());
    } catch (const EOAuthError& E) {
      throw EBadInput(E.what());
    }
  }
}

// Puts one value into the current row after checking it fits, so the table never
// has to cut or refuse it.
void Assign(TMemTable& Table, const char* TableName, const TAssignment& A) {
  TField* Field = Table.FindField(A.Field);
  if (!Field) {
    std::string Names;
    for (const auto& D : Table.FieldDefs()) Names += (Names.empty() ? "" : ", ") + D.Name;
    throw EBadInput("Unknown field '" + Printable(A.Field) + "' for " + TableName + " (fields: " + Names + ")");
  }
  const std::string& Name = Field->FieldName();
  if (Field->DataType() == TFieldType::ftAutoInc)
    throw EBadInput("'" + Name + "' is assigned by Torvane and cannot be set");

  if (Table.ProtectedFields.count(Name)) {
    const std::string Kind = SecretKind(Name);
    if (A.Value.empty()) {
      Field->Clear();
      return;
    }
    if (A.Value != "-")
      throw EBadInput("A " + Kind + " is never taken from the command line: give " + Name + "=- and type it on " +
                      "standard input");
    TSecretLine Line;
    ReadSecretLine(Line, Name);
    if (static_cast<int>(Line.Text().size()) > Field->Size())
      throw EBadInput("The " + Kind + " is longer than " + std::to_string(Field->Size()) + " bytes");
    for (char C : Line.Text())
      if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) throw EBadInput("The " + Kind + " holds a control character");
    Field->SetAsString(Line.Text());
    return;
  }
  CheckOAuthValue(Name, A.Value);

  if (Field->DataType() == TFieldType::ftString) {
    if (static_cast<int>(A.Value.size()) > Field->Size())
      throw EBadInput("'" + Name + "' takes at most " + std::to_string(Field->Size()) + " bytes; the value has " +
                      std::to_string(A.Value.size()));
    for (char C : A.Value)
      if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
        throw EBadInput("The value for '" + Name + "' holds a control character");
  }
  if (const auto Problem = TransportValueProblem(Name, A.Value)) throw EBadInput(*Problem);
  if (Name == "UnresolvedTo")
    if (const auto Problem = UnresolvedToProblem(A.Value)) throw EBadInput(*Problem);
  const bool Counter = Name == "MaxAccountID" || Name == "MaxSendAddressID";
  const std::int32_t Before = Counter ? Field->AsInteger() : 0;
  const auto Range = AcceptedRange(TableName, Name);
  try {
    if (A.Value.empty()) Field->Clear();
    else Field->SetAsString(A.Value);
  } catch (const EDatabaseError& E) {
    // A number beyond what the column's type holds: name the range Torvane accepts,
    // not the type's.
    long long V = 0;
    const char* End = A.Value.data() + A.Value.size();
    const auto Parsed = std::from_chars(A.Value.data(), End, V);
    if (Range && Parsed.ec == std::errc() && Parsed.ptr == End) throw OutsideRange(V, Name, *Range);
    throw EBadInput(E.what());
  }
  // The id counters only grow: a lower value would hand out ids again.
  if (Counter && Field->AsInteger() < Before)
    throw EBadInput("'" + Name + "' can only grow (it is " + std::to_string(Before) + ")");
  CheckAccepted(*Field, Range);
}

// ---------------------------------------------------------------------------
// show

// Whether a secret field holds a value, without leaving a copy behind.
bool PasswordSet(TField& F) {
  if (F.IsNull()) return false;
  std::string Password = F.AsString();
  const bool Set = !Password.empty();
  platform::WipeString(Password);
  return Set;
}

bool IsSecret(TMemTable& Table, TField& F) { return Table.ProtectedFields.count(F.FieldName()) != 0; }

std::string PasswordState(TField& F) {
  if (F.IsSealed()) return "(protected on another machine; cannot be opened here)";
  return PasswordSet(F) ? "(set)" : "(not set)";
}

nlohmann::ordered_json FieldJson(TField& F) {
  if (F.IsNull()) return nullptr;
  switch (F.DataType()) {
    case TFieldType::ftBoolean: return F.AsBoolean();
    case TFieldType::ftString: return F.AsString();
    default: return F.AsInteger();
  }
}

nlohmann::ordered_json RowJson(TMemTable& Table) {
  nlohmann::ordered_json Row = nlohmann::ordered_json::object();
  for (int I = 0; I < Table.FieldCount(); ++I) {
    TField& F = Table.Fields(I);
    if (IsSecret(Table, F)) {
      Row[F.FieldName() + "Set"] = PasswordSet(F);
      if (F.IsSealed()) Row[F.FieldName() + "Unreadable"] = true;
      continue;
    }
    Row[F.FieldName()] = FieldJson(F);
  }
  return Row;
}

void PrintRow(TMemTable& Table, const char* Skip) {
  for (int I = 0; I < Table.FieldCount(); ++I) {
    TField& F = Table.Fields(I);
    if (F.FieldName() == Skip) continue;
    std::cout << "  " << F.FieldName() << "="
              << (IsSecret(Table, F) ? PasswordState(F) : Printable(F.AsString())) << "\n";
  }
}

int Show(TDmInOut& M, bool Json) {
  if (Json) {
    nlohmann::ordered_json Doc;
    Doc["datadir"] = M.DataDir;
    M.dbSystem.First();
    Doc["settings"] = M.dbSystem.IsEmpty() ? nlohmann::ordered_json(nullptr) : RowJson(M.dbSystem);
    Doc["accounts"] = nlohmann::ordered_json::array();
    for (M.dbAccounts.First(); !M.dbAccounts.Eof(); M.dbAccounts.Next()) Doc["accounts"].push_back(RowJson(M.dbAccounts));
    Doc["addresses"] = nlohmann::ordered_json::array();
    for (M.dbSendAddresses.First(); !M.dbSendAddresses.Eof(); M.dbSendAddresses.Next())
      Doc["addresses"].push_back(RowJson(M.dbSendAddresses));
    std::cout << Doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return ExitOk;
  }
  std::cout << "Data directory: " << Printable(M.DataDir) << "\n\n[Settings]\n";
  M.dbSystem.First();
  if (M.dbSystem.IsEmpty()) std::cout << "  (no settings row: every setting reads as empty)\n";
  else PrintRow(M.dbSystem, "Key");
  for (M.dbAccounts.First(); !M.dbAccounts.Eof(); M.dbAccounts.Next()) {
    std::cout << "\n[Account " << M.dbAccounts.FieldByName("AccountID").AsString() << "]\n";
    PrintRow(M.dbAccounts, "AccountID");
  }
  for (M.dbSendAddresses.First(); !M.dbSendAddresses.Eof(); M.dbSendAddresses.Next()) {
    std::cout << "\n[Address " << M.dbSendAddresses.FieldByName("Key").AsString() << "]\n";
    PrintRow(M.dbSendAddresses, "Key");
  }
  return ExitOk;
}

// ---------------------------------------------------------------------------
// Commands that change the tables

void ExpectArgs(const std::vector<std::string>& Args, std::size_t Count, const char* Form) {
  if (Args.size() != Count) throw EBadInput(std::string("Usage: torvane-config ") + Form);
}

// The tables a change command touched, and the id it handed out (printed once the
// tables are saved).
struct TChange {
  bool Accounts = false;
  bool Addresses = false;
  bool Settings = false;
  std::optional<std::int32_t> DeletedAccount = std::nullopt;  // its files go once the tables are saved
  std::optional<std::int32_t> NewId;
};

// Applies one change command to the loaded tables.
TChange Change(TDmInOut& M, const std::vector<std::string>& Args) {
  TChange Done;
  const std::string& What = Args[0];
  const std::string Verb = Args.size() > 1 ? Args[1] : "";
  if (What == "settings" && Verb == "set") {
    const auto List = ParseAssignments(Args, 2);
    M.dbSystem.First();
    M.dbSystem.Edit();   // on an empty table this creates the row with its defaults
    for (const auto& A : List) Assign(M.dbSystem, "settings", A);
    M.dbSystem.Post();
    Done.Settings = true;
  } else if (What == "account" && Verb == "add") {
    const auto List = ParseAssignments(Args, 2);
    M.dbAccounts.Append();
    for (const auto& A : List) Assign(M.dbAccounts, "accounts", A);
    M.dbAccounts.Post();
    Done = {.Accounts = true, .Settings = true, .NewId = M.dbAccounts.FieldByName("AccountID").AsInteger()};
  } else if (What == "account" && Verb == "set") {
    if (Args.size() < 3) throw EBadInput("Usage: torvane-config account set ID FIELD=VALUE...");
    const auto Id = ParseId(Args[2], "AccountID");
    const auto List = ParseAssignments(Args, 3);
    if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));
    M.dbAccounts.Edit();
    for (const auto& A : List) Assign(M.dbAccounts, "accounts", A);
    M.dbAccounts.Post();
    Done.Accounts = true;
  } else if (What == "account" && Verb == "delete") {
    ExpectArgs(Args, 3, "account delete ID");
    const auto Id = ParseId(Args[2], "AccountID");
    if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));
    M.dbAccounts.Delete();
    Done.Accounts = true;
    Done.DeletedAccount = static_cast<std::int32_t>(Id);
  } else if (What == "address" && Verb == "add") {
    ExpectArgs(Args, 4, "address add ACCOUNTID EMAIL");
    const auto Id = ParseId(Args[2], "AccountID");
    if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));
    if (Args[3].empty()) throw EBadInput("The address must not be empty");
    M.dbSendAddresses.Append();   // takes the AccountID of the account located above
    Assign(M.dbSendAddresses, "addresses", {"EmailAddress", Args[3]});
    M.dbSendAddresses.Post();
    Done = {.Addresses = true, .Settings = true, .NewId = M.dbSendAddresses.FieldByName("Key").AsInteger()};
  } else if (What == "address" && Verb == "delete") {
    ExpectArgs(Args, 3, "address delete KEY");
    const auto Key = ParseId(Args[2], "Key");
    if (!Locate(M.dbSendAddresses, "Key", Key)) throw EBadInput("No send-to address has Key " + std::to_string(Key));
    M.dbSendAddresses.Delete();
    Done.Addresses = true;
  } else {
    throw EBadInput("Unknown command '" + Printable(What + (Verb.empty() ? "" : " " + Verb)) +
                    "'; see torvane-config --help");
  }
  return Done;
}

bool Missing(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) != 0 && errno == ENOENT;
}

// Writes the files of the tables a command changed (and any of the three that does
// not exist yet, as a scan needs all three), and no others, so a failure names the
// file of the change. The settings file goes first: it holds the id counters, and
// an id must be on disk as used before a row that carries it, so that a save
// failing half-way never hands the same id out twice.
void SaveChanged(TDmInOut& M, const TChange& Done) {
  const std::pair<TMemTable*, const char*> Order[] = {
      {&M.dbSystem, SettingsFileName}, {&M.dbAccounts, AccountsFileName}, {&M.dbSendAddresses, SendAddressesFileName}};
  for (const auto& [Table, Name] : Order) {
    const bool Changed = Table == &M.dbSystem ? Done.Settings : Table == &M.dbAccounts ? Done.Accounts : Done.Addresses;
    if (Changed || Missing(M.DataDir + Name)) Table->SaveToFile(M.DataDir + Name);
  }
}

// ---------------------------------------------------------------------------
// oauth: signing an account in to its provider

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
      if (Args[++I] != "-")
        throw EBadInput("A refresh token is never taken from the command line: give --refresh-token - and type it "
                        "on standard input");
      Given = true;
    } else {
      throw EBadInput(std::string("Usage: torvane-config ") + Form);
    }
  }
  if (Device + Browser + Given > 1) throw EBadInput("Give one of --device, --browser and --refresh-token");
  if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));

  TOAuthSettings Settings;
  try {
    Settings = OAuthSettingsOf(M.dbAccounts);
  } catch (const EOAuthError& E) {
    throw EBadInput(std::string(E.what()) + " (account " + std::to_string(Id) + ")");
  }

  TOAuthTokens Tokens;
  if (Given) {
    TSecretLine Line(RefreshTokenLineLimit);
    if (!ReadRawLine(Line) || Line.Text().empty())
      throw EBadInput("--refresh-token - expects the refresh token on standard input");
    if (Line.Text().size() > Line.Limit()) throw EBadInput("The refresh token is longer than a refresh token can be");
    for (char C : Line.Text())
      if (static_cast<unsigned char>(C) <= 0x20 || C == 0x7F)
        throw EBadInput("The refresh token holds a space or a control character");
    // The token proves itself at once; a provider that rotates hands back the one to keep.
    Tokens = RefreshAccessToken(Settings, Line.Text());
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
  const TOAuthTokenStore Store(M.DataDir, Id);
  Store.StoreRefreshToken(Tokens.RefreshToken);
  std::cout << "Signed in to the provider; the refresh token is stored in " << Printable(Store.Path()) << "\n";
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
  if (M.dbAccounts.FieldByName("Pop3AuthMethod").AsInteger() != Pop3AuthOAuth2)
    std::cout << "Scans still sign this account in with its password; to use OAuth2:\n  torvane-config account set "
              << Id << " Pop3AuthMethod=1\n";
  return ExitOk;
}

bool IsChangeCommand(const std::string& What) { return What == "settings" || What == "account" || What == "address"; }

int StoreDataDir(const std::string& Given) {
  std::error_code Ec;
  const auto Absolute = std::filesystem::absolute(Given, Ec);
  if (Ec || !std::filesystem::is_directory(Absolute, Ec))
    throw EBadInput("'" + Printable(Given) + "' is not a folder");
  const std::string Dir = WithSeparator(Absolute.lexically_normal().string());
  SetDataDir(Dir);
  if (GetDataDir() != Dir) {
    std::cerr << "torvane-config: cannot store the data directory (no right to write the registry)\n";
    return ExitFailure;
  }
  std::cout << "DATADIR=" << Dir << "\n";
  return ExitOk;
}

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
  if (Command == "datadir") {
    if (Args.size() > 2) throw EBadInput("Usage: torvane-config datadir [DIR]");
    if (Args.size() == 2) return StoreDataDir(Args[1]);
    const std::string Dir = GetDataDirOrRaise();
    if (Dir.empty()) {
      std::cerr << NoDataDirHint;
      return ExitBadInput;
    }
    std::cout << Dir << "\n";
    return ExitOk;
  }
  if (Command != "init" && Command != "show" && Command != "oauth" && !IsChangeCommand(Command))
    throw EBadInput("Unknown command '" + Printable(Command) + "'; see torvane-config --help");
  if (Command == "show" && !(Args.size() == 1 || (Args.size() == 2 && Args[1] == "--json")))
    throw EBadInput("Usage: torvane-config show [--json]");
  if (Command == "init" && Args.size() != 1) throw EBadInput("Usage: torvane-config init");

  const std::string Dir = DataDirOption ? *DataDirOption : GetDataDirOrRaise();
  if (Dir.empty()) {
    std::cerr << NoDataDirHint;
    return ExitBadInput;
  }

  TDmInOut M{TDmInOut::TDeferLoad{}};
  if (Command == "init") {
    for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName}) {
      struct stat St {};
      if (::stat((Dir + Name).c_str(), &St) != 0 && errno == ENOENT) std::cout << "Creating " << Dir << Name << "\n";
    }
    M.LoadTables(Dir, true);
    return ExitOk;
  }
  M.LoadTables(Dir, false);
  if (Command == "show") return Show(M, Args.size() == 2);
  if (Command == "oauth") return OAuth(M, Args);

  M.dbSystem.First();
  const bool FreshSettings = M.dbSystem.IsEmpty();
  TChange Done = Change(M, Args);
  // A configuration begun here gets the schedule the desktop manager stores at
  // its first start.
  M.dbSystem.First();
  if (FreshSettings && !M.dbSystem.IsEmpty() && M.dbSystem.FieldByName("Schedule").IsNull()) {
    M.dbSystem.Edit();
    M.dbSystem.FieldByName("Schedule").SetAsInteger(5);
    M.dbSystem.Post();
    Done.Settings = true;
  }
  SaveChanged(M, Done);
  // The deleted account's own files (the sealed refresh token, the delivery ledger):
  // only once the account is gone from the saved table.
  if (Done.DeletedAccount)
    if (const std::string Failure = RemoveAccountFiles(M.DataDir, *Done.DeletedAccount); !Failure.empty())
      throw std::runtime_error(Failure);
  if (Done.NewId) std::cout << *Done.NewId << "\n";
  return ExitOk;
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
