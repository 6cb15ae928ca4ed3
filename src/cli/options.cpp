#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"
#include "list/emit.h"

namespace republish {
namespace {

// The options, in the order of --help. Name and Value are string literals,
// so that getopt_long can be given Name.data() as a C string. A new row is
// all the parser, --help and the completion need; see OptionRow for the
// rest of adding an option.
constexpr OptionRow kOptions[] = {
    {.Name = "strict",
     .Modes = kListModes,
     .Help = "count warnings as errors too",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Strict = true;
       return {};
     }},
    {.Name = "plan",
     .Modes = kRemoteMode | kShardMode,
     .Help = "print what a run would do",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Plan = true;
       return {};
     }},
    {.Name = "remote",
     .Modes = kPlanMode | kShardMode,
     .Help = "ask the registries too",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Remote = true;
       return {};
     }},
    {.Name = "stale",
     .Modes = kPlanMode | kShardMode,
     .Help = "--remote, and is each target current",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Stale = true;
       return {};
     }},
    {.Name = "insecure-registry",
     .Value = "HOST[:PORT]",
     .Modes = kRemoteMode | kRunMode,
     .Help = "plain HTTP to it too (repeatable)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       line->InsecureHosts.emplace_back(value);
       return {};
     }},
    {.Name = "timeout",
     .Value = "SECONDS",
     .Modes = kRemoteMode | kRunMode,
     .Help = "bound each request and helper (default 30)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       const bool digits = !value.empty() && value.size() <= 6 &&
                           value.find_first_not_of("0123456789") == std::string_view::npos;
       if (!digits || std::stol(std::string(value)) == 0) {
         return concat({"--timeout takes a number of seconds, not \"", value, "\""});
       }
       line->TimeoutSeconds = std::stol(std::string(value));
       return {};
     }},
    {.Name = "retry-budget",
     .Value = "SECONDS",
     .Modes = kRemoteMode | kRunMode,
     .Help = "bound a registry's waits after 429 (default 120)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (value.empty() || value.size() > 6 ||
           value.find_first_not_of("0123456789") != std::string_view::npos) {
         return concat({"--retry-budget takes a number of seconds, not \"", value, "\""});
       }
       line->RetryBudgetSeconds = std::stol(std::string(value));
       return {};
     }},
    {.Name = "shard",
     .Value = "K/N",
     .Modes = kPlanMode | kRemoteMode,
     .Completes = Completion::Shard,
     .Help = "the K-th of N parts, as a list",
     .Missing = "--shard takes K/N, the K-th of N parts, 1 <= K <= N",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (!parseShard(value, &line->Part, &line->Parts)) {
         return "--shard takes K/N, the K-th of N parts, 1 <= K <= N";
       }
       line->Shard = true;
       return {};
     }},
    {.Name = "emit",
     .Modes = kRemoteMode | kShardMode,
     .Help = "write the part, or what is stale, as a list",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Emit = true;
       return {};
     }},
    {.Name = "new-tags",
     .Modes = kRemoteMode,
     .Help = "note the tags the track rules would add",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->NewTags = true;
       return {};
     }},
    {.Name = "diff",
     .Modes = kRemoteMode,
     .Help = "--new-tags as a diff of the list",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Diff = true;
       return {};
     }},
    {.Name = "log",
     .Help = "judge the last run in each LOGFILE",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Log = true;
       return {};
     }},
    {.Name = "emit-failed",
     .Modes = kLogMode,
     .Help = "write the tags the run failed as a list",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->EmitFailed = true;
       return {};
     }},
    {.Name = "list",
     .Value = "FILE",
     .Modes = kLogMode,
     .Completes = Completion::Files,
     .Help = "--emit-failed's list (default: log's dir)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (value.empty()) return "--list needs a file name";
       line->ListFile = value;
       return {};
     }},
    {.Name = "run",
     .Help = "run republish here, judge that run",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Run = true;
       return {};
     }},
    {.Name = "only-stale",
     .Modes = kRunMode,
     .Help = "run only what is not current, in stale/",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->OnlyStale = true;
       return {};
     }},
    {.Name = "retry",
     .Modes = kRunMode,
     .Help = "run again what the last run failed, in retry/",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Retry = true;
       return {};
     }},
    {.Name = "format",
     .Value = "text|json|prometheus",
     .Modes = kCheckMode | kPlanMode | kRemoteMode | kLogMode | kRunMode,
     .Completes = Completion::Choices,
     .Help = "for machines; prometheus: --log, --run",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (value == "text") {
         line->Form = Format::Text;
       } else if (value == "json") {
         line->Form = Format::Json;
       } else if (value == "prometheus") {
         line->Form = Format::Prometheus;
       } else {
         return concat({"--format takes text, json or prometheus, not \"", value, "\""});
       }
       return {};
     }},
    {.Name = "output",
     .Value = "OUTFILE",
     .Modes = kCheckMode | kPlanMode | kRemoteMode | kLogMode | kRunMode,
     .Completes = Completion::Files,
     .Help = "write the document to OUTFILE",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (value.empty()) return "--output needs a file name";
       line->OutputFile = value;
       return {};
     }},
    {.Name = "label",
     .Value = "NAME",
     .Modes = kLogMode | kRunMode,
     .Help = "the metrics' run label (default: log's dir)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (value.empty()) return "--label needs a name";
       line->Label = value;
       return {};
     }},
    {.Name = "help",
     .Short = 'h',
     .Help = "print this help",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Help = true;
       return {};
     }},
    {.Name = "version",
     .Help = "print the version",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Version = true;
       return {};
     }},
};

// getopt_long's value for row i; above every byte, so that no short
// option's letter is taken for it.
constexpr int kFirstValue = 256;

const OptionRow* rowOfValue(int value) {
  if (value >= kFirstValue && value < kFirstValue + static_cast<int>(std::size(kOptions))) {
    return &kOptions[value - kFirstValue];
  }
  for (const OptionRow& row : kOptions) {
    if (row.Short != 0 && row.Short == value) return &row;
  }
  return nullptr;
}

// The rows whose name starts with prefix; just the one when it is a name.
std::vector<const OptionRow*> rowsNamedBy(std::string_view prefix) {
  std::vector<const OptionRow*> rows;
  for (const OptionRow& row : kOptions) {
    if (row.Name == prefix) return {&row};
    if (row.Name.starts_with(prefix)) rows.push_back(&row);
  }
  return rows;
}

// The message for a word getopt_long refused without naming an option of
// ours: an unknown option, or a prefix of several.
std::string refusedWord(std::string_view word) {
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(2, word.find('=') - 2);
    const std::vector<const OptionRow*> rows = rowsNamedBy(name);
    if (!name.empty() && rows.size() > 1) {
      std::string names;
      for (const OptionRow* row : rows) {
        names += concat({names.empty() ? "" : ", ", "--", row->Name});
      }
      return concat({"option \"--", name, "\" is ambiguous (", names, ")"});
    }
  }
  return concat({"unknown option \"", word, "\""});
}

// What the options exclude, in the order of the checks whose first line
// a usage error keeps.
std::string validate(CommandLine* line) {
  if (line->Files.size() > 1 && !line->Log) return "more than one file given";
  if (line->EmitFailed || !line->ListFile.empty()) {
    if (!line->Log || !line->EmitFailed || line->Files.size() > 1 || line->Form != Format::Text ||
        !line->OutputFile.empty()) {
      return "--emit-failed needs --log and one log at most; --list needs --emit-failed";
    }
  }
  if (line->Log && (line->Strict || line->Plan || line->Remote || line->Stale || line->Shard ||
                    line->Emit || line->NewTags || line->Diff)) {
    return "--log takes no other option";
  }
  if (line->NewTags && (!line->Remote || line->Stale || line->Plan || line->Shard || line->Emit)) {
    return "--new-tags needs --remote and takes no --stale, --plan, --shard or --emit";
  }
  if (line->Diff && (!line->NewTags || line->Form != Format::Text)) {
    return "--diff needs --new-tags and writes no --format";
  }
  if (line->Emit && !line->Shard && !line->Stale) return "--emit needs --shard or --stale";
  if (line->Emit && line->Plan) return "--emit and --plan exclude each other";
  if (line->Form == Format::Prometheus && !line->Log && !line->Run) {
    return "--format prometheus is for --log and --run";
  }
  if (line->Form != Format::Text && (line->Emit || (line->Shard && !line->Plan))) {
    return "--format is not for a list written out (--emit, --shard)";
  }
  if (!line->OutputFile.empty() && line->Form == Format::Text) {
    return "--output needs --format json or prometheus";
  }
  if (!line->Label.empty() && line->Form != Format::Prometheus) {
    return "--label needs --format prometheus";
  }
  if (!line->Label.empty() && line->Files.size() > 1) {
    return "--label names the series of one log, not of several";
  }
  if (line->OnlyStale && !line->Run) return "--only-stale needs --run";
  if (line->Retry && !line->Run) return "--retry needs --run";
  if (line->Retry && line->OnlyStale) return "--retry and --only-stale exclude each other";
  if (line->Run && (line->Strict || line->Plan || line->Log || line->Remote || line->Stale ||
                    line->Shard || line->Emit || !line->Files.empty())) {
    return "--run takes no other option and no file";
  }
  // Without a plan, a shard is written out as a list of its own; --stale
  // reads the registries as --remote does.
  if (line->Shard && !line->Plan) line->Emit = true;
  if (line->Stale) line->Remote = true;
  return {};
}

// The modes' names in --help, in the bits' order.
constexpr std::array<std::string_view, 6> kModeNames = {"check",   "--plan", "--remote",
                                                        "--shard", "--log",  "--run"};

// An option as --help shows it: "--timeout=SECONDS", "--help, -h".
std::string shownOption(const OptionRow& row) {
  std::string out = concat({"--", row.Name});
  if (!row.Value.empty()) out += concat({"=", row.Value});
  if (row.Short != 0) out += concat({", -", std::string(1, row.Short)});
  return out;
}

// The prefixes of row's name that name it alone, each with "--", as
// patterns of a case in bash: "--fo|--for|--form|--forma|--format".
std::string bashPrefixes(const OptionRow& row) {
  std::string out;
  for (std::size_t length = 1; length <= row.Name.size(); ++length) {
    const std::string_view prefix = row.Name.substr(0, length);
    if (rowsNamedBy(prefix).size() != 1) continue;
    out += concat({out.empty() ? "" : "|", "--", prefix});
  }
  return out;
}

}  // namespace

std::span<const OptionRow> checkOptions() { return kOptions; }

std::string parseCommandLine(int argc, char* const argv[], CommandLine* line) {
  std::vector<option> longOptions;
  // In order ("-"), whatever POSIXLY_CORRECT says, so that an error is the
  // first one on the line; a missing value told apart (":").
  std::string shortOptions = "-:";
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionRow& row = kOptions[i];
    const int hasArg = row.Value.empty() ? no_argument : required_argument;
    longOptions.push_back({row.Name.data(), hasArg, nullptr, kFirstValue + static_cast<int>(i)});
    if (row.Short != 0) {
      shortOptions += row.Short;
      if (hasArg == required_argument) shortOptions += ':';
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // Our own messages, not getopt's; and from the start, as a second call
  // in one process (the unit tests) needs.
  opterr = 0;
  optind = 0;
  for (;;) {
    const int at = std::max(optind, 1);
    const int got = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (got == -1) break;
    if (got == 1) {
      line->Files.emplace_back(optarg);
      continue;
    }
    const std::string_view word = argv[at];
    const OptionRow* row = rowOfValue(got == '?' || got == ':' ? optopt : got);
    if (got == '?') {
      if (row != nullptr && optopt >= kFirstValue) {
        return concat({"--", row->Name, " takes no value"});
      }
      return refusedWord(word);
    }
    if (row == nullptr) return refusedWord(word);
    if (got == ':') {
      return row->Missing.empty() ? concat({"--", row->Name, " needs a value"})
                                  : std::string(row->Missing);
    }
    // A letter is an option only alone ("-h", not "-hx").
    const bool letter = got < kFirstValue;
    if (letter && word != concat({"-", std::string(1, row->Short)})) return refusedWord(word);
    std::string err = row->Apply(line, optarg == nullptr ? std::string_view() : optarg);
    if (!err.empty()) return err;
    if (line->Help || line->Version) {
      if (optind < argc) {
        return concat({letter ? word : concat({"--", row->Name}), " takes nothing after it"});
      }
      return {};
    }
  }
  for (int i = optind; i < argc; ++i) line->Files.emplace_back(argv[i]);
  return validate(line);
}

std::string optionsHelp() {
  constexpr std::size_t kColumn = 26;
  constexpr std::size_t kWidth = 80;
  const std::string indent(kColumn, ' ');
  std::string out;
  for (const OptionRow& row : kOptions) {
    const std::string shown = shownOption(row);
    std::string line = concat({"  ", shown});
    line += shown.size() + 3 > kColumn ? concat({"\n", indent})
                                       : std::string(kColumn - 2 - shown.size(), ' ');
    line += row.Help;
    if (row.Modes != 0) {
      std::string modes;
      for (std::size_t bit = 0; bit < kModeNames.size(); ++bit) {
        if ((row.Modes & (1U << bit)) == 0) continue;
        modes += concat({modes.empty() ? "[" : " ", kModeNames[bit]});
      }
      modes += "]";
      const std::size_t lastLine = line.size() - (line.rfind('\n') + 1);
      line += lastLine + 1 + modes.size() < kWidth ? concat({" ", modes})
                                                   : concat({"\n", indent, modes});
    }
    out += concat({line, "\n"});
  }
  return out;
}

std::string bashCompletion() {
  std::string values;
  std::string words;
  for (const OptionRow& row : kOptions) {
    words += concat({words.empty() ? "" : " ", "--", row.Name, row.Value.empty() ? "" : "="});
    if (row.Value.empty()) continue;
    std::string action = "return";
    switch (row.Completes) {
      case Completion::Choices: {
        std::string choices(row.Value);
        std::replace(choices.begin(), choices.end(), '|', ' ');
        action = concat({"COMPREPLY=($(compgen -W '", choices, "' -- \"$cur\"))\n      return"});
        break;
      }
      case Completion::Files:
        action = "_filedir\n      return";
        break;
      case Completion::Shard:
        action = "_republish_check_shard\n      return";
        break;
      case Completion::None:
        break;
    }
    values += concat({"    ", bashPrefixes(row), ")\n      ", action, "\n      ;;\n"});
  }
  return concat({R"(# bash completion for republish-check(1), made from the checker's table of
# options when it was built.

# K/N: a part K first, then the counts of parts from K on.
_republish_check_shard() {
  local k=${cur%%/*} n
  if [[ $cur != */* ]]; then
    [[ -z $cur || $cur =~ ^[1-9][0-9]*$ ]] || return
    COMPREPLY=("${cur:-1}/")
    compopt -o nospace
    return
  fi
  [[ $k =~ ^[1-9][0-9]*$ ]] || return
  local shapes=()
  for ((n = k; n < k + 9; n++)); do
    shapes+=("$k/$n")
  done
  COMPREPLY=($(compgen -W "${shapes[*]}" -- "$cur"))
}

_republish_check() {
  local cur prev words cword split
  _init_completion -s || return
  local i
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} == -- ]]; then
      _filedir
      return
    fi
  done
  case $prev in
)",
                 values, R"(  esac
  $split && return
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W ')",
                 words, R"(' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    return
  fi
  _filedir
} &&
  complete -F _republish_check republish-check
)"});
}

}  // namespace republish
