// TServerMemory: what the POP3 servers said of themselves, kept across sessions and runs
// so that a session on a server seen before saves a round trip. A server whose CAPA
// answer listed PIPELINING gets CAPA, USER and PASS in one flight the next time (its
// own CAPA answer still decides the rest of that session); nothing is ever sent behind
// PASS before its answer.
//
// "TVN_Pop3Servers.txt" in the data directory (the data files' group and mode):
//   Torvane POP3 servers 1
//   <host in lower case> <port> <"pipelining" or "-">
// A line that cannot be read is passed over, and a file that cannot be read or written
// only costs the round trip: the memory is an optimisation, never a reason to fail.
// One object serves every session of a run (guarded); it reads the file once and
// writes it when a server's answer changed.
#pragma once

#include <map>
#include <mutex>
#include <string>

class TServerMemory {
 public:
  static constexpr const char* FileName = "TVN_Pop3Servers.txt";

  explicit TServerMemory(std::string DataDir) : FDataDir(std::move(DataDir)) {}
  // True when Host:Port listed PIPELINING when it was last seen.
  bool Pipelines(const std::string& Host, int Port);
  // What Host:Port's CAPA answer said now.
  void Remember(const std::string& Host, int Port, bool Pipelining);

 private:
  void Load();  // FGuard held
  static std::string Key(const std::string& Host, int Port);

  const std::string FDataDir;
  std::mutex FGuard;
  bool FLoaded = false;
  std::map<std::string, bool> FServers;  // "host port" -> pipelining
};
