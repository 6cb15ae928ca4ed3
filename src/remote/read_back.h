#pragma once

// Reads back the targets a run's build lines say were pushed (--verify):
// the lines are named against the run's list, and each tag's target is
// asked of its registry and held against its source as it is now.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "findings/check.h"
#include "list/image_list.h"
#include "log/judge.h"
#include "remote/remote_check.h"

namespace republish {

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

// list is the run's list, or nullptr when it cannot be read (listProblem
// says why): then no tag is known, and none is asked for.
ReadBack readBack(const Config* list, const std::string& listProblem,
                  const std::vector<PushedLine>& lines, RemoteOptions options,
                  std::chrono::milliseconds timeout, std::chrono::milliseconds retryBudget);

// The same with a transport and credentials of the caller's (tests).
ReadBack readBackWith(const Config* list, const std::string& listProblem,
                      const std::vector<PushedLine>& lines, RemoteOptions options,
                      HttpTransport& transport, const CredentialLookup& credentials);

}  // namespace republish
