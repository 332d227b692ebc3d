// ConnectorMark: see ConnectorMark.h.
#include "engine/message/ConnectorMark.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/message/MailMessage.h"
#include "platform/Base64.h"
#include "platform/SameText.h"
#include "platform/Trim.h"

namespace {

// The fields a mark may bind, in the order they are named and hashed.
constexpr std::string_view BoundFields[] = {"message-id", "date", "from"};
constexpr std::string_view Version = "v1";
// Heads the covered bytes, so a MAC made over this layout differs from one over bytes that lack
// this line, even under the same key.
constexpr std::string_view Context = "Torvane connector mark v1";
constexpr std::string_view Blanks = " \t\r\n";

void InitSodium() {
  // A function-local static, so sodium_init runs once per process; a failed result stays stored
  // and every later call throws again.
  static const int Result = sodium_init();
  if (Result < 0) throw std::runtime_error("Cannot initialise the cryptographic library");
}

// A field value as the mark compares it: each run of blanks one space, none at the ends.
std::string Normalised(std::string_view Value) {
  // Example: "  Mon,\r\n\t 1 Jan " is trimmed to "Mon,\r\n\t 1 Jan", and the run "\r\n\t " becomes
  // one space: "Mon, 1 Jan".
  std::string Out;
  bool Blank = false;
  for (const char C : platform::Trim(Value, Blanks)) {
    if (Blanks.find(C) != std::string_view::npos) {
      Blank = true;
      continue;
    }
    if (Blank) Out.push_back(' ');
    Blank = false;
    Out.push_back(C);
  }
  return Out;
}

// The bytes the MAC covers: every named field with the number of its occurrences and
// each value with its length, so that no two different messages give the same bytes.
std::string Covered(const TMailMessage& Message, const std::vector<std::string_view>& Names) {
  // Example: names {"date", "from"}, one Date "Mon,  1 Jan" and no From give the context line,
  // then "date:1\n10:Mon, 1 Jan\n" and "from:0\n".
  std::string Out(Context);
  Out.push_back('\n');
  for (const std::string_view Name : Names) {
    const std::vector<std::string> Values = Message.HeaderValues(Name);
    Out.append(Name).append(":").append(std::to_string(Values.size())).append("\n");
    for (const auto& Value : Values) {
      const std::string Text = Normalised(Value);
      Out.append(std::to_string(Text.size())).append(":").append(Text).append("\n");
    }
  }
  return Out;
}

using TMac = std::array<unsigned char, crypto_auth_BYTES>;

TMac MacOf(const std::string& Bytes, const TMarkKey& Key) {
  // Fails the build unless the key's size equals libsodium's crypto_auth key length.
  static_assert(TMarkKey::Size == crypto_auth_KEYBYTES);
  InitSodium();
  TMac Mac{};
  crypto_auth(Mac.data(), reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(), Key.Data());
  return Mac;
}

std::string JoinNames(const std::vector<std::string_view>& Names) {
  std::string Out;
  // No colon before the first name: {"message-id", "date"} gives "message-id:date".
  for (const auto Name : Names) Out.append(Out.empty() ? "" : ":").append(Name);
  return Out;
}

// The names of an "h=" list: each one a bound field, none twice, at least one.
std::optional<std::vector<std::string_view>> ParseNames(std::string_view List) {
  std::vector<std::string_view> Names;
  for (;;) {
    const auto Colon = List.find(':');
    const std::string_view Item = List.substr(0, Colon);
    const std::string_view* Known = nullptr;
    for (const auto& Field : BoundFields)
      if (platform::SameText(Item, Field)) Known = &Field;
    // An empty item, from an empty list or a leading, trailing or doubled colon, matches no field
    // and rejects the list.
    if (!Known) return std::nullopt;
    for (const auto Seen : Names)
      if (Seen == *Known) return std::nullopt;
    Names.push_back(*Known);
    if (Colon == std::string_view::npos) return Names;
    List.remove_prefix(Colon + 1);
  }
}

// The text after "Key=" when Part is that; nullopt otherwise.
std::optional<std::string_view> ValueOf(std::string_view Part, std::string_view Key) {
  Part = platform::Trim(Part, Blanks);
  // Blanks may stand only around the whole part and after the '=': " mac= abc " gives "abc", but
  // "mac =abc" is rejected.
  if (Part.size() <= Key.size() || !platform::SameText(Part.substr(0, Key.size()), Key) || Part[Key.size()] != '=')
    return std::nullopt;
  return platform::Trim(Part.substr(Key.size() + 1), Blanks);
}

// True when Value (one X-Torvane-Mark field) is a mark under Key for Message.
bool IsOwnMark(const TMailMessage& Message, std::string_view Value, const TMarkKey& Key) {
  std::vector<std::string_view> Parts;
  for (;;) {
    const auto Semicolon = Value.find(';');
    Parts.push_back(Value.substr(0, Semicolon));
    if (Semicolon == std::string_view::npos) break;
    Value.remove_prefix(Semicolon + 1);
  }
  // Exactly three parts, so an added parameter or a trailing ';' makes the field not a mark.
  if (Parts.size() != 3 || platform::Trim(Parts[0], Blanks) != Version) return false;
  const auto NameList = ValueOf(Parts[1], "h");
  const auto MacText = ValueOf(Parts[2], "mac");
  if (!NameList || !MacText) return false;
  const auto Names = ParseNames(*NameList);
  const auto Mac = platform::Base64Decode(*MacText);
  if (!Names || !Mac || Mac->size() != crypto_auth_BYTES) return false;
  InitSodium();
  // Rebuilt from the fields the message holds now, in the order h lists them.
  const std::string Bytes = Covered(Message, *Names);
  return crypto_auth_verify(reinterpret_cast<const unsigned char*>(Mac->data()),
                            reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(), Key.Data()) == 0;
}

}  // namespace

TMarkKey TMarkKey::Generate() {
  InitSodium();
  TMarkKey Key;
  // Fills the bytes with random data; a key can only come from here or from exactly Size given
  // bytes.
  crypto_auth_keygen(Key.FBytes.data());
  return Key;
}

TMarkKey::TMarkKey(std::string_view Bytes) {
  if (Bytes.size() != Size) throw std::invalid_argument("A mark key has " + std::to_string(Size) + " bytes");
  std::copy(Bytes.begin(), Bytes.end(), FBytes.begin());
}

TMarkKey::TMarkKey(TMarkKey&& Other) noexcept : FBytes(Other.FBytes) {
  // The source is zeroed after its bytes are copied, so only the new object still holds the key.
  sodium_memzero(Other.FBytes.data(), Other.FBytes.size());
}

TMarkKey::~TMarkKey() { sodium_memzero(FBytes.data(), FBytes.size()); }

std::string MarkLine(const TMailMessage& Message, const TMarkKey& Key) {
  std::vector<std::string_view> Names;
  // Names are kept in table order, whatever order the message's fields come in: Date and From
  // without Message-ID give "h=date:from".
  for (const auto& Field : BoundFields)
    if (!Message.HeaderValues(Field).empty()) Names.push_back(Field);
  // Naming all three when none is present still binds each field, covered as "name:0".
  if (Names.empty()) Names.assign(std::begin(BoundFields), std::end(BoundFields));
  const TMac Mac = MacOf(Covered(Message, Names), Key);
  std::string Line(MarkName);
  Line.append(": ").append(Version).append("; h=").append(JoinNames(Names)).append("; mac=");
  platform::AppendBase64(Line, std::string_view(reinterpret_cast<const char*>(Mac.data()), Mac.size()));
  return Line;
}

bool HasOwnMark(const TMailMessage& Message, const TMarkKey& Key) {
  // One verifying field is enough; marks of another key or form beside it are skipped.
  for (const auto& Value : Message.HeaderValues(MarkName))
    if (IsOwnMark(Message, Value, Key)) return true;
  return false;
}

// Only checks that the field is present; its value is not verified.
bool HasMarkField(const TMailMessage& Message) { return !Message.HeaderValues(MarkName).empty(); }
