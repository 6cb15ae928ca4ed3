#include "zone/zone.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/file_ops.h"

namespace republish {

namespace {

// Real zone files are a few kilobytes; anything this large is not one, and
// the cap keeps a TZ naming a device or a huge file from being read whole.
constexpr std::size_t kMaxZoneFileBytes = 1 << 20;
constexpr uint32_t kMaxTransitions = 1 << 16;
constexpr uint32_t kMaxLeaps = 1 << 12;
constexpr uint32_t kMaxTypes = 256;  // type indices are single bytes
constexpr uint32_t kMaxAbbreviationBytes = 1 << 12;
// The range of offsets the format allows, -25h < offset < 26h.
constexpr int32_t kMinOffset = -89999;
constexpr int32_t kMaxOffset = 93599;
constexpr const char* kLocaltimeFile = "/etc/localtime";

// Reads big-endian fields from a byte range, refusing to step past its end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  bool skip(uint64_t n) {
    if (n > remaining()) {
      return false;
    }
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  bool bytes(std::size_t n, std::string_view* out) {
    if (n > remaining()) {
      return false;
    }
    *out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  bool u8(uint8_t* out) {
    if (remaining() < 1) {
      return false;
    }
    *out = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }

  bool u32(uint32_t* out) {
    if (remaining() < 4) {
      return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    }
    *out = v;
    return true;
  }

  bool u64(uint64_t* out) {
    if (remaining() < 8) {
      return false;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    }
    *out = v;
    return true;
  }

  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Two's complement reinterpretation, without implementation-defined casts.
int64_t toSigned64(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v);
  }
  return -static_cast<int64_t>(~v) - 1;
}

int32_t toSigned32(uint32_t v) {
  if (v <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return static_cast<int32_t>(v);
  }
  return -static_cast<int32_t>(~v) - 1;
}

struct Header {
  char Version = 0;
  uint32_t IsUtCount = 0;
  uint32_t IsStdCount = 0;
  uint32_t LeapCount = 0;
  uint32_t TimeCount = 0;
  uint32_t TypeCount = 0;
  uint32_t CharCount = 0;
};

Error readHeader(Reader* in, Header* header) {
  std::string_view magic;
  if (!in->bytes(4, &magic) || magic != "TZif") {
    return Error("not a zone file");
  }
  uint8_t version = 0;
  if (!in->u8(&version)) {
    return Error("truncated header");
  }
  if (version != 0 && (version < '2' || version > '4')) {
    return Error("unknown version");
  }
  header->Version = static_cast<char>(version);
  if (!in->skip(15) || !in->u32(&header->IsUtCount) || !in->u32(&header->IsStdCount) ||
      !in->u32(&header->LeapCount) || !in->u32(&header->TimeCount) ||
      !in->u32(&header->TypeCount) || !in->u32(&header->CharCount)) {
    return Error("truncated header");
  }
  if (header->TypeCount == 0 || header->TypeCount > kMaxTypes) {
    return Error("bad type count");
  }
  if (header->CharCount == 0 || header->CharCount > kMaxAbbreviationBytes) {
    return Error("bad abbreviation count");
  }
  if ((header->IsUtCount != 0 && header->IsUtCount != header->TypeCount) ||
      (header->IsStdCount != 0 && header->IsStdCount != header->TypeCount)) {
    return Error("bad indicator count");
  }
  if (header->TimeCount > kMaxTransitions) {
    return Error("too many transitions");
  }
  if (header->LeapCount > kMaxLeaps) {
    return Error("too many leap seconds");
  }
  return Error();
}

// The size of the data block that follows a header, for 4- or 8-byte times.
// The counts are capped, so this cannot overflow.
uint64_t dataBlockBytes(const Header& h, uint64_t timeBytes) {
  return uint64_t{h.TimeCount} * timeBytes + h.TimeCount + uint64_t{h.TypeCount} * 6 + h.CharCount +
         uint64_t{h.LeapCount} * (timeBytes + 4) + h.IsStdCount + h.IsUtCount;
}

Error readDataBlock(Reader* in, const Header& h, uint64_t timeBytes, Zone* zone) {
  if (dataBlockBytes(h, timeBytes) > in->remaining()) {
    return Error("truncated data");
  }
  zone->Transitions.resize(h.TimeCount);
  for (uint32_t i = 0; i < h.TimeCount; ++i) {
    int64_t t = 0;
    if (timeBytes == 8) {
      uint64_t v = 0;
      in->u64(&v);
      t = toSigned64(v);
    } else {
      uint32_t v = 0;
      in->u32(&v);
      t = toSigned32(v);
    }
    if (i > 0 && t <= zone->Transitions[i - 1]) {
      return Error("transitions out of order");
    }
    zone->Transitions[i] = t;
  }
  zone->TransitionType.resize(h.TimeCount);
  for (uint32_t i = 0; i < h.TimeCount; ++i) {
    in->u8(&zone->TransitionType[i]);
    if (zone->TransitionType[i] >= h.TypeCount) {
      return Error("bad transition type");
    }
  }
  zone->Types.resize(h.TypeCount);
  for (uint32_t i = 0; i < h.TypeCount; ++i) {
    uint32_t offset = 0;
    uint8_t isDst = 0;
    uint8_t abbreviation = 0;
    in->u32(&offset);
    in->u8(&isDst);
    in->u8(&abbreviation);
    ZoneType& type = zone->Types[i];
    type.UtcOffset = toSigned32(offset);
    if (type.UtcOffset < kMinOffset || type.UtcOffset > kMaxOffset) {
      return Error("bad offset");
    }
    if (isDst > 1) {
      return Error("bad daylight-saving flag");
    }
    type.IsDst = isDst == 1;
    if (abbreviation >= h.CharCount) {
      return Error("bad abbreviation index");
    }
  }
  // Abbreviations, leap-second records and the standard/UT indicators do not
  // change the offset from UTC; their sizes were checked above.
  in->skip(h.CharCount + uint64_t{h.LeapCount} * (timeBytes + 4));
  std::string_view indicators;
  in->bytes(h.IsStdCount + h.IsUtCount, &indicators);
  for (char c : indicators) {
    if (c != 0 && c != 1) {
      return Error("bad indicator");
    }
  }
  return Error();
}

// Chooses the type for instants before the first transition the way the C
// library does: the first standard-time type, else the first type.
uint8_t initialType(const std::vector<ZoneType>& types) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!types[i].IsDst) {
      return static_cast<uint8_t>(i);
    }
  }
  return 0;
}

}  // namespace

Zone utcZone() {
  Zone zone;
  zone.Types.push_back(ZoneType{});
  return zone;
}

Error parseZone(std::string_view data, Zone* zone) {
  Reader in(data);
  Header header;
  Error err = readHeader(&in, &header);
  if (err.failed()) {
    return err;
  }
  Zone parsed;
  if (header.Version == 0) {
    err = readDataBlock(&in, header, 4, &parsed);
    if (err.failed()) {
      return err;
    }
  } else {
    // Version 2 and later repeat the data with 64-bit times after the
    // 32-bit block; only the second copy is used.
    if (!in.skip(dataBlockBytes(header, 4))) {
      return Error("truncated data");
    }
    err = readHeader(&in, &header);
    if (err.failed()) {
      return err;
    }
    err = readDataBlock(&in, header, 8, &parsed);
    if (err.failed()) {
      return err;
    }
    std::string_view footer = in.rest();
    if (footer.empty() || footer[0] != '\n') {
      return Error("missing footer");
    }
    footer.remove_prefix(1);
    std::size_t end = footer.find('\n');
    if (end == std::string_view::npos) {
      return Error("unterminated footer");
    }
    footer = footer.substr(0, end);
    if (!footer.empty()) {
      err = parseZoneRule(footer, &parsed.Rule);
      if (err.failed()) {
        return err;
      }
      parsed.HasRule = true;
    }
  }
  parsed.InitialType = initialType(parsed.Types);
  zone->Transitions = std::move(parsed.Transitions);
  zone->TransitionType = std::move(parsed.TransitionType);
  zone->Types = std::move(parsed.Types);
  zone->InitialType = parsed.InitialType;
  zone->HasRule = parsed.HasRule;
  zone->Rule = parsed.Rule;
  return Error();
}

Error loadZoneFile(const std::string& path, Zone* zone) {
  std::string contents;
  Error err = readRegularFile(path, kMaxZoneFileBytes, &contents);
  if (err.failed()) {
    return err;
  }
  Zone parsed;
  err = parseZone(contents, &parsed);
  if (err.failed()) {
    return Error(path + ": " + err.Message);
  }
  parsed.Source = path;
  *zone = std::move(parsed);
  return Error();
}

int32_t utcOffsetAt(const Zone& zone, int64_t unixSeconds) {
  const std::vector<int64_t>& times = zone.Transitions;
  if (times.empty() || unixSeconds < times.front()) {
    return zone.Types[zone.InitialType].UtcOffset;
  }
  if (unixSeconds >= times.back() && zone.HasRule) {
    return ruleOffsetAt(zone.Rule, unixSeconds);
  }
  // The last transition at or before the instant.
  auto after = std::upper_bound(times.begin(), times.end(), unixSeconds);
  std::size_t index = static_cast<std::size_t>(after - times.begin()) - 1;
  return zone.Types[zone.TransitionType[index]].UtcOffset;
}

const std::vector<std::string>& zoneSearchDirs() {
  static const std::vector<std::string> dirs = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                                "/usr/lib/locale/TZ/", "/etc/zoneinfo"};
  return dirs;
}

Zone chooseZone(const char* tz, const std::vector<std::string>& searchDirs) {
  Zone zone;
  if (tz == nullptr) {
    if (!loadZoneFile(kLocaltimeFile, &zone).failed()) {
      return zone;
    }
    return utcZone();
  }
  std::string_view name(tz);
  if (!name.empty() && name[0] == ':') {
    name.remove_prefix(1);
  }
  if (name.empty() || name == "UTC") {
    return utcZone();
  }
  if (name[0] == '/') {
    if (!loadZoneFile(std::string(name), &zone).failed()) {
      return zone;
    }
    return utcZone();
  }
  for (const std::string& dir : searchDirs) {
    // Joined as text: the kernel, not a lexical clean, resolves the name.
    std::string path = dir;
    if (!path.empty() && path.back() != '/') {
      path.push_back('/');
    }
    path.append(name);
    if (!loadZoneFile(path, &zone).failed()) {
      return zone;
    }
  }
  return utcZone();
}

Zone chooseZone(const char* tz) { return chooseZone(tz, zoneSearchDirs()); }

LocalTime localTimeAt(const Zone& zone, int64_t unixSeconds) {
  LocalTime local;
  local.UtcOffset = utcOffsetAt(zone, unixSeconds);
  // Days and seconds of the day are split before the offset is added, so no
  // instant overflows.
  int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  int64_t secondOfDay = unixSeconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
  }
  secondOfDay += local.UtcOffset;
  const int64_t carry = floorDiv(secondOfDay, kSecondsPerDay);
  days += carry;
  secondOfDay -= carry * kSecondsPerDay;
  local.Date = civilFromDays(days);
  local.Hour = static_cast<int>(secondOfDay / 3600);
  local.Minute = static_cast<int>(secondOfDay / 60 % 60);
  local.Second = static_cast<int>(secondOfDay % 60);
  return local;
}

const Zone& localZone() {
  static const Zone zone = chooseZone(::getenv("TZ"));
  return zone;
}

}  // namespace republish
