#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "list/image_list.h"

namespace republish {

// The records of an image list.
enum class RecordKind : unsigned char { Config, Image, Tag };

// "Config", "Image" or "Tag".
std::string_view recordName(RecordKind record);

// What a value decodes into: a text, a list of texts or records, a record;
// Skipped for a key whose value the run skips as it skips an unknown key's.
enum class ValueKind : unsigned char {
  Text,
  TextList,
  TagList,
  ImageList,
  Tag,
  Image,
  Config,
  Skipped
};

// The marks kept for a record of each kind.
template <typename Record>
struct MarksOfRecord;
template <>
struct MarksOfRecord<Config> {
  using Type = ConfigMarks;
};
template <>
struct MarksOfRecord<Image> {
  using Type = ImageMarks;
};
template <>
struct MarksOfRecord<struct Tag> {
  using Type = TagMarks;
};
template <typename Record>
using MarksOf = typename MarksOfRecord<Record>::Type;

// A list of items and the marks of its items: vectors of records and of
// their marks; texts and their marks in compact lists.
template <typename Item>
struct ListTypes {
  using List = std::vector<Item>;
  using Marks = std::vector<MarksOf<Item>>;
};
template <>
struct ListTypes<std::string> {
  using List = TextList;
  using Marks = MarkList;
};
template <typename Item>
using ListOf = typename ListTypes<Item>::List;
template <typename Item>
using ItemMarksOf = typename ListTypes<Item>::Marks;

// Where a decoded value goes: the value itself and, when marks are kept, the
// mark of the node it comes from and what holds the marks inside it (the
// item marks of a list, the marks of a record); null when none are kept.
struct TextPlace {
  std::string* Value = nullptr;
  Mark* At = nullptr;
};

template <typename Item>
struct ListPlace {
  ListOf<Item>* Value = nullptr;
  Mark* At = nullptr;
  ItemMarksOf<Item>* Items = nullptr;
};

template <typename Record>
struct RecordPlace {
  Record* Value = nullptr;
  Mark* At = nullptr;
  MarksOf<Record>* Marks = nullptr;
};

// One alternative per value kind.
using ValuePlace =
    std::variant<TextPlace, ListPlace<std::string>, ListPlace<struct Tag>, ListPlace<Image>,
                 RecordPlace<struct Tag>, RecordPlace<Image>, RecordPlace<Config>>;

// A text field of a record, and its mark in the record's marks.
template <typename Record>
struct TextField {
  std::string Record::*Value;
  Mark MarksOf<Record>::*At;
};

// A list field of a record, its mark and its item marks.
template <typename Record, typename Item>
struct ListField {
  ListOf<Item> Record::*Value;
  Mark MarksOf<Record>::*At;
  ItemMarksOf<Item> MarksOf<Record>::*Items;
};

// A key that fills no field: the run skips its value, as it skips an
// unknown key's, whatever the value holds; a checker gets the places of the
// key and of its value, to read the value itself.
template <typename Record>
struct SkippedField {
  Mark MarksOf<Record>::*At;
  Mark MarksOf<Record>::*Value;
};

// Every field a key can name.
using FieldOf = std::variant<TextField<Config>, ListField<Config, Image>, TextField<Image>,
                             ListField<Image, struct Tag>, TextField<struct Tag>,
                             ListField<struct Tag, std::string>, SkippedField<Image>>;

// One key of a record. Keys match exactly and case-sensitively. The record
// and value kinds follow from the field's type, so a row cannot name a field
// of another record or of another kind.
struct SchemaRow {
  template <typename Owner>
  constexpr SchemaRow(std::string_view key, TextField<Owner> field)
      : Record(recordKind<Owner>()), Key(key), Value(ValueKind::Text), Field(field) {}
  template <typename Owner, typename Item>
  constexpr SchemaRow(std::string_view key, ListField<Owner, Item> field)
      : Record(recordKind<Owner>()), Key(key), Value(listKind<Item>()), Field(field) {}
  template <typename Owner>
  constexpr SchemaRow(std::string_view key, SkippedField<Owner> field)
      : Record(recordKind<Owner>()), Key(key), Value(ValueKind::Skipped), Field(field) {}

  RecordKind Record;
  std::string_view Key;
  ValueKind Value;
  FieldOf Field;

 private:
  template <typename Owner>
  static constexpr RecordKind recordKind() {
    if constexpr (std::is_same_v<Owner, Config>) {
      return RecordKind::Config;
    } else if constexpr (std::is_same_v<Owner, Image>) {
      return RecordKind::Image;
    } else {
      static_assert(std::is_same_v<Owner, struct Tag>);
      return RecordKind::Tag;
    }
  }
  template <typename Item>
  static constexpr ValueKind listKind() {
    if constexpr (std::is_same_v<Item, std::string>) {
      return ValueKind::TextList;
    } else if constexpr (std::is_same_v<Item, struct Tag>) {
      return ValueKind::TagList;
    } else {
      static_assert(std::is_same_v<Item, Image>);
      return ValueKind::ImageList;
    }
  }
};

// Every key of every record, in the order the records list them.
std::span<const SchemaRow> imageListSchema();
// How many keys imageListSchema holds.
constexpr std::size_t kSchemaRows = 8;

// The row of a key in a record, or null when the key matches none.
const SchemaRow* findKey(RecordKind record, std::string_view key);

// Per value kind: its type name in type errors, and its item or record kind.
struct KindRow {
  std::string_view TypeName;
  ValueKind Item;
  RecordKind Record;
  bool List;
  bool IsRecord;
};

inline constexpr KindRow kKinds[] = {
    {"string", ValueKind::Text, RecordKind::Config, false, false},
    {"[]string", ValueKind::Text, RecordKind::Config, true, false},
    {"[]main.Tag", ValueKind::Tag, RecordKind::Config, true, false},
    {"[]main.Image", ValueKind::Image, RecordKind::Config, true, false},
    {"main.Tag", ValueKind::Tag, RecordKind::Tag, false, true},
    {"main.Image", ValueKind::Image, RecordKind::Image, false, true},
    {"main.Config", ValueKind::Config, RecordKind::Config, false, true},
    {"", ValueKind::Skipped, RecordKind::Config, false, false},
};

inline const KindRow& kindRow(ValueKind kind) { return kKinds[static_cast<unsigned char>(kind)]; }

// The type name a type error gives for a value kind ("string", "[]string",
// "main.Tag", "[]main.Image", ...).
inline std::string_view typeName(ValueKind kind) { return kindRow(kind).TypeName; }

inline bool isRecord(ValueKind kind) { return kindRow(kind).IsRecord; }
inline bool isList(ValueKind kind) { return kindRow(kind).List; }
// The record kind of Tag, Image or Config.
inline RecordKind recordOf(ValueKind kind) { return kindRow(kind).Record; }
// The item kind of TextList, TagList or ImageList.
inline ValueKind itemOf(ValueKind list) { return kindRow(list).Item; }

// The lists being filled. Texts and tags are gathered here and copied into
// their field when the list ends, so that the field holds them in little
// more than their size while the stage keeps its memory for the next list;
// a long list moves instead, so that it is never held twice. Lists of one
// kind never nest, so one of each is enough.
struct ListStage {
  TextList Texts;
  MarkList TextMarks;
  std::vector<struct Tag> Tags;
  std::vector<TagMarks> TagItemMarks;
};

// The operations on decoded values. `at` is the place of the node the value
// comes from; marks are written only where the place has them.

// For a checker: writes the place of a Skipped row's key into a record's
// marks and returns where the place of its value goes; null when the
// record keeps no marks.
Mark* skippedPlace(const SchemaRow& row, const ValuePlace& record, Mark key);

// The place of a row's field in a record's place, which must be of the
// row's record kind and not Skipped.
ValuePlace fieldPlace(const SchemaRow& row, const ValuePlace& record);
// The place of the whole Config; marks may be null.
ValuePlace configPlace(Config* config, ConfigMarks* marks);
// Writes the mark of the value itself.
void markValue(const ValuePlace& place, Mark at);

// The place of a text row's field in a record's place, for a decoder that
// finds the field at the key and fills it at the value.
TextPlace textPlace(const SchemaRow& row, const ValuePlace& record);

// A text field gets a text.
void assignText(const ValuePlace& place, std::string_view text, Mark at);
inline void assignText(const TextPlace& place, std::string_view text, Mark at) {
  place.Value->assign(text);
  if (place.At != nullptr) *place.At = at;
}
// A field of any kind gets a null: the empty text, the empty list, the
// empty record.
void assignNull(const ValuePlace& place, Mark at);
// A list starts: returns where its items go (the stage, or for images the
// emptied field itself).
ValuePlace startList(const ValuePlace& field, ListStage* stage, Mark at);
// A list ends: the staged items move into the field.
void finishList(const ValuePlace& field, ListStage* stage);
// A text item is added to a list of texts.
void appendText(const ValuePlace& items, std::string_view text, Mark at);
inline void appendText(const ListPlace<std::string>& items, std::string_view text, Mark at) {
  items.Value->add(text);
  if (items.Items != nullptr) items.Items->add(at);
}
// An empty record is added to a list of records; returns its place.
ValuePlace appendRecord(const ValuePlace& items, Mark at);

}  // namespace republish
