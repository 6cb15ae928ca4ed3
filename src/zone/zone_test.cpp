#include "zone/zone.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "log/build_log.h"
#include "test_support.h"

namespace republish {
namespace {

constexpr int64_t k1900 = -2208988800;  // 1900-01-01T00:00:00Z
constexpr int64_t k2200 = 7258118400;   // 2200-01-01T00:00:00Z
constexpr int64_t kHour = 3600;

// Points TZ at a zone file for the C library and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& value) : tz_("TZ", value.c_str()) { tzset(); }
  ~ScopedTz() {
    tz_.restore();
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  ScopedEnv tz_;
};

// The pieces of a TZif file, written by makeTzif.
struct TzifSpec {
  char Version = '2';
  std::vector<int64_t> Times;
  std::vector<uint8_t> Indices;
  std::vector<ZoneType> Types = {ZoneType{}};
  std::string Abbreviations = std::string("XYZ\0", 4);
  std::string Footer;  // without its newlines; version 2 and later only
};

void putBigEndian(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

std::string makeHeader(const TzifSpec& spec) {
  std::string out = "TZif";
  out.push_back(spec.Version);
  out.append(15, '\0');
  putBigEndian(&out, 0, 4);  // UT indicators
  putBigEndian(&out, 0, 4);  // standard-time indicators
  putBigEndian(&out, 0, 4);  // leap seconds
  putBigEndian(&out, spec.Times.size(), 4);
  putBigEndian(&out, spec.Types.size(), 4);
  putBigEndian(&out, spec.Abbreviations.size(), 4);
  return out;
}

std::string makeData(const TzifSpec& spec, int timeBytes) {
  std::string out;
  for (int64_t t : spec.Times) {
    putBigEndian(&out, static_cast<uint64_t>(t), timeBytes);
  }
  for (uint8_t index : spec.Indices) {
    out.push_back(static_cast<char>(index));
  }
  for (const ZoneType& type : spec.Types) {
    putBigEndian(&out, static_cast<uint32_t>(type.UtcOffset), 4);
    out.push_back(type.IsDst ? '\1' : '\0');
    out.push_back('\0');
  }
  out.append(spec.Abbreviations);
  return out;
}

// A TZif file with both data blocks (the first with 32-bit times) for
// versions 2 and later.
std::string makeTzif(const TzifSpec& spec) {
  std::string out = makeHeader(spec) + makeData(spec, 4);
  if (spec.Version != '\0') {
    out += makeHeader(spec) + makeData(spec, 8) + "\n" + spec.Footer + "\n";
  }
  return out;
}

// A zone of one transition, into a standard type, after which the footer's
// rule holds.
std::string ruleZone(const std::string& footer, int64_t from = 0) {
  TzifSpec spec;
  spec.Times = {from};
  spec.Indices = {0};
  spec.Footer = footer;
  return makeTzif(spec);
}

// The C library's offset at an instant under the TZ in force.
long cOffsetAt(int64_t t) {
  time_t value = static_cast<time_t>(t);
  struct tm fields {};
  if (localtime_r(&value, &fields) == nullptr) {
    return std::numeric_limits<long>::min();
  }
  return fields.tm_gmtoff;
}

// Instants to compare for a zone: an even sweep from 1900 to 2200, each
// transition and its neighbours, and, past the last transition, every change
// the C library makes over the following decades, found by bisection.
std::vector<int64_t> probeInstants(const Zone& zone) {
  std::vector<int64_t> instants;
  // An odd step, so that the sweep lands on every time of day.
  const int64_t step = (k2200 - k1900) / 2000 + 7;
  for (int64_t t = k1900; t < k2200; t += step) {
    instants.push_back(t);
  }
  for (int64_t t : zone.Transitions) {
    if (t > std::numeric_limits<int64_t>::min() && t < std::numeric_limits<int64_t>::max()) {
      instants.insert(instants.end(), {t - 1, t, t + 1});
    }
  }
  if (zone.HasRule && zone.Rule.HasDst) {
    const int64_t from =
        zone.Transitions.empty() ? 0 : std::max<int64_t>(zone.Transitions.back(), 0);
    const int64_t sampleStep = int64_t{13} * 24 * kHour;
    long previous = cOffsetAt(from);
    for (int64_t t = from + sampleStep; t < from + int64_t{60} * 366 * 24 * kHour;
         t += sampleStep) {
      long offset = cOffsetAt(t);
      if (offset != previous) {
        int64_t low = t - sampleStep;  // offset is previous here
        int64_t high = t;              // and the new one here
        while (high - low > 1) {
          int64_t middle = low + (high - low) / 2;
          (cOffsetAt(middle) == previous ? low : high) = middle;
        }
        instants.insert(instants.end(), {high - 1, high});
        previous = offset;
      }
    }
  }
  return instants;
}

// Local time as "YYYY-MM-DD hh:mm:ss +offset", ours and the C library's.
std::string describe(const LocalTime& local) {
  char text[80];
  snprintf(text, sizeof text, "%lld-%02u-%02u %02d:%02d:%02d %+d",
           static_cast<long long>(local.Date.Year), local.Date.Month, local.Date.Day, local.Hour,
           local.Minute, local.Second, local.UtcOffset);
  return text;
}

std::string cDescribe(int64_t t) {
  time_t value = static_cast<time_t>(t);
  struct tm fields {};
  if (localtime_r(&value, &fields) == nullptr) {
    return "(none)";
  }
  LocalTime local;
  local.Date = CivilDate{fields.tm_year + int64_t{1900}, static_cast<unsigned>(fields.tm_mon + 1),
                         static_cast<unsigned>(fields.tm_mday)};
  local.Hour = fields.tm_hour;
  local.Minute = fields.tm_min;
  local.Second = fields.tm_sec;
  local.UtcOffset = static_cast<int32_t>(fields.tm_gmtoff);
  return describe(local);
}

// Compares our local times with the C library's for a zone file; returns the
// number of instants that differ and records the first few as failures.
// Zones that count leap seconds are compared by offset alone: the C library
// takes their clock fields off by the leap seconds so far, which a system
// clock that does not count them must not.
int compareWithCLibrary(const std::string& path, const Zone& zone) {
  ScopedTz tz(path);
  const bool leapSeconds = path.find("/right/") != std::string::npos;
  int differences = 0;
  for (int64_t t : probeInstants(zone)) {
    std::string want;
    std::string got;
    if (leapSeconds) {
      want = std::to_string(cOffsetAt(t));
      got = std::to_string(utcOffsetAt(zone, t));
    } else {
      want = cDescribe(t);
      got = describe(localTimeAt(zone, t));
    }
    if (got != want) {
      if (++differences <= 3) {
        ADD_FAILURE() << path << " at " << t << ": " << got << ", C library " << want;
      }
    }
  }
  return differences;
}

TEST(ZoneFilesTest, AgreeWithTheCLibraryForEveryInstalledZone) {
  const std::filesystem::path root = "/usr/share/zoneinfo";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << "tzdata is not installed";
  std::unordered_set<std::string> seen;
  int zones = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    const std::string path = entry.path().string();
    std::string bytes = slurp(path);
    // Skip the tables beside the zones and copies of a zone already compared.
    if (bytes.compare(0, 4, "TZif") != 0 || !seen.insert(bytes).second) {
      continue;
    }
    SCOPED_TRACE(path);
    Zone zone;
    Error err = loadZoneFile(path, &zone);
    ASSERT_EQ("", err.Message);
    EXPECT_EQ(0, compareWithCLibrary(path, zone));
    ++zones;
  }
  // Debian's tzdata holds several hundred distinct zones; far fewer means the
  // walk went wrong.
  EXPECT_GT(zones, 300);
}

TEST(ZoneFilesTest, FooterRulesAgreeWithTheCLibrary) {
  const char* const kRules[] = {
      "<+0330>-3:30",
      "EST5EDT,M3.2.0,M11.1.0",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",             // southern hemisphere
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",          // negative time of day
      "EET-2EEST,M3.4.4/50,M10.4.4/50",           // hours beyond a day
      "AAA0BBB-1,M3.1.0/167,M10.1.0/-167",        // the extremes of the time
      "XXX3EDT4,0/0,J365/25",                     // daylight-saving all year
      "IST-1GMT0,M10.5.0,M3.5.0/1",               // negative daylight saving
      "ABC-5:30:15DEF-6:45:30,J60/12:30:45,300",  // Jn past February, n, seconds
      "ABC+3DEF,59,J59/1",
      "XYZ0ABC-1,M2.5.0,M10.5.0",  // week 5 of February
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
      "<-03>3<-02>,M1.1.0/0,M12.5.6/24",  // changes near the new year
  };
  TempDir dir;
  for (const char* rule : kRules) {
    SCOPED_TRACE(rule);
    const std::string path = dir.write("zone", ruleZone(rule));
    Zone zone;
    ASSERT_EQ("", loadZoneFile(path, &zone).Message);
    EXPECT_EQ(0, compareWithCLibrary(path, zone));
  }
}

TEST(ZoneFilesTest, VersionOneFileUsesItsThirtyTwoBitData) {
  TzifSpec spec;
  spec.Version = '\0';
  spec.Times = {-1000, 0, 1000};
  spec.Indices = {1, 2, 0};
  spec.Types = {ZoneType{3600, false}, ZoneType{7200, true}, ZoneType{-1800, false}};
  Zone zone;
  ASSERT_EQ("", parseZone(makeTzif(spec), &zone).Message);
  const struct {
    int64_t At;
    int32_t Want;
  } kCases[] = {
      {-1001, 3600},  // before the first transition: the first standard type
      {-1000, 7200},
      {-1, 7200},
      {0, -1800},
      {999, -1800},
      {1000, 3600},  // the last transition's type from then on
      {std::numeric_limits<int64_t>::max(), 3600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.At);
    EXPECT_EQ(c.Want, utcOffsetAt(zone, c.At));
  }
}

// Before the first transition the first standard-time type holds, or the
// first type when all are daylight-saving time, as in the C library.
TEST(ZoneFilesTest, BeforeTheFirstTransitionTheFirstStandardTypeHolds) {
  const struct {
    const char* Name;
    std::vector<ZoneType> Types;
    int32_t Want;
  } kCases[] = {
      {"standard first", {{3600, false}, {7200, true}, {-1800, false}}, 3600},
      {"daylight-saving first", {{7200, true}, {-1800, true}, {3600, false}}, 3600},
      {"all daylight-saving", {{7200, true}, {3600, true}, {-1800, true}}, 7200},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TzifSpec spec;
    spec.Times = {0, 1000};
    spec.Indices = {1, 2};
    spec.Types = c.Types;
    const std::string path = dir.write("zone", makeTzif(spec));
    Zone zone;
    ASSERT_EQ("", loadZoneFile(path, &zone).Message);
    EXPECT_EQ(c.Want, utcOffsetAt(zone, -1));
    EXPECT_EQ(c.Types[1].UtcOffset, utcOffsetAt(zone, 0));
    EXPECT_EQ(c.Types[2].UtcOffset, utcOffsetAt(zone, 1000));
    EXPECT_EQ(0, compareWithCLibrary(path, zone));
  }
}

TEST(ZoneFilesTest, RuleHoldsForExtremeInstants) {
  Zone zone;
  ASSERT_EQ("", parseZone(ruleZone("EST5EDT,M3.2.0,M11.1.0"), &zone).Message);
  EXPECT_EQ(-5 * kHour, utcOffsetAt(zone, std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(0, utcOffsetAt(zone, std::numeric_limits<int64_t>::min()));  // the initial type
  EXPECT_EQ("292277026596-12-04T10:30:07-05:00",
            formatTimestamp(Instant{std::numeric_limits<int64_t>::max(), 0, 0}, zone));
}

TEST(ZoneFilesTest, ZoneWithOnlyAZeroOffsetTypeNamedOtherThanUtcWritesZ) {
  TzifSpec spec;
  spec.Footer = "XYZ0";
  Zone zone;
  ASSERT_EQ("", parseZone(makeTzif(spec), &zone).Message);
  EXPECT_EQ("2023-11-14T22:13:20Z", formatTimestamp(Instant{1700000000, 0, 0}, zone));
}

// Builds a file, then changes the bytes at offset pos to the given ones.
std::string patched(std::string bytes, std::size_t pos, const std::string& with) {
  bytes.replace(pos, with.size(), with);
  return bytes;
}

std::string u32(uint32_t value) {
  std::string out;
  putBigEndian(&out, value, 4);
  return out;
}

TEST(ZoneFilesTest, RefusesCorruptedFiles) {
  TzifSpec spec;
  spec.Times = {0, 100};
  spec.Indices = {1, 0};
  spec.Types = {ZoneType{0, false}, ZoneType{3600, true}};
  spec.Footer = "XYZ0";
  const std::string good = makeTzif(spec);
  const std::size_t second = makeHeader(spec).size() + makeData(spec, 4).size();
  const std::size_t data = second + 44;
  // Offsets of the counts within a header.
  const std::size_t kIsUt = 20, kLeap = 28, kTime = 32, kType = 36, kChar = 40;
  const std::size_t types = data + 2 * sizeof(int64_t) + 2;

  const struct {
    const char* Name;
    std::string Bytes;
    const char* Want;
  } kCases[] = {
      {"empty", "", "not a zone file"},
      {"bad magic", patched(good, 0, "TZiF"), "not a zone file"},
      {"bad version", patched(good, 4, "5"), "unknown version"},
      {"version 1 in the second header", patched(good, second + 4, "1"), "unknown version"},
      {"no types", patched(good, kType, u32(0)), "bad type count"},
      {"too many types", patched(good, kType, u32(257)), "bad type count"},
      {"no abbreviations", patched(good, kChar, u32(0)), "bad abbreviation count"},
      {"huge abbreviation count", patched(good, second + kChar, u32(0xFFFFFFFF)),
       "bad abbreviation count"},
      {"indicator count not the type count", patched(good, kIsUt, u32(1)), "bad indicator count"},
      {"huge transition count", patched(good, kTime, u32(0xFFFFFFFF)), "too many transitions"},
      {"transition count past the data", patched(good, second + kTime, u32(0x10000)),
       "truncated data"},
      {"first block past the file", patched(good, kTime, u32(0x10000)), "truncated data"},
      {"huge leap count", patched(good, second + kLeap, u32(0x40000000)), "too many leap seconds"},
      {"leap count past the data", patched(good, second + kLeap, u32(100)), "truncated data"},
      {"transitions out of order", patched(good, data + 7, "\xC8"), "transitions out of order"},
      {"transition type out of range", patched(good, data + 16, "\x02"), "bad transition type"},
      {"offset out of range", patched(good, types, u32(0x80000000)), "bad offset"},
      {"offset past 26 hours", patched(good, types, u32(93600)), "bad offset"},
      {"bad daylight-saving flag", patched(good, types + 4, "\x02"), "bad daylight-saving flag"},
      {"abbreviation index out of range", patched(good, types + 5, "\x04"),
       "bad abbreviation index"},
      {"no footer", good.substr(0, good.size() - 6), "missing footer"},
      {"unterminated footer", good.substr(0, good.size() - 1), "unterminated footer"},
      {"garbage footer", patched(good, good.size() - 5, "X!Z0"), "bad standard time in rule"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Zone zone = utcZone();
    EXPECT_EQ(c.Want, parseZone(c.Bytes, &zone).Message);
    EXPECT_EQ(1u, zone.Types.size());
    EXPECT_TRUE(zone.Transitions.empty());
  }
  Zone zone;
  ASSERT_EQ("", parseZone(good, &zone).Message);
  EXPECT_EQ(3600, utcOffsetAt(zone, 99));
}

TEST(ZoneFilesTest, RefusesEveryTruncationOfARealFile) {
  const std::string kPaths[] = {"/usr/share/zoneinfo/Europe/London",
                                "/usr/share/zoneinfo/America/New_York"};
  for (const std::string& path : kPaths) {
    const std::string bytes = slurp(path);
    ASSERT_FALSE(bytes.empty()) << path;
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      Zone zone = utcZone();
      Error err = parseZone(std::string_view(bytes).substr(0, length), &zone);
      ASSERT_TRUE(err.failed()) << path << " cut to " << length;
      ASSERT_EQ(1u, zone.Types.size());
    }
    Zone zone;
    EXPECT_EQ("", parseZone(bytes, &zone).Message) << path;
  }
}

TEST(ZoneFilesTest, SurvivesEveryByteOfARealFileCorrupted) {
  const std::string bytes = slurp("/usr/share/zoneinfo/America/Sao_Paulo");
  ASSERT_FALSE(bytes.empty());
  const char kValues[] = {'\x00', '\x01', '\x7F', '\x80', '\xFF', '\n'};
  int loaded = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
    for (char value : kValues) {
      std::string corrupted = bytes;
      corrupted[pos] = value;
      Zone zone;
      if (parseZone(corrupted, &zone).failed()) {
        continue;
      }
      ++loaded;
      // What loads is consistent: every index is in range and every offset
      // within the format's bounds.
      ASSERT_LT(zone.InitialType, zone.Types.size());
      ASSERT_EQ(zone.Transitions.size(), zone.TransitionType.size());
      for (uint8_t index : zone.TransitionType) {
        ASSERT_LT(index, zone.Types.size());
      }
      for (int64_t t = k1900; t < k2200; t += int64_t{397} * 24 * kHour) {
        int32_t offset = utcOffsetAt(zone, t);
        ASSERT_GE(offset, -89999);
        ASSERT_LE(offset, 93599);
      }
    }
  }
  // Many changes (in abbreviations, in times that stay in order) still load.
  EXPECT_GT(loaded, 0);
}

TEST(ZoneFilesTest, LoadErrorsNameTheFile) {
  TempDir dir;
  const std::string garbage = dir.write("garbage", "TZif2 and then nothing");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string large = dir.write("large", "TZif2");
  std::filesystem::resize_file(large, (1 << 20) + 1);
  const struct {
    std::string Path;
    std::string Want;
  } kCases[] = {
      {dir.path() + "/missing", "open " + dir.path() + "/missing: no such file or directory"},
      {garbage + "/below", "open " + garbage + "/below: not a directory"},
      {dir.path(), dir.path() + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},  // refused without blocking
      {"/dev/zero", "/dev/zero: not a regular file"},
      {large, large + ": larger than 1048576 bytes"},
      {garbage, garbage + ": truncated header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Path);
    Zone zone;
    EXPECT_EQ(c.Want, loadZoneFile(c.Path, &zone).Message);
  }
}

// A fixed-offset zone file.
std::string fixedZone(int32_t offset) {
  TzifSpec spec;
  spec.Types = {ZoneType{offset, false}};
  return makeTzif(spec);
}

TEST(ChooseZoneTest, FollowsTz) {
  TempDir first;
  TempDir second;
  const std::string absolute = first.write("abs/zone", fixedZone(5 * 3600));
  first.write("Only/First", fixedZone(1 * 3600));
  first.write("Broken/Zone", "not a zone file");
  first.write("UTC", fixedZone(4 * 3600));
  second.write("Only/First", fixedZone(3 * 3600));
  const std::string fallback = second.write("Broken/Zone", fixedZone(2 * 3600));
  const std::string nested = first.write(":Colon", fixedZone(6 * 3600));
  const std::string colonAbsolute = ":" + absolute;
  const std::vector<std::string> dirs = {first.path(), second.path() + "/"};

  Zone system;
  const bool haveLocaltime = !loadZoneFile("/etc/localtime", &system).failed();

  const struct {
    const char* Tz;
    std::string WantSource;
    int32_t WantOffset;  // at the epoch
  } kCases[] = {
      {nullptr, haveLocaltime ? "/etc/localtime" : "", haveLocaltime ? utcOffsetAt(system, 0) : 0},
      {"", "", 0},
      {":", "", 0},
      {"UTC", "", 0},  // never the file named UTC in a search directory
      {":UTC", "", 0},
      {absolute.c_str(), absolute, 5 * 3600},
      {colonAbsolute.c_str(), absolute, 5 * 3600},
      {"Only/First", first.path() + "/Only/First", 1 * 3600},
      {":Only/First", first.path() + "/Only/First", 1 * 3600},
      {"Broken/Zone", fallback, 2 * 3600},  // the first that parses wins
      {"::Colon", nested, 6 * 3600},        // only one colon is dropped
      {"Missing/Zone", "", 0},
      {"/nonexistent/zone", "", 0},
      {"EST5EDT,M3.2.0,M11.1.0", "", 0},  // a file name, never a rule
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Tz == nullptr ? "(unset)" : c.Tz);
    Zone zone = chooseZone(c.Tz, dirs);
    EXPECT_EQ(c.WantSource, zone.Source);
    EXPECT_EQ(c.WantOffset, utcOffsetAt(zone, 0));
  }
}

TEST(ChooseZoneTest, SearchesTheSystemDirectoriesInOrder) {
  EXPECT_EQ((std::vector<std::string>{"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                      "/usr/lib/locale/TZ/", "/etc/zoneinfo"}),
            zoneSearchDirs());
  Zone zone = chooseZone("Asia/Kolkata");
  EXPECT_EQ("/usr/share/zoneinfo/Asia/Kolkata", zone.Source);
  EXPECT_EQ(19800, utcOffsetAt(zone, 1700000000));
}

}  // namespace
}  // namespace republish
