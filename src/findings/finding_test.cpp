// Tests of a finding's text, and of the man page naming every warning.

#include "findings/finding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "test_support.h"

namespace republish {
namespace {

// republish-check(1) describes every warning by its name, and no other.
TEST(FindingTest, ManPageNamesEveryWarning) {
  const std::string page = sourceFile("man/republish-check.1.scd");
  ASSERT_NE(page.size(), 0u) << "man/republish-check.1.scd cannot be read";
  const std::size_t start = page.find("\nA *warning*");
  const std::size_t end = page.find("\n# ", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The list's terms are the lines that start with a name in bold:
  // "*empty-name*, *empty-tag*".
  std::set<std::string> described;
  std::size_t line = page.find('\n', start + 1) + 1;
  while (line < end) {
    const std::size_t next = page.find('\n', line) + 1;
    if (page[line] == '*') {
      const std::string_view term(page.data() + line, next - line);
      for (std::size_t open = term.find('*'); open != std::string_view::npos;) {
        const std::size_t close = term.find('*', open + 1);
        described.emplace(term.substr(open + 1, close - open - 1));
        open = term.find('*', close + 1);
      }
    }
    line = next;
  }
  const std::set<std::string> named(warningNames().begin(), warningNames().end());
  EXPECT_EQ(described, named);
}

TEST(FindingTest, FormatFinding) {
  EXPECT_EQ(formatFinding("f", {Severity::Error, {}, "open f: no such file or directory", {}}),
            "f: error: open f: no such file or directory");
  EXPECT_EQ(formatFinding("d/f.yaml", {Severity::Warning, {12, 40}, "x", "empty-tag"}),
            "d/f.yaml:12:40: warning: x [empty-tag]");
  EXPECT_EQ(formatFinding("f", {Severity::Note, {1, 1}, "n", {}}), "f:1:1: note: n");
  // A finding stays one line, and shows what it holds.
  EXPECT_EQ(formatFinding("f\n", {Severity::Warning, {2, 3}, "name \"a\nb\x1b[2J\r\"", "bad-name"}),
            "f\\n:2:3: warning: name \"a\\nb\\e[2J\\r\" [bad-name]");
}

}  // namespace
}  // namespace republish
