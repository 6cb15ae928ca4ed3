#include "image_schema.h"

#include <iterator>
#include <utility>

namespace republish {

namespace {

template <typename Value>
Value* as(void* place) {
  return static_cast<Value*>(place);
}

// The marks kept for a record of each kind.
template <typename Record>
struct MarksOf;
template <>
struct MarksOf<Config> {
  using Type = ConfigMarks;
};
template <>
struct MarksOf<Image> {
  using Type = ImageMarks;
};
template <>
struct MarksOf<struct Tag> {
  using Type = TagMarks;
};

// The place of Field in a Record and of its marks; ItemMarks is null for
// fields without items.
template <typename Record, auto Field, auto FieldMark, auto ItemMarks = nullptr>
ValuePlace fieldPlace(void* record, void* marks) {
  using Marks = typename MarksOf<Record>::Type;
  ValuePlace place;
  place.Value = &(as<Record>(record)->*Field);
  if (marks != nullptr) {
    place.At = &(as<Marks>(marks)->*FieldMark);
    if constexpr (ItemMarks != nullptr) place.Inner = &(as<Marks>(marks)->*ItemMarks);
  }
  return place;
}

constexpr SchemaRow kSchema[] = {
    {RecordKind::Config, "target", ValueKind::Text,
     fieldPlace<Config, &Config::Target, &ConfigMarks::Target>},
    {RecordKind::Config, "images", ValueKind::ImageList,
     fieldPlace<Config, &Config::Images, &ConfigMarks::Images, &ConfigMarks::ImageItems>},
    {RecordKind::Image, "name", ValueKind::Text,
     fieldPlace<Image, &Image::Name, &ImageMarks::Name>},
    {RecordKind::Image, "from", ValueKind::Text,
     fieldPlace<Image, &Image::From, &ImageMarks::From>},
    {RecordKind::Image, "tags", ValueKind::TagList,
     fieldPlace<Image, &Image::Tags, &ImageMarks::Tags, &ImageMarks::TagItems>},
    {RecordKind::Tag, "tag", ValueKind::Text, fieldPlace<struct Tag, &Tag::Tag, &TagMarks::Tag>},
    {RecordKind::Tag, "platforms", ValueKind::TextList,
     fieldPlace<struct Tag, &Tag::Platforms, &TagMarks::Platforms, &TagMarks::PlatformItems>},
};

// Per value kind: its type name in type errors, and its item or record kind.
struct KindRow {
  std::string_view TypeName;
  ValueKind Item;
  RecordKind Record;
  bool List;
  bool IsRecord;
};

constexpr KindRow kKinds[] = {
    {"string", ValueKind::Text, RecordKind::Config, false, false},
    {"[]string", ValueKind::Text, RecordKind::Config, true, false},
    {"[]main.Tag", ValueKind::Tag, RecordKind::Config, true, false},
    {"[]main.Image", ValueKind::Image, RecordKind::Config, true, false},
    {"main.Tag", ValueKind::Tag, RecordKind::Tag, false, true},
    {"main.Image", ValueKind::Image, RecordKind::Image, false, true},
    {"main.Config", ValueKind::Config, RecordKind::Config, false, true},
};

const KindRow& kindRow(ValueKind kind) { return kKinds[static_cast<unsigned char>(kind)]; }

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

const SchemaRow* findKey(RecordKind record, std::string_view key) {
  for (const SchemaRow& row : kSchema) {
    if (row.Record == record && row.Key == key) return &row;
  }
  return nullptr;
}

std::string_view typeName(ValueKind kind) { return kindRow(kind).TypeName; }
bool isRecord(ValueKind kind) { return kindRow(kind).IsRecord; }
bool isList(ValueKind kind) { return kindRow(kind).List; }
RecordKind recordOf(ValueKind kind) { return kindRow(kind).Record; }
ValueKind itemOf(ValueKind list) { return kindRow(list).Item; }

void assignText(const ValuePlace& place, std::string_view text, Mark at) {
  as<std::string>(place.Value)->assign(text);
  if (place.At != nullptr) *place.At = at;
}

void assignNull(ValueKind kind, const ValuePlace& place, Mark at) {
  switch (kind) {
    case ValueKind::Text:
      as<std::string>(place.Value)->clear();
      break;
    case ValueKind::TextList:
      as<std::vector<std::string>>(place.Value)->clear();
      if (place.Inner != nullptr) as<std::vector<Mark>>(place.Inner)->clear();
      break;
    case ValueKind::TagList:
      as<std::vector<struct Tag>>(place.Value)->clear();
      if (place.Inner != nullptr) as<std::vector<TagMarks>>(place.Inner)->clear();
      break;
    case ValueKind::ImageList:
      as<std::vector<Image>>(place.Value)->clear();
      if (place.Inner != nullptr) as<std::vector<ImageMarks>>(place.Inner)->clear();
      break;
    case ValueKind::Tag:
      *as<struct Tag>(place.Value) = Tag();
      if (place.Inner != nullptr) *as<TagMarks>(place.Inner) = TagMarks();
      break;
    case ValueKind::Image:
      *as<Image>(place.Value) = Image();
      if (place.Inner != nullptr) *as<ImageMarks>(place.Inner) = ImageMarks();
      break;
    case ValueKind::Config:
      *as<Config>(place.Value) = Config();
      if (place.Inner != nullptr) *as<ConfigMarks>(place.Inner) = ConfigMarks();
      break;
  }
  if (place.At != nullptr) *place.At = at;
}

ValuePlace startList(ValueKind list, const ValuePlace& field, ListStage* stage, Mark at) {
  if (field.At != nullptr) *field.At = at;
  bool marks = field.Inner != nullptr;
  switch (list) {
    case ValueKind::TextList:
      stage->Texts.clear();
      stage->TextMarks.clear();
      return ValuePlace{&stage->Texts, nullptr, marks ? &stage->TextMarks : nullptr};
    case ValueKind::TagList:
      stage->Tags.clear();
      stage->TagItemMarks.clear();
      return ValuePlace{&stage->Tags, nullptr, marks ? &stage->TagItemMarks : nullptr};
    default:
      assignNull(list, field, at);
      return ValuePlace{field.Value, nullptr, field.Inner};
  }
}

void finishList(ValueKind list, const ValuePlace& field, ListStage* stage) {
  switch (list) {
    case ValueKind::TextList:
      as<std::vector<std::string>>(field.Value)
          ->assign(std::make_move_iterator(stage->Texts.begin()),
                   std::make_move_iterator(stage->Texts.end()));
      stage->Texts.clear();
      if (field.Inner != nullptr) {
        as<std::vector<Mark>>(field.Inner)
            ->assign(stage->TextMarks.begin(), stage->TextMarks.end());
        stage->TextMarks.clear();
      }
      return;
    case ValueKind::TagList:
      as<std::vector<struct Tag>>(field.Value)
          ->assign(std::make_move_iterator(stage->Tags.begin()),
                   std::make_move_iterator(stage->Tags.end()));
      stage->Tags.clear();
      if (field.Inner != nullptr) {
        as<std::vector<TagMarks>>(field.Inner)
            ->assign(std::make_move_iterator(stage->TagItemMarks.begin()),
                     std::make_move_iterator(stage->TagItemMarks.end()));
        stage->TagItemMarks.clear();
      }
      return;
    default:
      return;
  }
}

void appendText(const ValuePlace& items, std::string_view text, Mark at) {
  as<std::vector<std::string>>(items.Value)->emplace_back(text);
  if (items.Inner != nullptr) as<std::vector<Mark>>(items.Inner)->push_back(at);
}

ValuePlace appendRecord(ValueKind record, const ValuePlace& items, Mark at) {
  ValuePlace place;
  if (record == ValueKind::Tag) {
    place.Value = &as<std::vector<struct Tag>>(items.Value)->emplace_back();
    if (items.Inner != nullptr) {
      TagMarks& marks = as<std::vector<TagMarks>>(items.Inner)->emplace_back();
      marks.Record = at;
      place.At = &marks.Record;
      place.Inner = &marks;
    }
  } else {
    place.Value = &as<std::vector<Image>>(items.Value)->emplace_back();
    if (items.Inner != nullptr) {
      ImageMarks& marks = as<std::vector<ImageMarks>>(items.Inner)->emplace_back();
      marks.Record = at;
      place.At = &marks.Record;
      place.Inner = &marks;
    }
  }
  return place;
}

ValuePlace recordPlace(ValueKind record, void* value, void* marks) {
  ValuePlace place{value, nullptr, marks};
  if (marks == nullptr) return place;
  switch (record) {
    case ValueKind::Tag:
      place.At = &as<TagMarks>(marks)->Record;
      break;
    case ValueKind::Image:
      place.At = &as<ImageMarks>(marks)->Record;
      break;
    default:
      place.At = &as<ConfigMarks>(marks)->Record;
      break;
  }
  return place;
}

}  // namespace republish
