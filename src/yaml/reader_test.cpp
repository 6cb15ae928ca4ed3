#include "yaml/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace republish {
namespace {

// An event flattened into one comparable line.
std::string describe(const YamlEvent& event) {
  static const char* const kKinds[] = {"scalar", "alias", "seq", "/seq", "map", "/map", "end"};
  std::string out = kKinds[static_cast<int>(event.Kind)];
  out += " line=" + std::to_string(event.Line);
  if (!event.Anchor.empty()) out += " anchor=" + std::string(event.Anchor);
  if (!event.Tag.empty()) out += " tag=" + std::string(event.Tag);
  if (event.Kind == YamlEventKind::Scalar) {
    out += " value=" + std::string(event.Value);
    if (event.PlainImplicit) out += " plain";
  }
  return out;
}

// All events up to the end of the first document, or the error text.
std::vector<std::string> readAll(std::string_view input) {
  YamlReader reader(input);
  std::vector<std::string> out;
  for (;;) {
    YamlEvent event;
    Error err = reader.next(&event);
    if (err.failed()) {
      out.push_back("error: " + err.Message);
      return out;
    }
    out.push_back(describe(event));
    if (event.Kind == YamlEventKind::DocumentEnd) return out;
  }
}

TEST(YamlReaderTest, Events) {
  std::vector<std::string> want = {
      "map line=1",
      "scalar line=1 value=target plain",
      "scalar line=1 value=reg plain",
      "scalar line=2 value=list plain",
      "seq line=2 anchor=p",
      "scalar line=2 value=a b plain",
      "scalar line=2 tag=tag:yaml.org,2002:str value=1.20",
      "scalar line=2 value=q",
      "/seq line=2",
      "scalar line=3 value=alias plain",
      "alias line=3 anchor=p",
      "scalar line=4 value=block plain",
      // A node starts at its tag or anchor; "&m" marks the key, not the map.
      "seq line=4 tag=tag:yaml.org,2002:seq",
      "map line=5",
      "scalar line=5 anchor=m value=k plain",
      "scalar line=5 tag=! value=v plain",
      "/map line=6",
      "scalar line=6 value=text\n",
      "/seq line=8",
      "/map line=8",
      "end line=8",
  };
  EXPECT_EQ(readAll("target: reg\n"
                    "list: &p [a b, !!str 1.20, 'q']\n"
                    "alias: *p\n"
                    "block: !!seq\n"
                    "  - &m k: ! v\n"
                    "  - |\n"
                    "    text\n"),
            want);
}

TEST(YamlReaderTest, FirstDocumentOnly) {
  struct Case {
    std::string_view Input;
    std::vector<std::string> Want;
  };
  const Case kCases[] = {
      {"", {"end line=1"}},
      {"# comment\n\n# another\n", {"end line=4"}},
      {"---\n---\n", {"scalar line=2 value= plain", "end line=2"}},
      {"a\n---\n: : [\n", {"scalar line=1 value=a plain", "end line=2"}},
      {"a\n...\n\tb: [\n", {"scalar line=1 value=a plain", "end line=2"}},
      {"%YAML 1.1\n---\n~\n", {"scalar line=3 value=~ plain", "end line=4"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    EXPECT_EQ(readAll(c.Input), c.Want);
  }
}

TEST(YamlReaderTest, StaysAtTheEnd) {
  YamlReader reader("a\n---\nb\n");
  YamlEvent event;
  ASSERT_EQ(reader.next(&event).Message, "");
  EXPECT_EQ(event.Value, "a");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(reader.next(&event).Message, "");
    EXPECT_EQ(event.Kind, YamlEventKind::DocumentEnd);
  }
}

TEST(YamlReaderTest, Errors) {
  struct Case {
    std::string Input;
    std::string Want;
  };
  const Case kCases[] = {
      // Line part from the problem position, left out on the first line.
      {"a: b: c\n", "yaml: mapping values are not allowed in this context"},
      {"a: 1\nb: 2\nc: 3\nd: 4\ne: f: g\n",
       "yaml: line 5: mapping values are not allowed in this context"},
      {"a: 1\nb: 2\nc: 3\nd: 4\n- e\n", "yaml: line 5: did not find expected key"},
      {"a: [b\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: 'b\n", "yaml: line 2: found unexpected end of stream"},
      {"a:\n\tb: c\n", "yaml: line 2: found character that cannot start any token"},
      {"a: 'x'\n\t# c\n", "yaml: line 2: found character that cannot start any token"},
      {"a: x\n\tb\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a: \"\\q\"\n", "yaml: found unknown escape character"},
      {"a: !<> b\n", "yaml: did not find expected tag URI"},
      {"%FOO\n---\n", "yaml: found unknown directive name"},
      // Versions other than 1.1.
      {"%YAML 1.2\n---\na\n", "yaml: found incompatible YAML document"},
      {"\n%YAML 1.0\n---\na\n", "yaml: line 2: found incompatible YAML document"},
      {"%YAML 2.0\n---\na\n", "yaml: found incompatible YAML document"},
      // Encoding problems never carry a line.
      {"a: 1\nb: 2\nc: \x01\n", "yaml: control characters are not allowed"},
      {"a: 1\nb: \xff\n", "yaml: invalid leading UTF-8 octet"},
      {"a: 1\nb: \xc0\xaf\n", "yaml: invalid length of a UTF-8 sequence"},
      {"a: 1\nb: \xe2\x82\n", "yaml: invalid trailing UTF-8 octet"},
      {"a: 1\nb: \xed\xa0\x80\n", "yaml: invalid Unicode character"},
      {std::string("\xff\xfe"
                   "a\0\0\xdc",
                   6),
       "yaml: unexpected low surrogate area"},
      {std::string("\xfe\xff\0a\0", 5), "yaml: incomplete UTF-16 character"},
      {std::string("\xfe\xff\xd8\0\0a", 6), "yaml: expected low surrogate area"},
      // Depth: flow and block levels each up to the limit.
      {"\n" + repeat("[", 10001), "yaml: line 2: exceeded max depth of 10000"},
      {"a:\n" + repeat("- ", 10001), "yaml: line 2: exceeded max depth of 10000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Input.substr(0, 40));
    std::vector<std::string> events = readAll(c.Input);
    EXPECT_EQ(events.back(), "error: " + c.Want);
  }
}

TEST(YamlReaderTest, ErrorIsRepeated) {
  YamlReader reader("[a, b\n");
  YamlEvent event;
  Error err;
  while (!(err = reader.next(&event)).failed()) {
    ASSERT_NE(event.Kind, YamlEventKind::DocumentEnd);
  }
  EXPECT_EQ(err.Message, "yaml: line 2: did not find expected ',' or ']'");
  EXPECT_EQ(reader.next(&event).Message, err.Message);
}

TEST(YamlReaderTest, DepthCountsOpenLevelsOnly) {
  struct Case {
    std::string Input;
    std::size_t Events;
    std::string Last;
  };
  // Levels are given back when a collection ends, and the two styles are
  // counted apart: none of these goes past the limit.
  const Case kCases[] = {
      {repeat("[", 10000) + repeat("]", 10000), 20001, "end line=2"},
      {"[" + repeat("[[]], ", 20000) + "]", 80003, "end line=2"},
      {repeat("- ", 10000) + "x\n", 20002, "end line=2"},
      {repeat("- [a]\n", 20000), 60003, "end line=20001"},
      {repeat("- ", 9999) + repeat("[", 10000) + repeat("]", 10000) + "\n", 39999, "end line=2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Input.substr(0, 40));
    std::vector<std::string> events = readAll(c.Input);
    EXPECT_EQ(events.size(), c.Events);
    EXPECT_EQ(events.back(), c.Last);
  }
}

// Every event's place as line:column.
std::string placesOf(std::string_view input) {
  YamlReader reader(input);
  std::string out;
  for (;;) {
    YamlEvent event;
    if (reader.next(&event).failed()) return out + "error";
    if (event.Kind == YamlEventKind::DocumentEnd) return out + "end";
    out += std::to_string(event.Line) + ":" + std::to_string(event.Column) + " ";
  }
}

TEST(YamlReaderTest, Columns) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  // Columns count characters, not bytes, and a node starts at its anchor
  // or tag.
  const Case kCases[] = {
      {"a: b\n", "1:1 1:1 1:4 2:1 end"},
      {"  - x\n  - &y !!str z\n", "1:3 1:5 2:5 3:1 end"},
      {"k: [\xc3\xa4\xc3\xa4, q]\n", "1:1 1:1 1:4 1:5 1:9 1:10 2:1 end"},
      {"\xef\xbb\xbf"
       "a: *b\n",
       "1:1 1:1 1:4 2:1 end"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    EXPECT_EQ(placesOf(c.Input), c.Want);
  }
}

TEST(YamlReaderTest, FailureParts) {
  struct Case {
    std::string Input;
    std::string Problem;
    std::size_t Line;
    std::size_t Column;
  };
  const Case kCases[] = {
      {"a: b: c\n", "mapping values are not allowed in this context", 1, 5},
      {"a:\n\tb: 2\n", "found character that cannot start any token", 2, 1},
      {"a: [b\n", "did not find expected ',' or ']'", 2, 1},
      {"a: \xff\n", "invalid leading UTF-8 octet", 0, 0},
      {"\n" + repeat("[", 10001), "exceeded max depth of 10000", 2, 10001},
      {"%TAG ! !x\n%YAML 1.2\n---\na\n", "found incompatible YAML document", 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Input.substr(0, 20));
    YamlReader reader(c.Input);
    YamlEvent event;
    Error err;
    while (!(err = reader.next(&event)).failed() && event.Kind != YamlEventKind::DocumentEnd) {
    }
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(reader.failure().Problem, c.Problem);
    EXPECT_EQ(reader.failure().At.Line, c.Line);
    EXPECT_EQ(reader.failure().At.Column, c.Column);
    EXPECT_FALSE(reader.failure().OutOfMemory);
  }
}

// A version libyaml accepts but the reader does not is refused exactly as
// libyaml refuses one it does not know: at the directive, before any later
// problem.
TEST(YamlReaderTest, VersionOneTwoReadsAsAnUnknownVersion) {
  const std::string_view kInputs[] = {
      "%YAML 1.2\n",
      "%YAML 1.2\n---\na\n",
      "%YAML 1.2\n%YAML 1.2\n---\n",
      "%TAG ! !x\n%YAML 1.2\n---\n",
      "%TAG ! !x\n%TAG ! !y\n%YAML 1.2\n---\n",
      "%YAML 1.1\n%YAML 1.2\n---\n",
      "%FOO\n%YAML 1.2\n---\n",
      "# c\n\n%YAML 1.2 # c\n--- a\n",
      "%YAML 1.2 x\n---\n",
      "a\n...\n%YAML 1.2\n---\n",
      "...\n%YAML 1.2\n---\n",
      "--- a\n...\n%YAML 1.2\n",
  };
  for (std::string_view input : kInputs) {
    SCOPED_TRACE(std::string(input));
    std::string rewritten(input);
    for (std::size_t at = rewritten.find("%YAML 1.2"); at != std::string::npos;
         at = rewritten.find("%YAML 1.2", at + 1)) {
      rewritten[at + 8] = '3';
    }
    EXPECT_EQ(readAll(input), readAll(rewritten));
  }
  EXPECT_EQ(readAll("%YAML 1.2\n").back(), "error: yaml: found incompatible YAML document");
  EXPECT_EQ(readAll("%TAG ! !x\n%YAML 1.2\n").back(),
            "error: yaml: line 2: found incompatible YAML document");
}

TEST(YamlReaderTest, NextDocument) {
  struct Case {
    std::string_view Input;
    std::size_t Line;
    std::size_t Column;
  };
  const Case kCases[] = {
      {"", 0, 0},
      {"a: b\n", 0, 0},
      {"a: b\n...\n", 0, 0},
      {"a\n---\nb\n", 2, 1},
      {"---\n---\n", 2, 1},
      {"a\n...\n# c\n  %YAML 1.1\n", 4, 3},
      {"a\n...\n%YAML 1.1\n---\nb\n", 3, 1},
      {"a\n---\n: : [\n", 2, 1},
      {"a\n...\n\tb: [\n", 3, 1},
      {"a\n...\n%FOO\n", 3, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    YamlReader reader(c.Input);
    YamlEvent event;
    while (!reader.next(&event).failed() && event.Kind != YamlEventKind::DocumentEnd) {
    }
    ASSERT_EQ(event.Kind, YamlEventKind::DocumentEnd);
    YamlPlace place = reader.nextDocument();
    EXPECT_EQ(place.Line, c.Line);
    EXPECT_EQ(place.Column, c.Column);
  }
}

}  // namespace
}  // namespace republish
