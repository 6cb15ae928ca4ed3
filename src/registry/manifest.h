#pragma once

// Reads the manifests a registry serves: an index (OCI image index or Docker
// manifest list) with its entries' platforms, or an image manifest with its
// config and layers; and the platform in an image's config.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace republish {

// Sent as Accept with every manifest request, so that an image without an
// index is served too.
extern const char* const kManifestAccept;

// The most entries one index may hold; real ones hold a few dozen.
constexpr std::size_t kMaxIndexEntries = 4096;

struct IndexEntry {
  std::string Digest;
  std::string Platform;  // normalized "os/arch[/variant]"; empty when not given
  // Attestation manifests ("unknown/unknown", or marked as such) describe
  // another entry and are no platform of the image.
  bool Attestation = false;

  bool operator==(const IndexEntry&) const = default;
};

enum class ManifestKind : unsigned char { Index, Image };

struct Manifest {
  ManifestKind Kind = ManifestKind::Image;
  // Its mediaType, or the answer's Content-Type when it names none.
  std::string MediaType;
  std::vector<IndexEntry> Entries;  // an index's
  std::string ConfigDigest;         // an image's
  std::vector<std::string> Layers;  // an image's layer digests, in order
};

// "os/arch[/variant]" as the builders compare platforms: arm64's variant v8
// and amd64's v1 dropped, "arm" without a variant as arm/v7, aarch64 as
// arm64 and x86_64 as amd64.
std::string normalizePlatform(std::string_view os, std::string_view architecture,
                              std::string_view variant);
// The same for a written "os/arch[/variant]".
std::string normalizePlatform(std::string_view platform);

// Whether a manifest media type is one of Docker's (a v2 manifest or
// manifest list) rather than OCI's.
bool isDockerMediaType(std::string_view mediaType);

// Reads a manifest body; contentType is the answer's Content-Type, used when
// the body has no mediaType. Fails with a short reason ("not JSON", "no
// layers", "nested more than 64 deep", "a schema 1 manifest").
Error parseManifest(std::string_view body, std::string_view contentType, Manifest* manifest);

// The normalized platform of an image config body.
Error parseConfigPlatform(std::string_view body, std::string* platform);

}  // namespace republish
