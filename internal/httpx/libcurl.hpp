#pragma once
// libcurl, loaded the first time an outbound request needs it rather than when the executable
// starts: linked in, it brings some thirty shared libraries (GSSAPI, LDAP, RTMP, SSH, PSL,
// IDN...) into every start, and most commands never go online. For internal/httpx and the
// tests that speak HTTPS through curl; curl's header gives the types and constants, this table
// the functions.

#include <curl/curl.h>

#include "internal/base/error.hpp"

namespace httpx {

struct LibCurl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  // Variadic, as curl declares them: the option's value follows.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_easy_perform) easy_perform;  // a blocking transfer, for tests
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The library, loaded and initialised once (curl_global_init) on the first call; or why it
// can't be had, the same error on every later call.
base::Result<const LibCurl*> libcurl();

// Loads and initialises the library of that name: what libcurl() does once with
// "libcurl.so.4".
base::Result<LibCurl> loadLibCurl(const char* soname);

}  // namespace httpx
