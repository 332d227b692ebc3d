// The HTTP rules of the sign-in requests: which endpoint addresses are allowed, what a
// form POST sends and gets back, and the bounds (no redirect followed, time limit,
// answer size).
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/oauth/OAuthHttp.h"
#include "platform/ProgramVersion.h"
#include "support/HttpTestServer.h"
#include "support/Loopback.h"

namespace {

using namespace std::chrono_literals;

// Returns the EOAuthError message for a refused address, or an empty string when the address is
// allowed. Any other exception type passes through to the test.
std::string RefusalOf(const std::string& Url) {
  try {
    CheckEndpointUrl(Url, "token endpoint");
  } catch (const EOAuthError& E) {
    return E.what();
  }
  return "";
}

TEST(OAuthHttp, OnlyHttpsOrPlainHttpOnLoopbackIsAllowed) {
  struct TCase {
    const char* Url;
    bool Allowed;
  };
  const TCase Cases[] = {
      {"https://oauth2.googleapis.com/token", true},
      {"HTTPS://login.microsoftonline.com/common/oauth2/v2.0/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.9.8.7/token", true},
      {"http://[::1]:9000/token", true},
      {"http://localhost:9000/token", true},
      {"http://LocalHost/token", true},
      {"http://oauth2.googleapis.com/token", false},
      {"http://127.0.0.1.example.com/token", false},
      {"http://localhost.example.com/token", false},
      {"http://128.0.0.1/token", false},
      {"http://[::ffff:8.8.8.8]/token", false},
      {"http://10.0.0.1/token", false},
      {"ftp://127.0.0.1/token", false},
      {"file:///etc/passwd", false},
      {"gopher://127.0.0.1/", false},
      {"", false},
      {"no address at all", false},
  };
  for (const auto& C : Cases) {
    const std::string Refusal = RefusalOf(C.Url);
    EXPECT_EQ(Refusal.empty(), C.Allowed) << C.Url << ": " << Refusal;
  }
  EXPECT_NE(RefusalOf("http://example.com/t").find("https"), std::string::npos);
  // The label passed to CheckEndpointUrl, "token endpoint", is built into the message for an empty
  // address.
  EXPECT_EQ(RefusalOf(""), "No token endpoint is set");
}

TEST(OAuthHttp, FormEncodingKeepsEveryByte) {
  EXPECT_EQ(UrlFormEncode("a-Z_0.9~"), "a-Z_0.9~");
  // A space becomes %20 and never '+'. Bytes outside the unreserved set become uppercase %XX, so
  // \x01 gives %01 and \xff gives %FF.
  EXPECT_EQ(UrlFormEncode("a b&c=d+e/%\x01\xff"), "a%20b%26c%3Dd%2Be%2F%25%01%FF");
  EXPECT_EQ(UrlFormBody({{"grant_type", "refresh_token"}, {"scope", "a b"}}), "grant_type=refresh_token&scope=a%20b");
  // Decoding: '+' is a blank, %XX in either case a byte; a '%' not followed by two hex
  // digits stays as it is.
  EXPECT_EQ(UrlFormDecode("a+b%41%7a%2B"), "a bAz+");
  for (const std::string Kept : {"%", "%4", "%zz", "%4g", "50%"}) EXPECT_EQ(UrlFormDecode(Kept), Kept);
  // The first '%' is followed by "%4", which is not two hex digits, so it is kept as is. The "%41"
  // after it then decodes to 'A'.
  EXPECT_EQ(UrlFormDecode("%%41"), "%A");

  testkit::HttpTestServer Server;
  std::map<std::string, std::string> Seen;
  std::string ContentType, Accept, Agent;
  Server.Handle("POST", "/token", [&](const testkit::HttpRequest& R) {
    Seen = R.Form();
    ContentType = R.Header("content-type");
    Accept = R.Header("accept");
    Agent = R.Header("user-agent");
    return testkit::HttpResponse::Json(201, "{\"ok\":1}");
  });
  // Has '&', '=', '+', a space, a literal "%25", UTF-8 bytes and a control byte, all of which must
  // reach the server unchanged.
  const std::string Odd = "x&y=z+ %25\xc3\xa9\x01";
  const THttpAnswer A = PostForm(Server.Url("/token"), {{"one", Odd}, {"two", ""}}, "token endpoint");
  // A status other than 200 comes back to the caller as it is, not as an error.
  EXPECT_EQ(A.Status, 201);
  EXPECT_EQ(A.Body, "{\"ok\":1}");
  EXPECT_EQ(Seen["one"], Odd);
  // A field with an empty value is still sent as a key.
  EXPECT_EQ(Seen.count("two"), 1u);
  EXPECT_EQ(ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(Accept, "application/json");
  EXPECT_EQ(Agent, platform::HttpUserAgent);
}

TEST(OAuthHttp, ARedirectIsReturnedNotFollowed) {
  testkit::HttpTestServer Server;
  Server.Handle("POST", "/token", [&](const testkit::HttpRequest&) {
    testkit::HttpResponse R = testkit::HttpResponse::Text(302, "");
    R.Headers.emplace_back("Location", Server.Url("/elsewhere"));
    return R;
  });
  Server.Handle("POST", "/elsewhere", [](const testkit::HttpRequest&) { return testkit::HttpResponse::Json(200, "{}"); });
  const THttpAnswer A = PostForm(Server.Url("/token"), {{"a", "b"}}, "token endpoint");
  EXPECT_EQ(A.Status, 302);
  // The 302 and its Location reach the caller, and the target path is never requested.
  EXPECT_EQ(Server.RequestCount("/elsewhere"), 0u);
}

TEST(OAuthHttp, RefusedAddressesAreNeverContacted) {
  testkit::HttpTestServer Server;
  // The same port under a name that is not loopback: refused before any connection.
  const std::string Url = "http://127.0.0.1.nip.io:" + std::to_string(Server.Port()) + "/token";
  try {
    PostForm(Url, {{"a", "b"}}, "token endpoint");
    FAIL() << "a plain-http address off loopback was used";
  } catch (const EOAuthError& E) {
    EXPECT_NE(std::string(E.what()).find("must be an https address"), std::string::npos) << E.what();
  }
  // The refusal happens before any connection, so the listening server records no request.
  EXPECT_TRUE(Server.Requests().empty());
}

TEST(OAuthHttp, FailuresNameTheEndpointAndTheCause) {
  testkit::HttpTestServer Server;
  std::mutex Lock;
  std::condition_variable Released;
  bool Release = false;
  Server.Handle("POST", "/slow", [&](const testkit::HttpRequest&) {
    std::unique_lock<std::mutex> G(Lock);
    // The handler blocks until Release is set, which makes the 300 ms request limit expire first.
    Released.wait(G, [&] { return Release; });
    return testkit::HttpResponse::Json(200, "{}");
  });
  Server.Handle("POST", "/huge", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::Text(200, std::string(2 * 1024 * 1024, 'x'));
  });

  auto ErrorOf = [](const std::string& Url, const TOAuthHttpLimits& Limits) {
    try {
      PostForm(Url, {{"a", "b"}}, "token endpoint", Limits);
    } catch (const EOAuthError& E) {
      return std::string(E.what());
    }
    return std::string();
  };
  TOAuthHttpLimits Short;
  Short.Request = 300ms;
  const std::string Slow = ErrorOf(Server.Url("/slow"), Short);
  {
    std::lock_guard<std::mutex> G(Lock);
    Release = true;
  }
  // Frees the blocked handler so it does not stay waiting when the server is destroyed at the end
  // of the test.
  Released.notify_all();
  EXPECT_NE(Slow.find("The token endpoint could not be reached"), std::string::npos) << Slow;
  EXPECT_NE(Slow.find("timed out"), std::string::npos) << Slow;

  // With the default limits, a 2 MiB body draws a "larger than" error, so the default answer limit
  // is below 2 MiB.
  const std::string Huge = ErrorOf(Server.Url("/huge"), {});
  EXPECT_NE(Huge.find("larger than"), std::string::npos) << Huge;

  // A free loopback port with nothing listening makes the connection fail. The failure is reported
  // as "could not be reached".
  const std::string Closed = ErrorOf("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()) + "/t", {});
  EXPECT_NE(Closed.find("could not be reached"), std::string::npos) << Closed;
}

}  // namespace
