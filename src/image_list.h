#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace republish {

struct Tag {
  std::string Tag;
  std::vector<std::string> Platforms;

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

// A place in the image list, line and column counted from 1 (the column in
// characters). Line 0 stands for no place.
struct Mark {
  std::size_t Line = 0;
  std::size_t Column = 0;

  bool operator==(const Mark&) const = default;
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
  std::vector<Mark> PlatformItems;

  bool operator==(const TagMarks&) const = default;
};

struct ImageMarks {
  Mark Record;
  Mark Name;
  Mark From;
  Mark Tags;
  std::vector<TagMarks> TagItems;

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
};

// What a checker wants to know beyond the Config.
struct DecodeDetails {
  ConfigMarks Marks;
  // In document order; a key reached through an alias or a merge is listed
  // each time it is decoded, at the place of the marked node.
  std::vector<UnknownKey> UnknownKeys;
  // The start of whatever follows the end of the first document (none when
  // only the end of the stream follows). Found without decoding it; when the
  // reader fails while looking, the place of that failure.
  Mark SecondDocument;
  DecodeFailure Failure;
};

}  // namespace republish
