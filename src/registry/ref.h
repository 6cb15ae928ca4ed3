#pragma once

// Image references as the Docker client resolves them: a short name is on
// Docker Hub ("nginx" is docker.io/library/nginx), Docker Hub's names are
// asked of the endpoint the client uses for them, and a registry is spoken
// to over plain HTTP only when it is on loopback or named as insecure.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace republish {

struct ImageRef {
  std::string Domain;      // "docker.io", "127.0.0.1:5000", "[::1]:5000"
  std::string Repository;  // "library/nginx"
  std::string Tag;         // "1.25"

  bool operator==(const ImageRef&) const = default;
};

// Parses "NAME:TAG" as the client does: the first part of the name is the
// registry when it holds a "." or ":", is "localhost" or holds an upper-case
// letter; otherwise the name is on docker.io, and a one-part name there is
// under "library/". "index.docker.io" is docker.io. Only names and tags of
// the reference grammar are taken (lower-case path parts of [a-z0-9] joined
// by ".", "_", "__" or runs of "-"; a tag of [A-Za-z0-9_.-], at most 128
// long), so that nothing in them can change the URL they go into. Fails
// with "invalid reference \"TEXT\": REASON".
Error parseImageRef(std::string_view text, ImageRef* ref);

// "DOMAIN/REPOSITORY:TAG".
std::string refText(const ImageRef& ref);

// The host (and port) the client sends a domain's requests to:
// registry-1.docker.io for docker.io, the domain itself otherwise.
std::string registryEndpoint(std::string_view domain);

// Whether a domain is spoken to over plain HTTP: its host is in
// 127.0.0.0/8 or is [::1], or the domain matches an entry of insecure, an
// entry without a port matching the host on any port.
bool usesPlainHttp(std::string_view domain, const std::vector<std::string>& insecure);

// The host of a domain, without its port (IPv6 hosts keep their brackets).
std::string_view hostOf(std::string_view domain);

}  // namespace republish
