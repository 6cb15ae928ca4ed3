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
  words.insert(words.begin(), "republish-check");
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(words.size()), argv.data(), line);
}

// Every way of giving a value, prefixes, "--" and files among the options,
// each read as the long form with its value as the next word is.
TEST(CommandLine, ReadsEveryFormOfAnOption) {
  struct Case {
    std::vector<std::string> Words;
    std::vector<std::string> Same;  // the same, in the long forms
  };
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
    ASSERT_EQ(parse(c.Words, &got), "");
    ASSERT_EQ(parse(c.Same, &want), "");
    for (std::string& file : want.Files) {
      if (file.starts_with("./")) file.erase(0, 2);
    }
    EXPECT_EQ(got.Strict, want.Strict);
    EXPECT_EQ(got.Plan, want.Plan);
    EXPECT_EQ(got.Log, want.Log);
    EXPECT_EQ(got.Remote, want.Remote);
    EXPECT_EQ(got.Stale, want.Stale);
    EXPECT_EQ(got.Run, want.Run);
    EXPECT_EQ(got.InsecureHosts, want.InsecureHosts);
    EXPECT_EQ(got.TimeoutSeconds, want.TimeoutSeconds);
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
  ASSERT_EQ(parse({"--timeout=7", "--shard=2/4", "--insecure-registry=h", "--stale"}, &line), "");
  EXPECT_EQ(line.TimeoutSeconds, 7);
  EXPECT_EQ(line.Parts, 4U);
  EXPECT_TRUE(line.Remote) << "--stale implies --remote";
  EXPECT_TRUE(line.Emit) << "a shard without a plan is written out";
  EXPECT_EQ(line.InsecureHosts, std::vector<std::string>{"h"});
}

// A file after the options is still a file, and an option after a file
// still an option, whatever POSIXLY_CORRECT says.
TEST(CommandLine, KeepsTheOrderUnderPosixlyCorrect) {
  ::setenv("POSIXLY_CORRECT", "1", 1);
  CommandLine line;
  const std::string err = parse({"a.yaml", "--strict", "--format", "json"}, &line);
  ::unsetenv("POSIXLY_CORRECT");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(line.Strict);
  EXPECT_EQ(line.Form, Format::Json);
  EXPECT_EQ(line.Files, std::vector<std::string>{"a.yaml"});
}

// Each mistake's first line, getopt_long's own messages kept out.
TEST(CommandLine, NamesEachMistakeInItsOwnWords) {
  struct Case {
    std::vector<std::string> Words;
    std::string_view Want;
  };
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
    EXPECT_EQ(parse(c.Words, &line), c.Want);
  }
}

// The modes an option's row claims take it: each option with a value that
// fits, after the words of each mode of its row.
TEST(CommandLine, EveryModeOfARowTakesTheOption) {
  const std::map<unsigned, std::vector<std::string>> modeWords = {
      {kCheckMode, {}},
      {kPlanMode, {"--plan"}},
      {kRemoteMode, {"--remote", "--stale"}},
      {kShardMode, {"--shard", "1/2"}},
      {kLogMode, {"--log"}},
      {kRunMode, {"--run"}},
  };
  const std::map<std::string_view, std::vector<std::string>> optionWords = {
      {"insecure-registry", {"--insecure-registry", "h"}},
      {"timeout", {"--timeout", "5"}},
      {"retry-budget", {"--retry-budget", "5"}},
      {"shard", {"--shard", "1/2"}},
      {"format", {"--format", "json"}},
      {"output", {"--format", "json", "--output", "o.json"}},
      {"label", {"--format", "prometheus", "--label", "x"}},
      {"list", {"--emit-failed", "--list", "l.yaml"}},
      {"diff", {"--new-tags", "--diff"}},
  };
  // Options of a mode within a mode: its words instead of the mode's.
  const std::map<std::string_view, std::vector<std::string>> ownModeWords = {
      {"new-tags", {"--remote"}},
      {"diff", {"--remote"}},
  };
  for (const OptionRow& row : checkOptions()) {
    for (const auto& [mode, words] : modeWords) {
      if ((row.Modes & mode) == 0) continue;
      const auto own = ownModeWords.find(row.Name);
      std::vector<std::string> argv = own != ownModeWords.end() ? own->second : words;
      const auto given = optionWords.find(row.Name);
      if (given != optionWords.end()) {
        argv.insert(argv.end(), given->second.begin(), given->second.end());
      } else {
        ASSERT_TRUE(row.Value.empty()) << "no value to try --" << row.Name << " with";
        argv.push_back(concat({"--", row.Name}));
      }
      CommandLine line;
      EXPECT_EQ(parse(argv, &line), "") << testing::PrintToString(argv);
    }
  }
}

// republish-check(1)'s OPTIONS lists every option of the table, with its
// value, and nothing else but FILE and "--": its entries are the lines
// starting with an option, the entry's text indented under them.
TEST(CommandLine, TheManPageListsTheTablesOptions) {
  const std::string page = sourceFile("man/republish-check.1.scd");
  ASSERT_FALSE(page.empty());
  const std::size_t start = page.find("\n# OPTIONS\n");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = page.find("\n# ", start + 1);
  std::set<std::string> entries;
  std::size_t at = start;
  while ((at = page.find("\n*-", at)) != std::string::npos && at < end) {
    const std::size_t lineEnd = page.find('\n', at + 1);
    // An entry's term is followed by its indented text.
    if (lineEnd + 1 >= page.size() || page[lineEnd + 1] != '\t') {
      at = lineEnd;
      continue;
    }
    std::string term;
    // The entry's first line without scdoc's markup: "*--timeout* _SECONDS_"
    // is "--timeout SECONDS", "\_" a "_".
    for (std::size_t i = at + 1; i < lineEnd; ++i) {
      if (page[i] == '\\' && i + 1 < lineEnd) {
        term += page[++i];
      } else if (page[i] != '*' && page[i] != '_') {
        term += page[i];
      }
    }
    entries.insert(term);
    at = lineEnd;
  }
  std::set<std::string> want = {"--"};
  for (const OptionRow& row : checkOptions()) {
    std::string term = concat({"--", row.Name});
    if (!row.Value.empty()) term += concat({" ", row.Value});
    if (row.Short != 0) term += concat({", -", std::string(1, row.Short)});
    want.insert(term);
  }
  EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace republish
