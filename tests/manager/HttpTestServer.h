// A small scriptable HTTP/1.1 server on a loopback port for the update check's
// tests: each request target ("/Torvane/TestConnection.html") gets a scripted raw
// answer (status line, header lines, body); an unscripted one gets 404. One
// request per connection; every request target is recorded in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace testkit {

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:PORT"
  std::string BaseUrl() const;

  // A 200 answer with Body (Content-Type text/html).
  void Serve(const std::string& Target, const std::string& Body);
  // Any answer: Status ("302 Found"), extra header lines (each ending in CRLF), Body.
  void Answer(const std::string& Target, const std::string& Status, const std::string& Headers,
              const std::string& Body);

  // Request targets received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  struct TAnswer {
    std::string Status, Headers, Body;
  };
  void Run();
  void Handle(int Fd);

  std::uint16_t FPort = 0;
  platform::TUniqueFd FListen;
  int FWake[2] = {-1, -1};
  mutable std::mutex FLock;
  std::map<std::string, TAnswer> FAnswers;
  std::vector<std::string> FRequests;
  std::thread FThread;
};

}  // namespace testkit
