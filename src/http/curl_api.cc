/*
 * Loads libcurl with dlopen on the first call of Curl() and fills a static table with its
 * functions. Later calls return the same table or the same error without trying again. The table
 * is handed out only when complete and after libcurl's global set-up.
 */
#include "http/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace tarnwick::http {

namespace {

// F comes from the table's member, so the cast takes the type declared there.
template <class F>
bool Bind(void* lib, const char* name, F*& out) {
  out = reinterpret_cast<F*>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace

Result<const CurlApi*> Curl() {
  static CurlApi api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved symbol fail here and not in a later call. The library stays
    // open, since the table points into it.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      failure = std::string("cannot load libcurl: ") + ::dlerror();
      return;
    }
    bool ok = Bind(lib, "curl_global_init", api.global_init) && Bind(lib, "curl_easy_init", api.easy_init) &&
              Bind(lib, "curl_easy_cleanup", api.easy_cleanup) && Bind(lib, "curl_easy_reset", api.easy_reset) &&
              Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
              Bind(lib, "curl_easy_perform", api.easy_perform) && Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
              Bind(lib, "curl_easy_strerror", api.easy_strerror) && Bind(lib, "curl_multi_init", api.multi_init) &&
              Bind(lib, "curl_multi_cleanup", api.multi_cleanup) &&
              Bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
              Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
              Bind(lib, "curl_multi_perform", api.multi_perform) && Bind(lib, "curl_multi_poll", api.multi_poll) &&
              Bind(lib, "curl_multi_wakeup", api.multi_wakeup) &&
              Bind(lib, "curl_multi_info_read", api.multi_info_read) &&
              Bind(lib, "curl_slist_append", api.slist_append) && Bind(lib, "curl_slist_free_all", api.slist_free_all);
    if (!ok) {
      failure = "libcurl lacks a function this program needs (version 7.68 or newer is required)";
      return;
    }
    // Has to run before handles are made; call_once keeps threads from running it together.
    api.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!failure.empty()) return Error(failure);
  return &api;
}

}  // namespace tarnwick::http
