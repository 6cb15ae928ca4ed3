#include "registry/ref.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace republish {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// One path part: [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool isPathPart(std::string_view part) {
  if (part.empty() || !isLowerAlnum(part.front()) || !isLowerAlnum(part.back())) return false;
  for (std::size_t i = 0; i < part.size();) {
    if (isLowerAlnum(part[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < part.size() && !isLowerAlnum(part[end])) ++end;
    const std::string_view separator = part.substr(i, end - i);
    const bool dashes = separator.find_first_not_of('-') == std::string_view::npos;
    if (separator != "." && separator != "_" && separator != "__" && !dashes) return false;
    i = end;
  }
  return true;
}

bool isTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  if (!isAlnum(tag.front()) && tag.front() != '_') return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

// A host name of [A-Za-z0-9-] labels joined by ".", or an IPv6 address in
// brackets, then an optional ":PORT".
bool isDomain(std::string_view domain) {
  std::string_view host = domain;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = host.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        })) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    std::size_t start = 0;
    while (start <= host.size()) {
      std::size_t dot = host.find('.', start);
      if (dot == std::string_view::npos) dot = host.size();
      const std::string_view label = host.substr(start, dot - start);
      if (label.empty() || label.front() == '-' || label.back() == '-') return false;
      if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
        return false;
      }
      start = dot + 1;
    }
  }
  return port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isRegistryPart(std::string_view part) {
  return part.find_first_of(".:") != std::string_view::npos || part == "localhost" ||
         std::any_of(part.begin(), part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

Error invalid(std::string_view text, std::string_view reason) {
  return Error(concat({"invalid reference \"", text, "\": ", reason}));
}

}  // namespace

Error parseImageRef(std::string_view text, ImageRef* ref) {
  *ref = ImageRef();
  if (text.find('@') != std::string_view::npos) return invalid(text, "a digest is not a tag");
  std::string_view name = text;
  const std::size_t colon = text.rfind(':');
  const std::size_t slash = text.rfind('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return invalid(text, "no tag");
  }
  name = text.substr(0, colon);
  const std::string_view tag = text.substr(colon + 1);
  if (!isTag(tag)) return invalid(text, "the tag is not [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
  std::string_view domain = "docker.io";
  std::string_view path = name;
  const std::size_t first = name.find('/');
  if (first != std::string_view::npos && isRegistryPart(name.substr(0, first))) {
    domain = name.substr(0, first);
    path = name.substr(first + 1);
    if (!isDomain(domain)) return invalid(text, "the registry is not HOST[:PORT]");
  }
  if (domain == "index.docker.io") domain = "docker.io";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!isPathPart(path.substr(start, end - start))) {
      return invalid(text, "the repository is not a lower-case path");
    }
    start = end + 1;
  }
  if (path.size() > 255) return invalid(text, "the repository is longer than 255");
  ref->Domain = domain;
  ref->Repository = domain == "docker.io" && path.find('/') == std::string_view::npos
                        ? concat({"library/", path})
                        : std::string(path);
  ref->Tag = tag;
  return {};
}

std::string refText(const ImageRef& ref) {
  return concat({ref.Domain, "/", ref.Repository, ":", ref.Tag});
}

std::string registryEndpoint(std::string_view domain) {
  return domain == "docker.io" ? std::string("registry-1.docker.io") : std::string(domain);
}

std::string_view hostOf(std::string_view domain) {
  if (domain.starts_with('[')) return domain.substr(0, domain.find(']') + 1);
  return domain.substr(0, domain.find(':'));
}

bool usesPlainHttp(std::string_view domain, const std::vector<std::string>& insecure) {
  const std::string_view host = hostOf(domain);
  if (host == "[::1]") return true;
  if (host.starts_with("127.")) {
    // A dotted quad in 127.0.0.0/8, not a name that starts so.
    int parts = 0;
    std::size_t start = 0;
    bool numeric = true;
    while (start <= host.size() && numeric) {
      std::size_t dot = host.find('.', start);
      if (dot == std::string_view::npos) dot = host.size();
      const std::string_view part = host.substr(start, dot - start);
      numeric =
          !part.empty() && part.size() <= 3 &&
          std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          std::stoi(std::string(part)) <= 255;
      ++parts;
      start = dot + 1;
    }
    if (numeric && parts == 4) return true;
  }
  return std::any_of(insecure.begin(), insecure.end(), [&](const std::string& entry) {
    return entry == domain ||
           (entry.find(':') == std::string::npos && !entry.starts_with('[') && entry == host) ||
           (entry.starts_with('[') && entry.ends_with(']') && entry == host);
  });
}

}  // namespace republish
