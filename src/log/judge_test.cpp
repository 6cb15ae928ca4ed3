#include "log/judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"
#include "base/text.h"
#include "log/build_log.h"
#include "test_support.h"

namespace republish {
namespace {

constexpr std::string_view kStart0 = "Process started at: 2026-12-19T01:00:00Z\n";
constexpr std::string_view kStart1 = "Process started at: 2026-12-20T01:00:00Z\n";
constexpr std::string_view kStart2 = "Process started at: 2026-12-21T01:00:00+05:30\n";
constexpr std::string_view kBuild =
    "2026-12-21T01:00:01+05:30 | Image: app | Tag: 1.0 | Platforms: linux/amd64 | Pushed to: "
    "reg/app:1.0 | Duration: 1.5s\n";
constexpr std::string_view kError =
    "2026-12-21T01:00:02+05:30 | Error building image app:2 for platforms : exit status 1\n";
constexpr std::string_view kDeleteError =
    "2026-12-21T01:00:02+05:30 | Error deleting Dockerfile Dockerfile.app:1.0: remove "
    "Dockerfile.app:1.0: permission denied\n";
constexpr std::string_view kLostLine =
    "2026-12-21T01:00:02+05:30 | Error: a log line could not be formed: cannot allocate memory\n";
constexpr std::string_view kTypeErrors =
    "2026-12-21T01:00:02+05:30 | Error parsing YAML: yaml: unmarshal errors:\n"
    "  line 3: cannot unmarshal !!str `x` into []string\n"
    "  line 7: cannot unmarshal !!seq into string\n";
constexpr std::string_view kCompletion =
    "Build completed at: 2026-12-21T01:00:03+05:30\n"
    "Total images built: 1\n"
    "Total tags processed: 2\n"
    "Total execution time: 1m2.25s\n";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

struct Judged {
  bool HasRun = false;
  LogReport Report;
  std::string Errors;
};

Judged judge(std::string_view log, std::size_t chunkSize) {
  Judged out;
  out.HasRun = judgeLogText(
      log, chunkSize, [&out](std::string_view piece) { out.Errors += piece; }, &out.Report);
  return out;
}

TEST(LogReportTest, LastRunOfALog) {
  struct Case {
    std::string Name;
    std::string Log;
    std::string StartedAt;
    RunSummary Want;
    std::string Errors;
    std::size_t EarlierRuns;
    bool Succeeded;
  };
  const RunSummary completed{1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 0, 0, 0, ""};
  RunSummary withError = completed;
  withError.ErrorLines = 1;
  withError.TagErrorLines = 1;
  const Case kCases[] = {
      {"completed",
       joined({kStart2, kBuild, kBuild, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 2, 0, 0, 0, ""},
       "",
       0,
       true},
      {"an error line", joined({kStart2, kBuild, kError, kCompletion}), "2026-12-21T01:00:00+05:30",
       withError, std::string(kError), 0, false},
      {"type errors whole",
       joined({kStart2, kTypeErrors}),
       "2026-12-21T01:00:00+05:30",
       {0, "", "", "", "", 0, 1, 0, 0, "Error parsing YAML: yaml: unmarshal errors:"},
       std::string(kTypeErrors),
       0,
       false},
      {"no completion block",
       joined({kStart2, kBuild}),
       "2026-12-21T01:00:00+05:30",
       {0, "", "", "", "", 1, 0, 0, 0, ""},
       "",
       0,
       false},
      // Only the last run counts; a completed run before it ends cleanly.
      {"two runs",
       joined({kStart1, kError, kCompletion, kStart2, kBuild, kBuild, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 2, 0, 0, 0, ""},
       "",
       0,
       true},
      {"last run failed", joined({kStart1, kCompletion, kStart2, kBuild, kError, kCompletion}),
       "2026-12-21T01:00:00+05:30", withError, std::string(kError), 0, false},
      // The earlier run was cut short or still runs: one completion block
      // cannot be told to be this run's.
      {"overlap", joined({kStart1, kBuild, kStart2, kBuild, kCompletion}),
       "2026-12-21T01:00:00+05:30", completed, "", 1, false},
      {"overlap, both completed",
       joined({kStart1, kBuild, kStart2, kBuild, kCompletion, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {2, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 0, 0, 0, ""},
       "",
       1,
       true},
      // Two earlier runs still without a completion block: both of theirs
      // may come after this start, so two blocks prove nothing about this run.
      {"three runs overlap, two completion blocks",
       joined({kStart0, kBuild, kStart1, kBuild, kStart2, kBuild, kCompletion, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {2, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 0, 0, 0, ""},
       "",
       2,
       false},
      {"three runs overlap, all completed",
       joined({kStart0, kStart1, kStart2, kBuild, kCompletion, kCompletion, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {3, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 0, 0, 0, ""},
       "",
       2,
       true},
      // A short write glues the next line onto a torn one. A line not
      // understood leaves the run in doubt.
      {"torn build line",
       joined({kStart2, kBuild.substr(0, 60), kBuild, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 0, 0, 1, 0, ""},
       "",
       0,
       false},
      // Every tag the completion block counts has a build line or an error
      // line of its own; a deletion's error line is the second line of a
      // tag that was built.
      {"a tag without a line",
       joined({kStart2, kBuild, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 0, 0, 0, ""},
       "",
       0,
       false},
      {"a deletion's error line stands for no tag",
       joined({kStart2, kBuild, kDeleteError, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 1, 0, 0, ""},
       std::string(kDeleteError),
       0,
       false},
      {"a line that could not be formed stands for a tag",
       joined({kStart2, kBuild, kLostLine, kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 1, 0, 1, ""},
       std::string(kLostLine),
       0,
       false},
      // The totals without their first line are no completion block.
      {"torn completion",
       joined({kStart2, kBuild, kCompletion.substr(0, 30), kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {0, "", "1", "2", "1m2.25s", 1, 0, 1, 0, ""},
       "",
       0,
       false},
      {"foreign lines and no final line feed",
       joined({"junk before\n", kStart2, "\n", "hello\n", "  line 3: not after an error\n", kBuild,
               "Total images built: x\n", kCompletion, "tail"}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 1, 0, 5, 0, ""},
       "",
       0,
       false},
      {"bad timestamps are foreign",
       joined({kStart2, "2026-12-21 01:00:01Z | Error x\n", "2026-12-21T01:00:01+0530 | Error x\n",
               "Build completed at: yesterday\n"}),
       "2026-12-21T01:00:00+05:30",
       {0, "", "", "", "", 0, 0, 3, 0, ""},
       "",
       0,
       false},
      {"a start line that is not one",
       joined({kStart2, "Process started at: 2026-12-22T01:00:00Z trailing\n", kCompletion}),
       "2026-12-21T01:00:00+05:30",
       {1, "2026-12-21T01:00:03+05:30", "1", "2", "1m2.25s", 0, 0, 1, 0, ""},
       "",
       0,
       false},
  };
  for (const Case& c : kCases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.Name + ", chunks of " + std::to_string(chunk));
      const Judged got = judge(c.Log, chunk);
      ASSERT_TRUE(got.HasRun);
      EXPECT_EQ(got.Report.StartedAt, c.StartedAt);
      EXPECT_EQ(got.Report.Summary, c.Want);
      EXPECT_EQ(got.Errors, c.Errors);
      EXPECT_EQ(got.Report.EarlierRuns, c.EarlierRuns);
      EXPECT_EQ(runSucceeded(got.Report), c.Succeeded);
    }
  }
  // A completion block ends the count; the first run after it is named.
  const Judged three = judge(joined({kStart1, kStart2, kCompletion, kStart0, kStart1, kStart2}), 7);
  EXPECT_EQ(three.Report.EarlierRuns, 2u);
  EXPECT_EQ(three.Report.EarlierStartedAt, "2026-12-19T01:00:00Z");
}

TEST(LogReportTest, NoRun) {
  for (std::string_view log :
       {std::string_view(""), std::string_view("hello\n"),
        std::string_view("x Process started at: 2026-12-21T01:00:00Z\n"), kCompletion}) {
    SCOPED_TRACE(std::string(log));
    EXPECT_FALSE(judge(log, 3).HasRun);
  }
}

TEST(LogReportTest, Durations) {
  struct Case {
    std::string_view Text;
    bool Ok;
  };
  const Case kCases[] = {
      {"0s", true},      {"999ns", true},   {"1\xC2\xB5s", true}, {"1.5ms", true},
      {"1m0s", true},    {"1h0m0s", true},  {"1h1m1.25s", true},  {"100h0m0s", true},
      {"-1.5s", true},   {"1h0.5s", true},  {"", false},          {"1", false},
      {"1.5", false},    {"1.5m0s", false}, {"1m", false},        {"1h", false},
      {"1m1h0s", false}, {"1h1ms", false},  {"1s ", false},       {"1.s", false},
      {"1us", false},    {"--1s", false},   {"1m1m0s", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Text));
    const std::string log = joined({kStart2, "Build completed at: 2026-12-21T01:00:03Z\n",
                                    "Total execution time: ", c.Text, "\n"});
    const Judged got = judge(log, 1 << 20);
    EXPECT_EQ(got.Report.Summary.NotUnderstood, c.Ok ? 0u : 1u);
  }
}

TEST(LogReportTest, SummaryText) {
  LogReport report;
  report.StartedAt = "2026-12-21T01:00:00Z";
  report.Summary = {1, "2026-12-21T01:00:03Z", "1", "2", "3s", 1, 1, 2, 1, ""};
  EXPECT_EQ(formatRunSummary(report),
            "Run completed at: 2026-12-21T01:00:03Z\n"
            "Total images built: 1\n"
            "Total tags processed: 2\n"
            "Total execution time: 3s\n"
            "Tags built: 1\n"
            "Error lines: 1\n"
            "Lines not understood: 2 (torn or foreign)\n");
  report.Summary = {1, "2026-12-21T01:00:03Z", "1", "3", "3s", 1, 0, 0, 0, ""};
  EXPECT_EQ(formatRunSummary(report),
            "Run completed at: 2026-12-21T01:00:03Z\n"
            "Total images built: 1\n"
            "Total tags processed: 3\n"
            "Total execution time: 3s\n"
            "Tags built: 1\n"
            "Error lines: 0\n"
            "Tags without a line: 2\n");
  EXPECT_FALSE(runSucceeded(report));
  report.Summary = {0, "", "", "", "", 0, 1, 0, 0, "Error reading YAML file: read images.yaml: x"};
  EXPECT_EQ(formatRunSummary(report),
            "Run stopped: Error reading YAML file: read images.yaml: x\n"
            "Tags built: 0\n"
            "Error lines: 1\n");
  report.Summary = {0, "", "", "", "", 3, 0, 0, 0, ""};
  report.EarlierRuns = 1;
  report.EarlierStartedAt = "2026-12-20T01:00:00Z";
  EXPECT_EQ(formatRunSummary(report),
            "Run not completed: no completion block (cut short by a signal or a crash, or still "
            "running)\n"
            "Tags built: 3\n"
            "Error lines: 0\n"
            "Overlapping runs: the run started at 2026-12-20T01:00:00Z had no completion block "
            "when this run started, and the lines of runs that overlap cannot be told apart\n");
  report.Summary.CompletionBlocks = 1;
  report.Summary.CompletedAt = "2026-12-21T01:00:03Z";
  EXPECT_NE(formatRunSummary(report).find(
                "Completion not certain: the one completion block may be the earlier run's\n"),
            std::string::npos);
  report.EarlierRuns = 2;
  report.Summary.CompletionBlocks = 2;
  EXPECT_EQ(formatRunSummary(report),
            "Run completed at: 2026-12-21T01:00:03Z\n"
            "Tags built: 3\n"
            "Error lines: 0\n"
            "Overlapping runs: the 2 runs started from 2026-12-20T01:00:00Z on had no completion "
            "block when this run started, and the lines of runs that overlap cannot be told "
            "apart\n"
            "Completion not certain: the 2 completion blocks may be the earlier runs'\n");
  report.Summary.CompletionBlocks = 3;
  EXPECT_EQ(formatRunSummary(report).find("Completion not certain"), std::string::npos);
}

// Lines longer than a piece come in pieces, the first one kMaxPiece long;
// error lines still reach the sink whole.
TEST(LogReportTest, LongLines) {
  const std::size_t kMax = LineSplitter::kMaxPiece;
  const std::string longError = "2026-12-21T01:00:02Z | Error building image " +
                                std::string(3 * kMax, 'n') + ":1 for platforms : exit status 1\n";
  const std::string longBuild = "2026-12-21T01:00:01Z | Image: " + std::string(2 * kMax + 5, 'b') +
                                " | Tag: 1 | Platforms:  | Pushed to: /x:1 | Duration: 1s\n";
  const std::string longForeign = std::string(kMax + 1, 'f') + "\n";
  const std::string log = joined({kStart2, longError, longBuild, longForeign, kCompletion});
  for (std::size_t chunk : {std::size_t{1000}, kMax - 1, kMax, kMax + 1, std::size_t{1} << 22}) {
    SCOPED_TRACE(chunk);
    const Judged got = judge(log, chunk);
    EXPECT_EQ(got.Errors, longError);
    EXPECT_EQ(got.Report.Summary.ErrorLines, 1u);
    EXPECT_EQ(got.Report.Summary.TagsBuilt, 1u);
    EXPECT_EQ(got.Report.Summary.NotUnderstood, 1u);
    EXPECT_EQ(got.Report.Summary.CompletionBlocks, 1u);
  }

  // A torn build line glued to a whole one is not understood, however long
  // it is and wherever the pieces cut its fields; one exactly a piece long
  // is understood.
  const std::string torn = "2026-12-21T01:00:01Z | Image: a | Tag: 1 | Plat";
  const std::string kBuildEnd = " | Tag: 1 | Platforms:  | Pushed to: /x:1 | Duration: 1s";
  const std::string buildPrefix = "2026-12-21T01:00:01Z | Image: ";
  const std::string exactBuild =
      buildPrefix + std::string(kMax - buildPrefix.size() - kBuildEnd.size(), 'e') + kBuildEnd;
  ASSERT_EQ(exactBuild.size(), kMax);
  for (std::size_t seam : {kMax - 30, kMax - 8, kMax - 1, kMax, kMax + 3, 3 * kMax}) {
    // The glued line's second " | Image: " starts at byte `seam`.
    const std::string glued = buildPrefix + std::string(seam - buildPrefix.size() - 25, 'g') +
                              std::string(kBuild.substr(0, kBuild.size() - 1));
    for (const auto& [line, built] : {std::pair{glued, false}, std::pair{exactBuild, true}}) {
      const std::string oneLine = joined({kStart2, line, "\n"});
      for (std::size_t chunk :
           {std::size_t{1}, std::size_t{7}, kMax - 1, kMax + 1, std::size_t{1} << 22}) {
        SCOPED_TRACE(std::to_string(line.size()) + " bytes, chunks of " + std::to_string(chunk));
        const Judged got = judge(oneLine, chunk);
        EXPECT_EQ(got.Report.Summary.TagsBuilt, built ? 1u : 0u);
        EXPECT_EQ(got.Report.Summary.NotUnderstood, built ? 0u : 1u);
      }
    }
  }
  EXPECT_EQ(judge(joined({kStart2, torn, kBuild}), 5).Report.Summary.NotUnderstood, 1u);

  std::vector<std::pair<std::size_t, bool>> pieces;  // size, first
  std::string rebuilt;
  LineSplitter splitter([&](std::string_view piece, bool first, bool last) {
    pieces.emplace_back(piece.size(), first);
    rebuilt += piece;
    if (last) rebuilt += '\n';
  });
  const std::string text = std::string(kMax + 10, 'a') + "\nb";
  for (std::size_t at = 0; at < text.size(); at += 100) splitter.feed(text.substr(at, 100));
  splitter.finish();
  EXPECT_EQ(rebuilt, text + "\n");
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::make_pair(kMax, true));
  EXPECT_FALSE(pieces[1].second);
  EXPECT_EQ(pieces.back(), std::make_pair(std::size_t{1}, true));
}

// A build line in one piece is judged where it lies, a longer one from what
// is kept of its pieces: both look for the duration only near the line's
// end, and agree on how near.
TEST(LogReportTest, DurationNearTheEnd) {
  const std::string prefix = "2026-12-21T01:00:01Z | Image: ";
  const std::string middle = " | Tag: 1 | Platforms:  | Pushed to: /x:1 | Duration: ";
  std::vector<bool> builtByLength;
  for (std::size_t zeros = 60; zeros <= 100; ++zeros) {
    const std::string duration = "1." + std::string(zeros, '0') + "s";
    const auto built = [&](std::size_t imageSize, std::size_t chunk) {
      const std::string image(imageSize, 'a');
      const Judged got = judge(joined({kStart2, prefix, image, middle, duration, "\n"}), chunk);
      EXPECT_EQ(got.Report.Summary.TagsBuilt + got.Report.Summary.NotUnderstood, 1u);
      return got.Report.Summary.TagsBuilt == 1;
    };
    SCOPED_TRACE(duration.size());
    const bool whole = built(1, std::size_t{1} << 20);
    EXPECT_EQ(built(LineSplitter::kMaxPiece, 7), whole);
    builtByLength.push_back(whole);
  }
  // Near enough at first, too far at last.
  EXPECT_TRUE(builtByLength.front());
  EXPECT_FALSE(builtByLength.back());
}

TEST(LogReportTest, Files) {
  TempDir dir;
  const std::string log = joined({kStart1, kError, kCompletion, kStart2, kError, kBuild});
  dir.write("build.log", log);
  std::string header;
  std::string errors;
  LogReport report;
  bool noRun = true;
  Error err = judgeLogFile(
      dir / "build.log", [&header](std::string_view piece) { header += piece; },
      [&errors](std::string_view piece) { errors += piece; }, &report, &noRun);
  EXPECT_EQ(err.Message, "");
  EXPECT_FALSE(noRun);
  EXPECT_EQ(header, "Run started at: 2026-12-21T01:00:00+05:30\n");
  EXPECT_EQ(errors, kError);
  EXPECT_EQ(report.Summary, (RunSummary{0, "", "", "", "", 1, 1, 0, 1, ""}));

  const LogSink ignore = [](std::string_view) {};
  err = judgeLogFile(dir / "missing.log", ignore, ignore, &report, &noRun);
  EXPECT_EQ(err.Message, "open " + (dir / "missing.log") + ": no such file or directory");
  EXPECT_FALSE(noRun);
  err = judgeLogFile(dir.path(), ignore, ignore, &report, &noRun);
  EXPECT_EQ(err.Message, "read " + dir.path() + ": is a directory");
  dir.write("empty.log", "foreign\n");
  err = judgeLogFile(dir / "empty.log", ignore, ignore, &report, &noRun);
  EXPECT_EQ(err.Message, (dir / "empty.log") + ": holds no run");
  EXPECT_TRUE(noRun);
}

TEST(LogReportTest, FilesFromAnOffset) {
  TempDir dir;
  const std::string before = joined({kStart0, kBuild});
  const std::string log = joined({before, kStart1, kError, kCompletion, kStart2, kBuild});
  dir.write("build.log", log);
  const std::uint64_t second = before.size();
  const struct {
    const char* Name;
    std::uint64_t From;
    std::string_view WantStart;  // empty: no run from there
    std::size_t WantEarlier;
    std::size_t WantErrors;
  } kCases[] = {
      {"the whole file", 0, kStart0, 0, 1},
      {"at a start line", second, kStart1, 1, 1},
      {"inside a start line", second + 1, kStart2, 0, 0},
      {"at the end", log.size(), "", 0, 0},
      {"past the end", log.size() + 10, "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::string header;
    LogReport report;
    bool noRun = false;
    const LogSink ignore = [](std::string_view) {};
    const Error err = judgeLogFileFrom(
        dir / "build.log", c.From, [&header](std::string_view piece) { header += piece; }, ignore,
        &report, &noRun);
    if (c.WantStart.empty()) {
      EXPECT_EQ(err.Message, (dir / "build.log") + ": holds no run");
      EXPECT_TRUE(noRun);
      EXPECT_EQ(header, "");
      continue;
    }
    EXPECT_EQ(err.Message, "");
    EXPECT_EQ(header, concat({"Run started at: ",
                              c.WantStart.substr(kStartLinePrefix.size(),
                                                 c.WantStart.size() - kStartLinePrefix.size() - 1),
                              "\n"}));
    EXPECT_EQ(report.EarlierRuns, c.WantEarlier);
    EXPECT_EQ(report.Summary.ErrorLines, c.WantErrors);
  }
}

// Runs known to have ended take no part in the verdict of the run after
// them; every other run without a completion block still does.
TEST(LogReportTest, RunsKnownToHaveEnded) {
  TempDir dir;
  const std::string killed = joined({kStart0, kBuild});
  const std::string hand = joined({kStart1, kBuild});
  const std::uint64_t handAt = killed.size();
  const std::uint64_t lastAt = handAt + hand.size();
  const std::string log = joined({killed, hand, kStart2, kBuild,
                                  "Build completed at: 2026-12-21T01:00:03+05:30\n"
                                  "Total images built: 1\n"
                                  "Total tags processed: 1\n"
                                  "Total execution time: 2s\n"});
  dir.write("build.log", log);
  const Fd fd(::open((dir / "build.log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const EndedStart first{0, "2026-12-19T01:00:00Z"};
  const EndedStart second{handAt, "2026-12-20T01:00:00Z"};
  const struct {
    const char* Name;
    std::vector<EndedStart> Ended;
    std::size_t WantEarlier;
    std::string_view WantEarlierAt;
    std::vector<std::string> WantEnded;
    bool WantSucceeded;
  } kCases[] = {
      {"none known", {}, 2, "2026-12-19T01:00:00Z", {}, false},
      {"the first ended", {first}, 1, "2026-12-20T01:00:00Z", {"2026-12-19T01:00:00Z"}, false},
      {"both ended",
       {first, second},
       0,
       "",
       {"2026-12-19T01:00:00Z", "2026-12-20T01:00:00Z"},
       true},
      // A record that does not match the line where it points is no proof.
      {"another offset",
       {{1, "2026-12-19T01:00:00Z"}, second},
       1,
       "2026-12-19T01:00:00Z",
       {"2026-12-20T01:00:00Z"},
       false},
      {"another timestamp",
       {{0, "2026-12-19T01:00:01Z"}, second},
       1,
       "2026-12-19T01:00:00Z",
       {"2026-12-20T01:00:00Z"},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    LogReport report;
    bool noRun = false;
    const LogSink ignore = [](std::string_view) {};
    const Error err = judgeLogDescriptorFrom(fd.get(), "build.log", lastAt, &c.Ended, ignore,
                                             ignore, &report, &noRun);
    ASSERT_EQ(err.Message, "");
    EXPECT_EQ(report.EarlierRuns, c.WantEarlier);
    EXPECT_EQ(report.EarlierStartedAt, c.WantEarlierAt);
    EXPECT_EQ(report.EndedRuns, c.WantEnded);
    EXPECT_EQ(runSucceeded(report), c.WantSucceeded);
  }
  // Once a completion block follows, a run that ended is no longer named.
  const std::vector<EndedStart> both = {first, second};
  dir.write("later.log", joined({log, kStart2, kCompletion}));
  const Fd later(::open((dir / "later.log").c_str(), O_RDONLY | O_CLOEXEC));
  LogReport report;
  bool noRun = false;
  const LogSink ignore = [](std::string_view) {};
  ASSERT_EQ(judgeLogDescriptorFrom(later.get(), "later.log", log.size(), &both, ignore, ignore,
                                   &report, &noRun)
                .Message,
            "");
  EXPECT_TRUE(report.EndedRuns.empty());

  report = LogReport();
  report.StartedAt = "2026-12-21T01:00:00Z";
  report.EndedRuns = {"2026-12-19T01:00:00Z"};
  report.Summary = {1, "2026-12-21T01:00:03Z", "1", "1", "3s", 1, 0, 0, 1, ""};
  EXPECT_EQ(formatRunSummary(report),
            "Run completed at: 2026-12-21T01:00:03Z\n"
            "Total images built: 1\n"
            "Total tags processed: 1\n"
            "Total execution time: 3s\n"
            "Tags built: 1\n"
            "Error lines: 0\n"
            "Earlier run: the run started at 2026-12-19T01:00:00Z ended without a completion "
            "block\n");
  EXPECT_TRUE(runSucceeded(report));
}

// A second start line inside a run judged from an offset is counted as a
// run that began while it went on.
TEST(LogReportTest, LaterStarts) {
  TempDir dir;
  dir.write("two.log", joined({kStart1, kBuild, kStart2, kCompletion}));
  LogReport report;
  bool noRun = false;
  const LogSink ignore = [](std::string_view) {};
  ASSERT_EQ(judgeLogFileFrom(dir / "two.log", 0, ignore, ignore, &report, &noRun).Message, "");
  EXPECT_EQ(report.Summary.LaterStarts, 1u);
  EXPECT_EQ(report.Summary.NotUnderstood, 1u);
  EXPECT_FALSE(runSucceeded(report));
}

// With followers, the lines of no known shape after an error line reach the
// sink as further lines of it, still counted as not understood; a refused
// line break is one error line that stands for its tag.
TEST(LogReportTest, FollowersOfAnErrorLine) {
  const std::string log =
      "Process started at: 2026-12-20T03:00:00Z\n"
      "2026-12-20T03:00:01Z | Error building image d:y for platforms a\n"
      "b: exit status 1\n"
      "2026-12-20T03:00:02Z | Error generating Dockerfile for d:1\\nRUN x: the tag holds a line "
      "break\n"
      "stray\n"
      "Build completed at: 2026-12-20T03:00:03Z\n"
      "after\n";
  for (const bool followers : {false, true}) {
    SCOPED_TRACE(followers);
    std::string got;
    RunJudge judge([&got](std::string_view piece) { got.append(piece); }, followers);
    judge.feed(log);
    judge.finish();
    const std::string first = "2026-12-20T03:00:01Z | Error building image d:y for platforms a\n";
    const std::string second =
        "2026-12-20T03:00:02Z | Error generating Dockerfile for d:1\\nRUN x: the tag holds a line "
        "break\n";
    std::string want = first;
    if (followers) want += "b: exit status 1\n";
    want += second;
    if (followers) want += "stray\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(judge.summary().ErrorLines, 2U);
    EXPECT_EQ(judge.summary().TagErrorLines, 2U);
    EXPECT_EQ(judge.summary().NotUnderstood, 3U);
  }
}

}  // namespace
}  // namespace republish
