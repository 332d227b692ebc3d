/*
 * Wraps one libcurl easy handle per THttpClient for plain GET requests. The handle is made in the
 * constructor only when global initialisation succeeded. Get resets the handle on each call, so no
 * option from an earlier request carries over. It then sets the limits and gathers the body
 * through Collect into a TBody, which counts bytes against MaxBody.
 */
#include "manager/HttpClient.h"

#include <curl/curl.h>

#include "platform/ProgramVersion.h"

namespace {

// TooLong separates an over-long body from other transfer errors, because a write callback that
// returns 0 also makes curl_easy_perform fail.
struct TBody {
  std::string Text;
  std::size_t Limit;
  bool TooLong = false;
};

std::size_t Collect(char* Data, std::size_t Size, std::size_t Count, void* User) {
  auto& Body = *static_cast<TBody*>(User);
  const std::size_t Bytes = Size * Count;
  // With Limit 65536 and 65000 bytes already held, a chunk of 1000 bytes is refused whole; the
  // body is never cut down to fit.
  if (Body.Text.size() + Bytes > Body.Limit) {
    Body.TooLong = true;
    return 0;  // ends the transfer with an error
  }
  Body.Text.append(Data, Bytes);
  return Bytes;
}

// curl_global_init is not thread-safe on every libcurl build: run it once, early.
const bool CurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

}  // namespace

THttpClient::THttpClient() : FCurl(CurlReady ? curl_easy_init() : nullptr) {}

THttpClient::~THttpClient() {
  if (FCurl) curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

std::string THttpClient::Get(const std::string& Url) {
  if (!FCurl) throw EHttpError("The HTTP client could not be created");
  if (Url.rfind("http://", 0) != 0) throw EHttpError("Not an http:// address: " + Url);
  CURL* Curl = static_cast<CURL*>(FCurl);
  curl_easy_reset(Curl);
  TBody Body{{}, MaxBody};
  curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
  // Only http is allowed for this transfer, in addition to the prefix check above.
  curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which the time limits could otherwise rely on in a program
  // with other threads.
  curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
  curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(RequestTimeout.count()));
  curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Body);
  curl_easy_setopt(Curl, CURLOPT_USERAGENT, platform::HttpUserAgent);
  const CURLcode Result = curl_easy_perform(Curl);
  // Tested before Result, because an over-long body also makes perform fail, with a less telling
  // error.
  if (Body.TooLong) throw EHttpError("Answer too long: " + Url);
  if (Result != CURLE_OK) throw EHttpError(std::string(curl_easy_strerror(Result)) + ": " + Url);
  long Status = 0;
  curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
  // With redirects not followed, a 3xx answer ends up here as an error status.
  if (Status < 200 || Status > 299) throw EHttpError("HTTP status " + std::to_string(Status) + ": " + Url);
  return std::move(Body.Text);
}
