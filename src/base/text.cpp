#include "base/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace republish {

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

std::string joinShown(const std::vector<std::string>& items) {
  constexpr std::size_t kShown = 16;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (!out.empty()) out += ", ";
    out += items[i];
  }
  if (items.size() > kShown) {
    out += concat({" and ", std::to_string(items.size() - kShown), " more"});
  }
  return out;
}

namespace {

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool holdsControl(std::string_view text) {
  // Eight bytes at a time: a byte below 0x20, or one equal to 0x7F, leaves
  // its high bit set in `low` or `del` (bytes from 0x80 up never do, and a
  // borrow can only follow a byte that does).
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const char* at = text.data();
  const char* const end = at + text.size();
  for (; end - at >= 8; at += 8) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    const std::uint64_t low = (v - 0x20 * kOnes) & ~v;
    const std::uint64_t x = v ^ (0x7F * kOnes);
    const std::uint64_t del = (x - kOnes) & ~x;
    if (((low | del) & kHigh) != 0) return true;
  }
  return std::any_of(at, end, isControl);
}

void appendHex(std::string* out, unsigned char byte, bool upperCase) {
  const char* const digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  *out += digits[byte >> 4U];
  *out += digits[byte & 15U];
}

namespace {

// The length of the character at text's start when it is a C1 control
// (U+0080 to U+009F) or a line or paragraph separator (U+2028, U+2029) in
// UTF-8, else 0: like the C0 controls, they can break a line or steer a
// terminal.
std::size_t wideControlAt(std::string_view text) {
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
  if (text.size() >= 3 && byte(0) == 0xE2 && byte(1) == 0x80 &&
      (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    return 3;
  }
  return 0;
}

bool holdsWideControl(std::string_view text) {
  for (std::size_t at = text.find_first_of("\xC2\xE2"); at != std::string_view::npos;
       at = text.find_first_of("\xC2\xE2", at + 1)) {
    if (wideControlAt(text.substr(at)) != 0) return true;
  }
  return false;
}

}  // namespace

void appendEscaped(std::string* out, std::string_view text) {
  if (!holdsControl(text) && !holdsWideControl(text)) {
    out->append(text);
    return;
  }
  out->reserve(out->size() + text.size() + 8);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (const std::size_t wide = wideControlAt(text.substr(at)); wide != 0) {
      // U+0085 as \u0085, U+2028 as \u2028.
      *out += "\\u";
      if (wide == 2) {
        *out += "00";
        appendHex(out, static_cast<unsigned char>(text[at + 1]), false);
      } else {
        *out += text[at + 2] == '\xA8' ? "2028" : "2029";
      }
      at += wide - 1;
      continue;
    }
    if (!isControl(c)) {
      *out += c;
      continue;
    }
    switch (c) {
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\x1b':
        *out += "\\e";
        break;
      case '\0':
        *out += "\\0";
        break;
      default:
        *out += "\\x";
        appendHex(out, static_cast<unsigned char>(c), false);
    }
  }
}

std::string escapeControls(std::string_view text) {
  std::string out;
  appendEscaped(&out, text);
  return out;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    // The length of the sequence lead starts, and the range of its second
    // byte, which rules out overlong forms, surrogates and code points
    // above U+10FFFF (Unicode's table of well-formed sequences).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = byte(i + k);
      valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace republish
