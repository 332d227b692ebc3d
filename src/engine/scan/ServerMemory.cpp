// TServerMemory: see ServerMemory.h.
#include "engine/scan/ServerMemory.h"

#include <string_view>

#include "platform/DataFile.h"
#include "platform/SameText.h"

namespace {

// Load accepts the file only when it starts with exactly this line; otherwise the memory starts
// empty and the next change rewrites the file.
constexpr std::string_view Heading = "Torvane POP3 servers 1\n";
constexpr std::size_t MaxFileSize = 1024 * 1024;

}  // namespace

// Host case is dropped and the port kept: "POP.Host" and 110 give "pop.host 110", the form the
// file stores.
std::string TServerMemory::Key(const std::string& Host, int Port) {
  return platform::AsciiLowerCase(Host) + " " + std::to_string(Port);
}

void TServerMemory::Load() {
  // Set before reading, so a missing or bad file is tried once per object, not on every call.
  if (FLoaded) return;
  FLoaded = true;
  int Error = 0;
  const auto Text = platform::ReadDataFile(FDataDir + FileName, MaxFileSize, Error);
  if (!Text || Text->compare(0, Heading.size(), Heading) != 0) return;
  std::string_view Rest = std::string_view(*Text).substr(Heading.size());
  while (!Rest.empty()) {
    const std::size_t End = Rest.find('\n');
    if (End == std::string_view::npos) break;  // a line cut off: passed over
    const std::string_view Line = Rest.substr(0, End);
    Rest.remove_prefix(End + 1);
    // The last space splits the key from the answer, so the key keeps its inner space. A later
    // line for the same key overrides an earlier one.
    const std::size_t Last = Line.rfind(' ');
    if (Last == std::string_view::npos || Last == 0) continue;
    const std::string_view Said = Line.substr(Last + 1);
    if (Said != "pipelining" && Said != "-") continue;
    FServers[std::string(Line.substr(0, Last))] = Said == "pipelining";
  }
}

bool TServerMemory::Pipelines(const std::string& Host, int Port) {
  std::lock_guard<std::mutex> Lock(FGuard);
  Load();
  const auto It = FServers.find(Key(Host, Port));
  return It != FServers.end() && It->second;
}

void TServerMemory::Remember(const std::string& Host, int Port, bool Pipelining) {
  std::lock_guard<std::mutex> Lock(FGuard);
  Load();
  const auto [It, New] = FServers.emplace(Key(Host, Port), Pipelining);
  // Only a new server or a changed answer rewrites the file, with every known server in key order;
  // a failed write is dropped.
  if (!New && It->second == Pipelining) return;
  It->second = Pipelining;
  std::string Text(Heading);
  for (const auto& [Server, Pipe] : FServers) Text += Server + (Pipe ? " pipelining\n" : " -\n");
  (void)platform::ReplaceDataFile(FDataDir + FileName, Text);
}
