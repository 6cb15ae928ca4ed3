#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace republish {

// An ordered list of texts kept in one buffer: each item costs its bytes and
// one more for its length (a few more past 127 bytes), not a string of its
// own, so that a long list of short texts stays small. Items are read in
// order; like a vector's, iterators stay valid until the list changes.
class TextList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return item_; }
    Iterator& operator++() {
      *this = Iterator(item_.data() + item_.size(), end_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class TextList;
    // An iterator at the item whose length starts at `at`, or past the last
    // item when that is the buffer's end.
    Iterator(const char* at, const char* end);

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    std::string_view item_;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = std::string_view;

  TextList() = default;
  TextList(std::initializer_list<std::string_view> items);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Iterator begin() const { return Iterator(bytes_.data(), bytes_.data() + bytes_.size()); }
  Iterator end() const {
    return Iterator(bytes_.data() + bytes_.size(), bytes_.data() + bytes_.size());
  }

  void add(std::string_view item) {
    if (item.size() < 0x80) {
      bytes_.push_back(static_cast<char>(item.size()));
    } else {
      addLongLength(item.size());
    }
    bytes_.append(item);
    ++size_;
  }
  void clear() {
    bytes_.clear();
    size_ = 0;
  }
  // The bytes the items take here, lengths included.
  std::size_t bytes() const { return bytes_.size(); }

  // Lists are equal when their items are: the buffer is the same for the
  // same items.
  bool operator==(const TextList&) const = default;

 private:
  void addLongLength(std::size_t length);

  // Each item as its length in groups of seven bits, low first, the high
  // bit set on all groups but the last, then its bytes.
  std::string bytes_;
  std::size_t size_ = 0;
};

// A place in the image list, line and column counted from 1 (the column in
// characters). Line 0 stands for no place.
struct Mark {
  std::size_t Line = 0;
  std::size_t Column = 0;

  bool operator==(const Mark&) const = default;
};

// The places of a list's items, in half the memory of a vector of marks
// while every line and column fits in 32 bits, as they do in any list
// smaller than 4 GiB.
class MarkList {
 public:
  MarkList() = default;
  MarkList(std::initializer_list<Mark> marks);

  bool empty() const { return size() == 0; }
  std::size_t size() const { return wide_.empty() ? narrow_.size() / 2 : wide_.size(); }
  Mark operator[](std::size_t index) const {
    if (!wide_.empty()) return wide_[index];
    return Mark{narrow_[2 * index], narrow_[2 * index + 1]};
  }

  void add(Mark mark);
  void clear() {
    narrow_.clear();
    wide_.clear();
  }
  std::size_t bytes() const {
    return narrow_.size() * sizeof(std::uint32_t) + wide_.size() * sizeof(Mark);
  }

  bool operator==(const MarkList& other) const;

 private:
  // Line and column of every mark while all fit in 32 bits; from the first
  // that does not, every mark in full instead.
  std::vector<std::uint32_t> narrow_;
  std::vector<Mark> wide_;
};

struct Tag {
  std::string Tag;
  TextList Platforms;

  bool operator==(const struct Tag&) const = default;
};

struct Image {
  std::string Name;
  std::string From;
  std::vector<struct Tag> Tags;

  bool operator==(const Image&) const = default;
};

struct Config {
  std::string Target;
  std::vector<Image> Images;

  bool operator==(const Config&) const = default;
};

// Where the decoded values stood, in the shape of the Config they fill: the
// item lists have the sizes of the decoded lists, and a field holds the
// place of the node it was last assigned from (none when never assigned). A
// node reached through an alias or a merge has the place of the marked
// node, as in type errors.
struct TagMarks {
  Mark Record;
  Mark Tag;
  Mark Platforms;
  MarkList PlatformItems;

  bool operator==(const TagMarks&) const = default;
};

struct ImageMarks {
  Mark Record;
  Mark Name;
  Mark From;
  Mark Tags;
  std::vector<TagMarks> TagItems;
  // The "track" key and its value, which the run skips.
  Mark Track;
  Mark TrackValue;

  bool operator==(const ImageMarks&) const = default;
};

struct ConfigMarks {
  Mark Record;
  Mark Target;
  Mark Images;
  std::vector<ImageMarks> ImageItems;

  bool operator==(const ConfigMarks&) const = default;
};

// A key of a Config, Image or Tag mapping that matches no field.
struct UnknownKey {
  std::string_view Record;  // "Config", "Image" or "Tag"
  std::string Key;          // the key's text after scalar processing
  Mark At;                  // the key node's place

  bool operator==(const UnknownKey&) const = default;
};

// A known key given a second time in one mapping; the later value is the
// one decoded.
struct DuplicateKey {
  std::string_view Record;  // "Config", "Image" or "Tag"
  std::string_view Key;     // the key as the schema names it
  Mark At;                  // the later key node's place
  Mark First;               // the first key node's place

  bool operator==(const DuplicateKey&) const = default;
};

// One item of a failure made of type errors, Text as it stands in the
// message ("line 3: cannot unmarshal !!str `abc` into []string").
struct TypeErrorItem {
  Mark At;
  std::string Text;

  bool operator==(const TypeErrorItem&) const = default;
};

// The parts a failed decode's message is made of.
enum class FailureKind : unsigned char { None, Syntax, TypeErrors, Other };

struct DecodeFailure {
  FailureKind Kind = FailureKind::None;
  // Syntax: where the problem was found (also on the first line, whose
  // message has no line part; none when the reader gives no place). Other:
  // the node concerned (the alias, the merge value, the tagged scalar), or
  // none.
  Mark At;
  // Syntax: the problem text alone ("found character that cannot start any
  // token"). Other: the text after "yaml: ".
  std::string Problem;
  // TypeErrors: the items, in the order of the message.
  std::vector<TypeErrorItem> TypeErrors;
  // Syntax: what the reader was doing when it failed ("while scanning a
  // quoted scalar") and where that began; empty and none when it does not
  // say.
  std::string Context;
  Mark ContextAt;
};

// What a checker wants to know beyond the Config.
struct DecodeDetails {
  ConfigMarks Marks;
  // In document order; a key reached through an alias or a merge is listed
  // each time it is decoded, at the place of the marked node.
  std::vector<UnknownKey> UnknownKeys;
  // In document order, listed like the unknown keys.
  std::vector<DuplicateKey> DuplicateKeys;
  // The start of whatever follows the end of the first document (none when
  // only the end of the stream follows). Found without decoding it; when the
  // reader fails while looking, the place of that failure.
  Mark SecondDocument;
  DecodeFailure Failure;
};

}  // namespace republish
