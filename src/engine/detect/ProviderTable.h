// ProviderTable: the mail providers Torvane knows without asking the network: their
// POP3 server, its port and security, and how their mailboxes sign in. For an OAuth2
// provider the endpoints and the scope are the presets of engine/oauth
// (FillProviderPresets), named here by the provider's number only.
#pragma once

#include <optional>
#include <string>

#include "engine/detect/MailboxDetection.h"

struct TKnownProvider {
  const char* Name;  // "Gmail", shown as the source
  TMailboxSettings Settings;  // UserName left empty: the whole address
};

// The provider that serves Domain (lower case), if Torvane knows it.
std::optional<TKnownProvider> KnownProvider(const std::string& Domain);
