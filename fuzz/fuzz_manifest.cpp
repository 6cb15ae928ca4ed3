// Feeds arbitrary bytes to the registry manifest reader, as an answer of
// each content type, and to the config reader. Besides the sanitizers'
// checks, what it reads must hold together: an index's entries have
// digests, an image has a config digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const std::string_view type : {"", "application/vnd.oci.image.index.v1+json",
                                      "application/vnd.docker.distribution.manifest.v2+json"}) {
    republish::Manifest manifest;
    if (republish::parseManifest(body, type, &manifest).failed()) continue;
    if (manifest.Kind == republish::ManifestKind::Image && manifest.ConfigDigest.empty()) {
      std::abort();
    }
    for (const republish::IndexEntry& entry : manifest.Entries) {
      if (entry.Digest.empty()) std::abort();
    }
  }
  std::string platform;
  if (!republish::parseConfigPlatform(body, &platform).failed() && platform.empty()) std::abort();
  return 0;
}
