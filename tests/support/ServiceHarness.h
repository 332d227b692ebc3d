// ServiceHarness: what the service tests need to play the service manager around
// the real TorvaneService program.
//
// - TNotifySocket: the manager's end of the notification protocol, a datagram
//   socket whose address goes into $NOTIFY_SOCKET (a path, or an abstract name).
// - TChildProcess / RunProgram: a program started with posix_spawn, its standard
//   output captured, with signals to send and a wait with a deadline.
// - TFakeSystemctl: a stand-in `systemctl` (a small shell script written below the
//   test root, where the service manager stand-in looks for it) that records its
//   calls and keeps each unit's state in files.
// - TSilentListener: a loopback listener that accepts connections and never says a
//   word until released, to hold a scan run "going on".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TempRoot.h"
#include "support/WakePipe.h"

namespace testkit {

using namespace std::chrono_literals;

// TORVANE_BIN_DIR/TorvaneService.
std::string ServiceProgram();

class TNotifySocket {
 public:
  // Bound at Path (a file system socket).
  explicit TNotifySocket(const std::filesystem::path& Path);
  // Bound in the abstract namespace under a fresh name.
  TNotifySocket();
  ~TNotifySocket();
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  // The value for $NOTIFY_SOCKET ('@' in front of an abstract name).
  const std::string& Address() const { return FAddress; }
  // The next datagram, or nullopt when none arrives within Limit.
  std::optional<std::string> Receive(std::chrono::milliseconds Limit = 10s);

 private:
  int FFd = -1;
  std::string FAddress;
  std::filesystem::path FPath;
};

class TChildProcess {
 public:
  // Starts Program with Args (argv[0] is Program). The environment is ours, with
  // Set added (replacing variables of the same name) and Unset removed.
  TChildProcess(const std::string& Program, const std::vector<std::string>& Args,
                const std::vector<std::pair<std::string, std::string>>& Set = {},
                const std::vector<std::string>& Unset = {"NOTIFY_SOCKET"});
  ~TChildProcess();  // kills the child if it still runs
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int Number) const;
  // The exit code (128 + signal number for a child killed by a signal), or nullopt
  // when it has not ended within Limit. Standard output is collected meanwhile.
  std::optional<int> Wait(std::chrono::milliseconds Limit = 20s);
  const std::string& Output() const { return FOutput; }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  std::optional<int> FExit;
  std::string FOutput;
};

struct TProgramResult {
  int ExitCode = -1;  // -1: did not end in time (then killed)
  std::string Output;
};

TProgramResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                          const std::vector<std::pair<std::string, std::string>>& Set = {});

class TFakeSystemctl {
 public:
  // Writes the script as Root's usr/bin/systemctl; its state lives below Root too.
  explicit TFakeSystemctl(const TempRoot& Root);

  // Every call's arguments, one string per call, in order.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;
  // The unit's ActiveState as the script will report it ("inactive" when none).
  std::string ActiveState(const std::string& Unit) const;
  void SetActiveState(const std::string& Unit, const std::string& State) const;
  bool Enabled(const std::string& Unit) const;
  // After a stop, the number of status queries that still see "deactivating".
  void SetStopDelay(int Queries) const;
  // Makes the given command (e.g. "start") exit with status 1.
  void FailCommand(const std::string& Command) const;

 private:
  std::filesystem::path FState;
};

class TSilentListener {
 public:
  TSilentListener();
  ~TSilentListener();
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;

  std::uint16_t Port() const { return FPort; }
  // True once at least N connections have been accepted; false when Limit passes.
  bool WaitForConnections(int N, std::chrono::milliseconds Limit = 10s);
  // Closes every connection accepted so far: the client sees the end of the stream.
  void Release();

 private:
  void Serve();

  int FListen = -1;
  TWakePipe FWake{"silent listener"};
  std::uint16_t FPort = 0;
  std::mutex FMutex;
  std::condition_variable FAccepted;
  std::vector<int> FConnections;
  int FCount = 0;
  std::thread FThread;
};

}  // namespace testkit
