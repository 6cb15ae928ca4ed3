#include "zone/rule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace republish {
namespace {

constexpr int64_t k2200 = 7258118400;  // 2200-01-01T00:00:00Z
constexpr int64_t kHour = 3600;

TEST(ZoneRuleTest, RefusesMalformedRules) {
  const struct {
    const char* Text;
    const char* Want;
  } kCases[] = {
      {"", "bad standard time in rule"},
      {"AB0", "bad standard time in rule"},
      {"ABC", "bad standard time in rule"},
      {"ABC25", "bad standard time in rule"},
      {"ABC0:6", "bad standard time in rule"},
      {"ABC0:60", "bad standard time in rule"},
      {"<AB>0", "bad standard time in rule"},
      {"<ABC0", "bad standard time in rule"},
      {"<A_C>0", "bad standard time in rule"},
      {"ABC-", "bad standard time in rule"},
      {"ABC0 ", "bad daylight-saving name in rule"},
      {"ABC0DE", "bad daylight-saving name in rule"},
      {"ABC0DEF25", "bad daylight-saving offset in rule"},
      {"ABC0DEF,", "bad dates in rule"},
      {"ABC0DEF,M3.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.1.0,", "bad dates in rule"},
      {"ABC0DEF,M13.1.0,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M0.1.0,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.6.0,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.0.0,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.1.7,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,J0,J365", "bad dates in rule"},
      {"ABC0DEF,J1,J366", "bad dates in rule"},
      {"ABC0DEF,0,366", "bad dates in rule"},
      {"ABC0DEF,M3.1.0/168,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.1.0/-168,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.1.0/,M10.1.0", "bad dates in rule"},
      {"ABC0DEF,M3.1.0,M10.1.0x", "bad dates in rule"},
      {"ABC0DEF,M3.1.0,M10.1.0,J1", "bad dates in rule"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    ZoneRule rule;
    rule.StdOffset = 42;
    EXPECT_EQ(c.Want, parseZoneRule(c.Text, &rule).Message);
    EXPECT_EQ(42, rule.StdOffset);
  }
}

// With no dates, a rule takes the US ones. (The C library reads them from a
// file of its own, so it is no reference here.)
TEST(ZoneRuleTest, RuleWithoutDatesUsesTheUsOnes) {
  ZoneRule bare;
  ZoneRule dated;
  ASSERT_EQ("", parseZoneRule("EST5EDT", &bare).Message);
  ASSERT_EQ("", parseZoneRule("EST5EDT,M3.2.0/2,M11.1.0/2", &dated).Message);
  for (int64_t t = 0; t < k2200; t += 3 * kHour + 17) {
    ASSERT_EQ(ruleOffsetAt(dated, t), ruleOffsetAt(bare, t)) << t;
  }
}

// The C library computes every rule year before 1970 as 1970; a rule in
// force then follows its own year here.
TEST(ZoneRuleTest, RuleAppliesInYearsBefore1970) {
  ZoneRule rule;
  ASSERT_EQ("", parseZoneRule("EST5EDT,M3.2.0,M11.1.0", &rule).Message);
  const struct {
    int64_t At;
    int32_t Want;
  } kCases[] = {
      {-1003683601, -5 * kHour},  // 1938-03-13T06:59:59Z, 01:59:59 EST
      {-1003683600, -4 * kHour},  // 1938-03-13T07:00:00Z, 03:00:00 EDT
      {-994204800, -4 * kHour},   // 1938-07-01
      {-983124001, -4 * kHour},   // 1938-11-06T05:59:59Z, 01:59:59 EDT
      {-983124000, -5 * kHour},   // 1938-11-06T06:00:00Z, 01:00:00 EST
      {-1000, -5 * kHour},        // 1969-12-31
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.At);
    EXPECT_EQ(c.Want, ruleOffsetAt(rule, c.At));
  }
}

}  // namespace
}  // namespace republish
