#include "image_schema.h"

namespace republish {

namespace {

constexpr SchemaRow kSchema[] = {
    {RecordKind::Config, "target"}, {RecordKind::Config, "images"}, {RecordKind::Image, "name"},
    {RecordKind::Image, "from"},    {RecordKind::Image, "tags"},    {RecordKind::Tag, "tag"},
    {RecordKind::Tag, "platforms"},
};

}  // namespace

std::string_view recordName(RecordKind record) {
  switch (record) {
    case RecordKind::Config:
      return "Config";
    case RecordKind::Image:
      return "Image";
    case RecordKind::Tag:
      return "Tag";
  }
  return "";
}

std::span<const SchemaRow> imageListSchema() { return kSchema; }

}  // namespace republish
