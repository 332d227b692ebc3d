/*
 * Reads and checks the secure-transport columns of one connection, either a POP3 account row
 * (prefix "Pop3") or the settings row (prefix "SMTP"). NormaliseCertPin turns a typed pin into one
 * stored form; TransportValueProblem uses it, together with the list of modes, to refuse input
 * before it is stored. ReadTransportSettings checks the same columns again when a row is read, and
 * raises rather than fall back to a plain connection.
 */
#include "config/TransportSettings.h"

#include <cctype>

namespace {

std::string SecurityValues(const std::string& Prefix) {
  // Only the wording of mode 1 differs: POP3 calls the upgrade STLS, SMTP calls it STARTTLS.
  return Prefix == "Pop3" ? "0 plain, 1 STLS, 2 implicit TLS" : "0 plain, 1 STARTTLS, 2 implicit TLS";
}

}  // namespace

std::optional<std::string> NormaliseCertPin(std::string_view Text) {
  std::string Hex;
  for (const char C : Text) {
    // Separators are dropped wherever they stand, so "AB:cd" and "ab cd" both become "abcd"; any
    // other non-hex character refuses the whole pin.
    if (C == ':' || C == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) return std::nullopt;
    Hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(C))));
  }
  // A SHA-256 is 32 bytes, so exactly 64 digits must remain once the separators are gone; 63 or 65
  // are refused.
  if (Hex.size() != 64) return std::nullopt;
  return Hex;
}

std::optional<std::string> TransportValueProblem(const std::string& Name, const std::string& Value) {
  if (Value.empty()) return std::nullopt;
  // Name.substr(0, 4) is "Pop3" or "SMTP", which picks the wording shown in the refusal.
  if (Name == "Pop3Security" || Name == "SMTPSecurity") {
    if (Value != "0" && Value != "1" && Value != "2")
      return "'" + Name + "' takes " + SecurityValues(Name.substr(0, 4));
  } else if (Name == "Pop3CertSHA256" || Name == "SMTPCertSHA256") {
    if (!NormaliseCertPin(Value))
      return "'" + Name + "' takes the SHA-256 of the server certificate: 64 hex digits, colons allowed";
  }
  return std::nullopt;
}

TTransportSettings ReadTransportSettings(TMemTable& Table, const std::string& Prefix) {
  TTransportSettings S;
  S.Prefix = Prefix;
  // Example: a stored 3 raises "Pop3Security 3 is not understood (0 plain, 1 STLS, 2 implicit
  // TLS)".
  const std::int32_t Security = Table.FieldByName(Prefix + "Security").AsInteger();
  if (Security < 0 || Security > 2)
    throw ETransportSettingError(Prefix + "Security " + std::to_string(Security) + " is not understood (" +
                                 SecurityValues(Prefix) + ")");
  S.Security = static_cast<TTransportSecurity>(Security);
  // A null check column reads as on: only an explicit false switches the check off.
  TField& Verify = Table.FieldByName(Prefix + "VerifyCert");
  S.VerifyCert = Verify.IsNull() || Verify.AsBoolean();
  S.CAFile = Table.FieldByName(Prefix + "CAFile").AsString();
  const std::string Pin = Table.FieldByName(Prefix + "CertSHA256").AsString();
  // An empty pin means no pin, and CertSHA256 stays empty.
  if (!Pin.empty()) {
    const auto Normal = NormaliseCertPin(Pin);
    if (!Normal)
      throw ETransportSettingError(Prefix + "CertSHA256 is not understood: give the SHA-256 of the server "
                                   "certificate as 64 hex digits");
    S.CertSHA256 = *Normal;
  }
  return S;
}
