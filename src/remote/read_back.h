#pragma once

// Reads back the targets a run's build lines say were pushed (--verify):
// the lines are named against the run's list, and each tag's target is
// asked of its registry, through the registry client, and held against its
// source as it is now: it must exist, hold the tag's platforms, and each
// platform's image must be the source's, by digest. It also says whether
// the target kept the source's digest, and why not.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "findings/check.h"
#include "list/image_list.h"
#include "log/judge.h"
#include "registry/client.h"
#include "registry/http.h"
#include "remote/remote_ask.h"
#include "remote/remote_check.h"
#include "run/pushed_tags.h"

namespace republish {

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

// One target a run's line says was pushed, read back.
struct VerifiedTag {
  std::uint64_t Line = 0;  // the build line's number in the log
  std::string Target;      // the reference pushed to, empty when the list does not name the tag
  std::string Source;      // its source, likewise
  TagProof Proof;
};

struct ReadBack {
  std::vector<VerifiedTag> Tags;  // in the log's order
  // The registries' findings (no place), then each tag's, at its line.
  std::vector<Finding> Findings;
  std::vector<std::pair<std::string, std::size_t>> ManifestGets;
};

// The sources' digests as a run starts, by "DOMAIN/REPOSITORY:TAG".
using SourceDigests = std::map<std::string, std::string>;

// list is the run's list, or nullptr when it cannot be read (listProblem
// says why): then no tag is known, and none is asked for. With atStart
// (the sources' digests as the run started), a source whose digest changed
// since has moved; without, a source counts as moved when its repository
// still holds the target's images.
ReadBack readBack(const Config* list, const std::string& listProblem,
                  const std::vector<PushedLine>& lines, const RegistryAsk& ask,
                  const SourceDigests* atStart);

// The same with a transport and credentials of the caller's (tests).
ReadBack readBackWith(const Config* list, const std::string& listProblem,
                      const std::vector<PushedLine>& lines,
                      const std::vector<std::string>& insecureHosts, const SourceDigests* atStart,
                      HttpTransport& transport, const CredentialLookup& credentials);

// Each source of the list's digest now, a HEAD each; a source that cannot
// be read is left out.
SourceDigests readSourceDigests(const Config& list, const RegistryAsk& ask);

// Whether a build of the tag again can mend what its read-back found: the
// target missing, or holding other platforms or other content, or its
// source moved since the run. A proof that could not be told is no reason
// to build.
bool rebuildMends(const TagProof& proof);

// The pushed tags of a read-back that are not proven, for a retry: those a
// build can mend, in the list's shape, and those whose proof could not be
// told, which a retry does not build blind. Pointers into the read-back.
struct UnprovenTags {
  // [image][tag]: the tag's read-back when a build can mend it, else nullptr.
  std::vector<std::vector<const VerifiedTag*>> Mendable;
  // The tags not known (and not mendable by another line of theirs), in
  // the log's order, each with the place its line names in the list
  // (Place.InList false where it names none).
  struct NotKnown {
    const VerifiedTag* Read = nullptr;
    PushedTag Place;
  };
  std::vector<NotKnown> Unknown;
};

// back is readBack(&list, "", lines, ...): its tags are the lines', in
// their order, named against list as the read-back named them.
UnprovenTags unprovenTags(const Config& list, const std::vector<PushedLine>& lines,
                          const ReadBack& back);

// "proven" or "not proven: REASON (DETAIL)" / "not known: ...".
std::string proofText(const TagProof& proof);

// "keeps the source's digest D" or "new digest D (the source's is S):
// CHANGES".
std::string digestText(const TagProof& proof);

}  // namespace republish
