// "account detect ADDRESS": the settings Torvane finds for a mailbox from its address,
// the same findings as the desktop manager's "Add" (engine/detect), printed; nothing
// is stored.
#include <iostream>

#include "engine/detect/MailboxDetection.h"
#include "tools/config/ConfigTool.h"

namespace configtool {

bool IsDetectCommand(const std::vector<std::string>& Args) {
  return Args.size() >= 2 && Args[0] == "account" && Args[1] == "detect";
}

int Detect(const std::vector<std::string>& Args) {
  if (Args.size() != 3) throw EBadInput("Usage: torvane-config account detect ADDRESS");
  TDetection D;
  try {
    D = DetectMailbox(Args[2]);
  } catch (const EDetectError& E) {
    throw EBadInput(E.what());
  }
  for (const std::string& Line : DetectionLines(D)) std::cout << Printable(Line) << "\n";
  return D.Found ? ExitOk : ExitFailure;
}

}  // namespace configtool
