#include "registry/manifest.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "registry/digest.h"

namespace republish {

const char* const kManifestAccept =
    "Accept: application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxDepth = 64;

// Whether the text nests arrays and objects deeper than kMaxDepth, looked at
// before parsing so that no document can make the parse or the destruction
// of its tree recurse without bound.
bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Error parseJson(std::string_view body, Json* json) {
  if (nestsTooDeep(body)) return Error("nested more than 64 deep");
  // The entries of "manifests" past the most an index may hold are dropped
  // as they are read, so that no body builds a tree of more.
  bool inManifests = false;
  std::size_t entries = 0;
  const Json::parser_callback_t keep = [&inManifests, &entries](
                                           int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      inManifests = parsed == "manifests";
      return true;
    }
    const bool entry =
        depth == 2 && inManifests &&
        (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end ||
         event == Json::parse_event_t::value);
    return !entry || ++entries <= kMaxIndexEntries;
  };
  *json = Json::parse(body.begin(), body.end(), keep, false);
  if (json->is_discarded()) return Error("not JSON");
  if (!json->is_object()) return Error("not a JSON object");
  if (entries > kMaxIndexEntries) {
    return Error(concat({"an index of more than ", std::to_string(kMaxIndexEntries), " entries"}));
  }
  return {};
}

// The string at key, or empty when absent or of another type.
std::string stringAt(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string normalizePlatform(std::string_view os, std::string_view architecture,
                              std::string_view variant) {
  if (architecture == "aarch64") architecture = "arm64";
  if (architecture == "x86_64" || architecture == "x86-64") architecture = "amd64";
  if (architecture == "arm64" && variant == "v8") variant = {};
  if (architecture == "amd64" && variant == "v1") variant = {};
  if (architecture == "arm" && variant.empty()) variant = "v7";
  std::string out = concat({os, "/", architecture});
  if (!variant.empty()) out += concat({"/", variant});
  return out;
}

std::string normalizePlatform(std::string_view platform) {
  const std::size_t first = platform.find('/');
  if (first == std::string_view::npos) return std::string(platform);
  const std::size_t second = platform.find('/', first + 1);
  const std::string_view os = platform.substr(0, first);
  const std::string_view architecture = platform.substr(first + 1, second - first - 1);
  const std::string_view variant =
      second == std::string_view::npos ? std::string_view() : platform.substr(second + 1);
  return normalizePlatform(os, architecture, variant);
}

bool isDockerMediaType(std::string_view mediaType) {
  return mediaType.starts_with("application/vnd.docker.distribution.manifest.");
}

Error parseManifest(std::string_view body, std::string_view contentType, Manifest* manifest) {
  *manifest = Manifest();
  Json json;
  if (Error err = parseJson(body, &json); err.failed()) return err;
  std::string mediaType = stringAt(json, "mediaType");
  if (mediaType.empty()) mediaType = std::string(contentType.substr(0, contentType.find(';')));
  if (mediaType.find("distribution.manifest.v1") != std::string::npos ||
      (json.contains("fsLayers") && !json.contains("layers"))) {
    return Error("a schema 1 manifest, which is not read");
  }
  manifest->MediaType = mediaType;
  const bool index = mediaType.find("image.index") != std::string::npos ||
                     mediaType.find("manifest.list") != std::string::npos ||
                     (mediaType.empty() && json.contains("manifests"));
  if (index) {
    manifest->Kind = ManifestKind::Index;
    const auto entries = json.find("manifests");
    if (entries == json.end() || !entries->is_array()) return Error("an index without manifests");
    if (entries->size() > kMaxIndexEntries) {
      return Error(
          concat({"an index of more than ", std::to_string(kMaxIndexEntries), " entries"}));
    }
    manifest->Entries.reserve(entries->size());
    for (const Json& entry : *entries) {
      IndexEntry item;
      item.Digest = stringAt(entry, "digest");
      if (!isDigest(item.Digest)) return Error("an index entry without a sha256 or sha512 digest");
      const auto platform = entry.find("platform");
      if (platform != entry.end() && platform->is_object()) {
        const std::string os = stringAt(*platform, "os");
        const std::string architecture = stringAt(*platform, "architecture");
        if (!os.empty() || !architecture.empty()) {
          item.Platform = normalizePlatform(os, architecture, stringAt(*platform, "variant"));
        }
        item.Attestation = os == "unknown" && architecture == "unknown";
      }
      const auto annotations = entry.find("annotations");
      if (annotations != entry.end() &&
          stringAt(*annotations, "vnd.docker.reference.type") == "attestation-manifest") {
        item.Attestation = true;
      }
      manifest->Entries.push_back(std::move(item));
    }
    return {};
  }
  manifest->Kind = ManifestKind::Image;
  const auto config = json.find("config");
  if (config != json.end()) manifest->ConfigDigest = stringAt(*config, "digest");
  if (!isDigest(manifest->ConfigDigest))
    return Error("an image manifest without a sha256 or sha512 config digest");
  const auto layers = json.find("layers");
  if (layers == json.end() || !layers->is_array()) return Error("an image manifest without layers");
  for (const Json& layer : *layers) {
    std::string digest = stringAt(layer, "digest");
    if (!isDigest(digest)) return Error("a layer without a sha256 or sha512 digest");
    manifest->Layers.push_back(std::move(digest));
  }
  return {};
}

Error parseConfigPlatform(std::string_view body, std::string* platform) {
  platform->clear();
  Json json;
  if (Error err = parseJson(body, &json); err.failed()) return err;
  const std::string os = stringAt(json, "os");
  const std::string architecture = stringAt(json, "architecture");
  if (os.empty() || architecture.empty())
    return Error("an image config without os or architecture");
  *platform = normalizePlatform(os, architecture, stringAt(json, "variant"));
  return {};
}

}  // namespace republish
