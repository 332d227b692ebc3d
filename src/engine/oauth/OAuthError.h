// OAuthError: the error of every OAuth2 step (loading libcurl, an endpoint's answer, a
// setting, the token file).
#pragma once

#include <string>

#include "engine/base/EngineError.h"

// A sign-in failure: a refused or unreadable endpoint answer, a bad setting, a
// damaged token file. The text says what the user must do where there is something.
class EOAuthError : public EEngineError {
 public:
  explicit EOAuthError(const std::string& Message) : EEngineError(Message) {}
};
