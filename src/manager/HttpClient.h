// The update check's HTTP client: one GET at a time over plain HTTP with libcurl.
// Redirects are not followed, connecting and the whole request have time limits,
// and the answer's body has a size limit. Everything that is not a complete 2xx
// answer raises EHttpError (no connection, time-out, an error status, a redirect,
// a body over the limit, an address that is not http://).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/TorvaneError.h"

class EHttpError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

class THttpClient {
 public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
  std::size_t MaxBody = 64 * 1024;

  // The response body of a GET of Url.
  std::string Get(const std::string& Url);

 private:
  void* FCurl;
};
