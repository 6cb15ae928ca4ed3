#include "list/image_schema.h"

#include <iterator>
#include <type_traits>
#include <utility>

namespace republish {

namespace {

constexpr SchemaRow kSchema[] = {
    {"target", TextField<Config>{&Config::Target, &ConfigMarks::Target}},
    {"images",
     ListField<Config, Image>{&Config::Images, &ConfigMarks::Images, &ConfigMarks::ImageItems}},
    {"name", TextField<Image>{&Image::Name, &ImageMarks::Name}},
    {"from", TextField<Image>{&Image::From, &ImageMarks::From}},
    {"tags", ListField<Image, struct Tag>{&Image::Tags, &ImageMarks::Tags, &ImageMarks::TagItems}},
    {"tag", TextField<struct Tag>{&Tag::Tag, &TagMarks::Tag}},
    {"platforms", ListField<struct Tag, std::string>{&Tag::Platforms, &TagMarks::Platforms,
                                                     &TagMarks::PlatformItems}},
    // Read by the checker alone (--new-tags).
    {"track", SkippedField<Image>{&ImageMarks::Track, &ImageMarks::TrackValue}},
};

static_assert(std::size(kSchema) == kSchemaRows);

template <typename Record>
ValuePlace placeIn(const TextField<Record>& field, const ValuePlace& record) {
  const auto& in = std::get<RecordPlace<Record>>(record);
  TextPlace place{&(in.Value->*field.Value)};
  if (in.Marks != nullptr) place.At = &(in.Marks->*field.At);
  return place;
}

template <typename Record, typename Item>
ValuePlace placeIn(const ListField<Record, Item>& field, const ValuePlace& record) {
  const auto& in = std::get<RecordPlace<Record>>(record);
  ListPlace<Item> place{&(in.Value->*field.Value)};
  if (in.Marks != nullptr) {
    place.At = &(in.Marks->*field.At);
    place.Items = &(in.Marks->*field.Items);
  }
  return place;
}

// A Skipped row has no field to place: the decoder never asks for one.
template <typename Record>
ValuePlace placeIn(const SkippedField<Record>& /*field*/, const ValuePlace& /*record*/) {
  return TextPlace();
}

// A staged list of more bytes than this moves into its field.
constexpr std::size_t kCopiedUpTo = 4096;

std::size_t bytesOf(const TextList& list) { return list.bytes(); }
std::size_t bytesOf(const MarkList& list) { return list.bytes(); }
template <typename Item>
std::size_t bytesOf(const std::vector<Item>& list) {
  return list.size() * sizeof(Item);
}

// Hands a staged list to its field, and leaves the stage empty.
template <typename List>
void takeStaged(List* field, List* staged) {
  if (bytesOf(*staged) > kCopiedUpTo) {
    *field = std::move(*staged);
  } else {
    // A copy holds its items in little more than their size (a string
    // assigned to rounds a size below twice its inline room up to that);
    // a vector's items move.
    if constexpr (std::is_same_v<List, TextList> || std::is_same_v<List, MarkList>) {
      *field = *staged;
    } else {
      field->assign(std::make_move_iterator(staged->begin()),
                    std::make_move_iterator(staged->end()));
    }
  }
  staged->clear();
}

// Hands the staged items and their marks to a list field.
template <typename Item>
void moveStaged(const ListPlace<Item>& field, ListOf<Item>* items, ItemMarksOf<Item>* marks) {
  takeStaged(field.Value, items);
  if (field.Items != nullptr) takeStaged(field.Items, marks);
}

// Empties a value and the marks inside it.
void clearValue(const TextPlace& place) { place.Value->clear(); }

template <typename Item>
void clearValue(const ListPlace<Item>& place) {
  place.Value->clear();
  if (place.Items != nullptr) place.Items->clear();
}

template <typename Record>
void clearValue(const RecordPlace<Record>& place) {
  *place.Value = Record();
  if (place.Marks != nullptr) *place.Marks = MarksOf<Record>();
}

template <typename Record>
ValuePlace appendTo(const ListPlace<Record>& items, Mark at) {
  RecordPlace<Record> place{&items.Value->emplace_back()};
  if (items.Items != nullptr) {
    MarksOf<Record>& marks = items.Items->emplace_back();
    marks.Record = at;
    place.At = &marks.Record;
    place.Marks = &marks;
  }
  return place;
}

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
  if (key.empty()) return nullptr;
  // Keys of one record differ in their length or first character, so at
  // most one full comparison is made.
  for (const SchemaRow& row : kSchema) {
    if (row.Record == record && row.Key.size() == key.size() && row.Key[0] == key[0] &&
        row.Key == key) {
      return &row;
    }
  }
  return nullptr;
}

Mark* skippedPlace(const SchemaRow& row, const ValuePlace& record, Mark key) {
  const auto& field = std::get<SkippedField<Image>>(row.Field);
  const auto& in = std::get<RecordPlace<Image>>(record);
  if (in.Marks == nullptr) return nullptr;
  in.Marks->*field.At = key;
  return &(in.Marks->*field.Value);
}

ValuePlace fieldPlace(const SchemaRow& row, const ValuePlace& record) {
  return std::visit([&](const auto& field) { return placeIn(field, record); }, row.Field);
}

ValuePlace configPlace(Config* config, ConfigMarks* marks) {
  RecordPlace<Config> place{config};
  if (marks != nullptr) {
    place.At = &marks->Record;
    place.Marks = marks;
  }
  return place;
}

void markValue(const ValuePlace& place, Mark at) {
  std::visit(
      [&](const auto& typed) {
        if (typed.At != nullptr) *typed.At = at;
      },
      place);
}

TextPlace textPlace(const SchemaRow& row, const ValuePlace& record) {
  return std::get<TextPlace>(fieldPlace(row, record));
}

void assignText(const ValuePlace& place, std::string_view text, Mark at) {
  assignText(std::get<TextPlace>(place), text, at);
}

void assignNull(const ValuePlace& place, Mark at) {
  std::visit(
      [&](const auto& typed) {
        clearValue(typed);
        if (typed.At != nullptr) *typed.At = at;
      },
      place);
}

ValuePlace startList(const ValuePlace& field, ListStage* stage, Mark at) {
  markValue(field, at);
  if (const auto* texts = std::get_if<ListPlace<std::string>>(&field)) {
    stage->Texts.clear();
    stage->TextMarks.clear();
    return ListPlace<std::string>{&stage->Texts, nullptr,
                                  texts->Items != nullptr ? &stage->TextMarks : nullptr};
  }
  if (const auto* tags = std::get_if<ListPlace<struct Tag>>(&field)) {
    stage->Tags.clear();
    stage->TagItemMarks.clear();
    return ListPlace<struct Tag>{&stage->Tags, nullptr,
                                 tags->Items != nullptr ? &stage->TagItemMarks : nullptr};
  }
  // Images are filled in place.
  const auto& images = std::get<ListPlace<Image>>(field);
  assignNull(field, at);
  return ListPlace<Image>{images.Value, nullptr, images.Items};
}

void finishList(const ValuePlace& field, ListStage* stage) {
  if (const auto* texts = std::get_if<ListPlace<std::string>>(&field)) {
    moveStaged(*texts, &stage->Texts, &stage->TextMarks);
  } else if (const auto* tags = std::get_if<ListPlace<struct Tag>>(&field)) {
    moveStaged(*tags, &stage->Tags, &stage->TagItemMarks);
  }
}

void appendText(const ValuePlace& items, std::string_view text, Mark at) {
  appendText(std::get<ListPlace<std::string>>(items), text, at);
}

ValuePlace appendRecord(const ValuePlace& items, Mark at) {
  if (const auto* tags = std::get_if<ListPlace<struct Tag>>(&items)) return appendTo(*tags, at);
  return appendTo(std::get<ListPlace<Image>>(items), at);
}

}  // namespace republish
