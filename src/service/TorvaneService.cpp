// The program TorvaneService: with a command switch it manages its own service
// registration and ends; without one it runs as the mail service under the
// service manager.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dialup/Ras.h"
#include "service/DatamodService.h"
#include "service/UnhandledError.h"
#include "service/uService.h"

int main(int Argc, char** Argv) {
  SetProgramArguments(Argc, Argv);
  bool RanDispatcher = false;
  const int ExitCode = RunWithUnhandledErrorHandler([&] {
    ras::LoadRasApi();
    TsrvTorvane Service("TorvaneService", "Torvane Service", 2, false);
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
