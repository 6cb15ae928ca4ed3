// Feeds arbitrary words to the checker's command line (the bytes split at
// NUL into words). Besides the sanitizers' checks: a line reads the same the
// second time (getopt_long's state is reset), its help and usage are made
// without fault, and a line with a verb that is taken reads as the same
// record as its older spelling, the verb's flags in its place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help.h"
#include "cli/options.h"

namespace {

using republish::CommandLine;
using republish::Verb;

std::string parse(std::vector<std::string> words, CommandLine* line) {
  words.insert(words.begin(), "republish-check");
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return republish::parseCommandLine(static_cast<int>(words.size()), argv.data(), line);
}

bool same(const CommandLine& a, const CommandLine& b) {
  return a.Job == b.Job && a.Strict == b.Strict && a.Plan == b.Plan && a.Log == b.Log &&
         a.Remote == b.Remote && a.Stale == b.Stale && a.Run == b.Run &&
         a.OnlyStale == b.OnlyStale && a.Retry == b.Retry &&
         a.Registries.InsecureHosts == b.Registries.InsecureHosts &&
         a.Registries.TimeoutSeconds == b.Registries.TimeoutSeconds &&
         a.Registries.RetryBudgetSeconds == b.Registries.RetryBudgetSeconds && a.Shard == b.Shard &&
         a.Part == b.Part && a.Parts == b.Parts && a.Emit == b.Emit && a.NewTags == b.NewTags &&
         a.Diff == b.Diff && a.EmitFailed == b.EmitFailed && a.ListFile == b.ListFile &&
         a.Form == b.Form && a.OutputFile == b.OutputFile && a.Label == b.Label &&
         a.Help == b.Help && a.Version == b.Version && a.Files == b.Files;
}

// The flags of a verb's older spelling; empty for shard and help, whose
// words differ in more than a prefix.
std::vector<std::string> olderFlags(Verb verb, bool* known) {
  *known = true;
  switch (verb) {
    case Verb::Check:
      return {};
    case Verb::Plan:
      return {"--plan"};
    case Verb::Remote:
      return {"--remote"};
    case Verb::Stale:
      return {"--stale"};
    case Verb::NewTags:
      return {"--remote", "--new-tags"};
    case Verb::Log:
      return {"--log"};
    case Verb::Failed:
      return {"--log", "--emit-failed"};
    case Verb::Run:
      return {"--run"};
    case Verb::Shard:
    case Verb::Help:
      break;
  }
  *known = false;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 4096) return 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() > 64) return 0;
  CommandLine first;
  CommandLine second;
  const std::string err = parse(words, &first);
  if (parse(words, &second) != err || !same(first, second)) std::abort();
  const std::string help = republish::helpText(first);
  const std::string usage = republish::usageText(first);
  if (help.empty() || usage.empty()) std::abort();
  if (!err.empty() || !first.Spelled || first.Help) return 0;
  bool known = false;
  std::vector<std::string> older = olderFlags(first.Job, &known);
  if (!known) return 0;
  // Without a verb, a first word that names one would be taken for it.
  if (older.empty() && words.size() > 1) {
    for (const republish::VerbRow& verb : republish::checkVerbs()) {
      if (words[1] == verb.Name) return 0;
    }
  }
  older.insert(older.end(), words.begin() + 1, words.end());
  CommandLine olderLine;
  if (!parse(older, &olderLine).empty()) std::abort();
  if (!same(first, olderLine)) std::abort();
  return 0;
}
