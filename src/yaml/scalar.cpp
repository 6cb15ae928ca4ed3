#include "yaml/scalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "yaml/message.h"
#include "zone/civil.h"

namespace republish {

namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

constexpr std::string_view kNullTag = "!!null";
constexpr std::string_view kBoolTag = "!!bool";
constexpr std::string_view kIntTag = "!!int";
constexpr std::string_view kFloatTag = "!!float";
constexpr std::string_view kTimestampTag = "!!timestamp";
constexpr std::string_view kStrTag = "!!str";

struct Resolved {
  std::string_view Text;
  std::string_view Tag;
};

// Whole-text forms that decide the kind before any number is parsed.
constexpr std::array<Resolved, 38> kExactForms = {{
    {"y", kBoolTag},      {"Y", kBoolTag},      {"yes", kBoolTag},    {"Yes", kBoolTag},
    {"YES", kBoolTag},    {"n", kBoolTag},      {"N", kBoolTag},      {"no", kBoolTag},
    {"No", kBoolTag},     {"NO", kBoolTag},     {"true", kBoolTag},   {"True", kBoolTag},
    {"TRUE", kBoolTag},   {"false", kBoolTag},  {"False", kBoolTag},  {"FALSE", kBoolTag},
    {"on", kBoolTag},     {"On", kBoolTag},     {"ON", kBoolTag},     {"off", kBoolTag},
    {"Off", kBoolTag},    {"OFF", kBoolTag},    {"~", kNullTag},      {"null", kNullTag},
    {"Null", kNullTag},   {"NULL", kNullTag},   {".inf", kFloatTag},  {".Inf", kFloatTag},
    {".INF", kFloatTag},  {"+.inf", kFloatTag}, {"+.Inf", kFloatTag}, {"+.INF", kFloatTag},
    {"-.inf", kFloatTag}, {"-.Inf", kFloatTag}, {"-.INF", kFloatTag}, {".nan", kFloatTag},
    {".NaN", kFloatTag},  {".NAN", kFloatTag},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that may start a non-string plain scalar.
bool isResolveHint(char c) {
  switch (c) {
    case '+':
    case '-':
    case '~':
    case '.':
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
      return true;
    default:
      return isDigit(c);
  }
}

// Reads 1 or 2 digits at *pos into *value.
bool readShortNumber(std::string_view text, size_t* pos, int* value) {
  size_t i = *pos;
  if (i >= text.size() || !isDigit(text[i])) return false;
  int v = text[i] - '0';
  ++i;
  if (i < text.size() && isDigit(text[i])) {
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  *pos = i;
  *value = v;
  return true;
}

// Reads exactly two digits at *pos into *value.
bool readTwoDigits(std::string_view text, size_t* pos, int* value) {
  size_t i = *pos;
  if (i + 2 > text.size() || !isDigit(text[i]) || !isDigit(text[i + 1])) return false;
  *value = (text[i] - '0') * 10 + (text[i + 1] - '0');
  *pos = i + 2;
  return true;
}

bool expectChar(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// The accepted layouts: a date alone; a date, "T" or "t", a time and a zone;
// a date, one space and a time without zone. The caller has checked that
// the text starts with four digits and "-".
bool isTimestamp(std::string_view text) {
  int year = 0;
  for (size_t i = 0; i < 4; ++i) year = year * 10 + (text[i] - '0');
  size_t pos = 5;
  int month = 0;
  int day = 0;
  if (!readShortNumber(text, &pos, &month) || month < 1 || month > 12) return false;
  if (!expectChar(text, &pos, '-')) return false;
  if (!readShortNumber(text, &pos, &day) || day < 1 ||
      day > daysInMonth(year, static_cast<unsigned>(month))) {
    return false;
  }
  if (pos == text.size()) return true;

  char separator = text[pos++];
  bool zoned = separator == 'T' || separator == 't';
  if (!zoned && separator != ' ') return false;

  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!readShortNumber(text, &pos, &hour) || hour > 23) return false;
  if (!expectChar(text, &pos, ':')) return false;
  if (!readShortNumber(text, &pos, &minute) || minute > 59) return false;
  if (!expectChar(text, &pos, ':')) return false;
  if (!readShortNumber(text, &pos, &second) || second > 59) return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (pos >= text.size() || !isDigit(text[pos])) return false;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
  }
  if (!zoned) return pos == text.size();

  if (pos >= text.size()) return false;
  char zone = text[pos++];
  if (zone == 'Z') return pos == text.size();
  if (zone != '+' && zone != '-') return false;
  int zoneHour = 0;
  int zoneMinute = 0;
  if (!readTwoDigits(text, &pos, &zoneHour) || zoneHour > 24) return false;
  if (!expectChar(text, &pos, ':')) return false;
  if (!readTwoDigits(text, &pos, &zoneMinute) || zoneMinute > 60) return false;
  return pos == text.size();
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;  // above every base
}

// True when text is an integer that fits a signed 64-bit value, or, without
// a sign, an unsigned 64-bit value. The base follows the prefix: 0x, 0o, 0b,
// a bare leading 0 for octal, decimal otherwise.
bool isInteger(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  bool signedForm = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    signedForm = true;
    ++pos;
  }
  unsigned base = 10;
  if (pos + 1 < text.size() && text[pos] == '0') {
    char p = text[pos + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      pos += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      pos += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      pos += 2;
    } else {
      base = 8;
      pos += 1;
    }
  }
  if (pos >= text.size()) return false;

  constexpr uint64_t kMax = UINT64_MAX;
  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    int d = digitValue(text[pos]);
    if (static_cast<unsigned>(d) >= base) return false;
    auto digit = static_cast<uint64_t>(d);
    if (magnitude > (kMax - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }

  constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) return magnitude <= kSignedMax + 1;
  if (signedForm) return magnitude <= kSignedMax;
  return true;
}

// Saturating so that a long exponent cannot overflow.
int64_t readExponent(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) {
    if (value < 100000000) value = value * 10 + (c - '0');
  }
  return value;
}

// Converts text that has already been checked to be a non-zero decimal
// floating literal; false when its value overflows a double. Underflow to
// zero is fine. magnitudeOrder is the decimal exponent of its first
// significant digit.
bool convertsToFiniteDouble(std::string_view text, int64_t magnitudeOrder) {
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::string_view unsignedText = text.substr(start);
  double value = 0;
  auto [end, ec] = std::from_chars(unsignedText.data(), unsignedText.data() + unsignedText.size(),
                                   value, std::chars_format::general);
  if (end != unsignedText.data() + unsignedText.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: a large order of magnitude means overflow,
    // a small one underflow.
    return magnitudeOrder < 0;
  }
  return ec == std::errc() && std::isfinite(value);
}

// Order of magnitude of a mantissa whose digits are all zero.
constexpr int64_t kZeroMantissa = INT64_MIN;

// Matches [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? over the whole
// text and checks that the value fits a double.
bool isDecimalFloat(std::string_view text) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;

  int64_t order = kZeroMantissa;
  int64_t integerDigits = 0;
  size_t intStart = pos;
  while (pos < text.size() && isDigit(text[pos])) {
    if (order == kZeroMantissa && text[pos] != '0') order = 0;
    if (order != kZeroMantissa) ++integerDigits;
    ++pos;
  }
  bool haveInteger = pos > intStart;
  if (order != kZeroMantissa) order = integerDigits - 1;

  bool haveFraction = false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t fracStart = pos;
    while (pos < text.size() && isDigit(text[pos])) {
      if (order == kZeroMantissa && text[pos] != '0') {
        order = -static_cast<int64_t>(pos - fracStart) - 1;
      }
      ++pos;
    }
    haveFraction = pos > fracStart;
    if (!haveInteger && !haveFraction) return false;
  } else if (!haveInteger) {
    return false;
  }

  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool negativeExponent = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negativeExponent = text[pos] == '-';
      ++pos;
    }
    size_t expStart = pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    if (pos == expStart) return false;
    int64_t exponent = readExponent(text.substr(expStart, pos - expStart));
    if (order != kZeroMantissa) order += negativeExponent ? -exponent : exponent;
  }
  if (pos != text.size()) return false;
  if (order == kZeroMantissa) return true;
  return convertsToFiniteDouble(text, order);
}

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

std::string_view resolve(std::string_view text) {
  if (text.empty()) return kNullTag;
  char first = text[0];
  if (!isResolveHint(first)) return kStrTag;
  for (const Resolved& form : kExactForms) {
    if (form.Text == text) return form.Tag;
  }
  if (first == '.') return isDecimalFloat(text) ? kFloatTag : kStrTag;
  if (isDigit(first) || first == '+' || first == '-') {
    if (text.size() >= 5 && isDigit(text[0]) && isDigit(text[1]) && isDigit(text[2]) &&
        isDigit(text[3]) && text[4] == '-' && isTimestamp(text)) {
      return kTimestampTag;
    }
    std::string stripped;
    std::string_view plain = text;
    if (text.find('_') != std::string_view::npos) {
      stripped = withoutUnderscores(text);
      plain = stripped;
    }
    if (isInteger(plain)) return kIntTag;
    if (isDecimalFloat(plain)) return kFloatTag;
  }
  return kStrTag;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) {
    std::string out = "!!";
    out.append(tag.substr(kLongTagPrefix.size()));
    return out;
  }
  return std::string(tag);
}

std::string_view resolvePlain(std::string_view text) { return resolve(text); }

Error checkExplicitTag(std::string_view tag, std::string_view text) {
  if (!tag.starts_with(kLongTagPrefix)) return Error();
  std::string asked = shortTag(tag);
  if (asked != kIntTag && asked != kFloatTag && asked != kBoolTag && asked != kNullTag &&
      asked != kTimestampTag) {
    return Error();
  }
  // The found kind is the text's one implicit resolution, whatever was asked.
  std::string_view found = resolve(text);
  if (found == asked || (asked == kFloatTag && found == kIntTag)) return Error();
  std::string message = yamlMessage("cannot decode ");
  message.append(found);
  message.append(" `");
  message.append(text);
  message.append("` as a ");
  message.append(asked);
  return Error(std::move(message));
}

bool decodeBase64(std::string_view in, std::string* out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;

  std::string decoded;
  decoded.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    size_t padding = 0;
    if (last && clean[i + 3] == '=') padding = clean[i + 2] == '=' ? 2 : 1;
    uint32_t quantum = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - padding) {
        v = base64Value(clean[i + j]);
        if (v < 0) return false;
      }
      quantum = (quantum << 6) | static_cast<uint32_t>(v);
    }
    decoded.push_back(static_cast<char>((quantum >> 16) & 0xFF));
    if (padding < 2) decoded.push_back(static_cast<char>((quantum >> 8) & 0xFF));
    if (padding < 1) decoded.push_back(static_cast<char>(quantum & 0xFF));
  }
  *out = std::move(decoded);
  return true;
}

}  // namespace republish
