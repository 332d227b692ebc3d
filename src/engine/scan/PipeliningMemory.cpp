// PipeliningMemory: see PipeliningMemory.h.
#include "engine/scan/PipeliningMemory.h"

#include <cerrno>

#include "engine/base/EngineError.h"
#include "platform/DataFile.h"
#include "platform/FileIo.h"

namespace {

// The file's one line: the server the stall was seen on.
std::string ServerLine(const std::string& Host, int Port) { return Host + ":" + std::to_string(Port) + "\n"; }

}  // namespace

std::string PipeliningMemoryFileName(int AccountID) {
  return "TVN_Account_" + std::to_string(AccountID) + ".nopipelining";
}

bool PipeliningStalled(const std::string& DataDir, int AccountID, const std::string& Host, int Port) {
  int Error = 0;
  const auto Content = platform::ReadDataFile(DataDir + PipeliningMemoryFileName(AccountID), 4096, Error);
  // The file must equal this server's one line exactly, newline included. A missing or unreadable
  // file, or one naming another host or port, counts as not stalled, and the read's error code is
  // not looked at.
  return Content && *Content == ServerLine(Host, Port);
}

void RememberPipeliningStalled(const std::string& DataDir, int AccountID, const std::string& Host, int Port) {
  const std::string Path = DataDir + PipeliningMemoryFileName(AccountID);
  // The file's content becomes this one line, so only the latest stalled server is kept. A nonzero
  // code means the write failed.
  if (const int Error = platform::ReplaceDataFile(Path, ServerLine(Host, Port)))
    throw EEngineError("Cannot write " + Path + ": " + platform::ReasonText(Error));
}
