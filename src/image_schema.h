#pragma once

#include <span>
#include <string_view>

namespace republish {

// The records of an image list.
enum class RecordKind : unsigned char { Config, Image, Tag };

// "Config", "Image" or "Tag".
std::string_view recordName(RecordKind record);

// One key of a record. Keys match exactly and case-sensitively.
struct SchemaRow {
  RecordKind Record;
  std::string_view Key;
};

// Every key of every record, in the order the records list them.
std::span<const SchemaRow> imageListSchema();

}  // namespace republish
