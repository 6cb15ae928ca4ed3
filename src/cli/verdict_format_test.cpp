// Tests of the verdicts' documents: times, error lines, the metrics of
// each kind of run, and the atomic write.

#include "cli/verdict_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_ops.h"
#include "test_support.h"

namespace republish {
namespace {

TEST(VerdictFormatTest, TimestampsAndDurations) {
  struct Case {
    std::string_view Text;
    bool Ok;
    double Want;
  };
  const Case kTimestamps[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-12-20T14:03:11+01:00", true, 1797771791},
      {"2026-12-20T13:03:11Z", true, 1797771791},
      {"2026-12-20T08:33:11-04:30", true, 1797771791},
      {"2026-12-20T13:03:11.25Z", true, 1797771791.25},
      {"2026-12-20T13:03:11", false, 0},
      {"2026-13-20T13:03:11Z", false, 0},
      {"2026-12-20 13:03:11Z", false, 0},
      {"2026-12-20T13:03:11+0100", false, 0},
  };
  for (const Case& c : kTimestamps) {
    SCOPED_TRACE(std::string(c.Text));
    double seconds = -1;
    EXPECT_EQ(parseTimestamp(c.Text, &seconds), c.Ok);
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(seconds, c.Want);
    }
  }
  const Case kDurations[] = {
      {"0s", true, 0},
      {"59.087140982s", true, 59.087140982},
      {"1h2m3.5s", true, 3723.5},
      {"750ms", true, 0.75},
      {"12.5\xc2\xb5s", true, 12.5e-6},
      {"3ns", true, 3e-9},
      {"-1.5s", true, -1.5},
      {"1x", false, 0},
      {"", false, 0},
      {"s", false, 0},
  };
  for (const Case& c : kDurations) {
    SCOPED_TRACE(std::string(c.Text));
    double seconds = -1;
    EXPECT_EQ(parseDuration(c.Text, &seconds), c.Ok);
    if (c.Ok) {
      EXPECT_NEAR(seconds, c.Want, 1e-12);
    }
  }
}

TEST(VerdictFormatTest, ErrorLinesKeptWholeAndCountedByKind) {
  LogVerdict verdict;
  ErrorLineCollector collector(&verdict);
  const std::string log =
      "T | Error building image a:1 for platforms p: exit status 1\n"
      "T | Error parsing YAML: yaml: unmarshal errors:\n"
      "  line 3: cannot unmarshal !!int `1` into main.Tag\n"
      "  line 4: cannot unmarshal !!int `2` into main.Tag\n"
      "T | Error generating Dockerfile for a:2: open x: permission denied\n"
      "T | Error deleting Dockerfile ./Dockerfile.a:3: remove x: busy\n"
      "T | Error reading YAML file: open images.yaml: no such file\n"
      "garbage\n";
  // In pieces that cut lines anywhere.
  for (std::size_t i = 0; i < log.size(); i += 7) collector.feed(log.substr(i, 7));
  ASSERT_EQ(verdict.ErrorLines.size(), 6U);
  EXPECT_EQ(verdict.ErrorLines[1],
            "T | Error parsing YAML: yaml: unmarshal errors:\n"
            "  line 3: cannot unmarshal !!int `1` into main.Tag\n"
            "  line 4: cannot unmarshal !!int `2` into main.Tag");
  const std::size_t want[kErrorKinds] = {1, 1, 1, 2, 1};
  for (std::size_t k = 0; k < kErrorKinds; ++k) {
    EXPECT_EQ(verdict.ErrorsByKind[k], want[k]) << errorKindName(static_cast<ErrorKind>(k));
  }
  // Past the kept lines, the rest are counted only.
  LogVerdict many;
  ErrorLineCollector counter(&many);
  for (std::size_t i = 0; i < ErrorLineCollector::kKeptErrorLines + 5; ++i) {
    counter.feed("T | Error building image a:1 for platforms p: exit status 1\n");
  }
  EXPECT_EQ(many.ErrorLines.size(), ErrorLineCollector::kKeptErrorLines);
  EXPECT_EQ(many.ErrorLinesLeftOut, 5U);
  EXPECT_EQ(many.ErrorsByKind[static_cast<std::size_t>(ErrorKind::Build)],
            ErrorLineCollector::kKeptErrorLines + 5);
}

TEST(VerdictFormatTest, MetricsOfAMissingLogAndAGoodOne) {
  LogVerdict good;
  good.File = "a \"b\".log";
  good.Run = "/srv/\"r\"\n\xff";
  good.Judged = true;
  good.Report.StartedAt = "1970-01-01T00:00:10Z";
  good.Report.Summary.CompletionBlocks = 1;
  good.Report.Summary.TotalTime = "1.5s";
  good.Report.Summary.TotalTags = "2";
  good.Report.Summary.TagsBuilt = 2;
  LogVerdict missing;
  missing.File = "none.log";
  missing.Run = "nightly";
  missing.Status = 2;
  const std::string text = logMetrics({good, missing}, 2);
  // Labelled by the run, escaped and valid UTF-8; the file in an info metric.
  const std::string run = "run=\"/srv/\\\"r\\\"\\n\xef\xbf\xbd\"";
  for (const std::string& line :
       {"republish_last_run_log_info{" + run + ",log=\"a \\\"b\\\".log\"} 1\n",
        std::string("republish_last_run_log_info{run=\"nightly\",log=\"none.log\"} 1\n"),
        "republish_last_run_start_timestamp_seconds{" + run + "} 10\n",
        "republish_last_run_duration_seconds{" + run + "} 1.5\n",
        "republish_last_run_error_lines{" + run + ",kind=\"build\"} 0\n",
        std::string("republish_last_run_verdict{run=\"nightly\"} 2\n"),
        std::string("republish_check_status 2\n"),
        std::string("# TYPE republish_last_run_completed gauge\n")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("republish_last_run_completed{run=\"nightly\"}"), std::string::npos);
}

TEST(VerdictFormatTest, MetricsOfAnOnlyStaleRun) {
  // Every tag current: a run of no tag, started when the registries were
  // asked, labelled by the service's directory as a full run is.
  LogVerdict none;
  none.File = "stale/build_20261221.log";
  none.Run = "/srv/republish";
  none.OnlyStale = true;
  none.TagsCurrent = 20;
  none.AskedAt = 1766286000.25;
  std::string text = logMetrics({none}, 0);
  for (const std::string_view line :
       {"republish_last_run_start_timestamp_seconds{run=\"/srv/republish\"} 1766286000.25\n",
        "republish_last_run_completed{run=\"/srv/republish\"} 1\n",
        "republish_last_run_tags_processed{run=\"/srv/republish\"} 0\n",
        "republish_last_run_tags_built{run=\"/srv/republish\"} 0\n",
        "republish_last_run_tags_failed{run=\"/srv/republish\"} 0\n",
        "republish_last_run_error_lines{run=\"/srv/republish\",kind=\"build\"} 0\n",
        "republish_last_run_tags_current{run=\"/srv/republish\"} 20\n",
        "# TYPE republish_last_run_tags_current gauge\n",
        "republish_last_run_verdict{run=\"/srv/republish\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("republish_last_run_duration_seconds"), std::string::npos) << text;
  // One stale tag run and built.
  LogVerdict ran = none;
  ran.Judged = true;
  ran.TagsCurrent = 19;
  ran.Report.Summary.TagsBuilt = 1;
  text = logMetrics({ran}, 0);
  EXPECT_NE(text.find("republish_last_run_tags_built{run=\"/srv/republish\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("republish_last_run_tags_current{run=\"/srv/republish\"} 19\n"),
            std::string::npos)
      << text;
  // A run that could not start built nothing it can vouch for, and gives
  // no start: the alert on a missed run sees that no run took place.
  LogVerdict failed = none;
  failed.Status = 2;
  text = logMetrics({failed}, 2);
  EXPECT_EQ(text.find("republish_last_run_tags_built"), std::string::npos) << text;
  EXPECT_EQ(text.find("republish_last_run_start_timestamp_seconds"), std::string::npos) << text;
  // Without --only-stale there is no such gauge.
  EXPECT_EQ(logMetrics({LogVerdict()}, 0).find("tags_current"), std::string::npos);
}

TEST(VerdictFormatTest, WritesAtomically) {
  TempDir dir;
  const std::string path = dir.path() + "/m.prom";
  writeFile(path, "old");
  // Under the service's umask the collector, another user, can still read
  // it.
  const mode_t mask = ::umask(0027);
  const bool failed = writeFileAtomically(path, "new\n").failed();
  ::umask(mask);
  ASSERT_FALSE(failed);
  EXPECT_EQ(slurp(path), "new\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1U);
  const Error err = writeFileAtomically(dir.path() + "/no/m.prom", "x");
  EXPECT_EQ(err.Message.rfind("open " + dir.path() + "/no/.m.prom.", 0), 0U) << err.Message;
}

// What is at path, not followed: its type bits, or 0 when nothing is.
mode_t typeAt(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

std::size_t entriesIn(const std::string& dir) {
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  return entries;
}

// Only a regular file is replaced: whatever else holds the name stays as it
// was, and the one line says why.
TEST(VerdictFormatTest, WritesOverNothingButARegularFile) {
  TempDir dir;
  writeFile(dir / "target", "precious\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  const Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> names = {"fifo", "dir", "link", "dangling", "sock"};
  // A device of the null device's numbers, where the test may make one.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) names.push_back("null");
  const std::size_t before = entriesIn(dir.path());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const mode_t type = typeAt(dir / name);
    EXPECT_EQ(writeFileAtomically(dir / name, "new\n").Message,
              dir / name + ": not a regular file");
    EXPECT_EQ(typeAt(dir / name), type);
  }
  EXPECT_EQ(writeFileAtomically(dir.path() + "/", "new\n").Message,
            dir.path() + "/: not a regular file");
  EXPECT_EQ(slurp(dir / "target"), "precious\n");
  EXPECT_EQ(entriesIn(dir.path()), before) << "a temporary file is left";
  // A regular file is replaced, and a missing name created.
  EXPECT_EQ(writeFileAtomically(dir / "target", "new\n").Message, "");
  EXPECT_EQ(slurp(dir / "target"), "new\n");
  EXPECT_EQ(writeFileAtomically(dir / "fresh", "fresh\n").Message, "");
  EXPECT_EQ(slurp(dir / "fresh"), "fresh\n");
}

// A FIFO that takes the name between the look at it and the rename is not
// replaced either: it keeps moving between the name and a spare one while
// the file is written again and again, and is there at the end.
TEST(VerdictFormatTest, AFileSwappedInAfterTheCheckIsNotReplaced) {
  TempDir dir;
  const std::string path = dir / "m.prom";
  const std::string spare = dir / "spare";
  writeFile(path, "old\n");
  ASSERT_EQ(mkfifo(spare.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load())
      renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 400; ++i) {
    const Error err = writeFileAtomically(path, "new\n");
    if (err.failed()) {
      EXPECT_EQ(err.Message, path + ": not a regular file");
    }
  }
  done = true;
  swapper.join();
  const bool fifoAtName = typeAt(path) == S_IFIFO;
  const bool fifoAtSpare = typeAt(spare) == S_IFIFO;
  EXPECT_TRUE(fifoAtName != fifoAtSpare) << "the FIFO was replaced";
  EXPECT_EQ(entriesIn(dir.path()), 2U) << "a temporary file is left";
}

// A label value is written as the text format reads it back: '\\', '"' and
// a line feed escaped, each byte of no UTF-8 sequence U+FFFD.
TEST(VerdictFormatTest, LabelValuesEscaped) {
  LogVerdict log;
  log.Run = "C:\\runs\\\"nightly\"\nx\xff";
  log.File = "a\\n";
  const std::string metrics = logMetrics({log}, 2);
  EXPECT_NE(
      metrics.find(
          "republish_last_run_log_info{run=\"C:\\\\runs\\\\\\\"nightly\\\"\\nx\xEF\xBF\xBD\",log="
          "\"a\\\\n\"} 1\n"),
      std::string::npos)
      << metrics;
}

}  // namespace
}  // namespace republish
