// Writes the three configuration table files of a data directory with the tables' own
// code, for tests and benchmarks that run real scans: the accounts in the given order
// (each with its forward list), and a settings row naming the internal mail server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct TAccount {
  std::string Name = "Account";
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 110;
  std::string User = "user";
  std::string Password = "secret";
  int ForwardMethod = 0;  // keep user names: Pop3Domain rewritten to SmtpDomain
  std::string Pop3Domain = "example.com";
  std::string SmtpDomain = "local.test";
  bool KeepMessages = false;
  int KeepTime = 0;
  std::vector<std::string> SendTo;  // the forward list of method 1
  // Further columns, set by name from text as torvane-config would (e.g. transport).
  std::vector<std::pair<std::string, std::string>> Extra;
};

// Further settings-row columns for WriteConfiguration, by name, from text.
using TSettingsExtra = std::vector<std::pair<std::string, std::string>>;

void WriteConfiguration(const std::string& DataDir, const std::vector<TAccount>& Accounts,
                        const std::string& SmtpHost, int SmtpPort, const TSettingsExtra& Settings = {});

// Stores one value (as text) in the settings row of a data directory written above.
void SetSetting(const std::string& DataDir, const std::string& Field, const std::string& Value);

}  // namespace testkit
