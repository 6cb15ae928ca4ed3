#include "image_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace republish {
namespace {

TEST(ImageSchemaTest, EveryKeyFindsItsRow) {
  for (const SchemaRow& row : imageListSchema()) {
    SCOPED_TRACE(std::string(row.Key));
    EXPECT_EQ(findKey(row.Record, row.Key), &row);
  }
  // Exact and case-sensitive, and only in the key's own record.
  EXPECT_EQ(findKey(RecordKind::Config, "Target"), nullptr);
  EXPECT_EQ(findKey(RecordKind::Config, "target "), nullptr);
  EXPECT_EQ(findKey(RecordKind::Config, "name"), nullptr);
  EXPECT_EQ(findKey(RecordKind::Tag, "tags"), nullptr);
  EXPECT_EQ(findKey(RecordKind::Image, "tag"), nullptr);
  EXPECT_EQ(findKey(RecordKind::Image, ""), nullptr);
}

// Each row's place is its own field in the record and in the marks.
TEST(ImageSchemaTest, RowsPlaceTheirFields) {
  Config config;
  Image image;
  struct Tag tag;
  ConfigMarks configMarks;
  ImageMarks imageMarks;
  TagMarks tagMarks;
  struct Want {
    std::string_view Key;
    void* Value;
    Mark* At;
    void* Inner;
  };
  const Want kWant[] = {
      {"target", &config.Target, &configMarks.Target, nullptr},
      {"images", &config.Images, &configMarks.Images, &configMarks.ImageItems},
      {"name", &image.Name, &imageMarks.Name, nullptr},
      {"from", &image.From, &imageMarks.From, nullptr},
      {"tags", &image.Tags, &imageMarks.Tags, &imageMarks.TagItems},
      {"tag", &tag.Tag, &tagMarks.Tag, nullptr},
      {"platforms", &tag.Platforms, &tagMarks.Platforms, &tagMarks.PlatformItems},
  };
  ASSERT_EQ(imageListSchema().size(), std::size(kWant));
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    const SchemaRow& row = imageListSchema()[i];
    SCOPED_TRACE(std::string(row.Key));
    EXPECT_EQ(row.Key, kWant[i].Key);
    void* record = row.Record == RecordKind::Config  ? static_cast<void*>(&config)
                   : row.Record == RecordKind::Image ? static_cast<void*>(&image)
                                                     : static_cast<void*>(&tag);
    void* marks = row.Record == RecordKind::Config  ? static_cast<void*>(&configMarks)
                  : row.Record == RecordKind::Image ? static_cast<void*>(&imageMarks)
                                                    : static_cast<void*>(&tagMarks);
    ValuePlace place = row.Place(record, marks);
    EXPECT_EQ(place.Value, kWant[i].Value);
    EXPECT_EQ(place.At, kWant[i].At);
    EXPECT_EQ(place.Inner, kWant[i].Inner);
    ValuePlace bare = row.Place(record, nullptr);
    EXPECT_EQ(bare.Value, kWant[i].Value);
    EXPECT_EQ(bare.At, nullptr);
    EXPECT_EQ(bare.Inner, nullptr);
  }
}

TEST(ImageSchemaTest, KindsAndTypeNames) {
  struct Case {
    ValueKind Kind;
    std::string_view TypeName;
    bool List;
    bool Record;
  };
  const Case kCases[] = {
      {ValueKind::Text, "string", false, false},
      {ValueKind::TextList, "[]string", true, false},
      {ValueKind::TagList, "[]main.Tag", true, false},
      {ValueKind::ImageList, "[]main.Image", true, false},
      {ValueKind::Tag, "main.Tag", false, true},
      {ValueKind::Image, "main.Image", false, true},
      {ValueKind::Config, "main.Config", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.TypeName));
    EXPECT_EQ(typeName(c.Kind), c.TypeName);
    EXPECT_EQ(isList(c.Kind), c.List);
    EXPECT_EQ(isRecord(c.Kind), c.Record);
  }
  EXPECT_EQ(itemOf(ValueKind::TextList), ValueKind::Text);
  EXPECT_EQ(itemOf(ValueKind::TagList), ValueKind::Tag);
  EXPECT_EQ(itemOf(ValueKind::ImageList), ValueKind::Image);
  EXPECT_EQ(recordOf(ValueKind::Tag), RecordKind::Tag);
  EXPECT_EQ(recordOf(ValueKind::Image), RecordKind::Image);
  EXPECT_EQ(recordOf(ValueKind::Config), RecordKind::Config);
  EXPECT_EQ(recordName(RecordKind::Config), "Config");
  EXPECT_EQ(recordName(RecordKind::Image), "Image");
  EXPECT_EQ(recordName(RecordKind::Tag), "Tag");
}

// Staged lists reach their field at their exact size, with their marks.
TEST(ImageSchemaTest, ListsMoveFromTheStage) {
  struct Tag tag;
  TagMarks marks;
  marks.PlatformItems = {{9, 9}};
  tag.Platforms = {"old"};
  ListStage stage;
  const SchemaRow& row = *findKey(RecordKind::Tag, "platforms");
  ValuePlace field = row.Place(&tag, &marks);
  ValuePlace items = startList(ValueKind::TextList, field, &stage, {1, 2});
  for (std::size_t i = 0; i < 5; ++i) appendText(items, "p" + std::to_string(i), {2, 3 + i});
  EXPECT_EQ(tag.Platforms, std::vector<std::string>{"old"});
  finishList(ValueKind::TextList, field, &stage);
  EXPECT_EQ(tag.Platforms, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
  EXPECT_EQ(tag.Platforms.capacity(), 5u);
  EXPECT_EQ(marks.Platforms, (Mark{1, 2}));
  ASSERT_EQ(marks.PlatformItems.size(), 5u);
  EXPECT_EQ(marks.PlatformItems[4], (Mark{2, 7}));
  EXPECT_TRUE(stage.Texts.empty());

  // A null empties the list and its item marks.
  assignNull(ValueKind::TextList, field, {3, 1});
  EXPECT_TRUE(tag.Platforms.empty());
  EXPECT_TRUE(marks.PlatformItems.empty());
  EXPECT_EQ(marks.Platforms, (Mark{3, 1}));
}

}  // namespace
}  // namespace republish
