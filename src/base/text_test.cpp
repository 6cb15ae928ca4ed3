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
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    appendEscaped(&out, c.Text);
    EXPECT_EQ(out, "kept:" + std::string(c.Want));
    EXPECT_EQ(escapeControls(c.Text), c.Want);
  }
}

}  // namespace
}  // namespace republish
