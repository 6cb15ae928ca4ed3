#pragma once

// URLs a registry sends (token realms, redirects), read by libcurl's URL
// API, so that what is judged (scheme, host, port) is what libcurl then
// connects to, and the URL sent is the one libcurl wrote back.

#include <string>
#include <string_view>

#include "base/error.h"

namespace republish {

struct UrlParts {
  std::string Url;          // as libcurl writes it back, without a fragment
  std::string Scheme;       // lower case
  std::string Host;         // lower case, percent-decoded; an IPv6 address in brackets
  std::string Port;         // decimal; the scheme's default when none is given
  bool DefaultPort = true;  // the port is the scheme's default
  bool HasQuery = false;

  // "host" or "host:port", as a registry's domain is written.
  std::string domain() const { return DefaultPort ? Host : Host + ":" + Port; }
};

// Parses text, resolved against base when base is not empty. Fails with
// what is wrong with it, to follow "a URL that": "cannot be read", "holds
// user-info", "names an IPv6 zone", or "cannot be read (libcurl cannot be
// loaded: ...)".
Error parseUrl(std::string_view text, std::string_view base, UrlParts* parts);

// Whether two parsed URLs are on one host: the same host name (a trailing
// dot aside) and the same port, or each on its scheme's default port.
bool sameHost(const UrlParts& a, const UrlParts& b);

}  // namespace republish
