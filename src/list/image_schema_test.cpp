#include "list/image_schema.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace republish {
namespace {

// The object keys of a JSON text at each path of keys from the top
// ("/$defs/image/properties"), in the text's order. Arrays and the other
// values are skipped; the text must be well formed.
class JsonKeys {
 public:
  explicit JsonKeys(std::string_view text) : text_(text) { value(""); }

  const std::map<std::string, std::vector<std::string>>& keys() const { return keys_; }

 private:
  void space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) ++at_;
  }

  std::string string() {
    std::string out;
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\') ++at_;
      out += text_[at_];
    }
    ++at_;
    return out;
  }

  void value(const std::string& path) {
    space();
    if (at_ >= text_.size()) return;
    const char c = text_[at_];
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      ++at_;
      for (std::size_t item = 0;; ++item) {
        space();
        if (text_[at_] == '}' || text_[at_] == ']') break;
        if (c == '{') {
          const std::string key = string();
          keys_[path].push_back(key);
          space();
          ++at_;  // the ':'
          std::string inner = path;
          inner += '/';
          inner += key;
          value(inner);
        } else {
          value(path + "/" + std::to_string(item));
        }
        space();
        if (text_[at_] == ',') ++at_;
      }
      ++at_;
    } else {
      while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']') {
        ++at_;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::map<std::string, std::vector<std::string>> keys_;
};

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

// The editors' schema lists every key of every record, and no other.
TEST(ImageSchemaTest, KeysMatchTheEditorsSchema) {
  const std::string schema = sourceFile("schema/images.schema.json");
  ASSERT_NE(schema.size(), 0u) << "schema/images.schema.json cannot be read";
  const JsonKeys json(schema);
  const struct {
    RecordKind Record;
    std::string Path;
  } kRecords[] = {
      {RecordKind::Config, "/properties"},
      {RecordKind::Image, "/$defs/image/properties"},
      {RecordKind::Tag, "/$defs/tag/properties"},
  };
  for (const auto& record : kRecords) {
    SCOPED_TRACE(record.Path);
    std::vector<std::string> table;
    for (const SchemaRow& row : imageListSchema()) {
      if (row.Record == record.Record) table.emplace_back(row.Key);
    }
    const auto found = json.keys().find(record.Path);
    ASSERT_NE(found, json.keys().end());
    EXPECT_EQ(found->second, table);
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

// Staged lists reach their field with their marks.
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
  EXPECT_EQ(tag.Platforms, TextList{"old"});
  finishList(field, &stage);
  EXPECT_EQ(tag.Platforms, (TextList{"p0", "p1", "p2", "p3", "p4"}));
  EXPECT_EQ(marks.Platforms, (Mark{1, 2}));
  ASSERT_EQ(marks.PlatformItems.size(), 5u);
  EXPECT_EQ(marks.PlatformItems[4], (Mark{2, 7}));
  EXPECT_TRUE(stage.Texts.empty());

  // A null empties the list and its item marks.
  assignNull(field, {3, 1});
  EXPECT_TRUE(tag.Platforms.empty());
  EXPECT_TRUE(marks.PlatformItems.empty());
  EXPECT_EQ(marks.Platforms, (Mark{3, 1}));

  // A long list moves whole, and the stage still serves the lists after it.
  TextList want;
  MarkList wantMarks;
  items = startList(field, &stage, {4, 1});
  for (std::size_t i = 0; i < 3000; ++i) {
    appendText(items, std::to_string(i), {5, i + 1});
    want.add(std::to_string(i));
    wantMarks.add({5, i + 1});
  }
  finishList(field, &stage);
  EXPECT_EQ(tag.Platforms, want);
  EXPECT_EQ(marks.PlatformItems, wantMarks);
  EXPECT_TRUE(stage.Texts.empty());
  EXPECT_TRUE(stage.TextMarks.empty());
  struct Tag other;
  TagMarks otherMarks;
  field = fieldPlace(row, RecordPlace<struct Tag>{&other, nullptr, &otherMarks});
  items = startList(field, &stage, {6, 1});
  appendText(items, "linux/amd64", {6, 2});
  finishList(field, &stage);
  EXPECT_EQ(other.Platforms, TextList{"linux/amd64"});
  EXPECT_EQ(otherMarks.PlatformItems, (MarkList{{6, 2}}));
  EXPECT_EQ(tag.Platforms, want);
}

}  // namespace
}  // namespace republish
