#pragma once

// The checker's command line: one table of its options (kOptions in
// options.cpp), from which the parser (glibc's getopt_long), the options'
// lines of --help and the shell completion are all made, so that the three
// cannot disagree; a unit test holds republish-check(1)'s OPTIONS to it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace republish {

enum class Format : unsigned char { Text, Json, Prometheus };

// Everything the command line asks for, as the options left it.
struct CommandLine {
  bool Strict = false;
  bool Plan = false;
  bool Log = false;
  bool Remote = false;
  bool Stale = false;
  bool Run = false;
  bool OnlyStale = false;  // --run of the tags whose targets are not current, in stale/
  bool Retry = false;      // --run of the tags the last run failed, in retry/
  std::vector<std::string> InsecureHosts;
  long TimeoutSeconds = 30;
  long RetryBudgetSeconds = 120;
  bool Shard = false;
  std::size_t Part = 0;
  std::size_t Parts = 1;
  bool Emit = false;        // a list on standard output, the findings on standard error
  bool NewTags = false;     // the tags the track rules would add
  bool Diff = false;        // those as a diff of the list
  bool EmitFailed = false;  // the tags the log's last run failed, as a list
  std::string ListFile;     // their records' list, instead of the log's images.yaml
  Format Form = Format::Text;
  std::string OutputFile;  // the document goes here instead, written atomically
  std::string Label;       // the metrics' run label instead of the log's directory
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Files;
};

// The modes an option belongs to, as bits: a check (no mode's option), a
// plan, asking the registries, a part of the list, judging logs, a judged
// run.
constexpr unsigned kCheckMode = 1U << 0;
constexpr unsigned kPlanMode = 1U << 1;
constexpr unsigned kRemoteMode = 1U << 2;
constexpr unsigned kShardMode = 1U << 3;
constexpr unsigned kLogMode = 1U << 4;
constexpr unsigned kRunMode = 1U << 5;
constexpr unsigned kListModes = kCheckMode | kPlanMode | kRemoteMode | kShardMode;

// What the shell completes as an option's value.
enum class Completion : unsigned char { None, Choices, Files, Shard };

// One option of the checker. To add one: a field in CommandLine, a row in
// kOptions (options.cpp), in the place its help line should have, and its
// entry under OPTIONS in man/republish-check.1.scd; what it excludes goes
// in validate() there, with a case in tests/check's table of usage errors.
struct OptionRow {
  std::string_view Name{};   // without the "--"
  char Short = 0;            // a one-letter alias ("-h"), or 0
  std::string_view Value{};  // the value's name ("SECONDS"), or its choices
                             // ("text|json|prometheus"); empty: it takes none
  unsigned Modes = 0;        // where it is taken, for the help; 0: alone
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

// Reads argv[1..argc) into *line: an option's value as the next word or
// after "=" ("--format json", "--format=json"), any prefix that names one
// option alone ("--form"), "--" ending the options, every other word a
// file. Then checks what the options exclude. Returns the first line of a
// usage error (without "republish-check: "), or "" when there is none.
std::string parseCommandLine(int argc, char* const argv[], CommandLine* line);

// The options' lines of --help: each option with its value, its line of
// help and, in brackets, the modes that take it.
std::string optionsHelp();

// A bash completion for republish-check, as installed in
// /usr/share/bash-completion/completions/republish-check.
std::string bashCompletion();

}  // namespace republish
