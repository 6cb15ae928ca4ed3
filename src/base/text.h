#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace republish {

// Text joined from pieces, in one allocation.
std::string concat(std::initializer_list<std::string_view> pieces);

// The items joined by ", "; past the 16th, only how many more there are
// (" and N more").
std::string joinShown(const std::vector<std::string>& items);

// Whether text holds a control character (a byte below 0x20, or 0x7F).
bool holdsControl(std::string_view text);

// Text with its control characters written out, so that printing it can
// neither split a line nor move the cursor: \n, \r, \t, \e (ESC), \0, and
// \xHH for the other C0 controls and DEL; the C1 controls (U+0080 to U+009F)
// and the line and paragraph separators (U+2028, U+2029) in UTF-8 as \u0085,
// \u2028 and so on. Every other byte is kept.
std::string escapeControls(std::string_view text);

// Text as valid UTF-8: each byte that does not belong to a well-formed
// sequence (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, beyond U+10FFFF) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// Appends byte to *out as two hexadecimal digits, in upper or lower case.
void appendHex(std::string* out, unsigned char byte, bool upperCase);

// Appends text to *out as escapeControls writes it.
void appendEscaped(std::string* out, std::string_view text);

}  // namespace republish
