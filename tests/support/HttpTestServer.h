// HttpTestServer: a small HTTP/1.1 server on loopback for tests: OAuth2 token, device
// and introspection endpoints, web pages of an update check, anything a test wants to
// answer over HTTP. It listens on 127.0.0.1 on a free port and serves every connection
// on a thread of its own, one request per connection (each answer says
// "Connection: close"). A request body must come with Content-Length (at most 1 MiB);
// a request that does not arrive whole within a few seconds is dropped.
//
// Each request goes to the handler set for its method and path (the path without its
// query; exact match), else it is answered 404. Given a TServerTls, it speaks HTTPS
// (TLS from the first byte) instead. Handlers run on the connection's thread,
// without any lock of the server held. Every request is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/WakePipe.h"

namespace testkit {

struct HttpRequest {
  std::string Method;   // "GET", "POST", ...
  std::string Target;   // as sent: path and query
  std::string Path;     // the target without "?query"
  std::string Query;    // the text after "?", "" when none
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first header of that name (case ignored), "" when absent.
  std::string Header(std::string_view Name) const;
  // The body as an application/x-www-form-urlencoded form (later keys win).
  std::map<std::string, std::string> Form() const;
  // The query as a form.
  std::map<std::string, std::string> QueryForm() const;
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType = "text/plain";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra header fields

  static HttpResponse Json(int Status, std::string Body);
  static HttpResponse Text(int Status, std::string Body);
};

class TServerTls;
class TServerStream;

class HttpTestServer {
 public:
  using THandler = std::function<HttpResponse(const HttpRequest&)>;

  // Tls (kept by the caller for the server's life): HTTPS; nullptr: plain HTTP.
  explicit HttpTestServer(const TServerTls* Tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:PORT" (https with TLS) followed by Path.
  std::string Url(std::string_view Path) const;

  // Sets (or replaces) the handler of Method and Path.
  void Handle(const std::string& Method, const std::string& Path, THandler Handler);

  // Every request received and answered (or being answered), in that order.
  std::vector<HttpRequest> Requests() const;
  // How many of them went to Path.
  std::size_t RequestCount(std::string_view Path) const;
  // Waits until at least N requests to Path have been answered; false when Limit passes first.
  bool WaitRequests(std::string_view Path, std::size_t N, std::chrono::milliseconds Limit) const;

 private:
  void Serve();
  void Connection(platform::TUniqueFd Fd);

  std::uint16_t FPort = 0;
  const TServerTls* FTls = nullptr;
  platform::TUniqueFd FListen;
  TWakePipe FWake{"HttpTestServer"};

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::map<std::pair<std::string, std::string>, THandler> FHandlers;
  std::vector<HttpRequest> FRequests;
  std::vector<std::thread> FConnections;

  std::thread FThread;
};

}  // namespace testkit
