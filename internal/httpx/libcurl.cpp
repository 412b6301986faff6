/*
 * Opens libcurl with dlopen, resolves each function it needs into a LibCurl table, and runs
 * curl_global_init; libcurl() does this once per process and keeps the table or the error in a
 * function-local static, so later callers get the same pointer or the same failure.
 */
#include "internal/httpx/libcurl.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>

namespace httpx {

namespace {

// The soname of the libcurl 7.x/8.x ABI that curl's header describes.
constexpr const char* kSoname = "libcurl.so.4";

}  // namespace

base::Result<LibCurl> loadLibCurl(const char* soname) {
  // Never closed: the functions stay in use until the process ends.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return base::fail(fmt::format("outbound HTTPS needs libcurl (Debian package libcurl4), which can't be loaded: {}",
                                  why != nullptr ? why : soname));
  }
  LibCurl c{};
  std::optional<std::string> missing;
  // Stores dlsym's result cast to the member's own pointer type and remembers only the first
  // missing name, so the error names one function while every lookup still runs.
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (fn == nullptr && !missing) missing = name;
  };
  find(c.global_init, "curl_global_init");
  find(c.free, "curl_free");
  find(c.url, "curl_url");
  find(c.url_cleanup, "curl_url_cleanup");
  find(c.url_set, "curl_url_set");
  find(c.url_get, "curl_url_get");
  find(c.url_strerror, "curl_url_strerror");
  find(c.slist_append, "curl_slist_append");
  find(c.slist_free_all, "curl_slist_free_all");
  find(c.easy_init, "curl_easy_init");
  find(c.easy_cleanup, "curl_easy_cleanup");
  find(c.easy_setopt, "curl_easy_setopt");
  find(c.easy_getinfo, "curl_easy_getinfo");
  find(c.easy_perform, "curl_easy_perform");
  find(c.easy_strerror, "curl_easy_strerror");
  find(c.multi_init, "curl_multi_init");
  find(c.multi_cleanup, "curl_multi_cleanup");
  find(c.multi_add_handle, "curl_multi_add_handle");
  find(c.multi_remove_handle, "curl_multi_remove_handle");
  find(c.multi_perform, "curl_multi_perform");
  find(c.multi_info_read, "curl_multi_info_read");
  find(c.multi_poll, "curl_multi_poll");
  find(c.multi_wakeup, "curl_multi_wakeup");
  find(c.multi_strerror, "curl_multi_strerror");
  if (missing) {
    // An older libcurl than the one built against: curl_multi_poll came in 7.66, wakeup in 7.68.
    return base::fail(fmt::format("outbound HTTPS needs libcurl 7.68 or later (Debian package libcurl4); {} has no {}",
                                  soname, *missing));
  }
  // curl_global_init must come before the other curl calls; its error text comes from
  // curl_easy_strerror, already resolved above.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::fail(fmt::format("outbound HTTPS: libcurl failed to start: {}", c.easy_strerror(rc)));
  return c;
}

base::Result<const LibCurl*> libcurl() {
  static const base::Result<LibCurl> loaded = loadLibCurl(kSoname);  // thread-safe, once
  if (!loaded) return base::fail(loaded.error());
  // Points into the static, which lives until the process ends.
  return &*loaded;
}

}  // namespace httpx
