#include "log/build_log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zone/zone.h"

namespace republish {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kSecond = 1000000000;

TEST(FormatDurationTest, WritesExactText) {
  const struct {
    int64_t Nanoseconds;
    const char* Want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1000000, "1ms"},
      {1000001, "1.000001ms"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {kSecond, "1s"},
      {kSecond + 1, "1.000000001s"},
      {1500000000, "1.5s"},
      {59 * kSecond + 999999999, "59.999999999s"},
      {60 * kSecond, "1m0s"},
      {90 * kSecond, "1m30s"},
      {3599 * kSecond, "59m59s"},
      {3600 * kSecond, "1h0m0s"},
      {3600 * kSecond + 1, "1h0m0.000000001s"},
      {3661 * kSecond + 250000000, "1h1m1.25s"},
      {3601 * kSecond, "1h0m1s"},
      {int64_t{100} * 3600 * kSecond, "100h0m0s"},
      {-1, "-1ns"},
      {-1000, "-1\xC2\xB5s"},
      {-1500000000, "-1.5s"},
      {-3600 * kSecond, "-1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
      {kMin + 1, "-2562047h47m16.854775807s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Nanoseconds);
    EXPECT_EQ(c.Want, formatDuration(c.Nanoseconds));
  }
}

Zone fixedZone(int32_t offset) {
  Zone zone = utcZone();
  zone.Types[0].UtcOffset = offset;
  return zone;
}

Zone zoneFile(const std::string& name) {
  Zone zone;
  Error err = loadZoneFile("/usr/share/zoneinfo/" + name, &zone);
  EXPECT_EQ("", err.Message);
  return zone;
}

TEST(FormatTimestampTest, WritesLocalTimeWithItsOffset) {
  const Zone utc = utcZone();
  const Zone london = zoneFile("Europe/London");
  const Zone kolkata = fixedZone(5 * 3600 + 30 * 60);
  const Zone newfoundland = fixedZone(-(3 * 3600 + 30 * 60));
  const Zone withSeconds = fixedZone(-(1 * 3600 + 2 * 60 + 3));
  const Zone under = fixedZone(-30);
  const Zone overUnder = fixedZone(59);
  const Zone minute = fixedZone(-60);
  const struct {
    const char* Name;
    const Zone& In;
    int64_t Seconds;
    int32_t Nanoseconds;
    const char* Want;
  } kCases[] = {
      {"epoch", utc, 0, 0, "1970-01-01T00:00:00Z"},
      {"fraction dropped", utc, 1700006399, 900000000, "2023-11-14T23:59:59Z"},
      {"before the epoch", utc, -1, 999999999, "1969-12-31T23:59:59Z"},
      {"leap day", utc, 1709164800, 0, "2024-02-29T00:00:00Z"},
      {"year 1", utc, -62135596800, 0, "0001-01-01T00:00:00Z"},
      {"last second of 9999", utc, 253402300799, 0, "9999-12-31T23:59:59Z"},
      {"year 10000", utc, 253402300800, 0, "10000-01-01T00:00:00Z"},
      {"last instant", utc, kMax, 999999999, "292277026596-12-04T15:30:07Z"},
      {"first instant", utc, kMin, 0, "-292277022657-01-27T08:29:52Z"},
      {"London in winter", london, 1705320000, 0, "2024-01-15T12:00:00Z"},
      {"London in summer", london, 1721044800, 0, "2024-07-15T13:00:00+01:00"},
      {"before the change", london, 1711846799, 0, "2024-03-31T00:59:59Z"},
      {"at the change", london, 1711846800, 0, "2024-03-31T02:00:00+01:00"},
      {"east", kolkata, 1700000000, 0, "2023-11-15T03:43:20+05:30"},
      {"east past midnight", kolkata, 1704052800, 0, "2024-01-01T01:30:00+05:30"},
      {"west", newfoundland, 1700000000, 0, "2023-11-14T18:43:20-03:30"},
      {"west before midnight", newfoundland, 1704067200, 0, "2023-12-31T20:30:00-03:30"},
      {"seconds in the offset", withSeconds, 1700000000, 0, "2023-11-14T21:11:17-01:02"},
      {"under a minute west", under, 1700000000, 0, "2023-11-14T22:12:50+00:00"},
      {"under a minute east", overUnder, 1700000000, 0, "2023-11-14T22:14:19+00:00"},
      {"one minute west", minute, 1700000000, 0, "2023-11-14T22:12:20-00:01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, formatTimestamp(Instant{c.Seconds, c.Nanoseconds, 0}, c.In));
  }
}

TEST(BuildLogNameTest, UsesTheLocalDateOfTheSameReading) {
  const Zone utc = utcZone();
  const Zone london = zoneFile("Europe/London");
  const Zone kolkata = fixedZone(5 * 3600 + 30 * 60);
  const Zone west = fixedZone(-10 * 3600);
  const struct {
    const char* Name;
    const Zone& In;
    int64_t Seconds;
    int32_t Nanoseconds;
    const char* WantName;
    const char* WantStart;
  } kCases[] = {
      {"utc", utc, 1700000000, 0, "build_20231114.log",
       "Process started at: 2023-11-14T22:13:20Z\n"},
      {"just before local midnight", kolkata, 1699986599, 900000000, "build_20231114.log",
       "Process started at: 2023-11-14T23:59:59+05:30\n"},
      {"local midnight", kolkata, 1699986600, 0, "build_20231115.log",
       "Process started at: 2023-11-15T00:00:00+05:30\n"},
      {"a day behind UTC", west, 1704070800, 0, "build_20231231.log",
       "Process started at: 2023-12-31T15:00:00-10:00\n"},
      {"summer time after UTC midnight", london, 1721086200, 0, "build_20240716.log",
       "Process started at: 2024-07-16T00:30:00+01:00\n"},
      {"year 10000", utc, 253402300800, 0, "build_100000101.log",
       "Process started at: 10000-01-01T00:00:00Z\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const Instant start{c.Seconds, c.Nanoseconds, 0};
    EXPECT_EQ(c.WantName, buildLogName(start, c.In));
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
    Fd reader(fds[0]);
    BuildLog log(Fd(fds[1]), c.In);
    logStartTime(log, start);
    char buffer[256];
    ssize_t n = recv(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(c.WantStart, std::string(buffer, static_cast<std::size_t>(n)));
  }
}

TEST(BuildLogNameTest, NextDayIsTheLocalCalendarsNextDay) {
  const Zone utc = utcZone();
  const Zone kolkata = fixedZone(5 * 3600 + 30 * 60);
  const Zone west = fixedZone(-10 * 3600);
  const struct {
    const char* Name;
    const Zone& In;
    int64_t Seconds;
    const char* Want;
  } kCases[] = {
      {"within a month", utc, 1700000000, "build_20231115.log"},
      {"just before local midnight", kolkata, 1699986599, "build_20231115.log"},
      {"local midnight", kolkata, 1699986600, "build_20231116.log"},
      {"the last day of a year, a day behind UTC", west, 1704070800, "build_20240101.log"},
      {"the last day of February in a leap year", utc, 1709078400, "build_20240229.log"},
      {"the last day of February in another year", utc, 1677542400, "build_20230301.log"},
      {"year 9999 to 10000", utc, 253402214400, "build_100000101.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, nextDayLogName(Instant{c.Seconds, 0, 0}, c.In));
  }
}

// A build log on a socket that keeps write boundaries, so that each write
// of the log reads back as one message.
class WriteRecorder {
 public:
  explicit WriteRecorder(const Zone& zone, bool endsMidLine = false) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      reader_ = Fd(fds[0]);
      log_ = BuildLog(Fd(fds[1]), zone, endsMidLine);
      open_ = true;
    }
  }

  bool open() const { return open_; }
  BuildLog& log() { return log_; }

  // Every write made so far, in order.
  std::vector<std::string> writes() {
    std::vector<std::string> all;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      ssize_t n = recv(reader_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        break;
      }
      all.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  Fd reader_;
  BuildLog log_;
  bool open_ = false;
};

// True when line is prefix, the timestamp in zone of a second between before
// and after, then suffix: for the one line whose stamp is the clock's.
bool stampedBetween(const std::string& line, const std::string& prefix, const Instant& before,
                    const Instant& after, const Zone& zone, const std::string& suffix) {
  for (int64_t s = before.UnixSeconds; s <= after.UnixSeconds; ++s) {
    std::string want = prefix;
    want.append(formatTimestamp(Instant{s, 0, 0}, zone)).append(suffix);
    if (line == want) return true;
  }
  return false;
}

TEST(BuildLogLinesTest, EachLineIsOneWholeWrite) {
  const Zone kolkata = fixedZone(5 * 3600 + 30 * 60);
  const Instant start{1700000000, 123456789, 0};
  const Instant build{1700000042, 999999999, 0};
  const Instant failed{1700000100, 0, 0};
  WriteRecorder recorder(kolkata);
  ASSERT_TRUE(recorder.open());
  BuildLog& log = recorder.log();
  logStartTime(log, start);
  logBuildInfo(log, build, "app", "1.0", "linux/amd64,linux/arm64", "reg.example/mirror",
               1500000000);
  logBuildInfo(log, build, "", "", "", "", 0);
  logErrorInfo(log, failed, "Error parsing YAML: line 3: bad\nline 4: worse");
  logErrorInfo(log, failed, "");
  logErrorInfo(log, failed, std::string("Error generating Dockerfile for x:a") + '\0' + "b");
  const Instant before = now();
  logCompletion(log, 3723500000000, 2, 3);
  logCompletion(log, -1, -1, 0);
  const Instant after = now();
  std::vector<std::string> writes = recorder.writes();
  ASSERT_EQ(8u, writes.size());
  EXPECT_EQ((std::vector<std::string>{
                "Process started at: 2023-11-15T03:43:20+05:30\n",
                "2023-11-15T03:44:02+05:30 | Image: app | Tag: 1.0 | Platforms: "
                "linux/amd64,linux/arm64 | Pushed to: reg.example/mirror/app:1.0 | Duration: "
                "1.5s\n",
                "2023-11-15T03:44:02+05:30 | Image:  | Tag:  | Platforms:  | Pushed to: /: | "
                "Duration: 0s\n",
                "2023-11-15T03:45:00+05:30 | Error parsing YAML: line 3: bad\nline 4: worse\n",
                "2023-11-15T03:45:00+05:30 | \n",
                std::string("2023-11-15T03:45:00+05:30 | Error generating Dockerfile for x:a") +
                    '\0' + "b\n",
            }),
            std::vector<std::string>(writes.begin(), writes.begin() + 6));
  // The completion block is one write, so no line of another run can come
  // between its lines.
  EXPECT_TRUE(stampedBetween(writes[6], "Build completed at: ", before, after, kolkata,
                             "\nTotal images built: 2\nTotal tags processed: 3\n"
                             "Total execution time: 1h2m3.5s\n"))
      << writes[6];
  EXPECT_TRUE(stampedBetween(writes[7], "Build completed at: ", before, after, kolkata,
                             "\nTotal images built: -1\nTotal tags processed: 0\n"
                             "Total execution time: -1ns\n"))
      << writes[7];
}

TEST(BuildLogLinesTest, EndsALineLeftWithoutItsLineFeedInTheSameWrite) {
  const Zone utc = utcZone();
  WriteRecorder recorder(utc, true);
  ASSERT_TRUE(recorder.open());
  const Instant start{1700000000, 0, 0};
  logStartTime(recorder.log(), start);
  logErrorInfo(recorder.log(), start, "next");
  EXPECT_EQ((std::vector<std::string>{"\nProcess started at: 2023-11-14T22:13:20Z\n",
                                      "2023-11-14T22:13:20Z | next\n"}),
            recorder.writes());
}

// A fresh directory made the working directory for one test.
class InTempDir : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedChdir cwd_{dir_.path()};
};

using BuildLogFileTest = InTempDir;

TEST_F(BuildLogFileTest, ALineCutShortIsEndedBeforeTheNext) {
  const Zone utc = utcZone();
  const Instant start{1700000000, 0, 0};
  const std::string startLine = "Process started at: 2023-11-14T22:13:20Z\n";  // 41 bytes
  const std::string errorLine = "2023-11-14T22:13:20Z | Error reading YAML file: gone\n";
  Fd file;
  ASSERT_EQ("", openForAppend("build.log", &file).Message);
  BuildLog log(std::move(file), utc);
  {
    // Room for the start line and ten bytes: the error line is cut there and
    // the line after it finds no room at all.
    ScopedFileSizeLimit limit(51);
    ASSERT_TRUE(limit.set());
    logStartTime(log, start);
    logErrorInfo(log, start, "Error reading YAML file: gone");
    logStartTime(log, start);
  }
  EXPECT_EQ(startLine + errorLine.substr(0, 10), slurp("build.log"));
  logStartTime(log, start);
  logStartTime(log, start);
  EXPECT_EQ(startLine + errorLine.substr(0, 10) + "\n" + startLine + startLine, slurp("build.log"));
}

volatile sig_atomic_t interruptions = 0;
void countInterruption(int) { interruptions = interruptions + 1; }

TEST(BuildLogPipeTest, AShortWriteIsFollowedByTheRest) {
  // A write into a full pipe that a signal interrupts returns what it has
  // written so far; the rest must follow.
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  Fd reader(fds[0]);
  const Zone utc = utcZone();
  BuildLog log(Fd(fds[1]), utc);
  std::string message(4 << 20, 'x');
  message[12345] = 'y';
  std::string got;
  std::thread slowReader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the writer is the one to be interrupted
    char buffer[4096];
    for (;;) {
      ssize_t n = read(reader.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.size() % std::size_t{256 << 10} == 0) usleep(2000);
    }
  });
  struct sigaction interrupt {};
  interrupt.sa_handler = countInterruption;  // no SA_RESTART
  sigemptyset(&interrupt.sa_mask);
  struct sigaction old {};
  sigaction(SIGALRM, &interrupt, &old);
  interruptions = 0;
  struct itimerval every {
    {0, 1000}, { 0, 1000 }
  };
  setitimer(ITIMER_REAL, &every, nullptr);
  logErrorInfo(log, Instant{1700000000, 0, 0}, message);
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  log = BuildLog();  // closes the write end, ending the reader
  slowReader.join();
  EXPECT_GT(interruptions, 0);
  EXPECT_TRUE(got == "2023-11-14T22:13:20Z | " + message + "\n")
      << "got " << got.size() << " bytes";
}

TEST(BuildLogLinesTest, CompletionReadsTheClock) {
  const Zone utc = utcZone();
  WriteRecorder recorder(utc);
  ASSERT_TRUE(recorder.open());
  const Instant before = now();
  logCompletion(recorder.log(), 90 * kSecond, 1, 4);
  const Instant after = now();
  std::vector<std::string> writes = recorder.writes();
  ASSERT_EQ(1u, writes.size());
  EXPECT_TRUE(stampedBetween(writes[0], "Build completed at: ", before, after, utc,
                             "\nTotal images built: 1\nTotal tags processed: 4\n"
                             "Total execution time: 1m30s\n"))
      << writes[0];
}

// Every form the writer makes is read back whole by the readers the log's
// judge uses, and the same text cut short by a byte or with a byte more is
// not: the boundaries of each unit, both signs and the extremes.
TEST(LogFormsTest, TheReadersTakeEveryFormTheWriterMakes) {
  const int64_t kDurations[] = {0,
                                1,
                                999,
                                1000,
                                1001,
                                999999,
                                1000000,
                                999999999,
                                kSecond,
                                kSecond + 1,
                                59 * kSecond + 999999999,
                                60 * kSecond,
                                3599 * kSecond,
                                3600 * kSecond,
                                3600 * kSecond + 1,
                                -1,
                                -1000,
                                -1500000,
                                -3600 * kSecond,
                                kMax,
                                kMin,
                                kMin + 1};
  for (int64_t nanoseconds : kDurations) {
    const std::string text = formatDuration(nanoseconds);
    SCOPED_TRACE(text);
    EXPECT_TRUE(isDuration(text));
    EXPECT_FALSE(isDuration(text.substr(0, text.size() - 1)));
    EXPECT_FALSE(isDuration(text + "s"));
  }

  const Zone zones[] = {utcZone(), fixedZone(5 * 3600 + 30 * 60), fixedZone(-(3 * 3600 + 30 * 60)),
                        fixedZone(-30), fixedZone(-(23 * 3600 + 59 * 60))};
  const int64_t kSeconds[] = {0, -1, 1709164800, 253402300799, 253402300800, kMax, kMin};
  for (const Zone& zone : zones) {
    for (int64_t seconds : kSeconds) {
      const std::string text = formatTimestamp(Instant{seconds, 999999999, 0}, zone);
      SCOPED_TRACE(text);
      EXPECT_TRUE(isTimestamp(text));
      EXPECT_EQ(timestampAt(text + std::string(kFieldSeparator) + "x"), text.size());
      EXPECT_FALSE(isTimestamp(text.substr(0, text.size() - 1)));
      EXPECT_FALSE(isTimestamp(text + "0"));
    }
  }

  // The counts of the completion block, as it writes them.
  const long kCounts[] = {
      0, 1, 980, -1, std::numeric_limits<long>::max(), std::numeric_limits<long>::min()};
  const Zone utc = utcZone();
  for (long count : kCounts) {
    SCOPED_TRACE(count);
    WriteRecorder recorder(utc);
    ASSERT_TRUE(recorder.open());
    logCompletion(recorder.log(), 0, count, count);
    const std::vector<std::string> writes = recorder.writes();
    ASSERT_EQ(1u, writes.size());
    for (std::string_view prefix : {kImagesLinePrefix, kTagsLinePrefix}) {
      const std::size_t at = writes[0].find(prefix);
      ASSERT_NE(at, std::string::npos);
      const std::size_t start = at + prefix.size();
      const std::string text = writes[0].substr(start, writes[0].find('\n', start) - start);
      EXPECT_TRUE(isCount(text));
      EXPECT_EQ(text, std::to_string(count));
      EXPECT_FALSE(isCount(text + "s"));
    }
  }
}

// The lines formed in place hold their widest values whole.
TEST(BuildLogLinesTest, FixedLinesHoldTheirWidestValues) {
  const Zone west = fixedZone(-(23 * 3600 + 59 * 60));
  WriteRecorder recorder(west);
  ASSERT_TRUE(recorder.open());
  logStartTime(recorder.log(), Instant{kMin, 0, 0});
  const long kLongMin = std::numeric_limits<long>::min();
  logCompletion(recorder.log(), kMin, kLongMin, kLongMin);
  const std::vector<std::string> writes = recorder.writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ("Process started at: " + formatTimestamp(Instant{kMin, 0, 0}, west) + "\n", writes[0]);
  const std::string kEnd = "\nTotal images built: " + std::to_string(kLongMin) +
                           "\nTotal tags processed: " + std::to_string(kLongMin) +
                           "\nTotal execution time: -2562047h47m16.854775808s\n";
  EXPECT_TRUE(writes[1].ends_with(kEnd)) << writes[1];
}

// Under an address-space limit a line too large to be formed is replaced by
// a fixed error line, and the completion block still goes out whole.
TEST(BuildLogLinesTest, ALineThatCannotBeFormedIsReplaced) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
  }
  const Zone utc = utcZone();
  WriteRecorder recorder(utc);
  ASSERT_TRUE(recorder.open());
  const std::string huge(std::size_t{64} << 20, 'x');
  const Instant before = now();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = currentAddressSpace() + (std::size_t{16} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
    logErrorInfo(recorder.log(), before, huge);
    logBuildInfo(recorder.log(), before, huge, "1", "linux/amd64", "t", 0);
    logCompletion(recorder.log(), kSecond, 0, 2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Instant after = now();
  const std::vector<std::string> writes = recorder.writes();
  ASSERT_EQ(3u, writes.size());
  for (std::size_t i : {0u, 1u}) {
    EXPECT_TRUE(
        stampedBetween(writes[i], "", before, after, utc,
                       " | Error: a log line could not be formed: cannot allocate memory\n"))
        << writes[i];
  }
  EXPECT_TRUE(
      writes[2].ends_with("\nTotal images built: 0\nTotal tags processed: 2\n"
                          "Total execution time: 1s\n"))
      << writes[2];
}

using OpenBuildLogTest = InTempDir;

TEST_F(OpenBuildLogTest, AppendsRunsInOrderToOneFile) {
  const Zone& local = localZone();
  const Instant first{1700000000, 0, 0};
  const Instant second{1700000600, 0, 0};
  const std::string name = buildLogName(first, local);
  ASSERT_EQ(name, buildLogName(second, local));  // ten minutes apart, the same local day
  Instant before;
  Instant after;
  ScopedUmask mask(022);
  {
    BuildLog log;
    ASSERT_EQ("", openBuildLog(first, &log).Message);
    logStartTime(log, first);
    logErrorInfo(log, first, "Error reading YAML file: open images.yaml: gone");
  }
  {
    BuildLog log;
    ASSERT_EQ("", openBuildLog(second, &log).Message);
    logStartTime(log, second);
    before = now();
    logCompletion(log, 5 * kSecond, 0, 0);
    after = now();
  }
  EXPECT_EQ(0644u, permissionBits(name));
  const std::string contents = slurp(name);
  const std::string firstStamp = formatTimestamp(first, local);
  const std::string secondStamp = formatTimestamp(second, local);
  const std::string wantPrefix = "Process started at: " + firstStamp + "\n" + firstStamp +
                                 " | Error reading YAML file: open images.yaml: gone\n" +
                                 "Process started at: " + secondStamp + "\n";
  ASSERT_EQ(wantPrefix, contents.substr(0, wantPrefix.size()));
  // The completion stamp is the clock's, read during the call.
  EXPECT_TRUE(stampedBetween(contents.substr(wantPrefix.size()), "Build completed at: ", before,
                             after, local,
                             "\nTotal images built: 0\nTotal tags processed: 0\n"
                             "Total execution time: 5s\n"))
      << contents;
}

TEST_F(OpenBuildLogTest, OpensWriteOnlyForAppendingAndCloseOnExec) {
  const Instant start{1700000000, 0, 0};
  BuildLog log;
  ASSERT_EQ("", openBuildLog(start, &log).Message);
  // The log's descriptor is the lowest one open after the call's own.
  const std::string name = buildLogName(start, localZone());
  std::string seen;
  for (int fd = 3; fd < 64 && seen.empty(); ++fd) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == dir_ / name) {
      seen = name;
      EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(O_WRONLY | O_APPEND, fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND));
    }
  }
  EXPECT_EQ(name, seen) << "the log is not open";
}

TEST_F(OpenBuildLogTest, ARunAfterATornLineStartsWithALineFeed) {
  const Instant start{1700000000, 0, 0};
  const Zone& local = localZone();
  const std::string name = buildLogName(start, local);
  const std::string startLine = "Process started at: " + formatTimestamp(start, local) + "\n";
  const struct {
    const char* Name;
    std::string Before;
    std::string After;
  } kCases[] = {
      {"torn", "2023-11-14T22:13:20Z | Err", "2023-11-14T22:13:20Z | Err\n" + startLine},
      {"whole", "one\n", "one\n" + startLine},
      {"empty", "", startLine},
      {"only a line feed", "\n", "\n" + startLine},
      {"torn by a NUL", std::string("a\0", 2), std::string("a\0\n", 3) + startLine},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    { std::ofstream(name, std::ios::binary | std::ios::trunc) << c.Before; }
    BuildLog log;
    ASSERT_EQ("", openBuildLog(start, &log).Message);
    logStartTime(log, start);
    EXPECT_EQ(c.After, slurp(name));
  }
}

TEST_F(OpenBuildLogTest, FailsWithTheOpenError) {
  const Instant start{1700000000, 0, 0};
  const std::string name = buildLogName(start, localZone());
  ASSERT_EQ(0, mkdir(name.c_str(), 0755));
  BuildLog log;
  EXPECT_EQ("open " + name + ": is a directory", openBuildLog(start, &log).Message);
}

TEST_F(OpenBuildLogTest, IgnoresFailedWrites) {
  const Instant start{1700000000, 0, 0};
  const std::string name = buildLogName(start, localZone());
  ASSERT_EQ(0, symlink("/dev/full", name.c_str()));
  BuildLog log;
  ASSERT_EQ("", openBuildLog(start, &log).Message);
  Fd device;
  ASSERT_EQ("", openForAppend(name, &device).Message);
  ASSERT_EQ(-1, write(device.get(), "x", 1));
  ASSERT_EQ(ENOSPC, errno);
  // Every write to the device fails: the log calls still return, none of
  // them retrying a failed write.
  logStartTime(log, start);
  logBuildInfo(log, start, "app", "1", "p", "t", 1);
  logErrorInfo(log, start, "message");
  logCompletion(log, 1, 1, 1);
}

}  // namespace
}  // namespace republish
