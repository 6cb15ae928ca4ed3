// The checker's tables of verbs and options, and what is made from them
// here: the parser, the exclusions of both spellings and the help lines
// (completion.cpp makes the bash completion from them too).

#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"
#include "list/emit.h"

namespace republish {
namespace {

// The verbs, in the order of Verb (verbRow indexes them by it) and of --help.
constexpr VerbRow kVerbs[] = {
    {Verb::Check, "check", "[FILE]", "check an image list (default ./images.yaml)", "[FILE]"},
    {Verb::Plan, "plan", "[FILE]", "check it, then print what a run would do", "--plan [FILE]"},
    {Verb::Remote, "remote", "[FILE]", "check it and ask the registries for its sources",
     "--remote [FILE]"},
    {Verb::Stale, "stale", "[FILE]", "that, and say whether each target is current",
     "--stale [FILE]"},
    {Verb::NewTags, "new-tags", "[FILE]", "the tags its track rules would add",
     "--remote --new-tags [FILE]"},
    {Verb::Shard, "shard", "K/N [FILE]", "the K-th of its N parts, as a list of its own",
     "--shard K/N [FILE]"},
    {Verb::Log, "log", "[LOGFILE...]", "judge the last run in each build log (default: today's)",
     "--log [LOGFILE...]"},
    {Verb::Failed, "failed", "[LOGFILE]", "the tags a logged run failed, as a list",
     "--log --emit-failed [LOGFILE]"},
    {Verb::Run, "run", "", "run republish here, then judge that run", "--run"},
    {Verb::Help, "help", "[VERB]", "this help, or a verb's", "--help"},
};
// verbRow indexes kVerbs by the enum's value, so there must be a row for each value up to Help,
// which has to stay the last. This catches a verb added without its row, but not two rows in the
// wrong order: that is to be kept by hand.
static_assert(std::size(kVerbs) == static_cast<std::size_t>(Verb::Help) + 1);

// The options, in the order of --help. Name and Value are string literals,
// so that getopt_long can be given Name.data() as a C string. A new row is
// all the parser, --help and the completion need; see OptionRow for the
// rest of adding an option.
constexpr OptionRow kOptions[] = {
    {.Name = "strict",
     .Verbs = kListVerbs,
     .Help = "count warnings as errors too",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       // An Apply only records what was asked and returns "" when it is accepted; readWords stops
       // at the first text that is not empty. What excludes what is left to validate, so the order
       // of the options on the line makes no difference there.
       line->Strict = true;
       return {};
     }},
    {.Name = "plan",
     .Older = Verb::Plan,
     .Help = "older spelling: plan",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Plan = true;
       return {};
     }},
    {.Name = "remote",
     .Verbs = verbBit(Verb::Plan) | verbBit(Verb::Shard),
     .Older = Verb::Remote,
     .Help = "ask the registries too (older: remote)",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Remote = true;
       return {};
     }},
    {.Name = "stale",
     .Verbs = verbBit(Verb::Plan) | verbBit(Verb::Shard),
     .Older = Verb::Stale,
     .Help = "--remote, and is each target current",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       // Remote is not set here: validate derives it from Stale, for the verb and the option
       // alike.
       line->Stale = true;
       return {};
     }},
    {.Name = "insecure-registry",
     .Value = "HOST[:PORT]",
     .Verbs = kRegistryVerbs,
     .Help = "plain HTTP to it too (repeatable)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // Repeats add up here; the other options with a value keep the last one given.
       line->Registries.InsecureHosts.emplace_back(value);
       return {};
     }},
    {.Name = "timeout",
     .Value = "SECONDS",
     .Verbs = kRegistryVerbs,
     .Help = "bound each request and helper (default 30)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // Digits alone shut out the sign and blanks that std::stol would take, and six of them at
       // most, 999999, keep it from overflowing and throwing.
       const bool digits = !value.empty() && value.size() <= 6 &&
                           value.find_first_not_of("0123456789") == std::string_view::npos;
       // The digits are tested first, so std::stol never sees a word it cannot read. "0" and "000"
       // are refused, as a timeout must be at least a second; "007" gives 7.
       if (!digits || std::stol(std::string(value)) == 0) {
         return concat({"--timeout takes a number of seconds, not \"", value, "\""});
       }
       line->Registries.TimeoutSeconds = std::stol(std::string(value));
       return {};
     }},
    {.Name = "retry-budget",
     .Value = "SECONDS",
     .Verbs = kRegistryVerbs,
     .Help = "bound a registry's waits after 429 (default 120)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // The same bound as for --timeout, except that 0 is accepted: it gives a budget of no
       // seconds.
       if (value.empty() || value.size() > 6 ||
           value.find_first_not_of("0123456789") != std::string_view::npos) {
         return concat({"--retry-budget takes a number of seconds, not \"", value, "\""});
       }
       line->Registries.RetryBudgetSeconds = std::stol(std::string(value));
       return {};
     }},
    {.Name = "shard",
     .Value = "K/N",
     .Verbs = verbBit(Verb::Plan),
     .Older = Verb::Shard,
     .Completes = Completion::Shard,
     .Help = "plan only the K-th of N parts (older: shard)",
     .Missing = "--shard takes K/N, the K-th of N parts, 1 <= K <= N",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // The verb shard reads its K/N with the same parseShard, in takeVerb, so both spellings
       // accept the same words. The flag is set only once the value was accepted.
       if (!parseShard(value, &line->Part, &line->Parts)) {
         return "--shard takes K/N, the K-th of N parts, 1 <= K <= N";
       }
       line->Shard = true;
       return {};
     }},
    {.Name = "emit",
     .Verbs = verbBit(Verb::Stale),
     .Help = "write what is stale as a list",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Emit = true;
       return {};
     }},
    {.Name = "new-tags",
     .Older = Verb::NewTags,
     .Help = "older spelling: new-tags, with --remote",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       // Remote is not implied in the older spelling: validate refuses --new-tags without
       // --remote. The verb new-tags sets both flags in takeVerb.
       line->NewTags = true;
       return {};
     }},
    {.Name = "diff",
     .Verbs = verbBit(Verb::NewTags),
     .Help = "the new tags as a diff of the list",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Diff = true;
       return {};
     }},
    {.Name = "log",
     .Older = Verb::Log,
     .Help = "older spelling: log",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Log = true;
       return {};
     }},
    {.Name = "emit-failed",
     .Older = Verb::Failed,
     .Help = "older spelling: failed, with --log",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->EmitFailed = true;
       return {};
     }},
    {.Name = "list",
     .Value = "FILE",
     .Verbs = verbBit(Verb::Failed) | verbBit(Verb::Log),
     .Completes = Completion::Files,
     .Help = "the run's list (default: the log's dir)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // An empty ListFile stands for "not given" in validate and in the log jobs, so "--list="
       // has to be refused here, or it would silently mean the default list.
       if (value.empty()) return "--list needs a file name";
       line->ListFile = value;
       return {};
     }},
    {.Name = "run",
     .Older = Verb::Run,
     .Help = "older spelling: run",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Run = true;
       return {};
     }},
    {.Name = "only-stale",
     .Verbs = verbBit(Verb::Run),
     .Help = "run only what is not current, in stale/",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->OnlyStale = true;
       return {};
     }},
    {.Name = "retry",
     .Verbs = verbBit(Verb::Run),
     .Help = "run again what the last run failed, in retry/",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Retry = true;
       return {};
     }},
    {.Name = "verify",
     .Verbs = verbBit(Verb::Log) | verbBit(Verb::Run),
     .Help = "read back every target the run pushed",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       line->Verify = true;
       return {};
     }},
    {.Name = "format",
     .Value = "text|json|prometheus",
     .Verbs = kDocumentVerbs,
     .Completes = Completion::Choices,
     .Help = "for machines; prometheus: log, run",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // Only the full words count: "js" is refused, though a prefix will do for an option's name.
       // The last one given wins, so "--format json --format text" is text.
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
     .Verbs = kDocumentVerbs,
     .Completes = Completion::Files,
     .Help = "write the document to OUTFILE",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       // As with --list, an empty name would be taken for an option not given.
       if (value.empty()) return "--output needs a file name";
       line->OutputFile = value;
       return {};
     }},
    {.Name = "label",
     .Value = "NAME",
     .Verbs = verbBit(Verb::Log) | verbBit(Verb::Run),
     .Help = "the metrics' run label (default: log's dir)",
     .Apply = [](CommandLine* line, std::string_view value) -> std::string {
       if (value.empty()) return "--label needs a name";
       line->Label = value;
       return {};
     }},
    {.Name = "help",
     .Short = 'h',
     .Verbs = ~0U,
     .Help = "print this help, or the verb's",
     .Apply = [](CommandLine* line, std::string_view) -> std::string {
       // readWords stops as soon as this is set and refuses a line with more words after it.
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

// Finds the row for what getopt_long returned or left in optopt. A long option comes as 256 plus
// its index, so 258 is kOptions[2], --remote; a smaller value is compared with the rows' letters.
// The result is null when neither fits.
const OptionRow* rowOfValue(int value) {
  if (value >= kFirstValue && value < kFirstValue + static_cast<int>(std::size(kOptions))) {
    return &kOptions[value - kFirstValue];
  }
  for (const OptionRow& row : kOptions) {
    // getopt_long leaves optopt at 0 for an unknown or ambiguous long option. Without the test for
    // 0, that would match the first row that has no letter, --strict.
    if (row.Short != 0 && row.Short == value) return &row;
  }
  return nullptr;
}

// Only the whole name counts, with no prefixes: "pla" is no verb, and as the first word it is read
// as a file. Returns null for no match, else a pointer into the static table, which stays valid.
const VerbRow* verbNamed(std::string_view name) {
  for (const VerbRow& row : kVerbs) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

// "check, plan, ..., run and help".
std::string verbNames() {
  std::string names;
  for (std::size_t i = 0; i < std::size(kVerbs); ++i) {
    const char* between = i == 0 ? "" : i + 1 == std::size(kVerbs) ? " and " : ", ";
    names += concat({between, kVerbs[i].Name});
  }
  return names;
}

// The message for a word getopt_long refused without naming an option of
// ours: an unknown option, or a prefix of several.
std::string refusedWord(std::string_view word) {
  // Only a word with two dashes can be a prefix of several options; the rest are plainly unknown.
  if (word.starts_with("--")) {
    // Cuts the name out between the dashes and any "=": in "--re=x" the "=" is at 4, so two
    // characters are taken, "re". With no "=", npos less 2 is still far past the end, and substr
    // stops at the end of the word.
    const std::string_view name = word.substr(2, word.find('=') - 2);
    const std::vector<const OptionRow*> rows = rowsNamedBy(name);
    // "--re" is answered with --remote, --retry-budget and --retry, in the table's order. An empty
    // name, as in "--=x", would be a prefix of every option, so it is reported as unknown instead.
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
// a usage error keeps. A verb has set the flags of its older spelling
// first, so that both spellings exclude the same.
std::string validate(CommandLine* line) {
  // Only logs may be several. This comes first, so "--run a b" gets this message and not the one
  // about --run below.
  if (line->Files.size() > 1 && !line->Log) return "more than one file given";
  if (line->Verify && ((!line->Log && !line->Run) || line->EmitFailed)) {
    return "--verify needs --log or --run, and takes no --emit-failed";
  }
  // --list has two uses: with --emit-failed, and with --verify. "--log --verify --list F" passes
  // by this block, while "--log --list F" enters it and is refused for want of --emit-failed.
  if (line->EmitFailed || (!line->ListFile.empty() && !line->Verify)) {
    if (!line->Log || !line->EmitFailed || line->Files.size() > 1 || line->Form != Format::Text ||
        !line->OutputFile.empty()) {
      return "--emit-failed needs --log and one log at most; --list needs --emit-failed";
    }
  }
  // Reached by --run only together with --verify, as the block above has refused --list without
  // it.
  if (!line->ListFile.empty() && line->Run) return "--list is for --log, not --run";
  // --verify, --format, --output and --label are left out of this list because a log does take
  // them; their own limits are checked separately.
  if (line->Log && (line->Strict || line->Plan || line->Remote || line->Stale || line->Shard ||
                    line->Emit || line->NewTags || line->Diff)) {
    return "--log takes no other option";
  }
  // Emit is still only what the line itself gave at this point. The Emit that a shard implies is
  // set after all the checks.
  if (line->NewTags && (!line->Remote || line->Stale || line->Plan || line->Shard || line->Emit)) {
    return "--new-tags needs --remote and takes no --stale, --plan, --shard or --emit";
  }
  if (line->Diff && (!line->NewTags || line->Form != Format::Text)) {
    return "--diff needs --new-tags and writes no --format";
  }
  // --shard is accepted here although it writes a list without --emit as well.
  if (line->Emit && !line->Shard && !line->Stale) return "--emit needs --shard or --stale";
  if (line->Emit && line->Plan) return "--emit and --plan exclude each other";
  if (line->Form == Format::Prometheus && !line->Log && !line->Run) {
    return line->Spelled ? "--format prometheus is for log and run"
                         : "--format prometheus is for --log and --run";
  }
  // Shard has to be asked for by itself, since its implied Emit is not set yet. "--shard 1/2
  // --format json" is refused, but with --plan the output is a plan, not a list, and the format is
  // accepted.
  if (line->Form != Format::Text && (line->Emit || (line->Shard && !line->Plan))) {
    return "--format is not for a list written out (--emit, --shard)";
  }
  if (!line->OutputFile.empty() && line->Form == Format::Text) {
    return "--output needs --format json or prometheus";
  }
  if (!line->Label.empty() && line->Form != Format::Prometheus) {
    return "--label needs --format prometheus";
  }
  // One label on the metrics of several logs would give their series the same name; without
  // --label each log's series are labelled by its directory.
  if (!line->Label.empty() && line->Files.size() > 1) {
    return "--label names the series of one log, not of several";
  }
  if (line->OnlyStale && !line->Run) return "--only-stale needs --run";
  if (line->Retry && !line->Run) return "--retry needs --run";
  if (line->Retry && line->OnlyStale) return "--retry and --only-stale exclude each other";
  // NewTags and Diff need no mention: the checks above let --new-tags through only with --remote,
  // which is refused here, and --diff only with --new-tags.
  if (line->Run && (line->Strict || line->Plan || line->Log || line->Remote || line->Stale ||
                    line->Shard || line->Emit || !line->Files.empty())) {
    return line->Spelled ? "run takes no file" : "--run takes no other option and no file";
  }
  // Without a plan, a shard is written out as a list of its own; --stale
  // reads the registries as --remote does.
  if (line->Shard && !line->Plan) line->Emit = true;
  if (line->Stale) line->Remote = true;
  return {};
}

// The job of a line in the older spelling, from its options, as validate
// left them.
Verb olderJob(const CommandLine& line) {
  // Several flags can be set at once, so the more particular one is asked first: EmitFailed comes
  // with Log, and NewTags with Remote.
  if (line.Run) return Verb::Run;
  if (line.EmitFailed) return Verb::Failed;
  if (line.Log) return Verb::Log;
  if (line.NewTags) return Verb::NewTags;
  // Plan goes before Shard and Stale, which then only narrow or extend it: "--plan --shard 2/4
  // --stale" is a plan, "--shard 2/4 --stale" a shard.
  if (line.Plan) return Verb::Plan;
  if (line.Shard) return Verb::Shard;
  // Before Remote, because validate has set Remote for every stale line.
  if (line.Stale) return Verb::Stale;
  if (line.Remote) return Verb::Remote;
  return Verb::Check;
}

// A verb's words taken as its older spelling's options would be: the
// flags it implies, shard's K/N. Returns the usage error, or "".
std::string takeVerb(CommandLine* line) {
  // Runs after readWords, when Files holds all the words that are not options, and before
  // validate, which then sees the same flags as for the older spelling.
  switch (line->Job) {
    case Verb::Plan:
      line->Plan = true;
      break;
    case Verb::Remote:
      line->Remote = true;
      break;
    case Verb::Stale:
      line->Stale = true;
      break;
    case Verb::NewTags:
      line->Remote = true;
      line->NewTags = true;
      break;
    case Verb::Shard:
      // The K/N is the first word that is not an option. It is taken out of Files once read, so
      // that "shard 2/4 a.yaml" leaves only a.yaml; left in, it would count as a second file, or
      // be opened as the list.
      if (line->Files.empty() || !parseShard(line->Files[0], &line->Part, &line->Parts)) {
        return "shard takes K/N first, the K-th of N parts, 1 <= K <= N";
      }
      line->Files.erase(line->Files.begin());
      line->Shard = true;
      break;
    case Verb::Log:
      line->Log = true;
      break;
    case Verb::Failed:
      // validate would refuse a second log too, but in the words of --emit-failed; asked here, the
      // message speaks of the verb.
      if (line->Files.size() > 1) return "failed takes one log at most";
      // Both flags are needed, as validate accepts EmitFailed only together with Log.
      line->Log = true;
      line->EmitFailed = true;
      break;
    case Verb::Run:
      line->Run = true;
      break;
    case Verb::Help: {
      if (line->Files.size() > 1) return "help takes one verb";
      line->Help = true;
      // HelpOn then stays at Help, as parseCommandLine set it, which means the whole help.
      if (line->Files.empty()) break;
      const VerbRow* verb = verbNamed(line->Files[0]);
      if (verb == nullptr) {
        return concat(
            {"no verb \"", escapeControls(line->Files[0]), "\" (the verbs are ", verbNames(), ")"});
      }
      // The word was a verb's name and not a file, so it does not stay in Files.
      line->HelpOn = verb->Is;
      line->Files.clear();
      break;
    }
    case Verb::Check:
      break;
  }
  return {};
}

// An option as --help shows it: "--timeout=SECONDS", "--help, -h".
std::string shownOption(const OptionRow& row) {
  std::string out = concat({"--", row.Name});
  if (!row.Value.empty()) out += concat({"=", row.Value});
  if (row.Short != 0) out += concat({", -", std::string(1, row.Short)});
  return out;
}

// The lines of --help of the rows that keep(row), each with keep's words
// for it in brackets when there are any.
template <typename Keep, typename Brackets>
std::string helpLines(const Keep& keep, const Brackets& brackets) {
  // The column where the help words start. verbsHelp has its own constant of the same value, so
  // change both together to keep the two tables in line.
  constexpr std::size_t kColumn = 26;
  constexpr std::size_t kWidth = 80;
  const std::string indent(kColumn, ' ');
  std::string out;
  for (const OptionRow& row : kOptions) {
    if (!keep(row)) continue;
    const std::string shown = shownOption(row);
    std::string line = concat({"  ", shown});
    // Two blanks stand before the name and at least one after it, so 23 characters are the most
    // that fit. "--strict" has 8 and is followed by 16 blanks; "--insecure-registry=HOST[:PORT]"
    // has 31, so its help starts on the next line.
    line += shown.size() + 3 > kColumn ? concat({"\n", indent})
                                       : std::string(kColumn - 2 - shown.size(), ' ');
    line += row.Help;
    const std::string words = brackets(row);
    if (!words.empty()) {
      const std::string inBrackets = concat({"[", words, "]"});
      // The length of the last line only, as the help may already have moved to a second one. With
      // no line break, rfind gives npos, and adding 1 wraps it to 0, so the whole string is
      // counted.
      const std::size_t lastLine = line.size() - (line.rfind('\n') + 1);
      // The brackets stay on the line while it is shorter than 80 with them, so 79 at most;
      // otherwise they get a line of their own under the help.
      line += lastLine + 1 + inBrackets.size() < kWidth ? concat({" ", inBrackets})
                                                        : concat({"\n", indent, inBrackets});
    }
    out += concat({line, "\n"});
  }
  return out;
}

// Reads the options and files of argv[1..argc) into *line; a verb's, when
// line->Spelled, argv[0] being the verb.
std::string readWords(int argc, char* const argv[], CommandLine* line) {
  std::vector<option> longOptions;
  // In order ("-"), whatever POSIXLY_CORRECT says, so that an error is the
  // first one on the line; a missing value told apart (":").
  std::string shortOptions = "-:";
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionRow& row = kOptions[i];
    const int hasArg = row.Value.empty() ? no_argument : required_argument;
    // With a null flag, getopt_long returns the last field instead of storing it, and rowOfValue
    // turns it back into the row.
    longOptions.push_back({row.Name.data(), hasArg, nullptr, kFirstValue + static_cast<int>(i)});
    if (row.Short != 0) {
      shortOptions += row.Short;
      // In a short option string, a colon after the letter means that it takes a value.
      if (hasArg == required_argument) shortOptions += ':';
    }
  }
  // getopt_long finds the end of the array by this row of zeros.
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // Our own messages, not getopt's; and from the start, as a second call
  // in one process (the unit tests) needs.
  opterr = 0;
  // With GNU getopt, 0 instead of 1 also resets its inner state and makes it read the leading "-"
  // of the short options again.
  optind = 0;
  for (;;) {
    // The word about to be read, kept for the messages because getopt_long moves optind past it.
    // On the first call optind is still 0, while the words start at 1.
    const int at = std::max(optind, 1);
    const int got = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    // The end of the line, or a "--".
    if (got == -1) break;
    // With the leading "-", a word that is no option comes as the value 1 at its own place, so
    // Files keeps the order of the line.
    if (got == 1) {
      line->Files.emplace_back(optarg);
      continue;
    }
    const std::string_view word = argv[at];
    // For "?" and ":" the return value tells only the kind of error; the option concerned, if
    // known, is in optopt.
    const OptionRow* row = rowOfValue(got == '?' || got == ':' ? optopt : got);
    if (got == '?') {
      // A long option that was recognized and still refused was given a value it does not take, as
      // in "--strict=1".
      if (row != nullptr && optopt >= kFirstValue) {
        return concat({"--", row->Name, " takes no value"});
      }
      return refusedWord(word);
    }
    if (row == nullptr) return refusedWord(word);
    // A letter is an option only alone ("-h", not "-hx").
    const bool letter = got != ':' && got < kFirstValue;
    if (letter && word != concat({"-", std::string(1, row->Short)})) return refusedWord(word);
    // Asked before a missing value is reported, so "check --label" says that check takes no
    // --label, not that a value is needed.
    if (line->Spelled && (row->Verbs & verbBit(line->Job)) == 0) {
      const std::string_view verb = verbRow(line->Job).Name;
      // Check stands for "no older spelling" here, as no option spells that verb. "log --plan" is
      // told that --plan is the older spelling of plan; "log --strict" just that log does not take
      // it.
      if (row->Older != Verb::Check) {
        return concat({verb, " takes no --", row->Name, " (the older spelling of ",
                       verbRow(row->Older).Name, "; give one verb)"});
      }
      return concat({verb, " takes no --", row->Name});
    }
    // The row's own text, where it has one, can say more about the value: --shard explains K/N.
    if (got == ':') {
      return row->Missing.empty() ? concat({"--", row->Name, " needs a value"})
                                  : std::string(row->Missing);
    }
    // optarg is null for an option without a value, and a string_view must not be made from a null
    // pointer.
    std::string err = row->Apply(line, optarg == nullptr ? std::string_view() : optarg);
    if (!err.empty()) return err;
    // Help or version ends the line: "plan --strict --help" is fine, "plan --help a.yaml" is
    // refused.
    if (line->Help || line->Version) {
      if (optind < argc) {
        return concat({letter ? word : concat({"--", row->Name}), " takes nothing after it"});
      }
      return {};
    }
  }
  // What is left after a "--" is files, even when it begins with a dash. Without a "--", optind
  // has reached argc and nothing is added.
  for (int i = optind; i < argc; ++i) line->Files.emplace_back(argv[i]);
  return {};
}

}  // namespace

std::span<const OptionRow> checkOptions() { return kOptions; }

std::span<const VerbRow> checkVerbs() { return kVerbs; }

// An exact name wins over longer ones: "retry" gives only --retry, even though --retry-budget
// stands before it in the table and was already collected. "ret" gives both, an unknown name none,
// and an empty prefix all rows.
std::vector<const OptionRow*> rowsNamedBy(std::string_view prefix) {
  std::vector<const OptionRow*> rows;
  for (const OptionRow& row : kOptions) {
    if (row.Name == prefix) return {&row};
    if (row.Name.starts_with(prefix)) rows.push_back(&row);
  }
  return rows;
}

// Does not search or check: it relies on kVerbs being in the enum's order.
const VerbRow& verbRow(Verb verb) { return kVerbs[static_cast<std::size_t>(verb)]; }

// Returns the usage error, or "" when *line is ready for doJob. Expects a fresh *line, as fields
// are only set and files only added, never cleared beforehand. After an error *line is filled in
// part.
std::string parseCommandLine(int argc, char* const argv[], CommandLine* line) {
  // Only the first word can be a verb: a later one is a file, as it was
  // before there were verbs.
  const VerbRow* verb = argc > 1 ? verbNamed(argv[1]) : nullptr;
  // The older spelling settles its job last, since olderJob relies on validate having refused the
  // lines whose flags contradict each other.
  if (verb == nullptr) {
    std::string err = readWords(argc, argv, line);
    if (err.empty()) err = validate(line);
    if (err.empty()) line->Job = olderJob(*line);
    return err;
  }
  // Set before any word is read: readWords checks each option against Job, and usageText needs
  // both fields when that fails.
  line->Spelled = true;
  line->Job = verb->Is;
  line->HelpOn = verb->Is;
  // Moved on by one, so that the verb stands where getopt_long expects the program's name and is
  // skipped.
  std::string err = readWords(argc - 1, argv + 1, line);
  // "shard --help" returns here, before takeVerb would ask for its K/N.
  if (!err.empty() || line->Help) return err;
  err = takeVerb(line);
  // help has taken its verb by now and has no flags to check.
  if (!err.empty() || line->Job == Verb::Help) return err;
  return validate(line);
}

std::string optionsHelp() {
  return helpLines([](const OptionRow&) { return true; },
                   [](const OptionRow& row) {
                     std::string verbs;
                     // An option that every verb takes gets no brackets, rather than all the
                     // names. Others list them in the order of kVerbs, so --list ends in "[log
                     // failed]".
                     if (row.Verbs == ~0U) return verbs;
                     for (const VerbRow& verb : kVerbs) {
                       if ((row.Verbs & verbBit(verb.Is)) == 0) continue;
                       verbs += concat({verbs.empty() ? "" : " ", verb.Name});
                     }
                     return verbs;
                   });
}

// Laid out like helpLines, without brackets: "shard K/N [FILE]" has 16 characters, so 8 blanks
// bring its help to column 26.
std::string verbsHelp() {
  constexpr std::size_t kColumn = 26;
  std::string out;
  for (const VerbRow& verb : kVerbs) {
    std::string shown = concat({verb.Name, verb.Words.empty() ? "" : " ", verb.Words});
    out += concat({"  ", shown,
                   shown.size() + 3 > kColumn ? concat({"\n", std::string(kColumn, ' ')})
                                              : std::string(kColumn - 2 - shown.size(), ' '),
                   verb.Help, "\n"});
  }
  return out;
}

// Short on purpose, as it follows an error message: one line of usage and a pointer to the verb's
// help, where the options are listed.
std::string verbUsage(Verb verb) {
  const VerbRow& row = verbRow(verb);
  return concat({"usage: republish-check ", row.Name, verb == Verb::Help ? "" : " [OPTIONS]",
                 row.Words.empty() ? "" : " ", row.Words, "\n", "       (republish-check help ",
                 row.Name, " for its options)\n"});
}

// Keeps the rows that have this verb's bit. The brackets are left empty, since each option shown
// is one this verb takes; --help has all bits set, so the list is never empty.
std::string verbHelp(Verb verb) {
  const VerbRow& row = verbRow(verb);
  const unsigned bit = verbBit(verb);
  const std::string options =
      helpLines([bit](const OptionRow& option) { return (option.Verbs & bit) != 0; },
                [](const OptionRow&) { return std::string(); });
  return concat({"usage: republish-check ", row.Name, verb == Verb::Help ? "" : " [OPTIONS]",
                 row.Words.empty() ? "" : " ", row.Words, "\n", "  ", row.Help, "\n",
                 "The older spelling: republish-check ", row.OlderSpelling, "\n", "\nOptions:\n",
                 options});
}

}  // namespace republish
