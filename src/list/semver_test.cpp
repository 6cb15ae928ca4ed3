#include "list/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace republish {
namespace {

TEST(Semver, ReadsVersionsAndRefusesTheRest) {
  struct Case {
    std::string_view Text;
    bool Valid;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"v1.2.3", true},
      {"0.0.0", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.27", false},
      {"1", false},
      {"latest", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3.4", false},
      {"V1.2.3", false},
      {"vv1.2.3", false},
      {"1.2.3-rc_1", false},
      {"1.2.3+", false},
      {"", false},
      {"99999999999999999999.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text));
    Version version;
    EXPECT_EQ(parseVersion(c.Text, &version), c.Valid);
  }
  Version version;
  ASSERT_TRUE(parseVersion("v10.20.30-rc.1+build.5", &version));
  EXPECT_EQ(version.Major, 10u);
  EXPECT_EQ(version.Minor, 20u);
  EXPECT_EQ(version.Patch, 30u);
  EXPECT_EQ(version.Pre, (std::vector<std::string>{"rc", "1"}));
}

// The precedence examples of Semantic Versioning 2.0.0, items 11.2 to 11.4,
// each below the next.
TEST(Semver, OrdersAsSemanticVersioningSays) {
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "2.0.0",
      "2.1.0",       "2.1.1",         "10.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + std::string(ascending[j]));
      Version a;
      Version b;
      ASSERT_TRUE(parseVersion(ascending[i], &a));
      ASSERT_TRUE(parseVersion(ascending[j], &b));
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      const int got = compareVersions(a, b);
      EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), want);
    }
  }
  // Build metadata and the leading "v" do not count.
  Version a;
  Version b;
  ASSERT_TRUE(parseVersion("1.0.0+build.1", &a));
  ASSERT_TRUE(parseVersion("v1.0.0+build.2", &b));
  EXPECT_EQ(compareVersions(a, b), 0);
}

TEST(Semver, RangesHoldTheVersionsTheyName) {
  struct Case {
    std::string_view Range;
    std::vector<std::string_view> In;
    std::vector<std::string_view> Out;
  };
  const Case cases[] = {
      {">=1.26.0 <2",
       {"1.26.0", "1.27.3", "v1.99.0", "1.26.1-rc.1"},
       {"1.25.9", "2.0.0", "1.26.0-rc.1"}},
      {">1.2.3", {"1.2.4", "1.3.0-alpha"}, {"1.2.3", "1.2.3-rc.1"}},
      {"<=1.2.3", {"1.2.3", "1.2.3-rc.1", "0.0.1"}, {"1.2.4"}},
      {"=1.2.3", {"1.2.3"}, {"1.2.4", "1.2.3-rc.1"}},
      {"1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"v1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"1.2", {"1.2.0", "1.2.99"}, {"1.3.0-alpha", "1.1.9", "1.2.0-rc.1"}},
      {"=1", {"1.0.0", "1.99.0"}, {"2.0.0-rc.1", "0.9.0"}},
      {"^1.2.3", {"1.2.3", "1.9.9"}, {"2.0.0-rc.1", "2.0.0", "1.2.2"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.3.0-rc.1"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.4-rc.1"}},
      {"^0", {"0.0.0", "0.9.9"}, {"1.0.0-0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0-rc.1"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
      {"<1.0.0 || >=2.0.0 <2.1", {"0.9.0", "2.0.5"}, {"1.0.0", "2.1.0"}},
      {">= 1.2.3", {"1.2.3"}, {"1.2.2"}},
      {"  >=1.0.0   <1.1.0  ", {"1.0.5"}, {"1.1.0"}},
      {"<2.0.0-0", {"1.9.9"}, {"2.0.0-alpha"}},
  };
  for (const Case& c : cases) {
    VersionRange range;
    std::string problem;
    ASSERT_TRUE(VersionRange::parse(c.Range, &range, &problem)) << c.Range << ": " << problem;
    for (std::string_view text : c.In) {
      SCOPED_TRACE(std::string(c.Range) + " holds " + std::string(text));
      Version version;
      ASSERT_TRUE(parseVersion(text, &version));
      EXPECT_TRUE(range.contains(version));
    }
    for (std::string_view text : c.Out) {
      SCOPED_TRACE(std::string(c.Range) + " leaves out " + std::string(text));
      Version version;
      ASSERT_TRUE(parseVersion(text, &version));
      EXPECT_FALSE(range.contains(version));
    }
  }
}

TEST(Semver, BadRangesSayWhy) {
  struct Case {
    std::string_view Range;
    std::string_view Problem;
  };
  const Case cases[] = {
      {"", "the range is empty"},
      {"   ", "the range is empty"},
      {">=", "\">=\" needs a version"},
      {">=1.0 <", "\"<\" needs a version"},
      {"1.x", "\"1.x\" is not a version"},
      {">=1.2-rc.1", "\"1.2-rc.1\" is not a version"},
      {"=>1.0.0", "\">1.0.0\" is not a version"},
      {"1.0.0 ||", "\"||\" needs a comparator on each side"},
      {"|| 1.0.0", "\"||\" needs a comparator on each side"},
      {"1.0.0 | 2.0.0", "\"|\" is not a version"},
      {"latest", "\"latest\" is not a version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Range));
    VersionRange range;
    std::string problem;
    EXPECT_FALSE(VersionRange::parse(c.Range, &range, &problem));
    EXPECT_EQ(problem, c.Problem);
  }
}

}  // namespace
}  // namespace republish
