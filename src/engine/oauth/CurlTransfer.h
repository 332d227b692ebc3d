// CurlTransfer: one HTTP request through libcurl (CurlLibrary.h) under the rules every
// request of Torvane keeps: no proxy, no redirect followed, the server's certificate and
// name checked, no signals, bounded in time, Torvane's User-Agent, and the answer
// collected up to a bound. The caller adds what its request needs (a POST body, headers,
// a CA file, an address to connect to) through Handle() and List().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/oauth/CurlLibrary.h"

class TCurlTransfer {
 public:
  // Protocols: what curl may speak to Url ("https", or "http" where plain HTTP is
  // allowed). MaxAnswer: the largest answer kept; a larger one ends the transfer.
  TCurlTransfer(const std::string& Url, const char* Protocols, std::chrono::milliseconds ConnectLimit,
                std::chrono::milliseconds WholeLimit, std::size_t MaxAnswer);
  ~TCurlTransfer();
  TCurlTransfer(const TCurlTransfer&) = delete;
  TCurlTransfer& operator=(const TCurlTransfer&) = delete;

  CURL* Handle() const noexcept { return FHandle; }
  // A curl_slist of Lines that lives as long as the transfer (headers, address pins).
  curl_slist* List(const std::vector<std::string>& Lines);
  // Ends the transfer as soon as CancelFd becomes readable (-1: never).
  void CancelOn(int CancelFd);

  // Runs the request. CURLE_OK or curl's code; then Status() and Body().
  CURLcode Perform();
  long Status() const noexcept { return FStatus; }
  std::string& Body() noexcept { return FBody; }
  // The answer was larger than MaxAnswer (the transfer ended there).
  bool Overflow() const noexcept { return FOverflow; }
  // Why a Perform failed: curl's own words for this transfer, or its code's text.
  std::string Reason(CURLcode Rc) const;

 private:
  static std::size_t Collect(char* Data, std::size_t Size, std::size_t Count, void* User);
  static int Progress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* FHandle = nullptr;
  std::vector<curl_slist*> FLists;
  char FError[CURL_ERROR_SIZE] = {};
  std::string FBody;
  std::size_t FMaxAnswer;
  bool FOverflow = false;
  int FCancelFd = -1;
  long FStatus = 0;
};
