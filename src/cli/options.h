#pragma once

// The checker's command line: a verb first ("republish-check plan"), or the
// older spelling of 1.0, which names the job by its options ("--plan"); one
// table of the options (kOptions in options.cpp) and one of the verbs
// (kVerbs), from which the parser (glibc's getopt_long), each verb's --help
// and the shell completion are all made, so that they cannot disagree; a
// unit test holds republish-check(1)'s OPTIONS to the table.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote_ask.h"

namespace republish {

enum class Format : unsigned char { Text, Json, Prometheus };

// The checker's jobs, each a verb of its command line: a check of a list,
// its plan, what the registries say of its sources (remote) and targets
// (stale), the tags its track rules would add, a part of it as a list, the
// judgement of build logs, the tags a logged run failed as a list, and a run
// judged; and help on one of them.
enum class Verb : unsigned char {
  Check,
  Plan,
  Remote,
  Stale,
  NewTags,
  Shard,
  Log,
  Failed,
  Run,
  Help
};

// Everything the command line asks for, as the verb and the options left
// it: the one record each job reads. In the older spelling the job is found
// from the options; either way the flags of the older spelling are set as
// the job implies (plan sets Plan, stale Remote and Stale).
struct CommandLine {
  Verb Job = Verb::Check;
  bool Spelled = false;      // the job was given as a verb, not by options
  Verb HelpOn = Verb::Help;  // help VERB, or VERB --help: that verb's usage
  bool Strict = false;
  bool Plan = false;
  bool Log = false;
  bool Remote = false;
  bool Stale = false;
  bool Run = false;
  bool OnlyStale = false;  // --run of the tags whose targets are not current, in stale/
  bool Retry = false;      // run of the tags the last run failed, in retry/
  bool Verify = false;     // run, log: read back what the run pushed
  RegistryAsk Registries;  // how the registries are spoken to
  bool Shard = false;
  std::size_t Part = 0;
  std::size_t Parts = 1;
  bool Emit = false;        // a list on standard output, the findings on standard error
  bool NewTags = false;     // the tags the track rules would add
  bool Diff = false;        // those as a diff of the list
  bool EmitFailed = false;  // the tags the log's last run failed, as a list
  std::string ListFile;  // the run's list (failed, log --verify), instead of the log's images.yaml
  Format Form = Format::Text;
  std::string OutputFile;  // the document goes here instead, written atomically
  std::string Label;       // the metrics' run label instead of the log's directory
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Files;
};

// The verbs that take an option, as bits: verbBit(Verb::Plan).
constexpr unsigned verbBit(Verb verb) { return 1U << static_cast<unsigned>(verb); }
constexpr unsigned kListVerbs = verbBit(Verb::Check) | verbBit(Verb::Plan) | verbBit(Verb::Remote) |
                                verbBit(Verb::Stale) | verbBit(Verb::NewTags) |
                                verbBit(Verb::Shard);
constexpr unsigned kRegistryVerbs = verbBit(Verb::Plan) | verbBit(Verb::Remote) |
                                    verbBit(Verb::Stale) | verbBit(Verb::NewTags) |
                                    verbBit(Verb::Shard) | verbBit(Verb::Run) | verbBit(Verb::Log);
constexpr unsigned kDocumentVerbs =
    verbBit(Verb::Check) | verbBit(Verb::Plan) | verbBit(Verb::Remote) | verbBit(Verb::Stale) |
    verbBit(Verb::NewTags) | verbBit(Verb::Log) | verbBit(Verb::Run);

// What the shell completes as an option's value.
enum class Completion : unsigned char { None, Choices, Files, Shard };

// One option of the checker. To add one: a field in CommandLine, a row in
// kOptions (options.cpp), in the place its help line should have, with the
// verbs that take it, and its entry under OPTIONS in
// man/republish-check.1.scd; what it excludes goes in validate() there, with
// a case in tests/check's table of usage errors.
struct OptionRow {
  std::string_view Name{};   // without the "--"
  char Short = 0;            // a one-letter alias ("-h"), or 0
  std::string_view Value{};  // the value's name ("SECONDS"), or its choices
                             // ("text|json|prometheus"); empty: it takes none
  // The verbs that take it; 0: none, as an option of the older spelling
  // only (--plan) or alone (--version).
  unsigned Verbs = 0;
  // For an option that names a job in the older spelling (--plan), that
  // job's verb; Check otherwise.
  Verb Older = Verb::Check;
  Completion Completes = Completion::None;
  std::string_view Help{};  // one line of --help, without the modes
  // The first line of the usage error for a value missing at the end; empty
  // for "--NAME needs a value".
  std::string_view Missing{};
  // Takes the option, and its value when it has one, into *line; returns
  // the usage error's message, or "" when there is none.
  std::string (*Apply)(CommandLine* line, std::string_view value) = nullptr;
};

std::span<const OptionRow> checkOptions();

// One verb: its name, its words after the options on its usage line, what
// it does in a line, and its older spelling.
struct VerbRow {
  Verb Is = Verb::Check;
  std::string_view Name{};
  std::string_view Words{};  // "[FILE]", "K/N [FILE]"
  std::string_view Help{};
  std::string_view OlderSpelling{};  // "--plan [FILE]"
};

std::span<const VerbRow> checkVerbs();
const VerbRow& verbRow(Verb verb);

// Reads argv[1..argc) into *line: a verb, when argv[1] is one's name;
// then an option's value as the next word or after "=" ("--format json",
// "--format=json"), any prefix that names one option alone ("--form"),
// "--" ending the options, every other word a file (for shard, the first
// is its K/N). Then checks what the verb or the options exclude. Returns
// the first line of a usage error (without "republish-check: "), or ""
// when there is none.
std::string parseCommandLine(int argc, char* const argv[], CommandLine* line);

// The options' lines of --help: each option with its value, its line of
// help and, in brackets, the verbs that take it.
std::string optionsHelp();

// A verb's usage: its line, what it does, its options, its older spelling.
std::string verbHelp(Verb verb);

// A verb's usage line, as a usage error of that verb ends.
std::string verbUsage(Verb verb);

// The verbs' lines of --help, each with its name, words and line of help.
std::string verbsHelp();

// The rows whose name starts with prefix; just the one when it is a name.
std::vector<const OptionRow*> rowsNamedBy(std::string_view prefix);

}  // namespace republish
