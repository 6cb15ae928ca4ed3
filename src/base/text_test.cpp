#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace republish {
namespace {

// Every byte, at every offset of texts that fill the eight-byte steps and
// the tail after them, against the byte-by-byte rule.
TEST(HoldsControl, AgreesWithTheByteRuleAtEveryOffset) {
  for (const std::size_t size : {1u, 7u, 8u, 9u, 16u, 17u, 31u}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(byte);
        const bool control = byte < 0x20 || byte == 0x7F;
        ASSERT_EQ(holdsControl(text), control)
            << "size " << size << " at " << at << " byte " << byte;
      }
    }
  }
  // Bytes that are no control next to one another: the steps' borrows.
  EXPECT_FALSE(holdsControl("\x80\x20\xff\x7e\x21\x80\x20\x80\x7e"));
  EXPECT_FALSE(holdsControl(""));
}

TEST(AppendEscaped, WritesEachControlOutAndKeepsTheRest) {
  struct Case {
    std::string_view Text;
    std::string_view Want;
  };
  const Case cases[] = {
      {"plain text, ünïcode", "plain text, ünïcode"},
      {std::string_view("a\nb\rc\td\x1b[2Je\0f", 14), "a\\nb\\rc\\td\\e[2Je\\0f"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // C1 controls and the separators, which can break a line too.
      {"a\xC2\x85"
       "b\xC2\x80\xC2\x9b[2J\xE2\x80\xA8"
       "c\xE2\x80\xA9",
       "a\\u0085b\\u0080\\u009b[2J\\u2028c\\u2029"},
      // Their neighbours are kept, and so are bytes of no sequence.
      {"\xC2\xA0\xC2\x7f\xE2\x80\xA7\xE2\x80\xAA\x85\xC2",
       "\xC2\xA0\xC2\\x7f\xE2\x80\xA7\xE2\x80\xAA\x85\xC2"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    appendEscaped(&out, c.Text);
    EXPECT_EQ(out, "kept:" + std::string(c.Want));
    EXPECT_EQ(escapeControls(c.Text), c.Want);
  }
}

// The boundaries of Unicode's table of well-formed sequences, each bad byte
// one U+FFFD and the next sequence read afresh.
TEST(ValidUtf8, ReplacesEachByteOfNoWellFormedSequence) {
  struct Case {
    std::string_view Text;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain build_20261221.log", "plain build_20261221.log"},
      {"\x7f\xc2\x80\xdf\xbf", "\x7f\xc2\x80\xdf\xbf"},  // U+007F, U+0080, U+07FF
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
       "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},  // U+0800, U+D7FF, U+E000, U+FFFF
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},  // U+10000, U+10FFFF
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\x80", "\uFFFD"},                                // a continuation byte alone
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong "/"
      {"\xc1\xbf", "\uFFFD\uFFFD"},                      // overlong
      {"\xe0\x9f\xbf", "\uFFFD\uFFFD\uFFFD"},            // overlong U+07FF
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // the surrogate U+D800
      {"\xf0\x8f\xbf\xbf", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong U+FFFF
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // U+110000
      {"\xf5\x80", "\uFFFD\uFFFD"},
      {"\xe2\x82", "\uFFFD\uFFFD"},                            // cut short at the end
      {"\xe2\x82x\xe2\x82\xac", "\uFFFD\uFFFDx\xe2\x82\xac"},  // cut short, then U+20AC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text));
    EXPECT_EQ(validUtf8(c.Text), c.Want);
  }
}

TEST(JoinShown, JoinsSixteenAndCountsTheRest) {
  EXPECT_EQ(joinShown({}), "");
  EXPECT_EQ(joinShown({"a"}), "a");
  EXPECT_EQ(joinShown({"a", "b"}), "a, b");
  std::vector<std::string> items;
  items.reserve(18);
  for (int i = 0; i < 18; ++i) items.push_back(std::to_string(i));
  EXPECT_EQ(joinShown(items), "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 and 2 more");
  items.pop_back();
  items.pop_back();
  EXPECT_EQ(joinShown(items).find("more"), std::string::npos);
}

}  // namespace
}  // namespace republish
