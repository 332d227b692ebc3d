// Data directories for the service tests: the three table files written with the
// configuration API, and the registry's DATADIR pointing at them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/TempRoot.h"

namespace servicetest {

struct TSettings {
  int Schedule = 1;
  bool CheckSchedule = true;
  bool CheckAsService = true;
  bool CheckLog = true;
};

struct TAccount {
  std::string Name;
  std::uint16_t Port = 110;
};

// Writes "TVN_Settings.db" with one row.
void WriteSettings(const std::string& DataDir, const TSettings& Settings);
// Writes "TVN_Accounts.db" (accounts on 127.0.0.1) and an empty "TVN_AccountDetails.db".
void WriteAccounts(const std::string& DataDir, const std::vector<TAccount>& Accounts);
// A data directory below Root with all three files, registered as DATADIR; the
// machine is marked online.
std::string MakeDataDir(const testkit::TempRoot& Root, const TSettings& Settings,
                        const std::vector<TAccount>& Accounts = {});

// The activity log's messages (the text after the TAB of each line), in order.
std::vector<std::string> LogMessages(const std::string& DataDir);

}  // namespace servicetest
