#include "registry/curl.h"

#include <dlfcn.h>

namespace republish {

namespace {

// The soname of libcurl's ABI, whichever TLS library it was built on.
constexpr const char* kCurlSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary Library{};
  std::string Why;  // empty when the library is usable
};

template <typename Function>
bool find(void* handle, const char* name, Function* function, std::string* why) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    *why = std::string(kCurlSoname) + " has no " + name;
    return false;
  }
  *function = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  void* handle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    loaded.Why = error != nullptr ? error : kCurlSoname;
    return loaded;
  }
  CurlLibrary& c = loaded.Library;
  std::string* why = &loaded.Why;
  const bool found =
      find(handle, "curl_global_init", &c.GlobalInit, why) &&
      find(handle, "curl_getdate", &c.Getdate, why) && find(handle, "curl_free", &c.Free, why) &&
      find(handle, "curl_easy_init", &c.EasyInit, why) &&
      find(handle, "curl_easy_setopt", &c.EasySetopt, why) &&
      find(handle, "curl_easy_getinfo", &c.EasyGetinfo, why) &&
      find(handle, "curl_easy_cleanup", &c.EasyCleanup, why) &&
      find(handle, "curl_easy_strerror", &c.EasyStrerror, why) &&
      find(handle, "curl_multi_init", &c.MultiInit, why) &&
      find(handle, "curl_multi_setopt", &c.MultiSetopt, why) &&
      find(handle, "curl_multi_add_handle", &c.MultiAddHandle, why) &&
      find(handle, "curl_multi_remove_handle", &c.MultiRemoveHandle, why) &&
      find(handle, "curl_multi_perform", &c.MultiPerform, why) &&
      find(handle, "curl_multi_poll", &c.MultiPoll, why) &&
      find(handle, "curl_multi_info_read", &c.MultiInfoRead, why) &&
      find(handle, "curl_multi_cleanup", &c.MultiCleanup, why) &&
      find(handle, "curl_slist_append", &c.SlistAppend, why) &&
      find(handle, "curl_slist_free_all", &c.SlistFreeAll, why) &&
      find(handle, "curl_url", &c.Url, why) && find(handle, "curl_url_set", &c.UrlSet, why) &&
      find(handle, "curl_url_get", &c.UrlGet, why) &&
      find(handle, "curl_url_cleanup", &c.UrlCleanup, why);
  if (!found) return loaded;
  // Initialised once and never cleaned up: the process ends with it loaded.
  if (c.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) loaded.Why = "libcurl cannot start";
  return loaded;
}

}  // namespace

const CurlLibrary* curlLibrary(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.Why.empty()) {
    *why = loaded.Why;
    return nullptr;
  }
  return &loaded.Library;
}

}  // namespace republish
