#include "zone/rule.h"

#include <cstddef>

#include "zone/civil.h"

namespace republish {

namespace {

// Beyond these the rule's year arithmetic could leave int64_t; such instants
// take the rule's standard offset.
constexpr int64_t kRuleLimitSeconds = int64_t{1} << 60;

// A cursor over the text of a footer rule.
class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool accept(char c) {
    if (!peek(c)) {
      return false;
    }
    ++pos_;
    return true;
  }

  // An abbreviation: three or more letters, or <...> with three or more
  // letters, digits, '+' or '-'.
  bool name() {
    std::size_t count = 0;
    if (accept('<')) {
      while (pos_ < text_.size() && (isAlpha(text_[pos_]) || isDigit(text_[pos_]) ||
                                     text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
        ++count;
      }
      return count >= 3 && accept('>');
    }
    while (pos_ < text_.size() && isAlpha(text_[pos_])) {
      ++pos_;
      ++count;
    }
    return count >= 3;
  }

  // [+-]h[h[h]][:mm[:ss]] in seconds, with the hours at most maxHours.
  bool signedTime(int maxHours, int32_t* seconds) {
    bool negative = false;
    if (accept('-')) {
      negative = true;
    } else {
      accept('+');
    }
    int hours = 0;
    int minutes = 0;
    int secs = 0;
    if (!number(3, maxHours, &hours)) {
      return false;
    }
    if (accept(':')) {
      if (!twoDigits(&minutes)) {
        return false;
      }
      if (accept(':') && !twoDigits(&secs)) {
        return false;
      }
    }
    int32_t total = hours * 3600 + minutes * 60 + secs;
    *seconds = negative ? -total : total;
    return true;
  }

  bool startsTime() const {
    return pos_ < text_.size() &&
           (isDigit(text_[pos_]) || text_[pos_] == '+' || text_[pos_] == '-');
  }

  bool date(ZoneRuleDate* out) {
    ZoneRuleDate date;
    if (accept('J')) {
      date.Form = ZoneRuleDate::Kind::Julian;
      if (!number(3, 365, &date.Day) || date.Day < 1) {
        return false;
      }
    } else if (accept('M')) {
      date.Form = ZoneRuleDate::Kind::MonthWeekDay;
      if (!number(2, 12, &date.Month) || date.Month < 1 || !accept('.') ||
          !number(1, 5, &date.Week) || date.Week < 1 || !accept('.') || !number(1, 6, &date.Day)) {
        return false;
      }
    } else {
      date.Form = ZoneRuleDate::Kind::ZeroBased;
      if (!number(3, 365, &date.Day)) {
        return false;
      }
    }
    // Times of day in rules may be negative or reach 167 hours.
    if (accept('/') && !signedTime(167, &date.Time)) {
      return false;
    }
    *out = date;
    return true;
  }

 private:
  static bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // One to maxDigits decimal digits whose value is at most maxValue.
  bool number(int maxDigits, int maxValue, int* out) {
    int value = 0;
    int digits = 0;
    while (pos_ < text_.size() && isDigit(text_[pos_]) && digits < maxDigits) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0 || value > maxValue) {
      return false;
    }
    *out = value;
    return true;
  }

  bool twoDigits(int* out) {
    std::size_t start = pos_;
    if (!number(2, 59, out)) {
      return false;
    }
    return pos_ - start == 2;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The Unix time, in days, of the day a rule names in a year.
int64_t ruleDay(const ZoneRuleDate& date, int64_t year) {
  switch (date.Form) {
    case ZoneRuleDate::Kind::Julian: {
      int64_t day = daysFromCivil(year, 1, 1) + date.Day - 1;
      if (date.Day >= 60 && isLeapYear(year)) {
        ++day;
      }
      return day;
    }
    case ZoneRuleDate::Kind::ZeroBased:
      return daysFromCivil(year, 1, 1) + date.Day;
    case ZoneRuleDate::Kind::MonthWeekDay:
      break;
  }
  const int64_t first = daysFromCivil(year, static_cast<unsigned>(date.Month), 1);
  const int length = daysInMonth(year, static_cast<unsigned>(date.Month));
  int day = date.Day - static_cast<int>(weekday(first));
  if (day < 0) {
    day += 7;
  }
  for (int week = 1; week < date.Week && day + 7 < length; ++week) {
    day += 7;
  }
  return first + day;
}

// The instant of a change in a year, its time of day read under offset.
int64_t ruleChange(const ZoneRuleDate& date, int64_t year, int32_t offset) {
  return ruleDay(date, year) * kSecondsPerDay + date.Time - offset;
}

}  // namespace

Error parseZoneRule(std::string_view text, ZoneRule* rule) {
  RuleParser in(text);
  ZoneRule parsed;
  int32_t offset = 0;
  // Offsets in the rule count west of UTC as positive.
  if (!in.name() || !in.signedTime(24, &offset)) {
    return Error("bad standard time in rule");
  }
  parsed.StdOffset = -offset;
  if (!in.atEnd()) {
    if (!in.name()) {
      return Error("bad daylight-saving name in rule");
    }
    parsed.HasDst = true;
    parsed.DstOffset = parsed.StdOffset + 3600;
    if (in.startsTime()) {
      if (!in.signedTime(24, &offset)) {
        return Error("bad daylight-saving offset in rule");
      }
      parsed.DstOffset = -offset;
    }
    if (in.atEnd()) {
      // No dates given: the customary US ones.
      parsed.DstStart = {.Form = ZoneRuleDate::Kind::MonthWeekDay, .Month = 3, .Week = 2};
      parsed.DstEnd = {.Form = ZoneRuleDate::Kind::MonthWeekDay, .Month = 11, .Week = 1};
    } else if (!in.accept(',') || !in.date(&parsed.DstStart) || !in.accept(',') ||
               !in.date(&parsed.DstEnd) || !in.atEnd()) {
      return Error("bad dates in rule");
    }
  }
  *rule = parsed;
  return Error();
}

int32_t ruleOffsetAt(const ZoneRule& rule, int64_t unixSeconds) {
  if (!rule.HasDst || unixSeconds > kRuleLimitSeconds || unixSeconds < -kRuleLimitSeconds) {
    return rule.StdOffset;
  }
  // As the C library does, the changes are those of the instant's UTC year,
  // and a start later than the end means daylight-saving time spans the new
  // year.
  const int64_t year = civilFromDays(floorDiv(unixSeconds, kSecondsPerDay)).Year;
  const int64_t start = ruleChange(rule.DstStart, year, rule.StdOffset);
  const int64_t end = ruleChange(rule.DstEnd, year, rule.DstOffset);
  bool dst;
  if (start > end) {
    dst = unixSeconds < end || unixSeconds >= start;
  } else {
    dst = unixSeconds >= start && unixSeconds < end;
  }
  return dst ? rule.DstOffset : rule.StdOffset;
}

}  // namespace republish
