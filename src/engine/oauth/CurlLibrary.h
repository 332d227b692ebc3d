// CurlLibrary: libcurl, loaded the first time Torvane needs HTTP (an OAuth2 token or
// sign-in request). Linked into every program it would map some two dozen libraries,
// and about 4 MB of memory, into each scan, though a mailbox signed in with a password
// never talks HTTP.
#pragma once

#include <curl/curl.h>

struct TCurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// libcurl's functions, loaded and globally initialised once per process. Throws
// EOAuthError naming the library and the loader's reason when it cannot be loaded.
const TCurlApi& Curl();
