// The secure-transport settings of a connection, as the configuration tables hold
// them: "Pop3..." columns in each account row, "SMTP..." columns in the settings row
// (the internal mail server).
//
//   <P>Security    0 plain, 1 upgrade in the session (POP3 STLS, SMTP STARTTLS),
//                  2 implicit TLS from the first byte
//   <P>VerifyCert  check the certificate chain and the host name (default true)
//   <P>CAFile      a CA file that replaces the system store
//   <P>CertSHA256  a pin: the SHA-256 of the server certificate, hex, any case,
//                  colons (or spaces) between the bytes allowed
//
// A value Torvane does not understand is never read as "plain": reading raises
// ETransportSettingError naming the column and the values it takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/MemTable.h"
#include "platform/TorvaneError.h"

enum class TTransportSecurity { Plain = 0, StartTls = 1, ImplicitTls = 2 };

struct TTransportSettings {
  std::string Prefix;  // "Pop3" or "SMTP": the columns' prefix, for reasons that name the fix
  TTransportSecurity Security = TTransportSecurity::Plain;
  bool VerifyCert = true;
  std::string CAFile;
  std::string CertSHA256;  // normalised: 64 lower-case hex digits, or empty
};

class ETransportSettingError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

// The settings of the current row of Table, columns "<Prefix>Security" and so on.
TTransportSettings ReadTransportSettings(TMemTable& Table, const std::string& Prefix);

// The pin as 64 lower-case hex digits; nullopt when Text is not a SHA-256 in hex.
std::optional<std::string> NormaliseCertPin(std::string_view Text);

// Why Value cannot go into the column Name (a security mode or pin column); nullopt
// when it can, or when Name is no such column.
std::optional<std::string> TransportValueProblem(const std::string& Name, const std::string& Value);
