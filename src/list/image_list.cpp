#include "list/image_list.h"

#include <limits>

namespace republish {

TextList::Iterator::Iterator(const char* at, const char* end) : at_(at), end_(end) {
  if (at == end) return;
  std::size_t length = 0;
  int shift = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  for (;; ++p, shift += 7) {
    length |= static_cast<std::size_t>(*p & 0x7F) << shift;
    if ((*p & 0x80) == 0) break;
  }
  item_ = std::string_view(reinterpret_cast<const char*>(p + 1), length);
}

TextList::TextList(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) add(item);
}

void TextList::addLongLength(std::size_t length) {
  while (length >= 0x80) {
    bytes_.push_back(static_cast<char>((length & 0x7F) | 0x80));
    length >>= 7;
  }
  bytes_.push_back(static_cast<char>(length));
}

MarkList::MarkList(std::initializer_list<Mark> marks) {
  for (const Mark& mark : marks) add(mark);
}

void MarkList::add(Mark mark) {
  constexpr std::size_t kNarrowMax = std::numeric_limits<std::uint32_t>::max();
  if (wide_.empty() && mark.Line <= kNarrowMax && mark.Column <= kNarrowMax) {
    narrow_.push_back(static_cast<std::uint32_t>(mark.Line));
    narrow_.push_back(static_cast<std::uint32_t>(mark.Column));
    return;
  }
  if (wide_.empty()) {
    wide_.reserve(narrow_.size() / 2 + 1);
    for (std::size_t i = 0; i < narrow_.size(); i += 2)
      wide_.push_back({narrow_[i], narrow_[i + 1]});
    narrow_ = {};
  }
  wide_.push_back(mark);
}

bool MarkList::operator==(const MarkList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

}  // namespace republish
