#include "registry/certs_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/file_ops.h"
#include "base/text.h"
#include "yaml/scalar.h"

namespace republish {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool endsWith(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

// The names in dir, sorted as the Docker client reads them; false when the
// directory cannot be opened.
bool namesIn(const std::string& dir, std::vector<std::string>* names) {
  const auto closer = [](DIR* d) { closedir(d); };
  const std::unique_ptr<DIR, decltype(closer)> handle(opendir(dir.c_str()), closer);
  if (handle == nullptr) return false;
  while (const dirent* entry = readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

std::string certsDirRoot(const char* overridden) {
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return "/etc/docker/certs.d";
}

std::vector<std::string> pemCertificates(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    const std::size_t bodyStart = at + kBegin.size();
    const std::size_t end = text.find(kEnd, bodyStart);
    if (end == std::string_view::npos) break;
    std::string body;
    for (const char c : text.substr(bodyStart, end - bodyStart)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    std::string der;
    if (!body.empty() && body.size() % 4 == 0 && decodeBase64(body, &der) && !der.empty()) {
      std::string block(kBegin);
      block += '\n';
      for (std::size_t i = 0; i < body.size(); i += 64) {
        block.append(body, i, 64);
        block += '\n';
      }
      block += kEnd;
      block += '\n';
      out.push_back(std::move(block));
    }
    at = end + kEnd.size();
  }
  return out;
}

RegistryCerts readCertsDir(const std::string& root, std::string_view domain) {
  RegistryCerts certs;
  if (domain.empty() || domain == "." || domain == ".." ||
      domain.find('/') != std::string_view::npos || domain.find('\0') != std::string_view::npos) {
    return certs;
  }
  const std::string dir = joinPath(root, domain);
  std::vector<std::string> names;
  if (!namesIn(dir, &names)) return certs;
  certs.Dir = dir;
  const auto has = [&names](const std::string& name) {
    return std::binary_search(names.begin(), names.end(), name);
  };
  for (const std::string& name : names) {
    const std::string path = joinPath(dir, name);
    if (endsWith(name, ".crt")) {
      std::string text;
      if (Error err = readRegularFile(path, kMaxCertsFile, &text); err.failed()) {
        certs.Problem = concat({"CA certificate ", err.Message});
        return certs;
      }
      for (const std::string& block : pemCertificates(text)) certs.CaPem += block;
    } else if (endsWith(name, ".cert")) {
      const std::string key = name.substr(0, name.size() - 5) + ".key";
      if (!has(key)) {
        certs.Problem = concat({dir, ": client certificate ", name, " has no key ", key,
                                " (a CA certificate's name ends in .crt)"});
        return certs;
      }
      if (certs.ClientCert.empty()) {
        certs.ClientCert = path;
        certs.ClientKey = joinPath(dir, key);
      }
    } else if (endsWith(name, ".key")) {
      const std::string cert = name.substr(0, name.size() - 4) + ".cert";
      if (!has(cert)) {
        certs.Problem = concat({dir, ": key ", name, " has no client certificate ", cert});
        return certs;
      }
    }
  }
  return certs;
}

}  // namespace republish
