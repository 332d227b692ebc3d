// TRasMachine and TProgressLog: the dial-up tests' machine and progress record.
#include "RasMachine.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dialup/Ras.h"
#include "platform/Root.h"

namespace dialtest {

using nlohmann::json;

// Unloads whatever provider is already loaded, so the LoadRasApi call at the end picks up the
// module linked under this machine's root. With an empty Provider no link is made at that path.
TRasMachine::TRasMachine(const std::string& Provider) {
  ras::UnloadRasApi();
  FProviderPath = platform::MachinePath("usr/lib/torvane/rasapi32.so");
  if (!Provider.empty()) {
    std::filesystem::create_directories(std::filesystem::path(FProviderPath).parent_path());
    // For Provider "rasapi_sim" the link points at TORVANE_LIB_DIR/rasapi_sim.so. create_symlink
    // throws if something already stands at the path.
    std::filesystem::create_symlink(std::string(TORVANE_LIB_DIR) + "/" + Provider + ".so",
                                    FProviderPath);
  }
  ras::LoadRasApi();
}

// Runs before the members are destroyed, so the module is unloaded while Root and the linked file
// still exist.
TRasMachine::~TRasMachine() { ras::UnloadRasApi(); }

void TRasMachine::WritePhoneBook(const std::string& File, const json& Entries) const {
  Root.WriteFile("etc/torvane/ras/" + File, Entries.dump(2));
}

void TRasMachine::WriteConnections(const json& Connections) const {
  // Rewrites the whole file each time, with the handle counter reset to 100.
  Root.WriteFile("etc/torvane/ras/connections.json",
                 json{{"nextHandle", 100}, {"connections", Connections}}.dump(2));
}

json TRasMachine::Connections() const {
  const std::string Text = testkit::ReadFile(Root.Path("etc/torvane/ras/connections.json"));
  // An empty read counts as no connections at all.
  if (Text.empty()) return json::array();
  return json::parse(Text)["connections"];
}

void TRasMachine::SetSwitch(const std::string& Function, ras::DWORD Code) const {
  const auto Path = Root.Path("etc/torvane/ras/switches.json");
  const std::string Text = testkit::ReadFile(Path);
  // Reads, changes one key and writes back, so switches for other functions stay. A second call
  // for the same function replaces its code.
  json Switches = Text.empty() ? json::object() : json::parse(Text);
  Switches[Function] = Code;
  Root.WriteFile("etc/torvane/ras/switches.json", Switches.dump());
}

std::vector<std::string> TRasMachine::Calls() const {
  std::istringstream In(testkit::ReadFile(Root.Path("etc/torvane/ras/calls.log")));
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

// RTLD_NOLOAD only finds a module that is already loaded. The dlclose drops just the reference
// this dlopen added, so the returned address stays good only while the Ras unit keeps the module
// loaded.
void* TRasMachine::SimProc(const char* Name) const {
  // The module the Ras unit loaded, found by the same path; not loaded a second time.
  void* Handle = ::dlopen(FProviderPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!Handle) throw std::runtime_error("simulated provider not loaded");
  void* Proc = ::dlsym(Handle, Name);
  ::dlclose(Handle);
  if (!Proc) throw std::runtime_error(std::string("no ") + Name);
  return Proc;
}

void TRasMachine::ReleaseDials() const {
  reinterpret_cast<ras::DWORD (*)()>(SimProc("TorvaneSimReleaseDials"))();
}

bool TRasMachine::WaitForDials(std::chrono::milliseconds Timeout) const {
  const auto Wait = reinterpret_cast<ras::DWORD (*)(ras::DWORD)>(SimProc("TorvaneSimWaitForDials"));
  // The timeout is passed as whole milliseconds, so 10 s becomes 10000. The result is true only
  // for an ERROR_SUCCESS answer.
  return Wait(static_cast<ras::DWORD>(Timeout.count())) == ras::ERROR_SUCCESS;
}

json SimEntry(const std::string& Name, int DialDelayMs) {
  return json{{"name", Name}, {"dialDelayMs", DialDelayMs}};
}

void TProgressLog::Add(const TProgress& Item) {
  std::lock_guard Hold(FLock);
  FItems.push_back(Item);
  FAdded.notify_all();
}

std::vector<TProgress> TProgressLog::Items() const {
  std::lock_guard Hold(FLock);
  return FItems;
}

bool TProgressLog::WaitForState(std::int32_t State, std::chrono::milliseconds Timeout) const {
  std::unique_lock Hold(FLock);
  // The predicate scans every report so far, so a state that was added before the wait began ends
  // the wait at once.
  return FAdded.wait_for(Hold, Timeout, [&] {
    for (const auto& Item : FItems)
      if (Item.State == State) return true;
    return false;
  });
}

}  // namespace dialtest
