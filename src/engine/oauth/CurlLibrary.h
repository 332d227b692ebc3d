// CurlLibrary: libcurl, loaded the first time Torvane needs HTTP (an OAuth2 token or
// sign-in request). Linked into every program it would map some two dozen libraries,
// and about 4 MB of memory, into each scan, though a mailbox signed in with a password
// never talks HTTP.
#pragma once

#include <curl/curl.h>

// The functions Torvane calls, named without their "curl_" prefix: one list for the
// members and their loading, so that neither can miss one.
#define TORVANE_CURL_FUNCTIONS(F)                                                                          \
  F(global_init) F(easy_init) F(easy_setopt) F(easy_perform) F(easy_getinfo) F(easy_strerror) F(easy_cleanup) \
  F(slist_append) F(slist_free_all) F(url) F(url_set) F(url_get) F(url_cleanup) F(free)

struct TCurlApi {
#define TORVANE_CURL_MEMBER(Name) decltype(&::curl_##Name) Name;
  TORVANE_CURL_FUNCTIONS(TORVANE_CURL_MEMBER)
#undef TORVANE_CURL_MEMBER
};

// libcurl's functions, loaded and globally initialised once per process. Throws
// EOAuthError naming the library and the loader's reason when it cannot be loaded.
const TCurlApi& Curl();
