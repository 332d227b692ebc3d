// CurlTransfer: see CurlTransfer.h.
#include "engine/oauth/CurlTransfer.h"

#include <poll.h>

#include "engine/oauth/OAuthError.h"
#include "platform/ProgramVersion.h"

// These options apply to every request. Callers add their own through Handle() after construction
// and before Perform.
TCurlTransfer::TCurlTransfer(const std::string& Url, const char* Protocols, std::chrono::milliseconds ConnectLimit,
                             std::chrono::milliseconds WholeLimit, std::size_t MaxAnswer)
    : FMaxAnswer(MaxAnswer) {
  const TCurlApi& Api = Curl();
  FHandle = Api.easy_init();
  // A null handle is reported as out of memory, and no transfer object is built.
  if (!FHandle) throw EOAuthError("Out of memory");
  CURL* H = FHandle;
  Api.easy_setopt(H, CURLOPT_URL, Url.c_str());
  Api.easy_setopt(H, CURLOPT_PROTOCOLS_STR, Protocols);
  // Redirects are already off (FOLLOWLOCATION 0); limiting redirect protocols to https is a second
  // bound on top of that.
  Api.easy_setopt(H, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  Api.easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy together with NOPROXY "*" keeps curl from taking a proxy from the environment.
  Api.easy_setopt(H, CURLOPT_PROXY, "");
  Api.easy_setopt(H, CURLOPT_NOPROXY, "*");
  Api.easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
  Api.easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl's timeouts from raising signals in this process.
  Api.easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  Api.easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectLimit.count()));
  Api.easy_setopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(WholeLimit.count()));
  Api.easy_setopt(H, CURLOPT_USERAGENT, platform::HttpUserAgent);
  Api.easy_setopt(H, CURLOPT_WRITEFUNCTION, Collect);
  // Collect and Progress receive this pointer as User, so the object must stay at this address
  // until Perform returns. Copying is deleted for that reason.
  Api.easy_setopt(H, CURLOPT_WRITEDATA, this);
  // curl writes its detailed message here; Reason prefers it to the generic text.
  Api.easy_setopt(H, CURLOPT_ERRORBUFFER, FError);
}

TCurlTransfer::~TCurlTransfer() {
  const TCurlApi& Api = Curl();
  // The handle is cleaned up before the lists it may still point to (headers, resolve entries) are
  // freed.
  Api.easy_cleanup(FHandle);
  for (curl_slist* L : FLists) Api.slist_free_all(L);
}

// Appends line by line. If an append fails, the partial list is freed and nothing is recorded. On
// success, FLists owns the list and the destructor frees it.
curl_slist* TCurlTransfer::List(const std::vector<std::string>& Lines) {
  const TCurlApi& Api = Curl();
  curl_slist* L = nullptr;
  for (const std::string& Line : Lines) {
    curl_slist* Longer = Api.slist_append(L, Line.c_str());
    if (!Longer) {
      Api.slist_free_all(L);
      throw EOAuthError("Out of memory");
    }
    L = Longer;
  }
  FLists.push_back(L);
  return L;
}

void TCurlTransfer::CancelOn(int CancelFd) {
  FCancelFd = CancelFd;
  const TCurlApi& Api = Curl();
  Api.easy_setopt(FHandle, CURLOPT_XFERINFOFUNCTION, Progress);
  Api.easy_setopt(FHandle, CURLOPT_XFERINFODATA, this);
  // NOPROGRESS 0 is what makes curl call Progress at all; without it the cancel descriptor would
  // never be checked.
  Api.easy_setopt(FHandle, CURLOPT_NOPROGRESS, 0L);
}

CURLcode TCurlTransfer::Perform() {
  const TCurlApi& Api = Curl();
  const CURLcode Rc = Api.easy_perform(FHandle);
  // The status is read only after success; after a failure Status() stays 0 on a fresh transfer.
  if (Rc == CURLE_OK) Api.easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &FStatus);
  return Rc;
}

std::string TCurlTransfer::Reason(CURLcode Rc) const {
  // FError starts zeroed, so an empty first byte means curl left no message of its own.
  return FError[0] ? std::string(FError) : std::string(Curl().easy_strerror(Rc));
}

std::size_t TCurlTransfer::Collect(char* Data, std::size_t Size, std::size_t Count, void* User) {
  auto* T = static_cast<TCurlTransfer*>(User);
  const std::size_t N = Size * Count;
  // Example: with 1040000 bytes kept, a chunk of 16384 gives 1056384, which is more than 1048576.
  // FOverflow is set and nothing is appended.
  if (T->FBody.size() + N > T->FMaxAnswer) {
    T->FOverflow = true;
    return 0;  // ends the transfer with a write error
  }
  T->FBody.append(Data, N);
  return N;
}

// Non-zero ends the transfer: the cancel descriptor has become readable.
int TCurlTransfer::Progress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const int Fd = static_cast<TCurlTransfer*>(User)->FCancelFd;
  // With no cancel descriptor the transfer always goes on.
  if (Fd < 0) return 0;
  pollfd P{Fd, POLLIN, 0};
  // A zero timeout checks readability without blocking the transfer; a readable descriptor aborts
  // it.
  return ::poll(&P, 1, 0) > 0 ? 1 : 0;
}
