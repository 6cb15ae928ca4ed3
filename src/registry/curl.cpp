#include "registry/curl.h"

#include "registry/shared_library.h"

namespace republish {

namespace {

// The soname of libcurl's ABI, whichever TLS library it was built on.
constexpr const char* kCurlSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary Library{};
  std::string Why;  // empty when the library is usable
};

Loaded load() {
  Loaded loaded;
  SharedLibrary library(kCurlSoname);
  CurlLibrary& c = loaded.Library;
  const bool found =
      library.find("curl_global_init", &c.GlobalInit) && library.find("curl_getdate", &c.Getdate) &&
      library.find("curl_free", &c.Free) && library.find("curl_easy_init", &c.EasyInit) &&
      library.find("curl_easy_setopt", &c.EasySetopt) &&
      library.find("curl_easy_getinfo", &c.EasyGetinfo) &&
      library.find("curl_easy_cleanup", &c.EasyCleanup) &&
      library.find("curl_easy_strerror", &c.EasyStrerror) &&
      library.find("curl_multi_init", &c.MultiInit) &&
      library.find("curl_multi_setopt", &c.MultiSetopt) &&
      library.find("curl_multi_add_handle", &c.MultiAddHandle) &&
      library.find("curl_multi_remove_handle", &c.MultiRemoveHandle) &&
      library.find("curl_multi_perform", &c.MultiPerform) &&
      library.find("curl_multi_poll", &c.MultiPoll) &&
      library.find("curl_multi_info_read", &c.MultiInfoRead) &&
      library.find("curl_multi_cleanup", &c.MultiCleanup) &&
      library.find("curl_slist_append", &c.SlistAppend) &&
      library.find("curl_slist_free_all", &c.SlistFreeAll) && library.find("curl_url", &c.Url) &&
      library.find("curl_url_set", &c.UrlSet) && library.find("curl_url_get", &c.UrlGet) &&
      library.find("curl_url_cleanup", &c.UrlCleanup);
  loaded.Why = library.why();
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
