#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_list.h"

namespace republish {

// The records of an image list.
enum class RecordKind : unsigned char { Config, Image, Tag };

// "Config", "Image" or "Tag".
std::string_view recordName(RecordKind record);

// What a value decodes into: a text, a list of texts or records, a record.
enum class ValueKind : unsigned char { Text, TextList, TagList, ImageList, Tag, Image, Config };

// Where a decoded value goes: the value itself and, when marks are kept, the
// mark of the node it comes from and what holds the marks inside it (the
// item marks of a list, the marks of a record). The pointers' types follow
// the value's kind; only this module turns them back into types.
struct ValuePlace {
  void* Value = nullptr;
  Mark* At = nullptr;
  void* Inner = nullptr;
};

// One key of a record. Keys match exactly and case-sensitively. Place gives
// where the key's value goes in a record of kind Record (and in its marks,
// null when none are kept).
struct SchemaRow {
  RecordKind Record;
  std::string_view Key;
  ValueKind Value;
  ValuePlace (*Place)(void* record, void* marks);
};

// Every key of every record, in the order the records list them.
std::span<const SchemaRow> imageListSchema();

// The row of a key in a record, or null when the key matches none.
const SchemaRow* findKey(RecordKind record, std::string_view key);

// The type name a type error gives for a value kind ("string", "[]string",
// "main.Tag", "[]main.Image", ...).
std::string_view typeName(ValueKind kind);

bool isRecord(ValueKind kind);
bool isList(ValueKind kind);
// The record kind of Tag, Image or Config.
RecordKind recordOf(ValueKind kind);
// The item kind of TextList, TagList or ImageList.
ValueKind itemOf(ValueKind list);

// The lists being filled. Texts and tags are gathered here and moved into
// their field when the list ends, so that the field holds them at their
// exact size; lists of one kind never nest, so one of each is enough.
struct ListStage {
  std::vector<std::string> Texts;
  std::vector<Mark> TextMarks;
  std::vector<struct Tag> Tags;
  std::vector<TagMarks> TagItemMarks;
};

// The operations on decoded values. `at` is the place of the node the value
// comes from; marks are written only where the place has them.

// A text field gets a text.
void assignText(const ValuePlace& place, std::string_view text, Mark at);
// A field of any kind gets a null: the empty text, the empty list, the
// empty record.
void assignNull(ValueKind kind, const ValuePlace& place, Mark at);
// A list starts: returns where its items go (the stage, or for images the
// emptied field itself).
ValuePlace startList(ValueKind list, const ValuePlace& field, ListStage* stage, Mark at);
// A list ends: the staged items move into the field.
void finishList(ValueKind list, const ValuePlace& field, ListStage* stage);
// A text item is added to a list of texts.
void appendText(const ValuePlace& items, std::string_view text, Mark at);
// An empty record of the item kind is added to a list; returns its place.
ValuePlace appendRecord(ValueKind record, const ValuePlace& items, Mark at);
// The place of a record's marks as the place of the record itself.
ValuePlace recordPlace(ValueKind record, void* value, void* marks);

}  // namespace republish
