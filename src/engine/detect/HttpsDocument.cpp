// HttpsDocument: see HttpsDocument.h.
#include "engine/detect/HttpsDocument.h"

#include <exception>
#include <memory>

#include "engine/net/Net.h"
#include "engine/oauth/CurlTransfer.h"

namespace {

// "host" of an https URL ("" when it is none).
std::string HostOf(const std::string& Url) {
  const std::string Scheme = "https://";
  if (Url.compare(0, Scheme.size(), Scheme) != 0) return "";
  const std::size_t End = Url.find_first_of("/?#:", Scheme.size());
  return Url.substr(Scheme.size(), End == std::string::npos ? std::string::npos : End - Scheme.size());
}

}  // namespace

// The same Limit is passed for both time bounds of the transfer, and MaxSize caps the body it
// keeps.
THttpsGet HttpsGet(const std::string& Url, const std::string& CAFile, std::chrono::milliseconds Limit, int CancelFd,
                   std::size_t MaxSize) {
  THttpsGet Got;
  const std::string Host = HostOf(Url);
  if (Host.empty()) {
    Got.Failure = "not an https address";
    return Got;
  }
  try {
    TCurlTransfer T(Url, "https", Limit, Limit, MaxSize);
    // A stand-in resolver decides alone where the host is.
    if (auto Scoped = ScopedAddresses(Host, 443)) {
      // Scoped addresses exist and are empty: the host is unknown to them, and nothing else is
      // asked.
      if (Scoped->empty()) {
        Got.Failure = "Cannot resolve " + Host;
        return Got;
      }
      // The connection goes to the first scoped address, while the URL, and so the certificate
      // name check, keeps Host.
      Curl().easy_setopt(T.Handle(), CURLOPT_CONNECT_TO, T.List({Host + ":443:" + Scoped->front().Text}));
    }
    if (!CAFile.empty()) Curl().easy_setopt(T.Handle(), CURLOPT_CAINFO, CAFile.c_str());
    T.CancelOn(CancelFd);
    const CURLcode Rc = T.Perform();
    if (Rc != CURLE_OK) {
      // The size check comes first, so an answer over MaxSize is reported as such whatever code
      // the transfer ended with.
      Got.Failure = T.Overflow()                  ? "the answer is larger than " + std::to_string(MaxSize) + " bytes"
                    : Rc == CURLE_ABORTED_BY_CALLBACK ? std::string("Cancelled")
                                                  : T.Reason(Rc);
      return Got;
    }
    // Any status is kept, not only 200; the caller decides what it accepts.
    Got.Status = T.Status();
    Got.Body = std::move(T.Body());
  } catch (const std::exception& E) {
    // Failure is set and Status stays 0.
    Got.Failure = E.what();
  }
  return Got;
}
