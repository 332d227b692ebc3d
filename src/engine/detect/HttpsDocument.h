// HttpsDocument: one GET of a small document over HTTPS (an autoconfig document), with
// libcurl as OAuth2 sign-in loads it. The rules are those of the sign-in's requests
// (OAuthHttp.h), stricter: https only, certificate and name verified (against the
// system store, or a CA file), no redirect followed, no proxy, bounded in time and size.
// A TScopedResolver in force (tests) decides where the host is: a name it does not
// know is not looked up anywhere else.
#pragma once

#include <chrono>
#include <string>

struct THttpsGet {
  long Status = 0;      // 0 when no answer came
  std::string Body;
  std::string Failure;  // why there is no answer ("" when there is one)
};

THttpsGet HttpsGet(const std::string& Url, const std::string& CAFile, std::chrono::milliseconds Limit, int CancelFd,
                   std::size_t MaxSize);
