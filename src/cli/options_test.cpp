// Tests of the command line: every form of an option, each verb against
// its older spelling, the mistakes of both spellings, the help and the
// man page's OPTIONS held to the table.

#include "cli/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "test_support.h"

namespace republish {
namespace {

// Parses words as the checker's arguments; returns the usage error, or "".
std::string parse(std::vector<std::string> words, CommandLine* line) {
  // The parser starts reading at argv[1], so a program name has to stand at index 0. Words is this
  // function's own copy, so the insertion leaves the caller's case table as it was.
  words.insert(words.begin(), "republish-check");
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers refer to the characters inside words, so words must not grow or be reordered from
  // here on; that is why the program name goes in first.
  for (std::string& word : words) argv.push_back(word.data());
  // getopt_long expects the argv of main, which ends in a null pointer that argc does not count:
  // {"--format", "json"} gives argc 3 and four pointers.
  argv.push_back(nullptr);
  // The argument strings die when this returns. A test can still read the record afterwards, since
  // its file names, label and output name are std::strings of its own.
  return parseCommandLine(static_cast<int>(words.size()), argv.data(), line);
}

// Every way of giving a value, prefixes, "--" and files among the options,
// each read as the long form with its value as the next word is.
TEST(CommandLine, ReadsEveryFormOfAnOption) {
  // One command line in two forms; both must parse without an error and leave equal records.
  struct Case {
    std::vector<std::string> Words;
    std::vector<std::string> Same;  // the same, in the long forms
  };
  // A prefix counts once it fits a single option: --sh is --shard, while --s would also fit
  // --strict and --stale. The prometheus cases carry --log or --run because that format belongs to
  // those jobs. A file that looks like an option follows "--" in Words and is written with "./" in
  // Same, so that the second form needs no "--".
  const Case cases[] = {
      {{"--format=json", "a.yaml"}, {"--format", "json", "a.yaml"}},
      {{"--form", "json"}, {"--format", "json"}},
      {{"--f=prometheus", "--log"}, {"--format", "prometheus", "--log"}},
      {{"--remote", "--timeout=5"}, {"--remote", "--timeout", "5"}},
      {{"--shard=2/4"}, {"--shard", "2/4"}},
      {{"--sh=2/4", "--pl"}, {"--shard", "2/4", "--plan"}},
      {{"--insecure-registry=a:5000", "--insecure=b", "--stale"},
       {"--insecure-registry", "a:5000", "--insecure-registry", "b", "--remote", "--stale"}},
      {{"--output=o.json", "--format=json"}, {"--output", "o.json", "--format", "json"}},
      {{"a.yaml", "--strict"}, {"--strict", "a.yaml"}},
      {{"--strict", "--", "--plan"}, {"--strict", "./--plan"}},
      {{"-"}, {"-"}},
      {{"--log", "a.log", "--", "-b.log"}, {"--log", "a.log", "./-b.log"}},
      {{"--lab=x", "--run", "--format=prometheus"},
       {"--run", "--label", "x", "--format", "prometheus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Words));
    CommandLine got;
    CommandLine want;
    // ASSERT, not EXPECT: after a usage error the two records would not be worth comparing, and
    // the fields below would bury the message that matters.
    ASSERT_EQ(parse(c.Words, &got), "");
    ASSERT_EQ(parse(c.Same, &want), "");
    // Takes the "./" off again, so that "./--plan" from Same equals the "--plan" that stood after
    // "--" in Words. Just want is changed; a "./" wrongly left in got would still show as a
    // difference.
    for (std::string& file : want.Files) {
      if (file.starts_with("./")) file.erase(0, 2);
    }
    // CommandLine has no equality operator, so the fields are compared one by one. A new case that
    // sets a field not listed here needs a comparison for it, or it proves nothing about that
    // field.
    EXPECT_EQ(got.Strict, want.Strict);
    EXPECT_EQ(got.Plan, want.Plan);
    EXPECT_EQ(got.Log, want.Log);
    EXPECT_EQ(got.Remote, want.Remote);
    EXPECT_EQ(got.Stale, want.Stale);
    EXPECT_EQ(got.Run, want.Run);
    // The vectors are compared in order: an option given twice must add its second host after the
    // first, not replace it.
    EXPECT_EQ(got.Registries.InsecureHosts, want.Registries.InsecureHosts);
    EXPECT_EQ(got.Registries.TimeoutSeconds, want.Registries.TimeoutSeconds);
    EXPECT_EQ(got.Shard, want.Shard);
    EXPECT_EQ(got.Part, want.Part);
    EXPECT_EQ(got.Parts, want.Parts);
    EXPECT_EQ(got.Emit, want.Emit);
    EXPECT_EQ(got.Form, want.Form);
    EXPECT_EQ(got.OutputFile, want.OutputFile);
    EXPECT_EQ(got.Label, want.Label);
    EXPECT_EQ(got.Files, want.Files);
  }
  // The values themselves, once.
  CommandLine line;
  // The loop above compares the parser with itself, so a value misread the same way in both forms
  // would pass there. Here the results are literals. Neither --remote nor --emit is among the
  // words; the two flags checked below must follow from --stale and from --shard without --plan.
  ASSERT_EQ(parse({"--timeout=7", "--shard=2/4", "--insecure-registry=h", "--stale"}, &line), "");
  EXPECT_EQ(line.Registries.TimeoutSeconds, 7);
  EXPECT_EQ(line.Parts, 4U);
  EXPECT_TRUE(line.Remote) << "--stale implies --remote";
  EXPECT_TRUE(line.Emit) << "a shard without a plan is written out";
  EXPECT_EQ(line.Registries.InsecureHosts, std::vector<std::string>{"h"});
}

// A file after the options is still a file, and an option after a file
// still an option, whatever POSIXLY_CORRECT says.
TEST(CommandLine, KeepsTheOrderUnderPosixlyCorrect) {
  ::setenv("POSIXLY_CORRECT", "1", 1);
  // With POSIXLY_CORRECT set, glibc's getopt stops at the first word that is no option by default,
  // which would turn --strict, --format and json into files after a.yaml.
  CommandLine line;
  // The result is kept and asserted after the variable is removed: a failing ASSERT_EQ returns
  // from the test at once and would leave the variable set for the tests that run after it in this
  // process.
  const std::string err = parse({"a.yaml", "--strict", "--format", "json"}, &line);
  ::unsetenv("POSIXLY_CORRECT");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(line.Strict);
  EXPECT_EQ(line.Form, Format::Json);
  // A single file also shows that json was taken as the value of --format and not left over as a
  // word.
  EXPECT_EQ(line.Files, std::vector<std::string>{"a.yaml"});
}

// Each mistake's first line, getopt_long's own messages kept out.
TEST(CommandLine, NamesEachMistakeInItsOwnWords) {
  // A command line and the exact first line of its usage error.
  struct Case {
    std::vector<std::string> Words;
    std::string_view Want;
  };
  // An unknown option is quoted as typed, its "=1" included, while an ambiguous one loses its
  // value: --st=1 is reported as --st. A prefix that fits one option is reported by the full name,
  // so --str=yes speaks of --strict. Candidates are listed in a fixed order, so moving rows in the
  // table can change these texts. --retry is accepted although it also begins --retry-budget,
  // because a whole name wins; --retr fits both and is refused.
  const Case cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--bogus=1"}, "unknown option \"--bogus=1\""},
      {{"--=x"}, "unknown option \"--=x\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"-hx"}, "unknown option \"-hx\""},
      {{"-xh"}, "unknown option \"-xh\""},
      {{"--s"}, "option \"--s\" is ambiguous (--strict, --stale, --shard)"},
      {{"--st=1"}, "option \"--st\" is ambiguous (--strict, --stale)"},
      {{"--strict=yes"}, "--strict takes no value"},
      {{"--str=yes"}, "--strict takes no value"},
      {{"--remote", "--timeout"}, "--timeout needs a value"},
      {{"--remote", "--time"}, "--timeout needs a value"},
      {{"--remote", "--timeout=0"}, "--timeout takes a number of seconds, not \"0\""},
      {{"--remote", "--timeout="}, "--timeout takes a number of seconds, not \"\""},
      {{"--shard"}, "--shard takes K/N, the K-th of N parts, 1 <= K <= N"},
      {{"--shard=0/2"}, "--shard takes K/N, the K-th of N parts, 1 <= K <= N"},
      {{"--format=xml"}, "--format takes text, json or prometheus, not \"xml\""},
      {{"--format", "--plan"}, "--format takes text, json or prometheus, not \"--plan\""},
      {{"--output="}, "--output needs a file name"},
      {{"--help", "x"}, "--help takes nothing after it"},
      {{"--he", "--plan"}, "--help takes nothing after it"},
      {{"-h", "a.yaml"}, "-h takes nothing after it"},
      {{"--vers", "--"}, "--version takes nothing after it"},
      {{"a", "b"}, "more than one file given"},
      {{"--log", "--stale"}, "--log takes no other option"},
      {{"--run", "--stale"}, "--run takes no other option and no file"},
      {{"--retry"}, "--retry needs --run"},
      {{"--log", "--retry"}, "--retry needs --run"},
      {{"--run", "--retry=x"}, "--retry takes no value"},
      {{"--run", "--retry", "--only-stale"}, "--retry and --only-stale exclude each other"},
      {{"--run", "--retry", "a.yaml"}, "--run takes no other option and no file"},
      {{"--run", "--retr"}, "option \"--retr\" is ambiguous (--retry-budget, --retry)"},
      {{"--remote", "--emit"}, "--emit needs --shard or --stale"},
      {{"--new-tags"}, "--new-tags needs --remote and takes no --stale, --plan, --shard or --emit"},
      {{"--stale", "--new-tags"},
       "--new-tags needs --remote and takes no --stale, --plan, --shard or --emit"},
      {{"--remote", "--new-tags", "--plan"},
       "--new-tags needs --remote and takes no --stale, --plan, --shard or --emit"},
      {{"--remote", "--diff"}, "--diff needs --new-tags and writes no --format"},
      {{"--remote", "--new-tags", "--diff", "--format=json"},
       "--diff needs --new-tags and writes no --format"},
      {{"--log", "--new-tags"}, "--log takes no other option"},
      {{"--emit-failed"},
       "--emit-failed needs --log and one log at most; --list needs --emit-failed"},
      {{"--log", "--list=l.yaml"},
       "--emit-failed needs --log and one log at most; --list needs --emit-failed"},
      {{"--log", "--emit-failed", "a.log", "b.log"},
       "--emit-failed needs --log and one log at most; --list needs --emit-failed"},
      {{"--log", "--emit-failed", "--format=json"},
       "--emit-failed needs --log and one log at most; --list needs --emit-failed"},
      {{"--log", "--emit-failed", "--list="}, "--list needs a file name"},
      {{"--log", "--label=x"}, "--label needs --format prometheus"},
      {{"--log", "--label="}, "--label needs a name"},
      {{"--log", "--format=prometheus", "--label=x", "a.log", "b.log"},
       "--label names the series of one log, not of several"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Words));
    CommandLine line;
    // EXPECT lets the remaining cases run after a wrong message. What the failed parse left in
    // line is not looked at, and each case starts from a fresh record.
    EXPECT_EQ(parse(c.Words, &line), c.Want);
  }
}

// Words that give each option with a value that fits, and then what it
// needs.
const std::map<std::string_view, std::vector<std::string>>& optionWords() {
  // An option that takes a value needs an entry here. The option itself comes first, then what it
  // depends on: --label needs the prometheus format, --output a format that writes a document. For
  // format and output the format's value must stay the last word, as the test below overwrites it.
  static const std::map<std::string_view, std::vector<std::string>> words = {
      {"insecure-registry", {"--insecure-registry", "h"}},
      {"timeout", {"--timeout", "5"}},
      {"retry-budget", {"--retry-budget", "5"}},
      {"shard", {"--shard", "1/2"}},
      {"format", {"--format", "json"}},
      {"output", {"--output", "o.json", "--format", "json"}},
      {"label", {"--label", "x", "--format", "prometheus"}},
      {"list", {"--list", "l.yaml"}},
  };
  return words;
}

// A verb's words before its options: shard's K/N.
std::vector<std::string> verbWords(const VerbRow& verb) {
  // shard refuses a line whose first word after the verb is not K/N, so the part has to come
  // before the options that the test appends.
  if (verb.Is == Verb::Shard) return {"shard", "1/2"};
  return {std::string(verb.Name)};
}

// The verbs a row claims take it, and only those: each option with a value
// that fits, after each verb; after any other, the verb's refusal.
TEST(CommandLine, EveryVerbOfARowTakesTheOptionAndNoOtherDoes) {
  // Tries each row with each verb, so a new row or verb is covered without a new case, and a wrong
  // bit in a row's Verbs shows up as a verb that accepts or refuses wrongly.
  for (const OptionRow& row : checkOptions()) {
    for (const VerbRow& verb : checkVerbs()) {
      std::vector<std::string> argv = verbWords(verb);
      const auto given = optionWords().find(row.Name);
      std::vector<std::string> option;
      if (given != optionWords().end()) {
        option = given->second;
      } else {
        // A row that takes a value but has no words above stops the test here. Without this check
        // the bare option would be tried and fail with a missing value, which says nothing about
        // its verbs.
        ASSERT_TRUE(row.Value.empty()) << "no value to try --" << row.Name << " with";
        option.push_back(concat({"--", row.Name}));
      }
      // --format prometheus goes with log and run only, json with the rest.
      if (row.Name == "format" || row.Name == "output") {
        // The last word is the format in both entries: --output o.json --format json becomes
        // --output o.json --format prometheus, and the file name stays.
        if (verb.Is == Verb::Log || verb.Is == Verb::Run) option.back() = "prometheus";
        // The words become stale --emit --format json. An emitted list has no format, so the
        // refusal expected further down is about that clash and not about the verb.
        if (verb.Is == Verb::Stale) option.insert(option.begin(), "--emit");
      }
      // log takes the run's list for its read-back.
      if (row.Name == "list" && verb.Is == Verb::Log) option.emplace_back("--verify");
      argv.insert(argv.end(), option.begin(), option.end());
      CommandLine line;
      const std::string err = parse(argv, &line);
      SCOPED_TRACE(testing::PrintToString(argv));
      // A row whose Verbs is 0, such as an option of the older spelling, has no bit in common with
      // any verb, so each verb is expected to refuse it.
      if ((row.Verbs & verbBit(verb.Is)) != 0) {
        if (row.Name == "format" || row.Name == "output") {
          // A list written out takes no --format.
          if (verb.Is == Verb::Stale) {
            EXPECT_EQ(err, "--format is not for a list written out (--emit, --shard)");
            // The parse ended in an error, so the job and Spelled are not checked for this pair.
            continue;
          }
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(line.Job, verb.Is);
        EXPECT_TRUE(line.Spelled);
      } else {
        // Just the start is compared, since the refusal of an older spelling goes on with "(the
        // older spelling of plan; give one verb)". The row's own option precedes its companions in
        // the words, so a verb that takes neither --output nor --format must complain of --output.
        EXPECT_TRUE(err.starts_with(concat({verb.Name, " takes no --", row.Name}))) << err;
      }
    }
  }
}

// Each verb asks for what its older spelling asks for: the same record,
// the same job.
TEST(CommandLine, EachVerbIsItsOlderSpelling) {
  // The same request twice, once by its verb and once by options alone.
  struct Case {
    std::vector<std::string> Verb;
    std::vector<std::string> Older;
  };
  // The older words spell out what a verb implies: shard 1/2 --stale equals --shard=1/2 --stale
  // --emit, and failed equals --log --emit-failed. An empty list stands for no arguments at all,
  // which is a check. Some cases leave out --remote beside --stale, because --stale brings it
  // along.
  const Case cases[] = {
      {{"check"}, {}},
      {{"check", "--strict", "a.yaml"}, {"--strict", "a.yaml"}},
      {{"check", "--format=json", "--output=o.json"}, {"--format=json", "--output=o.json"}},
      {{"plan", "a.yaml"}, {"--plan", "a.yaml"}},
      {{"plan", "--stale", "--shard=2/3"}, {"--plan", "--stale", "--shard=2/3"}},
      {{"plan", "--remote", "--timeout=4"}, {"--remote", "--plan", "--timeout=4"}},
      {{"remote", "--insecure-registry=h", "--retry-budget=9"},
       {"--remote", "--insecure-registry=h", "--retry-budget=9"}},
      {{"stale"}, {"--remote", "--stale"}},
      {{"stale", "--emit", "--strict"}, {"--stale", "--emit", "--strict"}},
      {{"new-tags", "--diff", "a.yaml"}, {"--remote", "--new-tags", "--diff", "a.yaml"}},
      {{"new-tags", "--format=json"}, {"--remote", "--new-tags", "--format=json"}},
      {{"shard", "2/4", "a.yaml"}, {"--shard=2/4", "a.yaml"}},
      {{"shard", "1/2", "--stale"}, {"--shard=1/2", "--stale", "--emit"}},
      {{"shard", "1/2", "--remote"}, {"--shard=1/2", "--remote"}},
      {{"log"}, {"--log"}},
      {{"log", "a.log", "b.log"}, {"--log", "a.log", "b.log"}},
      {{"log", "--format=prometheus", "--label=x", "a.log"},
       {"--log", "--format=prometheus", "--label=x", "a.log"}},
      {{"failed", "--list=l.yaml", "a.log"}, {"--log", "--emit-failed", "--list=l.yaml", "a.log"}},
      {{"run"}, {"--run"}},
      {{"run", "--only-stale", "--timeout=3"}, {"--run", "--only-stale", "--timeout=3"}},
      {{"run", "--retry"}, {"--run", "--retry"}},
      {{"run", "--format=json", "--output=o.json"}, {"--run", "--format=json", "--output=o.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Verb));
    CommandLine got;
    CommandLine want;
    ASSERT_EQ(parse(c.Verb, &got), "");
    ASSERT_EQ(parse(c.Older, &want), "");
    // Spelled is the field that must differ: it records which way the job was given, so it is left
    // out of the equalities below.
    EXPECT_TRUE(got.Spelled);
    EXPECT_FALSE(want.Spelled);
    // On the older side the parser has to work the job out from the flags: --log with
    // --emit-failed must come out as Failed, not as Log.
    EXPECT_EQ(got.Job, want.Job);
    EXPECT_EQ(got.Strict, want.Strict);
    // The flags are compared as well as the job, because code that reads Plan, Remote or Stale
    // must find them set the same way whichever spelling was used.
    EXPECT_EQ(got.Plan, want.Plan);
    EXPECT_EQ(got.Log, want.Log);
    EXPECT_EQ(got.Remote, want.Remote);
    EXPECT_EQ(got.Stale, want.Stale);
    EXPECT_EQ(got.Run, want.Run);
    EXPECT_EQ(got.OnlyStale, want.OnlyStale);
    EXPECT_EQ(got.Retry, want.Retry);
    EXPECT_EQ(got.Registries.InsecureHosts, want.Registries.InsecureHosts);
    // Where a case gives no timeout or retry budget, both sides hold the defaults, so this also
    // shows that a verb does not change them.
    EXPECT_EQ(got.Registries.TimeoutSeconds, want.Registries.TimeoutSeconds);
    EXPECT_EQ(got.Registries.RetryBudgetSeconds, want.Registries.RetryBudgetSeconds);
    EXPECT_EQ(got.Shard, want.Shard);
    EXPECT_EQ(got.Part, want.Part);
    EXPECT_EQ(got.Parts, want.Parts);
    EXPECT_EQ(got.Emit, want.Emit);
    EXPECT_EQ(got.NewTags, want.NewTags);
    EXPECT_EQ(got.Diff, want.Diff);
    EXPECT_EQ(got.EmitFailed, want.EmitFailed);
    EXPECT_EQ(got.ListFile, want.ListFile);
    EXPECT_EQ(got.Form, want.Form);
    EXPECT_EQ(got.OutputFile, want.OutputFile);
    EXPECT_EQ(got.Label, want.Label);
    EXPECT_EQ(got.Files, want.Files);
  }
}

// Where a verb may be: first only. Later, or after "--", or in another
// case, the word is a file, as it was before there were verbs; so is a
// word that names no verb.
TEST(CommandLine, AVerbIsTheFirstWordOnly) {
  // A command line with the job, the spelling and the files it must be read as.
  struct Case {
    std::vector<std::string> Words;
    Verb Job;
    bool Spelled;
    std::vector<std::string> Files;
  };
  // The first word is compared whole and with its case, so plan=x and Plan are files, and ./plan
  // is how a file named plan is given first. After log, a second "log" is a file name. A misspelt
  // verb such as chek gives no error here: it becomes the file of a check.
  const Case cases[] = {
      {{"plan"}, Verb::Plan, true, {}},
      {{"--strict", "check"}, Verb::Check, false, {"check"}},
      {{"--plan", "run"}, Verb::Plan, false, {"run"}},
      {{"check", "plan"}, Verb::Check, true, {"plan"}},
      {{"log", "log", "run"}, Verb::Log, true, {"log", "run"}},
      {{"--", "plan"}, Verb::Check, false, {"plan"}},
      {{"Plan"}, Verb::Check, false, {"Plan"}},
      {{"chek"}, Verb::Check, false, {"chek"}},
      {{"plan=x"}, Verb::Check, false, {"plan=x"}},
      {{"./plan"}, Verb::Check, false, {"./plan"}},
      {{"--log", "failed"}, Verb::Log, false, {"failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Words));
    CommandLine line;
    ASSERT_EQ(parse(c.Words, &line), "");
    EXPECT_EQ(line.Job, c.Job);
    EXPECT_EQ(line.Spelled, c.Spelled);
    EXPECT_EQ(line.Files, c.Files);
  }
}

// help VERB and VERB --help ask for the same help; help alone and --help
// for the whole.
TEST(CommandLine, AsksForAVerbsHelp) {
  // A request for help and the verb whose usage it must select; Verb::Help stands for the general
  // help.
  struct Case {
    std::vector<std::string> Words;
    Verb On;
  };
  const Case cases[] = {
      {{"help", "plan"}, Verb::Plan},
      {{"plan", "--help"}, Verb::Plan},
      {{"shard", "-h"}, Verb::Shard},
      {{"run", "--he"}, Verb::Run},
      {{"help", "new-tags"}, Verb::NewTags},
      {{"help"}, Verb::Help},
      {{"help", "--help"}, Verb::Help},
      {{"help", "help"}, Verb::Help},
      {{"--help"}, Verb::Help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Words));
    CommandLine line;
    ASSERT_EQ(parse(c.Words, &line), "");
    // The verb help and the option --help must both set this flag, so that a job tests one field
    // whichever was used.
    EXPECT_TRUE(line.Help);
    EXPECT_EQ(line.HelpOn, c.On);
  }
  // Each verb's help names its older spelling and the options the table
  // gives it, and no other.
  for (const VerbRow& verb : checkVerbs()) {
    const std::string help = verbHelp(verb.Is);
    EXPECT_TRUE(help.starts_with(concat({"usage: republish-check ", verb.Name}))) << help;
    EXPECT_NE(help.find(concat({"older spelling: republish-check ", verb.OlderSpelling})),
              std::string::npos)
        << help;
    for (const OptionRow& row : checkOptions()) {
      // "  --NAME" as a whole name: "=VALUE", ", -h" or the help after it.
      bool shown = false;
      // The line break and the two spaces tie the match to the start of an option's own line; an
      // option mentioned inside another's help text does not count.
      const std::string name = concat({"\n  --", row.Name});
      // The first hit may be a longer name: the search for --retry can stop at --retry-budget,
      // whose next character is "-". The loop then goes on from the following position until it
      // finds the whole name or runs out.
      for (std::size_t at = help.find(name); at != std::string::npos;
           at = help.find(name, at + 1)) {
        // If the name ends the text, this index equals the string's size, where operator[] yields
        // a null character; that matches none of the four and reads nothing out of bounds.
        const char next = help[at + name.size()];
        shown = shown || next == ' ' || next == '=' || next == ',' || next == '\n';
      }
      // Compared both ways: an option missing from the help of a verb that takes it fails, and so
      // does one shown for a verb that refuses it.
      EXPECT_EQ(shown, (row.Verbs & verbBit(verb.Is)) != 0) << verb.Name << " --" << row.Name;
    }
  }
}

// The mistakes of the verbs' spelling, each in its own words.
TEST(CommandLine, NamesEachMistakeOfAVerb) {
  // A command line that begins with a verb, and the exact message it must give; an empty Want
  // means it is accepted.
  struct Case {
    std::vector<std::string> Words;
    std::string_view Want;
  };
  // Whether the verb takes an option is settled before its value: check --timeout is refused as
  // such, while run --label, which run does take, lacks a value. Prefixes are matched against the
  // whole table, so check --s names --stale and --shard though check takes neither. "--" may stand
  // before shard's K/N. The escape character of an unknown verb comes back as the two characters
  // \e, so the message cannot send a control sequence to the terminal.
  const Case cases[] = {
      {{"check", "--plan"}, "check takes no --plan (the older spelling of plan; give one verb)"},
      {{"plan", "--plan"}, "plan takes no --plan (the older spelling of plan; give one verb)"},
      {{"check", "--log"}, "check takes no --log (the older spelling of log; give one verb)"},
      {{"log", "--emit-failed"},
       "log takes no --emit-failed (the older spelling of failed; give one verb)"},
      {{"remote", "--stale"},
       "remote takes no --stale (the older spelling of stale; give one verb)"},
      {{"run", "--run"}, "run takes no --run (the older spelling of run; give one verb)"},
      {{"stale", "--new-tags"},
       "stale takes no --new-tags (the older spelling of new-tags; give one verb)"},
      {{"remote", "--shard=1/2"},
       "remote takes no --shard (the older spelling of shard; give one verb)"},
      {{"log", "--strict"}, "log takes no --strict"},
      {{"check", "--timeout"}, "check takes no --timeout"},
      {{"check", "--timeout=5"}, "check takes no --timeout"},
      {{"check", "--version"}, "check takes no --version"},
      {{"failed", "--format=json"}, "failed takes no --format"},
      {{"shard", "1/2", "--format=json"}, "shard takes no --format"},
      {{"run", "--label"}, "--label needs a value"},
      {{"check", "--bogus"}, "unknown option \"--bogus\""},
      {{"check", "--s"}, "option \"--s\" is ambiguous (--strict, --stale, --shard)"},
      {{"plan", "--timeout=0"}, "--timeout takes a number of seconds, not \"0\""},
      {{"check", "a", "b"}, "more than one file given"},
      {{"check", "--format=prometheus"}, "--format prometheus is for log and run"},
      {{"check", "--output=o.json"}, "--output needs --format json or prometheus"},
      {{"log", "--label=x"}, "--label needs --format prometheus"},
      {{"new-tags", "--diff", "--format=json"}, "--diff needs --new-tags and writes no --format"},
      {{"stale", "--emit", "--format=json"},
       "--format is not for a list written out (--emit, --shard)"},
      {{"shard"}, "shard takes K/N first, the K-th of N parts, 1 <= K <= N"},
      {{"shard", "a.yaml"}, "shard takes K/N first, the K-th of N parts, 1 <= K <= N"},
      {{"shard", "a.yaml", "2/4"}, "shard takes K/N first, the K-th of N parts, 1 <= K <= N"},
      {{"shard", "--", "2/4"}, ""},
      {{"shard", "0/2"}, "shard takes K/N first, the K-th of N parts, 1 <= K <= N"},
      {{"shard", "3/2"}, "shard takes K/N first, the K-th of N parts, 1 <= K <= N"},
      {{"shard", "1/2", "a.yaml", "b.yaml"}, "more than one file given"},
      {{"failed", "a.log", "b.log"}, "failed takes one log at most"},
      {{"run", "images.yaml"}, "run takes no file"},
      {{"run", "--only-stale", "x"}, "run takes no file"},
      {{"run", "--retry", "--only-stale"}, "--retry and --only-stale exclude each other"},
      {{"check", "--retry"}, "check takes no --retry"},
      {{"help", "bogus"},
       "no verb \"bogus\" (the verbs are check, plan, remote, stale, new-tags, shard, log, "
       "failed, run and help)"},
      {{"help", "\x1b]0;x"},
       "no verb \"\\e]0;x\" (the verbs are check, plan, remote, stale, new-tags, shard, log, "
       "failed, run and help)"},
      {{"help", "plan", "log"}, "help takes one verb"},
      {{"help", "--strict"}, "help takes no --strict"},
      {{"plan", "--help", "x"}, "--help takes nothing after it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Words));
    CommandLine line;
    EXPECT_EQ(parse(c.Words, &line), c.Want);
  }
}

// republish-check(1)'s OPTIONS lists every option of the table, with its
// value, and nothing else but FILE and "--": its entries are the lines
// starting with an option, the entry's text indented under them.
TEST(CommandLine, TheManPageListsTheTablesOptions) {
  const std::string page = sourceFile("man/republish-check.1.scd");
  ASSERT_FALSE(page.empty());
  // The line breaks on both sides make this match the heading itself and not a mention of the word
  // in the text.
  const std::size_t start = page.find("\n# OPTIONS\n");
  ASSERT_NE(start, std::string::npos);
  // Starting one past the heading's own line break finds the next heading of the same level; "## "
  // does not match, so subsections stay inside. When OPTIONS is the last section this is npos, and
  // the loop's bound then admits each entry up to the end of the page.
  const std::size_t end = page.find("\n# ", start + 1);
  std::set<std::string> entries;
  std::size_t at = start;
  // The match begins at the line break before the entry, so at + 1 is the first character of its
  // term. FILE's entry does not begin with a dash and is passed over.
  while ((at = page.find("\n*-", at)) != std::string::npos && at < end) {
    const std::size_t lineEnd = page.find('\n', at + 1);
    // An entry's term is followed by its indented text.
    if (lineEnd + 1 >= page.size() || page[lineEnd + 1] != '\t') {
      // Resumes at the line break, not after it, because the search pattern starts with one; going
      // one further would miss an entry on the very next line.
      at = lineEnd;
      continue;
    }
    std::string term;
    // The entry's first line without scdoc's markup: "*--timeout* _SECONDS_"
    // is "--timeout SECONDS", "\_" a "_".
    for (std::size_t i = at + 1; i < lineEnd; ++i) {
      // A backslash keeps the character after it, which would otherwise be dropped as markup, and
      // ++i steps over it. The bound stops a backslash at the end of the line from taking in the
      // line break.
      if (page[i] == '\\' && i + 1 < lineEnd) {
        term += page[++i];
      } else if (page[i] != '*' && page[i] != '_') {
        term += page[i];
      }
    }
    // A set, so the order of the entries on the page does not matter to the comparison.
    entries.insert(term);
    at = lineEnd;
  }
  // "--" has an entry on the page but no row in the table, so it is put in by hand.
  std::set<std::string> want = {"--"};
  for (const OptionRow& row : checkOptions()) {
    std::string term = concat({"--", row.Name});
    // The page sets the value off with a space, giving "--timeout SECONDS"; a row without a value
    // keeps its bare name. The alias comes last, as in "--help, -h", so the page must keep this
    // order and punctuation.
    if (!row.Value.empty()) term += concat({" ", row.Value});
    if (row.Short != 0) term += concat({", -", std::string(1, row.Short)});
    want.insert(term);
  }
  // Equality of the sets fails both for a row without an entry and for an entry whose option or
  // value has left the table.
  EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace republish
