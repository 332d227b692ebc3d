// TRasMachine: a temporary machine root with a dial-up provider installed as its
// usr/lib/torvane/rasapi32.so and loaded (or none: the machine has no dial-up
// support), plus access to the simulated provider's files and extra calls.
// Unloads the provider again before the root goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dialup/RasApi.h"
#include "support/TempRoot.h"

namespace dialtest {

class TRasMachine {
 public:
  // Provider: the module's name in the build's lib folder ("rasapi_sim",
  // "rasapi_sim_nodial", "rasapi_ppp"), or "" for none.
  explicit TRasMachine(const std::string& Provider = "rasapi_sim");
  ~TRasMachine();
  TRasMachine(const TRasMachine&) = delete;
  TRasMachine& operator=(const TRasMachine&) = delete;

  testkit::TempRoot Root;

  // The simulated provider's files (etc/torvane/ras/).
  void WritePhoneBook(const std::string& File, const nlohmann::json& Entries) const;
  void WriteConnections(const nlohmann::json& Connections) const;
  nlohmann::json Connections() const;
  void SetSwitch(const std::string& Function, ras::DWORD Code) const;
  std::vector<std::string> Calls() const;

  // The simulated provider's extra calls.
  void ReleaseDials() const;
  bool WaitForDials(std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const;

 private:
  void* SimProc(const char* Name) const;
  std::string FProviderPath;
};

// A phone-book entry for the simulated provider.
nlohmann::json SimEntry(const std::string& Name, int DialDelayMs = 0);

// Dial progress as a manager reports it, gathered from the provider's thread.
struct TProgress {
  std::int32_t Index, Msg, State, Error;
};

class TProgressLog {
 public:
  void Add(const TProgress& Item);
  std::vector<TProgress> Items() const;
  // Waits until a report with that state has come; false after the timeout.
  bool WaitForState(std::int32_t State,
                    std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FAdded;
  std::vector<TProgress> FItems;
};

}  // namespace dialtest
