// The checker's --help and usage texts: the usage of the older spelling, as
// 1.0 printed it and scripts may hold it, then the verbs, the options and
// what the jobs do, each verb's own usage made from the tables in
// options.cpp.

#include "cli/help.h"

#include <string_view>

#include "base/text.h"

namespace republish {
namespace {

// Gives the synopsis that both texts of this module share: helpText opens the whole help with it,
// and usageText returns it alone after a usage error. So it must read well without the rest, and
// it ends in one line break, as the heading that follows it in the help brings its own blank line.
constexpr std::string_view kUsage =
    "usage: republish-check [--strict] [FILE]    check an image list (default ./images.yaml)\n"
    "       republish-check --plan [FILE]        check it, then print what a run would do\n"
    "       republish-check --remote [--stale] [--plan] [FILE]\n"
    "                                            check it and ask the registries too\n"
    "       republish-check --remote --new-tags [--diff] [FILE]\n"
    "                                            the tags its track rules would add\n"
    "       republish-check --log [LOGFILE]      judge the last run in a build log\n"
    "                                            (default: today's build_YYYYMMDD.log here)\n"
    "       republish-check --log --emit-failed [--list FILE] [LOGFILE]\n"
    "                                            the tags that run failed, as a list\n"
    "       republish-check --run                run republish here, then judge that run\n"
    "       republish-check --run --only-stale   run only the tags whose targets are not\n"
    "                                            current, in stale/, and judge that run\n"
    "       republish-check --run|--log --verify [--list FILE] [LOGFILE...]\n"
    "                                            judge, then read back what the run pushed\n"
    "       republish-check --help | -h | --version\n";

// The leading line break makes the blank line after kUsage; the text ends with a line break so
// that the first line of verbsHelp() can follow at once.
constexpr std::string_view kVerbsHeading =
    "\n"
    "Or, the newer spelling, a verb first (republish-check help VERB, or\n"
    "republish-check VERB --help, for its options):\n";

// The value forms and the prefixes promised here are what getopt_long accepts in options.cpp. The
// brackets are those optionsHelp() adds; an option that every verb takes, such as --help, shows
// none.
constexpr std::string_view kOptionsHeading =
    "\n"
    "Options, each with the verbs that take it in brackets; a value follows as\n"
    "the next word or after \"=\", and a prefix naming one option will do:\n";

// Unlike the verbs and options, this prose is not made from the tables, so a change to a status, a
// directory or a format has to be made here by hand too. For example, the log statuses 0, 1 and 2
// are those judgeLog returns, and withVerify raises a 0 to 1 for a tag not proven but leaves a 2
// as it is.
constexpr std::string_view kHelp =
    "\n"
    "Checking prints findings as FILE:LINE:COLUMN: error|warning|note: TEXT [name];\n"
    "the status is 0 without errors (and, with --strict, without warnings), else 1.\n"
    "The plan prints, for every tag in the run's order, a comment and the command\n"
    "the run would start, as shell words. The log's judgement has status 0 when\n"
    "its last run completed without an error line, 1 when it did not, and 2 when\n"
    "the log is missing or holds no run. run judges the lines its run added,\n"
    "with the same statuses; 2 also when the run could not start or open its log.\n"
    "Usage errors have status 2.\n"
    "\n"
    "remote asks each source's registry for its tag and platforms, with the\n"
    "Docker client's logins; stale also reads each target and says whether a\n"
    "run would change it. Plain HTTP only for 127.0.0.0/8, ::1 and the hosts of\n"
    "--insecure-registry. new-tags lists the source's tags of every image with a\n"
    "track rule and notes the new ones (with --strict, status 1 when there are);\n"
    "--diff writes them as a unified diff of FILE for patch -p1 or git apply.\n"
    "\n"
    "shard K/N writes the K-th of N parts of the list as a list of its own (plan\n"
    "--shard K/N plans it); stale --emit writes only the tags a run would change.\n"
    "run --only-stale asks the registries as stale does, writes the tags not\n"
    "known to be current to stale/images.yaml and runs republish in stale/ (its\n"
    "log is stale/build_YYYYMMDD.log), naming each tag it runs and why; with\n"
    "every tag current it runs nothing, with status 0, and stale/images.yaml\n"
    "lists no tag. run --retry finds the last run of the directory, here, in\n"
    "stale/ or in retry/, writes the tags it failed to retry/images.yaml and\n"
    "runs republish in retry/; status 0 when that run is good or the last run\n"
    "failed nothing, 1 when it failed but no tag of it can be run again. With\n"
    "--verify it first reads back what the last run pushed and runs again every\n"
    "tag not proven that a build can mend (missing, other platforms or content,\n"
    "source moved); a tag not readable is not built, and keeps the status 1.\n"
    "\n"
    "run --verify and log --verify read back every target the judged run's lines\n"
    "say were pushed: each must hold the tag's platforms, each the source's very\n"
    "image (a source moved since the run is said to be). Each tag's line says\n"
    "whether it kept the source's digest and why not; remote notes that before a\n"
    "run. A tag not proven gives status 1.\n"
    "\n"
    "failed writes the records of the tags the last run failed, from the\n"
    "images.yaml beside the log or --list FILE, as a list to run again.\n"
    "A list written out takes no --format. --format json writes one JSON document\n"
    "for check, plan, remote, stale, new-tags, log and run; --format prometheus\n"
    "the metrics of log and run, each log's series labelled by its directory\n"
    "(for run, the working directory, whatever it runs) or --label. With\n"
    "--output, run still writes its judgement as text on standard output.\n";

}  // namespace

// The parser sets Spelled and HelpOn when the first word is a verb. "plan --help" and "help plan"
// both come here with HelpOn at Plan and get that verb's help; a bare "help" keeps HelpOn at Help
// and gets the whole text, as does --help without a verb.
std::string helpText(const CommandLine& line) {
  if (line.Spelled && line.HelpOn != Verb::Help) return verbHelp(line.HelpOn);
  return concat({kUsage, kVerbsHeading, verbsHelp(), kOptionsHeading, optionsHelp(), kHelp});
}

// Works on a line whose parsing failed: parseCommandLine sets Spelled and Job before it reads a
// verb's words, so both hold even when the first option is refused. Without a verb Job may not be
// settled yet, and is not looked at.
std::string usageText(const CommandLine& line) {
  // The verb help is left out, so "help nosuch" is answered with the whole usage.
  if (line.Spelled && line.Job != Verb::Help) return verbUsage(line.Job);
  return std::string(kUsage);
}

}  // namespace republish
