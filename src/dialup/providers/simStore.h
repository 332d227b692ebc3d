// The simulated dial-up provider's files, below MachinePath("etc/torvane/ras/"):
//
//   system.pbk, user.pbk  the two phone books: a JSON array of entries, each an object
//                         with "name" and optional "phoneNumber", "areaCode",
//                         "countryCode", "deviceType", "deviceName", "userName",
//                         "password", "domain" (what a dial takes), "ipAddress",
//                         "serverIpAddress" (the link's addresses once up),
//                         "dialDelayMs" (time until the line is up, default 200),
//                         "dialError" (a dial ends with this error instead),
//                         "propertiesSize" (the buffer size the properties ask for)
//   connections.json      {"nextHandle": N, "connections": [{"handle", "name",
//                         "deviceType", "deviceName", "ipAddress", "serverIpAddress"}]}
//   switches.json         {"RasEnumEntriesA": 603, ...}: a listed function answers that
//                         code at once instead of doing its work
//   calls.log             one line per dial or hang-up asked for ("RasDialA NAME",
//                         "RasHangUpA HANDLE")
//
// Missing files read as empty. Writes replace a file atomically. The files are
// simulation data for tests and the demo, not a place for real credentials.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialup/RasApi.h"

namespace sim {

struct TSimEntry {
  std::string Name;
  std::string PhoneNumber;
  std::string AreaCode;
  ras::DWORD CountryCode = 0;
  std::string DeviceType;
  std::string DeviceName;
  std::string UserName;
  std::string Password;
  std::string Domain;
  std::string IpAddress = "10.64.0.2";
  std::string ServerIpAddress = "10.64.0.1";
  int DialDelayMs = 200;
  ras::DWORD DialError = 0;
  ras::DWORD PropertiesSize = sizeof(ras::RASENTRYA);
};

struct TSimConnection {
  ras::HRASCONN Handle = 0;
  std::string Name;
  std::string DeviceType;
  std::string DeviceName;
  std::string IpAddress;
  std::string ServerIpAddress;
};

// Raised for a file that exists but cannot be read as the simulation's data.
struct ESimFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The system phone book's entries, then the user's (a name may stand in both).
std::vector<TSimEntry> ReadPhoneBooks();
std::optional<TSimEntry> FindEntry(const std::string& Name);

std::vector<TSimConnection> ReadConnections();
std::optional<TSimConnection> FindConnection(ras::HRASCONN Handle);
void AddConnection(const TSimConnection& Connection);
bool RemoveConnection(ras::HRASCONN Handle);
// A handle not handed out before.
ras::HRASCONN NextHandle();

// The code the switch file sets for Function, if any.
std::optional<ras::DWORD> Switch(const char* Function);
void RecordCall(const std::string& Line);

}  // namespace sim
