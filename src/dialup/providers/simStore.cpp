// The simulated dial-up provider's files: reading and atomically rewriting them.
#include "dialup/providers/simStore.h"


#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Root.h"

namespace sim {
namespace {

using nlohmann::json;

// One process may touch the files from its callers' threads and its dial threads.
std::mutex StoreLock;

std::string RasPath(const std::string& Name) {
  return platform::MachinePath("etc/torvane/ras/" + Name);
}

// A file that cannot be opened gives nullopt, which callers read as empty; one that opens but is
// not JSON throws ESimFile.
std::optional<json> ReadJson(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  std::ostringstream Text;
  Text << In.rdbuf();
  try {
    return json::parse(Text.str());
  } catch (const json::exception&) {
    throw ESimFile(Path);
  }
}

// The data goes to Path plus ".tmp" and is renamed over Path, so the file is replaced whole
// instead of rewritten in place; the inner block closes the stream before the rename, and a failed
// write or rename throws ESimFile.
void WriteJson(const std::string& Path, const json& Value) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  const std::string Temp = Path + ".tmp";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    Out << Value.dump(2) << '\n';
    if (!Out) throw ESimFile(Path);
  }
  if (std::rename(Temp.c_str(), Path.c_str()) != 0) throw ESimFile(Path);
}

// A missing key, a null or a value of the wrong type all give Default: "dialDelayMs": "fast"
// yields the 200 that EntryFrom passes.
template <typename T>
T Get(const json& Object, const char* Key, T Default) {
  const auto It = Object.find(Key);
  if (It == Object.end() || It->is_null()) return Default;
  try {
    return It->get<T>();
  } catch (const json::exception&) {
    return Default;
  }
}

TSimEntry EntryFrom(const json& Object) {
  TSimEntry E;
  E.Name = Get<std::string>(Object, "name", "");
  E.PhoneNumber = Get<std::string>(Object, "phoneNumber", "");
  E.AreaCode = Get<std::string>(Object, "areaCode", "");
  E.CountryCode = Get<ras::DWORD>(Object, "countryCode", 0);
  E.DeviceType = Get<std::string>(Object, "deviceType", "");
  E.DeviceName = Get<std::string>(Object, "deviceName", "");
  E.UserName = Get<std::string>(Object, "userName", "");
  E.Password = Get<std::string>(Object, "password", "");
  E.Domain = Get<std::string>(Object, "domain", "");
  // Passing E's own field as the default keeps TSimEntry's initial value for an absent key, so an
  // entry without "ipAddress" gets 10.64.0.2.
  E.IpAddress = Get<std::string>(Object, "ipAddress", E.IpAddress);
  E.ServerIpAddress = Get<std::string>(Object, "serverIpAddress", E.ServerIpAddress);
  E.DialDelayMs = Get<int>(Object, "dialDelayMs", E.DialDelayMs);
  E.DialError = Get<ras::DWORD>(Object, "dialError", 0);
  E.PropertiesSize = Get<ras::DWORD>(Object, "propertiesSize", E.PropertiesSize);
  return E;
}

// A missing book adds nothing, and a book that parses but is not an array throws ESimFile; items
// that are not objects or lack "name" are skipped one by one.
void ReadBook(const std::string& File, std::vector<TSimEntry>& Entries) {
  const auto Book = ReadJson(RasPath(File));
  if (!Book) return;
  if (!Book->is_array()) throw ESimFile(RasPath(File));
  for (const auto& Item : *Book)
    if (Item.is_object() && Item.contains("name")) Entries.push_back(EntryFrom(Item));
}

// A missing or non-object file starts over with nextHandle 1, and a missing or non-array list
// becomes an empty one, so callers can index "connections" unchecked; invalid JSON still throws
// through ReadJson.
json ReadConnectionFile() {
  auto File = ReadJson(RasPath("connections.json"));
  if (!File || !File->is_object()) return json{{"nextHandle", 1}, {"connections", json::array()}};
  if (!File->contains("connections") || !(*File)["connections"].is_array())
    (*File)["connections"] = json::array();
  return *File;
}

TSimConnection ConnectionFrom(const json& Object) {
  TSimConnection C;
  C.Handle = Get<ras::HRASCONN>(Object, "handle", 0);
  C.Name = Get<std::string>(Object, "name", "");
  C.DeviceType = Get<std::string>(Object, "deviceType", "");
  C.DeviceName = Get<std::string>(Object, "deviceName", "");
  C.IpAddress = Get<std::string>(Object, "ipAddress", "");
  C.ServerIpAddress = Get<std::string>(Object, "serverIpAddress", "");
  return C;
}

}  // namespace

std::vector<TSimEntry> ReadPhoneBooks() {
  std::lock_guard Hold(StoreLock);
  std::vector<TSimEntry> Entries;
  // The system book is read first, so for a name in both books FindEntry, which takes the first
  // match, returns the system entry.
  ReadBook("system.pbk", Entries);
  ReadBook("user.pbk", Entries);
  return Entries;
}

// Both books are read anew on each call; the lock is taken inside ReadPhoneBooks, not held here.
std::optional<TSimEntry> FindEntry(const std::string& Name) {
  for (auto& Entry : ReadPhoneBooks())
    if (Entry.Name == Name) return Entry;
  return std::nullopt;
}

std::vector<TSimConnection> ReadConnections() {
  std::lock_guard Hold(StoreLock);
  std::vector<TSimConnection> Connections;
  const json File = ReadConnectionFile();
  for (const auto& Item : File["connections"])
    if (Item.is_object()) Connections.push_back(ConnectionFrom(Item));
  return Connections;
}

std::optional<TSimConnection> FindConnection(ras::HRASCONN Handle) {
  for (auto& Connection : ReadConnections())
    if (Connection.Handle == Handle) return Connection;
  return std::nullopt;
}

// Read, append and write happen under one hold of the lock, so two dial threads adding at once do
// not lose each other's record; no check for an existing handle is made.
void AddConnection(const TSimConnection& C) {
  std::lock_guard Hold(StoreLock);
  json File = ReadConnectionFile();
  File["connections"].push_back({{"handle", C.Handle},
                                 {"name", C.Name},
                                 {"deviceType", C.DeviceType},
                                 {"deviceName", C.DeviceName},
                                 {"ipAddress", C.IpAddress},
                                 {"serverIpAddress", C.ServerIpAddress}});
  WriteJson(RasPath("connections.json"), File);
}

bool RemoveConnection(ras::HRASCONN Handle) {
  std::lock_guard Hold(StoreLock);
  json File = ReadConnectionFile();
  auto& List = File["connections"];
  const auto Before = List.size();
  for (auto It = List.begin(); It != List.end();) {
    if (It->is_object() && Get<ras::HRASCONN>(*It, "handle", 0) == Handle) It = List.erase(It);
    else ++It;
  }
  // The file is rewritten only when a record was removed; false tells RasHangUpA the handle was
  // not connected.
  if (List.size() == Before) return false;
  WriteJson(RasPath("connections.json"), File);
  return true;
}

ras::HRASCONN NextHandle() {
  std::lock_guard Hold(StoreLock);
  json File = ReadConnectionFile();
  // Example: nextHandle 3 with a stored handle 7 returns 8 and stores 9.
  ras::HRASCONN Handle = Get<ras::HRASCONN>(File, "nextHandle", 1);
  for (const auto& Item : File["connections"])  // never hand out a handle in use
    if (Item.is_object()) Handle = std::max(Handle, Get<ras::HRASCONN>(Item, "handle", 0) + 1);
  // A computed 0 becomes 1, so 0 is never handed out.
  if (Handle == 0) Handle = 1;
  File["nextHandle"] = Handle + 1;
  WriteJson(RasPath("connections.json"), File);
  return Handle;
}

std::optional<ras::DWORD> Switch(const char* Function) {
  std::lock_guard Hold(StoreLock);
  const auto File = ReadJson(RasPath("switches.json"));
  // Callers test the optional, not its value, so a listed function whose value is null or not a
  // number yields 0 and returns ERROR_SUCCESS without doing its work.
  if (!File || !File->is_object() || !File->contains(Function)) return std::nullopt;
  return Get<ras::DWORD>(*File, Function, 0);
}

// Each call appends one line, creating the directory first; if the log cannot be opened the line
// is lost and nothing is raised.
void RecordCall(const std::string& Line) {
  std::lock_guard Hold(StoreLock);
  const std::string Path = RasPath("calls.log");
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream Out(Path, std::ios::binary | std::ios::app);
  Out << Line << '\n';
}

}  // namespace sim
