// republish-check: checks an image list before a run (check), prints what a
// run would do (plan), asks the registries about the list's sources and
// targets (remote, stale) and the tags its track rules would add
// (new-tags), writes parts of the list as lists of their own (shard, stale
// --emit), and judges a run's build log afterwards (log, failed) or runs
// republish and judges that run (run; with --only-stale, in stale/, the
// tags whose targets are not current), as text or as a document for
// machines (--format). Each job is a verb, or the older spelling of 1.0 by
// options (--plan, --run). It writes no file but the one --output names,
// which it replaces whole, for run the directory's lock and, when missing,
// the day's log, made as the run makes it, and for --only-stale stale/ and
// its images.yaml; it opens no connection but those of the registry verbs
// and --only-stale to the registries; it starts no program but republish
// for run and, for those, the Docker client's credential helpers.

#include <unistd.h>

#include <new>
#include <string>
#include <string_view>

#include "cli/help.h"
#include "cli/modes.h"
#include "cli/options.h"
#include "cli/output.h"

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
  // run puts its own in place before anything else.
  if (!line.Run) std::set_new_handler(nullptr);
  if (!err.empty()) return usageError(line, err);
  if (line.Version || line.Help) {
    writeStandardOutput(line.Version ? std::string("republish-check " REPUBLISH_VERSION "\n")
                                     : helpText(line));
    return 0;
  }
  return doJob(line);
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
