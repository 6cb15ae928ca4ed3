#pragma once

// A registry's own certificates, read as the Docker client reads them from
// its per-registry directory, /etc/docker/certs.d/<host[:port]>/: every
// "*.crt" holds CA certificates trusted for that registry beside the
// system's store, and each "NAME.cert" with its "NAME.key" is a client
// certificate for a registry that asks for one. The directory's root may be
// moved with REPUBLISH_CERTS_D (for tests, and for a client kept elsewhere).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace republish {

// No file of a registry's directory is read past this size.
constexpr std::size_t kMaxCertsFile = std::size_t{1} << 20;

struct RegistryCerts {
  std::string Dir;         // the directory read, or empty when there is none
  std::string CaPem;       // the CA certificates of its *.crt, PEM, in name order
  std::string ClientCert;  // the first NAME.cert in name order, with
  std::string ClientKey;   // its NAME.key, as paths
  // Why the directory cannot be used: "<dir>: client certificate A.cert has
  // no key A.key" and the like. Nothing is then sent to the registry.
  std::string Problem;
};

// The root of the per-registry directories: $REPUBLISH_CERTS_D when set and
// not empty, /etc/docker/certs.d otherwise.
std::string certsDirRoot(const char* overridden);

// Reads root/<domain>/ for domain ("host" or "host:port"). A missing or
// unreadable directory holds nothing; so does a domain that is not a plain
// name (one that holds "/" or is "." or ".."). A *.crt that is not a
// regular file, or is larger than kMaxCertsFile, is a Problem; so are a
// NAME.cert without its NAME.key and a NAME.key without its NAME.cert.
RegistryCerts readCertsDir(const std::string& root, std::string_view domain);

// The certificate blocks of PEM text ("-----BEGIN CERTIFICATE-----" to
// "-----END CERTIFICATE-----", whose body is base64), each written back as
// one PEM block; any other text and any block whose body does not decode is
// passed over, as the Docker client passes it over.
std::vector<std::string> pemCertificates(std::string_view text);

}  // namespace republish
