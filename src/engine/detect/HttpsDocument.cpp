// HttpsDocument: see HttpsDocument.h.
#include "engine/detect/HttpsDocument.h"

#include <poll.h>

#include <exception>
#include <memory>

#include "engine/net/Net.h"
#include "engine/oauth/CurlLibrary.h"
#include "platform/ProgramVersion.h"

namespace {

struct TSink {
  std::string* Body;
  std::size_t Max;
  bool Overflow = false;
};

std::size_t Collect(char* Data, std::size_t Size, std::size_t Count, void* User) {
  auto* Sink = static_cast<TSink*>(User);
  const std::size_t N = Size * Count;
  if (Sink->Body->size() + N > Sink->Max) {
    Sink->Overflow = true;
    return 0;
  }
  Sink->Body->append(Data, N);
  return N;
}

// Non-zero ends the transfer: the cancel descriptor has become readable.
int Progress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const int Fd = *static_cast<int*>(User);
  if (Fd < 0) return 0;
  pollfd P{Fd, POLLIN, 0};
  return ::poll(&P, 1, 0) > 0 ? 1 : 0;
}

// "host" of an https URL ("" when it is none).
std::string HostOf(const std::string& Url) {
  const std::string Scheme = "https://";
  if (Url.compare(0, Scheme.size(), Scheme) != 0) return "";
  const std::size_t End = Url.find_first_of("/?#:", Scheme.size());
  return Url.substr(Scheme.size(), End == std::string::npos ? std::string::npos : End - Scheme.size());
}

}  // namespace

THttpsGet HttpsGet(const std::string& Url, const std::string& CAFile, std::chrono::milliseconds Limit, int CancelFd,
                   std::size_t MaxSize) {
  THttpsGet Got;
  const std::string Host = HostOf(Url);
  if (Host.empty()) {
    Got.Failure = "not an https address";
    return Got;
  }
  try {
    const TCurlApi& Api = Curl();
    struct TCurlDeleter {
      void operator()(CURL* C) const noexcept { Curl().easy_cleanup(C); }
    };
    std::unique_ptr<CURL, TCurlDeleter> C(Api.easy_init());
    if (!C) {
      Got.Failure = "out of memory";
      return Got;
    }
    curl_slist* ConnectTo = nullptr;
    struct TSlistGuard {
      curl_slist*& L;
      ~TSlistGuard() { Curl().slist_free_all(L); }
    } Guard{ConnectTo};
    // A stand-in resolver decides alone where the host is.
    if (auto Scoped = ScopedAddresses(Host, 443)) {
      if (Scoped->empty()) {
        Got.Failure = "Cannot resolve " + Host;
        return Got;
      }
      const std::string Entry = Host + ":443:" + Scoped->front().Text;
      ConnectTo = Api.slist_append(nullptr, Entry.c_str());
    }
    char Error[CURL_ERROR_SIZE] = {};
    TSink Sink{&Got.Body, MaxSize};
    int Cancel = CancelFd;
    CURL* H = C.get();
    Api.easy_setopt(H, CURLOPT_URL, Url.c_str());
    Api.easy_setopt(H, CURLOPT_PROTOCOLS_STR, "https");
    Api.easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
    Api.easy_setopt(H, CURLOPT_PROXY, "");
    Api.easy_setopt(H, CURLOPT_NOPROXY, "*");
    Api.easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
    Api.easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!CAFile.empty()) Api.easy_setopt(H, CURLOPT_CAINFO, CAFile.c_str());
    if (ConnectTo) Api.easy_setopt(H, CURLOPT_CONNECT_TO, ConnectTo);
    Api.easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
    Api.easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Limit.count()));
    Api.easy_setopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(Limit.count()));
    Api.easy_setopt(H, CURLOPT_USERAGENT, platform::HttpUserAgent);
    Api.easy_setopt(H, CURLOPT_WRITEFUNCTION, Collect);
    Api.easy_setopt(H, CURLOPT_WRITEDATA, &Sink);
    Api.easy_setopt(H, CURLOPT_XFERINFOFUNCTION, Progress);
    Api.easy_setopt(H, CURLOPT_XFERINFODATA, &Cancel);
    Api.easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
    Api.easy_setopt(H, CURLOPT_ERRORBUFFER, Error);
    const CURLcode Rc = Api.easy_perform(H);
    if (Rc != CURLE_OK) {
      Got.Body.clear();
      Got.Failure = Sink.Overflow                 ? "the answer is larger than " + std::to_string(MaxSize) + " bytes"
                    : Rc == CURLE_ABORTED_BY_CALLBACK ? std::string("Cancelled")
                    : Error[0]                    ? std::string(Error)
                                                  : std::string(Api.easy_strerror(Rc));
      return Got;
    }
    Api.easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Got.Status);
  } catch (const std::exception& E) {
    Got.Failure = E.what();
  }
  return Got;
}
