#pragma once

// What the registries say about an image list: for every tag, whether its
// source is there with the platforms asked for, and (when asked) whether
// its target already holds what a run would push. The registries are asked
// in batches through an HttpTransport, first /v2/ of each registry for its
// challenge, then tokens, then manifests, so that a registry that cannot be
// reached or refuses the login gives one finding, not one per tag.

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
#include "registry/auth.h"
#include "registry/http.h"

namespace republish {

struct RemoteOptions {
  bool Stale = false;  // read the targets too
  // Read each target back as a run pushed it: it must hold the tag's
  // platforms, each the source's very platform image (Proofs).
  bool Verify = false;
  // Say before a run, as a note per tag, whether its target will keep the
  // source's digest, the run's client leaving out its default attestations
  // when NoDefaultAttestations is set.
  bool Predict = false;
  bool NoDefaultAttestations = false;
  // Only each source's digest (a HEAD each), into SourceDigests: taken as a
  // run starts, so that its read-back can tell a source moved since.
  bool SourceDigestsOnly = false;
  // With Verify: the sources' digests as the run started, by "DOMAIN/
  // REPOSITORY:TAG"; without them, a source counts as moved when its
  // repository still holds the target's images.
  const std::map<std::string, std::string>* SourcesAtStart = nullptr;
  std::vector<std::string> InsecureHosts;  // HOST[:PORT] spoken to over plain HTTP
  // Instead of asking for each tag: lists the tags of the source of each
  // image with a rule among these (its problems none), for --new-tags.
  const std::vector<ImageTrack>* Tracks = nullptr;
};

// At most this many pages of a source's tags are read.
constexpr std::size_t kMaxTagPages = 200;

enum class Freshness : unsigned char { Unknown, Current, Stale };

struct TagFreshness {
  Freshness State = Freshness::Unknown;
  std::string Reason;  // for a stale or unknown one

  bool operator==(const TagFreshness&) const = default;
};

enum class Proof : unsigned char { Unknown, Proven, Unproven };

// One platform of a tag read back: its image's digest in the source and in
// the target (empty where the side has none).
struct PlatformDigests {
  std::string Platform;
  std::string Source;
  std::string Target;

  bool operator==(const PlatformDigests&) const = default;
};

// What a target read back proves. Reason, for one not proven: "missing",
// "other platforms", "other content", "source moved since the run" or
// "not readable"; Detail says more.
struct TagProof {
  Proof State = Proof::Unknown;
  std::string Reason;
  std::string Detail;
  std::string SourceDigest;  // of the source's index or image, as read now
  std::string TargetDigest;
  std::vector<PlatformDigests> Platforms;  // the tag's, in its order
  // Whether the target's digest is the source's; when not, why, each of
  // "subset", "another order", "attestations added", "attestations left
  // out", "media types converted", "one image for an index", or "another
  // index" when none of them.
  bool DigestKept = false;
  std::vector<std::string> DigestChanges;

  bool operator==(const TagProof&) const = default;
};

struct RemoteReport {
  // Registry findings first (no place), then each tag's, in list order.
  std::vector<Finding> Findings;
  // With Stale: [image][tag], in the list's shape; a tag whose target could
  // not be judged is Unknown, with the reason.
  std::vector<std::vector<TagFreshness>> Targets;
  // With Verify: [image][tag], in the list's shape.
  std::vector<std::vector<TagProof>> Proofs;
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

// The credential of a registry (an empty one when it has none).
using CredentialLookup = std::function<Error(std::string_view domain, Credential* credential)>;

RemoteReport checkRemote(const Config& config, const DecodeDetails& details,
                         const RemoteOptions& options, HttpTransport& transport,
                         const CredentialLookup& credentials);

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

// "proven" or "not proven: REASON (DETAIL)" / "not known: ...".
std::string proofText(const TagProof& proof);

// "keeps the source's digest D" or "new digest D (the source's is S):
// CHANGES".
std::string digestText(const TagProof& proof);

// Whether a value of BUILDX_NO_DEFAULT_ATTESTATIONS turns the default
// attestations off, as the client reads a boolean ("1", "t", "true", ...).
bool turnsAttestationsOff(const char* value);

// "manifest GETs by registry: A 3, B 12".
std::string manifestGetsText(const std::vector<std::pair<std::string, std::size_t>>& gets);

}  // namespace republish
