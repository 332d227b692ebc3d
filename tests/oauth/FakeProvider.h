// FakeProvider: an OAuth2 provider on loopback for the sign-in tests, built on the test
// kit's HttpTestServer: a token endpoint (refresh, authorization code with PKCE, device
// code grants), a device authorization endpoint and the introspection endpoint that a
// private Dovecot asks whether an access token is good.
//
// It keeps what a real provider keeps: the one refresh token it accepts, the access
// tokens it has handed out, the authorization code it issued with its PKCE challenge
// and redirect address. Switches make it rotate refresh tokens or refuse them.
#pragma once

#include <sodium.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/UniqueFd.h"
#include "support/HttpTestServer.h"
#include "support/Loopback.h"

namespace oauthtest {

// base64url without padding of SHA-256(Text): the S256 PKCE challenge.
inline std::string S256(const std::string& Text) {
  unsigned char Hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(Hash, reinterpret_cast<const unsigned char*>(Text.data()), Text.size());
  char Out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(Out, sizeof Out, Hash, sizeof Hash, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return Out;
}

// A browser's visit to a loopback address (the redirect listener of a sign-in): GET it,
// return the whole answer.
inline std::string BrowserGet(const std::string& Url) {
  const std::string Prefix = "http://127.0.0.1:";
  if (Url.rfind(Prefix, 0) != 0) return "not a loopback address: " + Url;
  const std::size_t Slash = Url.find('/', Prefix.size());
  const int Port = std::stoi(Url.substr(Prefix.size(), Slash - Prefix.size()));
  const platform::TUniqueFd Fd = testkit::ConnectToLoopback(static_cast<std::uint16_t>(Port));
  if (!Fd) return "cannot connect";
  const std::string Request = "GET " + Url.substr(Slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(Fd.Get(), Request.data(), Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Request.size()))
    return "cannot send";
  std::string Answer;
  char Buf[4096];
  ssize_t N;
  while ((N = ::recv(Fd.Get(), Buf, sizeof Buf, 0)) > 0) Answer.append(Buf, static_cast<std::size_t>(N));
  return Answer;
}

class FakeProvider {
 public:
  explicit FakeProvider(std::string User = "user") : FUser(std::move(User)) {
    Http.Handle("POST", "/token", [this](const testkit::HttpRequest& R) { return Token(R); });
    Http.Handle("POST", "/devicecode", [this](const testkit::HttpRequest& R) { return DeviceCode(R); });
    Http.Handle("POST", "/introspect", [this](const testkit::HttpRequest& R) { return Introspect(R); });
  }

  testkit::HttpTestServer Http;
  const std::string ClientID = "torvane-test-client";

  std::string TokenURL() const { return Http.Url("/token"); }
  std::string DeviceURL() const { return Http.Url("/devicecode"); }
  std::string IntrospectionURL() const { return Http.Url("/introspect"); }
  // Where a browser would be sent; nothing is served there (the tests play the browser).
  std::string AuthURL() const { return Http.Url("/authorize"); }

  // The refresh token the provider accepts now.
  void SetRefreshToken(const std::string& Token) {
    std::lock_guard<std::mutex> G(FLock);
    FRefresh = Token;
  }
  std::string RefreshToken() const {
    std::lock_guard<std::mutex> G(FLock);
    return FRefresh;
  }
  void SetRotate(bool On) {
    std::lock_guard<std::mutex> G(FLock);
    FRotate = On;
  }
  // Every refresh gets invalid_grant from now on.
  void RevokeRefreshToken() {
    std::lock_guard<std::mutex> G(FLock);
    FRefresh.clear();
  }
  // The access tokens handed out so far are no longer good (introspection says so).
  void RevokeAccessTokens() {
    std::lock_guard<std::mutex> G(FLock);
    FRevoked.insert(FAccess.begin(), FAccess.end());
  }
  // Access tokens handed out so far.
  std::set<std::string> AccessTokens() const {
    std::lock_guard<std::mutex> G(FLock);
    return FAccess;
  }
  // The code the authorization endpoint would give for this challenge and redirect.
  std::string IssueCode(const std::string& Challenge, const std::string& RedirectURI) {
    std::lock_guard<std::mutex> G(FLock);
    FCode = "code-" + std::to_string(++FCounter);
    FChallenge = Challenge;
    FRedirect = RedirectURI;
    return FCode;
  }
  // The device flow: polls answered "authorization_pending" before the grant.
  void SetPendingPolls(int Polls) {
    std::lock_guard<std::mutex> G(FLock);
    FPendingPolls = Polls;
  }

 private:
  static testkit::HttpResponse Refuse(const std::string& Error, const std::string& Description) {
    return testkit::HttpResponse::Json(
        400, "{\"error\":\"" + Error + "\",\"error_description\":\"" + Description + "\"}");
  }

  // Hands out a new access token (and a refresh token when Refresh is set).
  testkit::HttpResponse Grant(bool WithRefresh) {
    const std::string Access = "at-" + std::to_string(++FCounter) + "-" + std::string(40, 'x');
    FAccess.insert(Access);
    std::string Body = "{\"access_token\":\"" + Access + "\",\"token_type\":\"Bearer\",\"expires_in\":3599";
    if (WithRefresh) {
      FRefresh = "rt-" + std::to_string(++FCounter);
      Body += ",\"refresh_token\":\"" + FRefresh + "\"";
    }
    return testkit::HttpResponse::Json(200, Body + "}");
  }

  testkit::HttpResponse Token(const testkit::HttpRequest& R) {
    auto F = R.Form();
    std::lock_guard<std::mutex> G(FLock);
    if (F["client_id"] != ClientID) return Refuse("invalid_client", "Unknown client.");
    const std::string Grant = F["grant_type"];
    if (Grant == "refresh_token") {
      if (FRefresh.empty() || F["refresh_token"] != FRefresh)
        return Refuse("invalid_grant", "Token has been expired or revoked.");
      return this->Grant(FRotate);
    }
    if (Grant == "authorization_code") {
      if (FCode.empty() || F["code"] != FCode) return Refuse("invalid_grant", "Bad code.");
      if (S256(F["code_verifier"]) != FChallenge) return Refuse("invalid_grant", "PKCE verification failed.");
      if (F["redirect_uri"] != FRedirect) return Refuse("invalid_grant", "redirect_uri mismatch.");
      FCode.clear();
      return this->Grant(true);
    }
    if (Grant == "urn:ietf:params:oauth:grant-type:device_code") {
      if (F["device_code"] != "device-code-1") return Refuse("invalid_grant", "Unknown device code.");
      if (FPendingPolls > 0) {
        --FPendingPolls;
        return Refuse("authorization_pending", "Waiting for the user.");
      }
      return this->Grant(true);
    }
    return Refuse("unsupported_grant_type", Grant);
  }

  testkit::HttpResponse DeviceCode(const testkit::HttpRequest& R) {
    auto F = R.Form();
    if (F["client_id"] != ClientID) return Refuse("invalid_client", "Unknown client.");
    return testkit::HttpResponse::Json(
        200, "{\"device_code\":\"device-code-1\",\"user_code\":\"WDJB-MJHT\",\"verification_uri\":\"" +
                 Http.Url("/device") + "\",\"expires_in\":900,\"interval\":1,\"message\":\"Enter WDJB-MJHT\"}");
  }

  testkit::HttpResponse Introspect(const testkit::HttpRequest& R) {
    auto F = R.Form();
    std::lock_guard<std::mutex> G(FLock);
    if (FAccess.count(F["token"]) && !FRevoked.count(F["token"]))
      return testkit::HttpResponse::Json(200, "{\"active\":true,\"username\":\"" + FUser + "\"}");
    return testkit::HttpResponse::Json(200, "{\"active\":false}");
  }

  const std::string FUser;
  mutable std::mutex FLock;
  std::string FRefresh;
  bool FRotate = false;
  std::set<std::string> FAccess;
  std::set<std::string> FRevoked;
  std::string FCode, FChallenge, FRedirect;
  int FPendingPolls = 0;
  int FCounter = 0;
};

}  // namespace oauthtest
