#include "registry/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "registry/curl.h"

namespace republish {

namespace {

// One part of a parsed URL; false when it has none.
bool part(const CurlLibrary& curl, CURLU* url, CURLUPart which, unsigned flags, std::string* out) {
  char* text = nullptr;
  const bool got = curl.UrlGet(url, which, &text, flags) == CURLUE_OK && text != nullptr;
  if (got) *out = text;
  curl.Free(text);
  return got;
}

std::string_view withoutTrailingDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

Error parseUrl(std::string_view text, std::string_view base, UrlParts* parts) {
  *parts = UrlParts();
  std::string why;
  const CurlLibrary* library = curlLibrary(&why);
  if (library == nullptr) return Error("cannot be read (libcurl cannot be loaded: " + why + ")");
  const CurlLibrary& curl = *library;
  const auto cleanup = [&curl](CURLU* url) { curl.UrlCleanup(url); };
  const std::unique_ptr<CURLU, decltype(cleanup)> url(curl.Url(), cleanup);
  if (url == nullptr) return Error("cannot be read");
  if (!base.empty() &&
      curl.UrlSet(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
    return Error("cannot be read");
  }
  if (curl.UrlSet(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return Error("cannot be read");
  }
  std::string ignored;
  if (part(curl, url.get(), CURLUPART_USER, 0, &ignored) ||
      part(curl, url.get(), CURLUPART_PASSWORD, 0, &ignored) ||
      part(curl, url.get(), CURLUPART_OPTIONS, 0, &ignored)) {
    return Error("holds user-info");
  }
  if (part(curl, url.get(), CURLUPART_ZONEID, 0, &ignored)) return Error("names an IPv6 zone");
  curl.UrlSet(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string explicitPort;
  if (!part(curl, url.get(), CURLUPART_SCHEME, 0, &parts->Scheme) ||
      !part(curl, url.get(), CURLUPART_HOST, 0, &parts->Host) || parts->Host.empty() ||
      !part(curl, url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts->Port) ||
      !part(curl, url.get(), CURLUPART_URL, 0, &parts->Url)) {
    return Error("cannot be read");
  }
  for (std::string* lower : {&parts->Scheme, &parts->Host}) {
    std::transform(lower->begin(), lower->end(), lower->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  const bool named = part(curl, url.get(), CURLUPART_PORT, 0, &explicitPort);
  parts->DefaultPort = !named || (parts->Scheme == "https" && parts->Port == "443") ||
                       (parts->Scheme == "http" && parts->Port == "80");
  parts->HasQuery = part(curl, url.get(), CURLUPART_QUERY, 0, &ignored);
  return {};
}

bool sameHost(const UrlParts& a, const UrlParts& b) {
  return withoutTrailingDot(a.Host) == withoutTrailingDot(b.Host) &&
         (a.Port == b.Port || (a.DefaultPort && b.DefaultPort));
}

}  // namespace republish
