// torvane-config: reading and checking input (see ConfigTool.h): ids, FIELD=VALUE
// assignments and their checks, and secrets read from standard input.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/TableSchemas.h"
#include "config/TransportSettings.h"
#include "engine/base/Diagnostics.h"
#include "engine/message/RecipientResolution.h"
#include "engine/oauth/OAuthSettings.h"
#include "tools/config/ConfigTool.h"

namespace configtool {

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

bool Locate(TMemTable& Table, const char* IdField, std::int32_t Id) {
  for (Table.First(); !Table.Eof(); Table.Next())
    if (!Table.FieldByName(IdField).IsNull() && Table.FieldByName(IdField).AsInteger() == Id) return true;
  return false;
}

// Text for a terminal, control characters shown as '?'. The bound is above what a
// table's text holds, so that "show" shows every value whole.
std::string Printable(std::string_view Text) { return diagnostics::Printable(Text, 64 * 1024); }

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

namespace {

// "password" for the password columns, "secret" for the others.
std::string SecretKind(const std::string& Field) {
  return Field.size() >= 8 && Field.compare(Field.size() - 8, 8, "Password") == 0 ? "password" : "secret";
}

}  // namespace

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

namespace {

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
  return EBadInput(OutsideRangeReason(std::to_string(V), FieldName, Range));
}

// A value the column's type holds but Torvane cannot act on (a forward method
// other than 0 and 1, port 0, a keep time over 31 days, a schedule longer than a
// week) is refused.
void CheckAccepted(TField& Field, const std::optional<TAcceptedRange>& Range) {
  if (!Range) return;
  if (Field.IsNull()) {
    if (!Range->MayBeEmpty) throw EBadInput(EmptyValueReason(Field.FieldName()));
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

}  // namespace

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

}  // namespace configtool
