#pragma once

// What the registries say about an image list: for every tag, whether its
// source is there with the platforms asked for, and (when asked) whether
// its target already holds what a run would push. The registries are asked
// in batches through an HttpTransport, first /v2/ of each registry for its
// challenge, then tokens, then manifests, so that a registry that cannot be
// reached or refuses the login gives one finding, not one per tag.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "findings/check.h"
#include "list/image_list.h"
#include "list/track.h"
#include "registry/auth.h"
#include "registry/http.h"

namespace republish {

struct RemoteOptions {
  bool Stale = false;                      // read the targets too
  std::vector<std::string> InsecureHosts;  // HOST[:PORT] spoken to over plain HTTP
  // Instead of asking for each tag: lists the tags of the source of each
  // image with a rule among these (its problems none), for --new-tags.
  const std::vector<ImageTrack>* Tracks = nullptr;
  // By rule of Tracks: true for one that cannot select (a pattern RE2
  // refuses), whose source is not asked either.
  std::vector<bool> TracksUnusable;
};

// At most this many pages of a source's tags are read, and of all its
// pages together at most so many tags and so many bytes of them.
constexpr std::size_t kMaxTagPages = 200;
constexpr std::size_t kMaxSourceTags = 100000;
constexpr std::size_t kMaxSourceTagBytes = std::size_t{16} << 20;

enum class Freshness : unsigned char { Unknown, Current, Stale };

struct TagFreshness {
  Freshness State = Freshness::Unknown;
  std::string Reason;  // for a stale or unknown one

  bool operator==(const TagFreshness&) const = default;
};

struct RemoteReport {
  // Registry findings first (no place), then each tag's, in list order.
  std::vector<Finding> Findings;
  // With Stale: [image][tag], in the list's shape; a tag whose target could
  // not be judged is Unknown, with the reason.
  std::vector<std::vector<TagFreshness>> Targets;
  // With Tracks: per rule, whether its source's tags were listed, and those
  // tags in the registry's order.
  std::vector<bool> Listed;
  std::vector<std::vector<std::string>> SourceTags;
  // Manifest GETs sent, by registry, sorted by registry.
  std::vector<std::pair<std::string, std::size_t>> ManifestGets;
};

// The credential of a registry (an empty one when it has none).
using CredentialLookup = std::function<Error(std::string_view domain, Credential* credential)>;

RemoteReport checkRemote(const Config& config, const DecodeDetails& details,
                         const RemoteOptions& options, HttpTransport& transport,
                         const CredentialLookup& credentials);

// One page of a source's tags (a tags/list body: an object whose "tags"
// is a list of texts, or null): appended to *tags while all of them stay
// within maxTags and, counting *bytes on, maxBytes. TooMany past either,
// Unreadable when the body is not of that shape; either way *tags may hold
// part of it.
enum class TagListRead : unsigned char { Read, Unreadable, TooMany };
TagListRead readTagList(std::string_view body, std::size_t maxTags, std::size_t maxBytes,
                        std::vector<std::string>* tags, std::size_t* bytes);

// The next page of a list from a Link header (`<URL>; rel="next"`, the URL
// relative to base or under it): true with *next set, false when there is
// none; *problem says why a next page given is not followed.
bool nextPageUrl(std::string_view base, std::string_view link, std::string* next,
                 std::string* problem);

// A WWW-Authenticate challenge: its scheme in lower case and its parameters.
struct Challenge {
  std::string Scheme;
  std::vector<std::pair<std::string, std::string>> Params;

  std::string param(std::string_view name) const;
};
bool parseChallenge(std::string_view header, Challenge* challenge);

// The text of a stale or unknown tag's state: "stale: REASON",
// "current" or "unknown: REASON".
std::string freshnessText(const TagFreshness& freshness);

// "manifest GETs by registry: A 3, B 12".
std::string manifestGetsText(const std::vector<std::pair<std::string, std::size_t>>& gets);

}  // namespace republish
