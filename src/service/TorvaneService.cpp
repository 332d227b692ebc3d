// The program TorvaneService: with a command switch it manages its own service
// registration and ends; without one it runs as the mail service under the
// service manager.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "dialup/Ras.h"
#include "engine/oauth/OAuthAccessTokenCache.h"
#include "platform/ProcessHardening.h"
#include "service/DatamodService.h"
#include "service/UnhandledError.h"
#include "service/uService.h"

int main(int Argc, char** Argv) {
  // The service reads POP3 passwords: no core file, no other process reading its
  // memory. A failure here changes nothing else; the service runs on.
  platform::HardenProcess();
  SetProgramArguments(Argc, Argv);
  // Scans every few minutes: an OAuth2 access token serves until shortly before it expires.
  ReuseAccessTokens(true);
  bool RanDispatcher = false;
  const int ExitCode = RunWithUnhandledErrorHandler([&] {
    ras::LoadRasApi();
    TsrvTorvane Service("TorvaneService", "Torvane Service", 2, false);
    if (const std::string Wrong = Service.ReadSessionsOption(std::vector<std::string>(Argv + 1, Argv + Argc));
        !Wrong.empty()) {
      std::cerr << "TorvaneService: " << Wrong << std::endl;
      return 2;
    }
    if (!Service.ProcessCommandLine()) {
      RanDispatcher = true;
      Service.RunDispatcher();
    }
    return 0;
  });
  if (RanDispatcher) {
    // A scan run still going on when the service has stopped is not waited for: it
    // ends with the process, here, before any exit handler could tear down what it
    // still uses.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(ExitCode);
  }
  ras::UnloadRasApi();
  return ExitCode;
}
