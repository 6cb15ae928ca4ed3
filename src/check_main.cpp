// republish-check: checks an image list before a run, prints what a run
// would do, asks the registries about the list's sources and targets
// (--remote, --stale), writes parts of the list as lists of their own
// (--shard, --emit), and judges a run's build log afterwards (--log) or runs
// republish and judges that run (--run; with --only-stale, in stale/, the
// tags whose targets are not current), as text or as a document for
// machines (--format). It writes no file but the one --output names, which
// it replaces whole, for --run the directory's lock and, when missing, the
// day's log, made as the run makes it, and for --only-stale stale/ and its
// images.yaml; it opens no connection but those of --remote and --only-stale
// to the registries; it starts no program but republish for --run and, for
// --remote and --only-stale, the Docker client's credential helpers.

#include <unistd.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cli/modes.h"
#include "cli/options.h"
#include "log/build_log.h"
#include "zone/zone.h"

#ifndef REPUBLISH_VERSION
#error "REPUBLISH_VERSION must be defined by the build"
#endif

namespace republish {
namespace {

// Until the mode is known: one line, without memory of its own, instead of
// a throw, which needs memory too.
[[noreturn]] void noMemoryForTheOptions() {
  constexpr std::string_view kLine = "republish-check: cannot allocate memory\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine.data(), kLine.size());
  ::_exit(2);
}

int run(int argc, char** argv) {
  CommandLine line;
  std::set_new_handler(noMemoryForTheOptions);
  const std::string err = parseCommandLine(argc, argv, &line);
  // --run puts its own in place before anything else.
  if (!line.Run) std::set_new_handler(nullptr);
  if (!err.empty()) return usageError(err);
  if (line.Version || line.Help) {
    writeStandardOutput(line.Version ? std::string("republish-check " REPUBLISH_VERSION "\n")
                                     : helpText());
    return 0;
  }
  RemoteAsk ask;
  ask.Remote = line.Remote;
  ask.Options.Stale = line.Stale;
  ask.Options.InsecureHosts = line.InsecureHosts;
  ask.TimeoutSeconds = line.TimeoutSeconds;
  ask.RetryBudgetSeconds = line.RetryBudgetSeconds;
  ask.Shard = line.Shard;
  ask.Part = line.Part;
  ask.Parts = line.Parts;
  ask.Emit = line.Emit;
  ask.Form = line.Form;
  ask.OutputFile = line.OutputFile;
  ask.Label = line.Label;
  ask.NewTags = line.NewTags;
  ask.Diff = line.Diff;
  const std::vector<std::string>& files = line.Files;
  if (line.OnlyStale) return runOnlyStale(ask);
  if (line.Retry) return runRetry(ask);
  if (line.EmitFailed) {
    return emitFailedTags(files.empty() ? buildLogName(now(), localZone()) : files[0],
                          line.ListFile);
  }
  if (line.Run) return runAndJudgeHere(ask);
  if (line.Log && ask.Form != Format::Text) {
    return judgeLogsFor(
        ask, files.empty() ? std::vector<std::string>{buildLogName(now(), localZone())} : files);
  }
  if (line.Log && files.size() > 1) return judgeLogs(files);
  if (line.Log) return judgeLog(files.empty() ? buildLogName(now(), localZone()) : files[0]);
  return checkList(files.empty() ? kDefaultList : files[0], line.Strict, line.Plan, ask);
}

}  // namespace
}  // namespace republish

// Whatever mode runs out of memory ends with one line and status 2, as the
// options do, not with an uncaught std::bad_alloc.
int main(int argc, char** argv) {
  try {
    return republish::run(argc, argv);
  } catch (const std::bad_alloc&) {
    republish::noMemoryForTheOptions();
  }
}
