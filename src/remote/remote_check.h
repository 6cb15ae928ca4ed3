#pragma once

// The questions an image list puts to its registries, asked through the
// registry client: for every tag, whether its source is there with the
// platforms asked for; with Stale, whether its target already holds what a
// run would push; with Tracks, the tags of each tracked source. A registry
// that cannot be reached or refuses the login gives one finding, not one
// per tag. Each answer is judged as it arrives, and only what the
// judgement needs is kept.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "findings/check.h"
#include "list/image_list.h"
#include "list/track.h"
#include "registry/client.h"
#include "registry/http.h"

namespace republish {

struct RemoteOptions {
  bool Stale = false;  // read the targets too
  // Say before a run, as a note per tag, whether its target will keep the
  // source's digest, the run's client leaving out its default attestations
  // when NoDefaultAttestations is set.
  bool Predict = false;
  bool NoDefaultAttestations = false;
  std::vector<std::string> InsecureHosts;  // HOST[:PORT] spoken to over plain HTTP
  // Instead of asking for each tag: lists the tags of the source of each
  // image with a rule among these (its problems none), for --new-tags.
  const std::vector<ImageTrack>* Tracks = nullptr;
  // By rule of Tracks: true for one that cannot select (a pattern RE2
  // refuses), whose source is not asked either.
  std::vector<bool> TracksUnusable;
};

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
  // Without Tracks: each source read, by "DOMAIN/REPOSITORY:TAG", and its
  // digest.
  std::map<std::string, std::string> SourceDigests;
  // With Tracks: per rule, whether its source's tags were listed, and those
  // tags in the registry's order.
  std::vector<bool> Listed;
  std::vector<std::vector<std::string>> SourceTags;
  // Manifest GETs sent, by registry, sorted by registry.
  std::vector<std::pair<std::string, std::size_t>> ManifestGets;
};

RemoteReport checkRemote(const Config& config, const DecodeDetails& details,
                         const RemoteOptions& options, HttpTransport& transport,
                         const CredentialLookup& credentials);

// The text of a stale or unknown tag's state: "stale: REASON",
// "current" or "unknown: REASON".
std::string freshnessText(const TagFreshness& freshness);

// The tag's platforms, normalized, each once, in its order.
std::vector<std::string> askedPlatforms(const Tag& tag);

// Why an index of the platforms `to` differs from one of `from`: "subset"
// (fewer of them) or "another order" (the same in another order), added to
// *changes.
void platformChanges(const std::vector<std::string>& from, const std::vector<std::string>& to,
                     std::vector<std::string>* changes);

// Whether a value of BUILDX_NO_DEFAULT_ATTESTATIONS turns the default
// attestations off, as the client reads a boolean ("1", "t", "true", ...).
bool turnsAttestationsOff(const char* value);

// "manifest GETs by registry: A 3, B 12".
std::string manifestGetsText(const std::vector<std::pair<std::string, std::size_t>>& gets);

}  // namespace republish
