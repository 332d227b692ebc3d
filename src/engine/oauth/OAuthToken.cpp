// OAuthToken: see OAuthToken.h.
#include "engine/oauth/OAuthToken.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/base/Diagnostics.h"

using nlohmann::json;

namespace {

// Bound handed to Printable for each piece of provider text; a reason built from an error and its
// description can therefore carry two such pieces, each cut to this length separately.
constexpr std::size_t MaxReasonPart = 300;

// Text from the provider, fit for a reason: bounded, control characters as spaces
// (a description's line breaks read as the blanks they stand for).
std::string Tame(std::string_view Text) { return diagnostics::Printable(Text, MaxReasonPart, ' '); }

// Parses with exceptions turned off, so a malformed body gives a discarded value instead of
// throwing, and anything that is not an object ("", "[1]", an HTML page) becomes {}; callers then
// just see every member as missing.
json ParseObject(const THttpAnswer& Answer) {
  json Doc = json::parse(Answer.Body, nullptr, false);
  if (Doc.is_discarded() || !Doc.is_object()) return json::object();
  return Doc;
}

// "" stands for absent, not a string, or an empty string alike: {"error": 400} reads as no error.
std::string StringMember(const json& Doc, const char* Name) {
  const auto It = Doc.find(Name);
  return It != Doc.end() && It->is_string() ? It->get<std::string>() : std::string();
}

std::int64_t NumberMember(const json& Doc, const char* Name, std::int64_t Default) {
  const auto It = Doc.find(Name);
  if (It == Doc.end()) return Default;
  // Only integer JSON numbers are taken; 3600.5 falls through to Default.
  if (It->is_number_integer()) return It->get<std::int64_t>();
  // Some endpoints send numbers as text.
  if (It->is_string()) {
    try {
      // std::stoll reads leading digits, so "3599" gives 3599 and "60s" gives 60; "abc" throws and
      // ends in Default, and a negative value is passed on as it is.
      return std::stoll(It->get<std::string>());
    } catch (...) {
    }
  }
  return Default;
}

// Wipes the parsed document's strings (it may hold tokens).
struct TWipedJson {
  json Doc;
  // Only top-level string members are wiped; nested objects and arrays are not visited.
  ~TWipedJson() {
    for (auto& [Key, Value] : Doc.items())
      if (Value.is_string()) platform::WipeString(Value.get_ref<std::string&>());
  }
};

// Parses the body a second time for its "error"; the reason quotes only EndpointErrorText, never
// the body, so no token can reach it. Being [[noreturn]] lets TokensFrom call it where a return
// would be due.
[[noreturn]] void Refused(const THttpAnswer& Answer, const TOAuthSettings& Settings, const char* What) {
  const json Doc = ParseObject(Answer);
  const std::string Error = StringMember(Doc, "error");
  // With What "the refresh token" and {"error":"invalid_grant","error_description":"Bad"}: "The
  // token endpoint refused the refresh token (invalid_grant: Bad)", then the sign-in-again hint.
  const std::string Reason = std::string("The token endpoint refused ") + What + " (" + EndpointErrorText(Answer) + ")";
  if (Error == "invalid_grant")
    throw EOAuthSignInAgain(Reason + ": the provider no longer accepts this account's sign-in; " +
                            SignInAgainHint(Settings.AccountID));
  throw EOAuthError(Reason);
}

TOAuthTokens TokensFrom(const THttpAnswer& Answer, const TOAuthSettings& Settings, const char* What) {
  // The status is checked first, so the error body of a 400 goes straight to Refused.
  if (Answer.Status != 200) Refused(Answer, Settings, What);
  TWipedJson Parsed{ParseObject(Answer)};
  const json& Doc = Parsed.Doc;
  // A 200 answer that still names an error is refused too.
  if (Doc.contains("error")) Refused(Answer, Settings, What);
  TOAuthTokens T;
  T.AccessToken = StringMember(Doc, "access_token");
  T.RefreshToken = StringMember(Doc, "refresh_token");
  T.ExpiresIn = NumberMember(Doc, "expires_in", 0);
  // Only the access token is required; an answer without a refresh token is accepted and yields
  // "".
  if (T.AccessToken.empty())
    throw EOAuthError(std::string("The token endpoint's answer to ") + What + " holds no access token");
  const std::string Type = StringMember(Doc, "token_type");
  // An absent token_type passes; otherwise only these two spellings do, so "BEARER" is refused.
  if (!Type.empty() && Type != "Bearer" && Type != "bearer")
    throw EOAuthError("The token endpoint gave a token of type '" + Tame(Type) + "', not a Bearer token");
  return T;
}

// client_secret is left out when empty, so a client with no secret sends client_id alone.
void AddClient(TUrlFormFields& Form, const TOAuthSettings& S) {
  Form.emplace_back("client_id", S.ClientID);
  if (!S.ClientSecret.empty()) Form.emplace_back("client_secret", S.ClientSecret);
}

// The form holds secrets: wiped when it goes.
struct TWipedForm {
  TUrlFormFields Fields;
  // Values only are wiped; the names are fixed field names.
  ~TWipedForm() {
    for (auto& [Name, Value] : Fields) platform::WipeString(Value);
  }
};

}  // namespace

std::string EndpointErrorText(const THttpAnswer& Answer) {
  const json Doc = ParseObject(Answer);
  const std::string Error = StringMember(Doc, "error");
  // A body without an "error" string, such as an HTML 503 page, gives "HTTP status 503".
  if (Error.empty()) return "HTTP status " + std::to_string(Answer.Status);
  std::string Text = Tame(Error);
  const std::string Description = StringMember(Doc, "error_description");
  if (!Description.empty()) Text += ": " + Tame(Description);
  return Text;
}

TOAuthTokens RefreshAccessToken(const TOAuthSettings& Settings, const std::string& RefreshToken,
                                const TOAuthHttpLimits& Limits) {
  // Fails before any request is made.
  if (RefreshToken.empty())
    throw EOAuthSignInAgain("No refresh token is stored for this account; " + SignInAgainHint(Settings.AccountID));
  TWipedForm Form;
  Form.Fields.emplace_back("grant_type", "refresh_token");
  Form.Fields.emplace_back("refresh_token", RefreshToken);
  AddClient(Form.Fields, Settings);
  if (!Settings.Scope.empty()) Form.Fields.emplace_back("scope", Settings.Scope);
  const THttpAnswer Answer = PostForm(Settings.TokenURL, Form.Fields, "token endpoint", Limits);
  return TokensFrom(Answer, Settings, "the refresh token");
}

TOAuthTokens ExchangeAuthorizationCode(const TOAuthSettings& Settings, const std::string& Code,
                                       const std::string& CodeVerifier, const std::string& RedirectURI,
                                       const TOAuthHttpLimits& Limits) {
  TWipedForm Form;
  Form.Fields.emplace_back("grant_type", "authorization_code");
  Form.Fields.emplace_back("code", Code);
  Form.Fields.emplace_back("code_verifier", CodeVerifier);
  Form.Fields.emplace_back("redirect_uri", RedirectURI);
  AddClient(Form.Fields, Settings);
  const THttpAnswer Answer = PostForm(Settings.TokenURL, Form.Fields, "token endpoint", Limits);
  return TokensFrom(Answer, Settings, "the authorization code");
}

TDeviceAuthorization RequestDeviceAuthorization(const TOAuthSettings& Settings, const TOAuthHttpLimits& Limits) {
  if (Settings.DeviceURL.empty())
    throw EOAuthError("This account has no device authorization endpoint (OAuthDeviceURL)");
  TWipedForm Form;
  AddClient(Form.Fields, Settings);
  if (!Settings.Scope.empty()) Form.Fields.emplace_back("scope", Settings.Scope);
  const THttpAnswer Answer = PostForm(Settings.DeviceURL, Form.Fields, "device authorization endpoint", Limits);
  TWipedJson Parsed{ParseObject(Answer)};
  const json& Doc = Parsed.Doc;
  // The parsed answer sits in a TWipedJson, so its device_code is wiped on this throw as well.
  if (Answer.Status != 200 || Doc.contains("error"))
    throw EOAuthError("The device authorization endpoint refused the request (" + EndpointErrorText(Answer) + ")");
  TDeviceAuthorization D;
  D.DeviceCode = StringMember(Doc, "device_code");
  D.UserCode = StringMember(Doc, "user_code");
  D.VerificationURI = StringMember(Doc, "verification_uri");
  if (D.VerificationURI.empty()) D.VerificationURI = StringMember(Doc, "verification_url");  // older Google form
  D.Message = Tame(StringMember(Doc, "message"));
  // A missing interval gives 5, "0" gives 1 and 120 gives 60; expires_in 7200 gives 3600 and a
  // negative value 1.
  D.Interval = std::clamp<std::int64_t>(NumberMember(Doc, "interval", 5), 1, 60);
  D.ExpiresIn = std::clamp<std::int64_t>(NumberMember(Doc, "expires_in", 900), 1, 3600);
  // Checked on the raw values before Tame, which touches only what is shown to the user;
  // DeviceCode is left as received because it is sent back as is.
  if (D.DeviceCode.empty() || D.UserCode.empty() || D.VerificationURI.empty())
    throw EOAuthError("The device authorization endpoint's answer lacks the device code, user code or address");
  D.UserCode = Tame(D.UserCode);
  D.VerificationURI = Tame(D.VerificationURI);
  return D;
}

TDevicePoll PollDeviceToken(const TOAuthSettings& Settings, const std::string& DeviceCode, TOAuthTokens& Tokens,
                            const TOAuthHttpLimits& Limits) {
  TWipedForm Form;
  Form.Fields.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
  Form.Fields.emplace_back("device_code", DeviceCode);
  AddClient(Form.Fields, Settings);
  const THttpAnswer Answer = PostForm(Settings.TokenURL, Form.Fields, "token endpoint", Limits);
  // Only a non-200 answer is read for the device-flow errors; any other error, or none, falls
  // through to TokensFrom, whose status check sends it to Refused.
  if (Answer.Status != 200) {
    const std::string Error = StringMember(ParseObject(Answer), "error");
    if (Error == "authorization_pending") return TDevicePoll::Pending;
    if (Error == "slow_down") return TDevicePoll::SlowDown;
    if (Error == "expired_token")
      throw EOAuthError("The code was not entered in time; run the sign-in again");
    if (Error == "access_denied") throw EOAuthError("The sign-in was declined at the provider");
  }
  // Tokens is assigned only on this path; Pending and SlowDown leave it untouched.
  Tokens = TokensFrom(Answer, Settings, "the device code");
  return TDevicePoll::Granted;
}
