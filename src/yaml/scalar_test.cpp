#include "yaml/scalar.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace republish {
namespace {

struct TextCase {
  std::string_view In;
  std::string_view Want;
};

TEST(ShortTagTest, ShortensOnlyTheStandardPrefix) {
  const TextCase kCases[] = {
      {"tag:yaml.org,2002:int", "!!int"},
      {"tag:yaml.org,2002:str", "!!str"},
      {"tag:yaml.org,2002:", "!!"},
      {"!foo", "!foo"},
      {"!", "!"},
      {"tag:example.com,2000:x", "tag:example.com,2000:x"},
      {"tag:yaml.org,2001:int", "tag:yaml.org,2001:int"},
      {"", ""},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, shortTag(c.In));
  }
}

TEST(IsNullFormTest, AcceptsExactlyThePlainNullForms) {
  struct Case {
    std::string_view In;
    bool Want;
  };
  const Case kCases[] = {
      {"", true},      {"~", true},     {"null", true},   {"Null", true}, {"NULL", true},
      {"nULL", false}, {"nul", false},  {"nulls", false}, {"~~", false},  {" ", false},
      {"none", false}, {"None", false}, {"0", false},     {"-", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, isNullForm(c.In));
  }
}

TEST(ResolvePlainTest, ExactFormsAndHints) {
  const TextCase kCases[] = {
      {"", "!!null"},       {"~", "!!null"},      {"null", "!!null"},       {"Null", "!!null"},
      {"NULL", "!!null"},   {"nULL", "!!str"},    {"y", "!!bool"},          {"Y", "!!bool"},
      {"yes", "!!bool"},    {"Yes", "!!bool"},    {"YES", "!!bool"},        {"yEs", "!!str"},
      {"n", "!!bool"},      {"N", "!!bool"},      {"no", "!!bool"},         {"No", "!!bool"},
      {"NO", "!!bool"},     {"true", "!!bool"},   {"True", "!!bool"},       {"TRUE", "!!bool"},
      {"tRUE", "!!str"},    {"false", "!!bool"},  {"False", "!!bool"},      {"FALSE", "!!bool"},
      {"on", "!!bool"},     {"On", "!!bool"},     {"ON", "!!bool"},         {"off", "!!bool"},
      {"Off", "!!bool"},    {"OFF", "!!bool"},    {"oFF", "!!str"},         {"yes ", "!!str"},
      {"nothing", "!!str"}, {"t", "!!str"},       {"f", "!!str"},           {".inf", "!!float"},
      {".Inf", "!!float"},  {".INF", "!!float"},  {"+.inf", "!!float"},     {"+.Inf", "!!float"},
      {"+.INF", "!!float"}, {"-.inf", "!!float"}, {"-.Inf", "!!float"},     {"-.INF", "!!float"},
      {".iNF", "!!str"},    {".nan", "!!float"},  {".NaN", "!!float"},      {".NAN", "!!float"},
      {"+.nan", "!!str"},   {"-.nan", "!!str"},   {"inf", "!!str"},         {"abc", "!!str"},
      {"<<", "!!str"},      {"_1", "!!str"},      {"linux/amd64", "!!str"}, {"Yes!", "!!str"},
      {"~/x", "!!str"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, resolvePlain(c.In));
  }
}

TEST(ResolvePlainTest, LeadingDot) {
  const TextCase kCases[] = {
      {".5", "!!float"},      {".5e3", "!!float"},    {".5E-3", "!!float"}, {".5e+3", "!!float"},
      {".0", "!!float"},      {".5e-400", "!!float"}, {".5e400", "!!str"},  {".5_0", "!!str"},
      {"._5", "!!str"},       {".", "!!str"},         {"..5", "!!str"},     {".5.", "!!str"},
      {".5e", "!!str"},       {".e5", "!!str"},       {".5x", "!!str"},     {".Infinity", "!!str"},
      {".infinity", "!!str"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, resolvePlain(c.In));
  }
}

TEST(ResolvePlainTest, Integers) {
  const TextCase kCases[] = {
      {"0", "!!int"},
      {"-0", "!!int"},
      {"+0", "!!int"},
      {"12", "!!int"},
      {"+12", "!!int"},
      {"-12", "!!int"},
      {"0x1F", "!!int"},
      {"0X1f", "!!int"},
      {"-0x1F", "!!int"},
      {"+0x1F", "!!int"},
      {"0o17", "!!int"},
      {"0O17", "!!int"},
      {"0b101", "!!int"},
      {"0B101", "!!int"},
      {"-0b101", "!!int"},
      {"010", "!!int"},
      {"00", "!!int"},
      {"-017", "!!int"},
      // Underscores go before parsing, wherever they stand.
      {"1_000", "!!int"},
      {"1__0", "!!int"},
      {"1_", "!!int"},
      {"-_1", "!!int"},
      {"0x_1F", "!!int"},
      {"0_x1F", "!!int"},
      // Signed and unsigned 64-bit boundaries.
      {"9223372036854775807", "!!int"},
      {"+9223372036854775807", "!!int"},
      {"-9223372036854775808", "!!int"},
      {"9223372036854775808", "!!int"},
      {"+9223372036854775808", "!!float"},
      {"-9223372036854775809", "!!float"},
      {"18446744073709551615", "!!int"},
      {"18446744073709551616", "!!float"},
      {"99999999999999999999999", "!!float"},
      {"0x7FFFFFFFFFFFFFFF", "!!int"},
      {"-0x8000000000000000", "!!int"},
      {"-0x8000000000000001", "!!str"},
      {"0xFFFFFFFFFFFFFFFF", "!!int"},
      {"+0xFFFFFFFFFFFFFFFF", "!!str"},
      {"0x10000000000000000", "!!str"},
      {"01777777777777777777777", "!!int"},
      {"02000000000000000000000", "!!float"},
      {"0o1777777777777777777777", "!!int"},
      {"0o2000000000000000000000", "!!str"},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", "!!int"},
      {"0b10000000000000000000000000000000000000000000000000000000000000000", "!!str"},
      // Digits outside the base, prefixes without digits.
      {"08", "!!float"},
      {"09", "!!float"},
      {"0o8", "!!str"},
      {"0b2", "!!str"},
      {"0xG", "!!str"},
      {"0x", "!!str"},
      {"0o", "!!str"},
      {"0b", "!!str"},
      {"-0x", "!!str"},
      {"0x1p3", "!!str"},
      {"+", "!!str"},
      {"-", "!!str"},
      {"--1", "!!str"},
      {"+-1", "!!str"},
      {"1 ", "!!str"},
      {"1:20", "!!str"},
      {"12abc", "!!str"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, resolvePlain(c.In));
  }
}

TEST(ResolvePlainTest, Floats) {
  const TextCase kCases[] = {
      {"1.20", "!!float"},
      {"1.", "!!float"},
      {"1.0", "!!float"},
      {"-1.5", "!!float"},
      {"+1.5", "!!float"},
      {"-.5", "!!float"},
      {"+.5", "!!float"},
      {"1e3", "!!float"},
      {"1E3", "!!float"},
      {"1e+3", "!!float"},
      {"1e-3", "!!float"},
      {"1.e3", "!!float"},
      {"-.5e-3", "!!float"},
      {"1_000.5", "!!float"},
      {"1.0_5", "!!float"},
      {"1e1_0", "!!float"},
      {"0.0", "!!float"},
      {"0e999999999999999999999", "!!float"},
      {"1.7976931348623157e308", "!!float"},
      {"-1.7976931348623157e308", "!!float"},
      {"1.8e308", "!!str"},
      {"1e400", "!!str"},
      {"-1e400", "!!str"},
      {"1e99999999999999999999", "!!str"},
      {"0.0001e309", "!!float"},
      {"100000e304", "!!str"},
      {"1e-400", "!!float"},
      {"-1e-400", "!!float"},
      {"1e-99999999999999999999", "!!float"},
      {"4.9e-324", "!!float"},
      {"1.2.3", "!!str"},
      {"1e", "!!str"},
      {"1e+", "!!str"},
      {"1e3.5", "!!str"},
      {"-.", "!!str"},
      {"-.e3", "!!str"},
      {"1.5f", "!!str"},
      {"1,5", "!!str"},
      {"-inf", "!!str"},
      {"+nan", "!!str"},
      {"-.infinity", "!!str"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, resolvePlain(c.In));
  }
}

TEST(ResolvePlainTest, Timestamps) {
  const TextCase kCases[] = {
      {"2001-12-14", "!!timestamp"},
      {"2002-1-1", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14T21:59:43.10+05:30", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14 21:59:43", "!!timestamp"},
      {"2001-12-14T1:2:3Z", "!!timestamp"},
      {"2001-12-14T21:59:43.123456789012Z", "!!timestamp"},
      {"2001-12-14T21:59:43+24:60", "!!timestamp"},
      {"2001-12-14T21:59:43-00:00", "!!timestamp"},
      {"0000-01-01", "!!timestamp"},
      // Ranges of each field; days follow the month and the leap year rule.
      {"2001-01-31", "!!timestamp"},
      {"2001-04-30", "!!timestamp"},
      {"2001-04-31", "!!str"},
      {"2001-02-28", "!!timestamp"},
      {"2001-02-29", "!!str"},
      {"2001-02-30", "!!str"},
      {"2004-02-29", "!!timestamp"},
      {"1900-02-29", "!!str"},
      {"2000-02-29", "!!timestamp"},
      {"2001-12-31", "!!timestamp"},
      {"2001-13-01", "!!str"},
      {"2001-00-01", "!!str"},
      {"2001-12-00", "!!str"},
      {"2001-12-32", "!!str"},
      {"2001-12-14T23:59:59Z", "!!timestamp"},
      {"2001-12-14T24:00:00Z", "!!str"},
      {"2001-12-14T21:60:00Z", "!!str"},
      {"2001-12-14T21:59:60Z", "!!str"},
      {"2001-12-14T21:59:43+25:00", "!!str"},
      {"2001-12-14T21:59:43+05:61", "!!str"},
      // Layout mistakes.
      {"01-12-14", "!!str"},
      {"20011-12-14", "!!str"},
      {"2001-012-14", "!!str"},
      {"2001-12-014", "!!str"},
      {"2001-12", "!!str"},
      {"2001-", "!!str"},
      {"2001-12-14T21:59:43", "!!str"},
      {"2001-12-14 21:59:43Z", "!!str"},
      {"2001-12-14 21:59:43-05:00", "!!str"},
      {"2001-12-14  21:59:43", "!!str"},
      {"2001-12-14 ", "!!str"},
      {"2001-12-14T", "!!str"},
      {"2001-12-14X21:59:43Z", "!!str"},
      {"2001-12-14T21:59Z", "!!str"},
      {"2001-12-14T21:59:43.Z", "!!str"},
      {"2001-12-14T21:59:43,10Z", "!!str"},
      {"2001-12-14T21:59:43z", "!!str"},
      {"2001-12-14T21:59:43-5:00", "!!str"},
      {"2001-12-14T21:59:43-0500", "!!str"},
      {"2001-12-14T21:59:43-05:0", "!!str"},
      {"2001-12-14T21:59:43Z ", "!!str"},
      {"2001-12-14T21:59:43-05:00:00", "!!str"},
      {"2001-12-14t21:59:43", "!!str"},
      // A text that is not a timestamp still goes through the number rules.
      {"2001-12-14Z", "!!str"},
      {"1999-1", "!!str"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, resolvePlain(c.In));
  }
}

TEST(CheckExplicitTagTest, MessagesAndPasses) {
  struct Case {
    std::string_view Tag;
    std::string_view Text;
    std::string_view Want;  // empty for a pass
  };
  const Case kCases[] = {
      {"tag:yaml.org,2002:int", "abc", "yaml: cannot decode !!str `abc` as a !!int"},
      {"tag:yaml.org,2002:int", "1.5", "yaml: cannot decode !!float `1.5` as a !!int"},
      {"tag:yaml.org,2002:int", "~", "yaml: cannot decode !!null `~` as a !!int"},
      {"tag:yaml.org,2002:int", "", "yaml: cannot decode !!null `` as a !!int"},
      {"tag:yaml.org,2002:int", "yes", "yaml: cannot decode !!bool `yes` as a !!int"},
      {"tag:yaml.org,2002:int", "2001-12-14",
       "yaml: cannot decode !!timestamp `2001-12-14` as a !!int"},
      {"tag:yaml.org,2002:int", "1e400", "yaml: cannot decode !!str `1e400` as a !!int"},
      {"tag:yaml.org,2002:int", "0x1F", ""},
      {"tag:yaml.org,2002:int", "1_000", ""},
      {"tag:yaml.org,2002:int", "-9223372036854775808", ""},
      {"tag:yaml.org,2002:int", "18446744073709551615", ""},
      {"tag:yaml.org,2002:int", "18446744073709551616",
       "yaml: cannot decode !!float `18446744073709551616` as a !!int"},
      {"tag:yaml.org,2002:bool", "1", "yaml: cannot decode !!int `1` as a !!bool"},
      {"tag:yaml.org,2002:bool", "yes", ""},
      {"tag:yaml.org,2002:bool", "OFF", ""},
      {"tag:yaml.org,2002:bool", "Yes please",
       "yaml: cannot decode !!str `Yes please` as a !!bool"},
      {"tag:yaml.org,2002:null", "abc", "yaml: cannot decode !!str `abc` as a !!null"},
      {"tag:yaml.org,2002:null", "false", "yaml: cannot decode !!bool `false` as a !!null"},
      {"tag:yaml.org,2002:null", "", ""},
      {"tag:yaml.org,2002:null", "~", ""},
      {"tag:yaml.org,2002:null", "Null", ""},
      {"tag:yaml.org,2002:float", "12", ""},
      {"tag:yaml.org,2002:float", "1.20", ""},
      {"tag:yaml.org,2002:float", ".inf", ""},
      {"tag:yaml.org,2002:float", "-.NaN", "yaml: cannot decode !!str `-.NaN` as a !!float"},
      {"tag:yaml.org,2002:float", "1e400", "yaml: cannot decode !!str `1e400` as a !!float"},
      {"tag:yaml.org,2002:float", "null", "yaml: cannot decode !!null `null` as a !!float"},
      {"tag:yaml.org,2002:float", "2001-12-14",
       "yaml: cannot decode !!timestamp `2001-12-14` as a !!float"},
      {"tag:yaml.org,2002:bool", "2001-12-14 21:59:43.10",
       "yaml: cannot decode !!timestamp `2001-12-14 21:59:43.10` as a !!bool"},
      {"tag:yaml.org,2002:null", "2001-12-14t21:59:43.10-05:00",
       "yaml: cannot decode !!timestamp `2001-12-14t21:59:43.10-05:00` as a !!null"},
      {"tag:yaml.org,2002:timestamp", "2001-12-14", ""},
      {"tag:yaml.org,2002:timestamp", "2001-12-14t21:59:43.10-05:00", ""},
      {"tag:yaml.org,2002:timestamp", "2001-02-30",
       "yaml: cannot decode !!str `2001-02-30` as a !!timestamp"},
      {"tag:yaml.org,2002:timestamp", "12", "yaml: cannot decode !!int `12` as a !!timestamp"},
      {"tag:yaml.org,2002:timestamp", "", "yaml: cannot decode !!null `` as a !!timestamp"},
      // The whole text goes into the message, however long.
      {"tag:yaml.org,2002:int", "a rather long value, not shortened",
       "yaml: cannot decode !!str `a rather long value, not shortened` as a !!int"},
      // Tags that are not checked.
      {"tag:yaml.org,2002:str", "12", ""},
      {"tag:yaml.org,2002:binary", "not base64", ""},
      {"tag:yaml.org,2002:merge", "abc", ""},
      {"tag:yaml.org,2002:seq", "abc", ""},
      {"tag:yaml.org,2002:map", "abc", ""},
      {"tag:yaml.org,2002:integer", "abc", ""},
      {"!int", "abc", ""},
      {"!!int", "abc", ""},
      {"!", "abc", ""},
      {"tag:example.com,2000:int", "abc", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Tag) + " " + std::string(c.Text));
    EXPECT_EQ(c.Want, checkExplicitTag(c.Tag, c.Text).Message);
  }
}

// Every prefix of these texts is resolved (bounds are exercised under the
// sanitizers), and a text that resolves to a checked kind passes the explicit
// check for that same kind.
TEST(CheckExplicitTagTest, AgreesWithPlainResolutionOnEveryPrefix) {
  const std::string_view kTexts[] = {
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10",
      "-0x8000000000000000",
      "18446744073709551615",
      "01777777777777777777777",
      "0b1010_1010",
      "+1_000.5e-3",
      ".5E+300",
      "-.INF",
      "FALSE",
      "NULL",
  };
  for (std::string_view text : kTexts) {
    for (size_t n = 0; n <= text.size(); ++n) {
      std::string_view prefix = text.substr(0, n);
      SCOPED_TRACE(prefix);
      std::string_view found = resolvePlain(prefix);
      if (found == "!!str") continue;
      std::string longTag = "tag:yaml.org,2002:" + std::string(found.substr(2));
      EXPECT_EQ("", checkExplicitTag(longTag, prefix).Message);
    }
  }
}

// The found tag of a failing check is the text's implicit resolution, for
// every tag asked.
TEST(CheckExplicitTagTest, FoundTagIsThePlainResolution) {
  const std::string_view kTexts[] = {"abc", "1.5",        "~",     "",     "yes",
                                     "12",  "2001-12-14", "1e400", ".nan", "2001-02-30"};
  const std::string_view kAsked[] = {"int", "float", "bool", "null", "timestamp"};
  for (std::string_view asked : kAsked) {
    for (std::string_view text : kTexts) {
      SCOPED_TRACE(std::string(asked) + " " + std::string(text));
      Error err = checkExplicitTag("tag:yaml.org,2002:" + std::string(asked), text);
      if (!err.failed()) continue;
      EXPECT_EQ(err.Message, "yaml: cannot decode " + std::string(resolvePlain(text)) + " `" +
                                 std::string(text) + "` as a !!" + std::string(asked));
    }
  }
}

TEST(DecodeBase64Test, ValidAndInvalidInput) {
  struct Case {
    std::string_view In;
    bool WantOk;
    std::string_view Want;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YWJjZA==", true, "abcd"},
      {"aGVsbG8gd29ybGQ=", true, "hello world"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"AAAA", true, "\0\0\0"sv},
      {"//8=", true, "\xff\xff"},
      // Leftover bits in the last quantum are ignored.
      {"YR==", true, "a"},
      {"YWJ=", true, "ab"},
      // Line breaks anywhere are skipped, also inside a quantum or the padding.
      {"YW\nJj", true, "abc"},
      {"YWJj\r\nZA==\n", true, "abcd"},
      {"\r\n\r\n", true, ""},
      {"YQ=\n=", true, "a"},
      {"\nY\rQ\n=\r=", true, "a"},
      // Missing padding, wrong lengths.
      {"YQ", false, ""},
      {"YWI", false, ""},
      {"Y", false, ""},
      {"YQ===", false, ""},
      {"YWJjZA", false, ""},
      // Characters outside the alphabet, blanks included.
      {"YQ= =", false, ""},
      {" YQ==", false, ""},
      {"YQ==\t", false, ""},
      {"YW-j", false, ""},
      {"YW_j", false, ""},
      {"YW.j", false, ""},
      {"YWJj\0"sv, false, ""},
      // "=" only completes the last quantum.
      {"====", false, ""},
      {"Y===", false, ""},
      {"YQ=A", false, ""},
      {"YQ==YQ==", false, ""},
      {"=YWJ", false, ""},
      {"Y=Jj", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.In);
    std::string out = "unchanged";
    EXPECT_EQ(c.WantOk, decodeBase64(c.In, &out));
    if (c.WantOk) {
      EXPECT_EQ(c.Want, out);
    } else {
      EXPECT_EQ("unchanged", out);
    }
  }
}

}  // namespace
}  // namespace republish
