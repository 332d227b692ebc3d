// Writes the three configuration table files of a data directory with the tables' own
// code, for tests and benchmarks that run real scans: the accounts in the given order
// (each with its forward list), and a settings row naming the internal mail server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct TAccount {
  std::string Name = "Account";
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 110;
  std::string User = "user";
  std::string Password = "secret";
  int ForwardMethod = 2;  // 2: delivered to the message's own recipients
  std::string Pop3Domain = "example.com";
  std::string SmtpDomain = "local.test";
  bool KeepMessages = false;
  int KeepTime = 0;
  std::vector<std::string> SendTo;  // the forward list of method 1
};

void WriteConfiguration(const std::string& DataDir, const std::vector<TAccount>& Accounts,
                        const std::string& SmtpHost, int SmtpPort);

// Stores one value (as text) in the settings row of a data directory written above.
void SetSetting(const std::string& DataDir, const std::string& Field, const std::string& Value);

}  // namespace testkit
