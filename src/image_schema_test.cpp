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
  ValuePlace field = fieldPlace(row, RecordPlace<struct Tag>{&tag, nullptr, &marks});
  ValuePlace items = startList(field, &stage, {1, 2});
  for (std::size_t i = 0; i < 5; ++i) appendText(items, "p" + std::to_string(i), {2, 3 + i});
  EXPECT_EQ(tag.Platforms, std::vector<std::string>{"old"});
  finishList(field, &stage);
  EXPECT_EQ(tag.Platforms, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
  EXPECT_EQ(tag.Platforms.capacity(), 5u);
  EXPECT_EQ(marks.Platforms, (Mark{1, 2}));
  ASSERT_EQ(marks.PlatformItems.size(), 5u);
  EXPECT_EQ(marks.PlatformItems[4], (Mark{2, 7}));
  EXPECT_TRUE(stage.Texts.empty());

  // A null empties the list and its item marks.
  assignNull(field, {3, 1});
  EXPECT_TRUE(tag.Platforms.empty());
  EXPECT_TRUE(marks.PlatformItems.empty());
  EXPECT_EQ(marks.Platforms, (Mark{3, 1}));
}

}  // namespace
}  // namespace republish
