#include "list/emit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "list/image_decoder.h"
#include "list/image_list.h"

namespace republish {
namespace {

// Every (name, tag, platforms) of a list, as one sortable text each.
std::multiset<std::string> records(const Config& config) {
  std::multiset<std::string> out;
  for (const Image& image : config.Images) {
    for (const Tag& tag : image.Tags) {
      std::string record = image.Name + "|" + image.From + "|" + tag.Tag;
      for (const std::string_view platform : tag.Platforms) {
        record += "|";
        record += platform;
      }
      out.insert(record);
    }
  }
  return out;
}

Config decoded(const std::string& text) {
  Config config;
  const Error err = decodeImageList(text, &config);
  EXPECT_EQ(err.Message, "") << text;
  return config;
}

Config sample(int tags) {
  Config config;
  config.Target = "reg.example:5000/mirror";
  config.Images.push_back({"nginx", "docker.io/library/nginx", {}});
  config.Images.push_back({"app/x", "", {}});
  for (int i = 0; i < tags; ++i) {
    config.Images[static_cast<std::size_t>(i % 2)].Tags.push_back(
        {"1." + std::to_string(i), {"linux/amd64", "linux/arm64"}});
  }
  return config;
}

TEST(ListEmitTest, TheRunDecodesExactlyTheRecordsWritten) {
  Config config;
  config.Target = "";
  const std::vector<std::string> texts = {"1.20",
                                          "010",
                                          "yes",
                                          "~",
                                          "null",
                                          "a\"b\\c",
                                          "a: #b",
                                          "- x",
                                          "\t\r\n",
                                          std::string(1, '\0'),
                                          "\x7f\x01",
                                          "\xc2\x85nel",
                                          "ls\xe2\x80\xa8ps\xe2\x80\xa9",
                                          std::string("\xef\xbb\xbf") + "bom",
                                          "\xc3\xa4",
                                          "",
                                          " lead",
                                          "trail ",
                                          "@&*!|>%"};
  for (const std::string& text : texts) {
    config.Images.push_back({text, text, {{text, {text, "linux/amd64"}}, {text, {}}}});
  }
  EXPECT_EQ(decoded(emitList(config)), config);
  Config empty;
  empty.Target = "t";
  EXPECT_EQ(emitList(empty), "target: \"t\"\nimages: []\n");
  EXPECT_EQ(decoded(emitList(empty)), empty);
}

TEST(ListEmitTest, ShardsSplitTheListStably) {
  const Config config = sample(60);
  for (const std::size_t parts : {1U, 2U, 3U, 7U}) {
    SCOPED_TRACE(parts);
    std::multiset<std::string> all;
    std::vector<std::string> before;
    for (std::size_t part = 0; part < parts; ++part) {
      Config selected;
      ConfigMarks marks;
      selectShard(config, {}, part, parts, &selected, &marks);
      const Config back = decoded(emitList(selected));
      EXPECT_EQ(back.Target, config.Target);
      const std::multiset<std::string> got = records(back);
      for (const std::string& record : got) {
        EXPECT_EQ(all.count(record), 0U) << "in two parts: " << record;
      }
      all.insert(got.begin(), got.end());
      before.push_back(emitList(selected));
    }
    EXPECT_EQ(all, records(config));
    // One tag more changes one part only.
    Config grown = config;
    grown.Images[1].Tags.insert(grown.Images[1].Tags.begin() + 3, {"new", {"linux/amd64"}});
    std::size_t changed = 0;
    for (std::size_t part = 0; part < parts; ++part) {
      Config selected;
      ConfigMarks marks;
      selectShard(grown, {}, part, parts, &selected, &marks);
      if (emitList(selected) != before[part]) ++changed;
    }
    EXPECT_EQ(changed, 1U);
  }
}

TEST(ListEmitTest, ShardArguments) {
  std::size_t part = 9;
  std::size_t parts = 9;
  EXPECT_TRUE(parseShard("1/1", &part, &parts));
  EXPECT_EQ(part, 0U);
  EXPECT_TRUE(parseShard("3/4", &part, &parts));
  EXPECT_EQ(part, 2U);
  EXPECT_EQ(parts, 4U);
  for (const char* bad : {"0/3", "4/3", "1/0", "1", "/", "a/b", "1/3x", "-1/3", "1/2000000", ""}) {
    EXPECT_FALSE(parseShard(bad, &part, &parts)) << bad;
  }
}

// Each kept tag keeps its own places, whichever tags of its image are left
// out, so that a shard's findings point at its lines.
TEST(ListEmitTest, KeptTagsKeepTheirOwnPlaces) {
  const std::string list =
      "target: t\n"
      "images:\n"
      "  - name: a\n"
      "    tags:\n"
      "      - {tag: \"1\", platforms: [p/1]}\n"
      "      - {tag: \"2\", platforms: [p/2, p/3]}\n"
      "      - {tag: \"3\", platforms: [p/4]}\n"
      "  - name: b\n"
      "    tags: [{tag: \"1\"}]\n";
  Config config;
  DecodeDetails details;
  ASSERT_EQ(decodeImageList(list, &config, &details).Message, "");
  const ImageMarks& a = details.Marks.ImageItems[0];
  ASSERT_EQ(a.TagItems.size(), 3U);
  ASSERT_NE(a.TagItems[0], a.TagItems[2]);
  Config selected;
  ConfigMarks marks;
  selectTags(
      config, details.Marks, [](std::size_t i, std::size_t j) { return i == 0 && j != 0; },
      &selected, &marks);
  ASSERT_EQ(marks.ImageItems.size(), 1U);
  EXPECT_EQ(marks.ImageItems[0].Name, a.Name);
  EXPECT_EQ(marks.ImageItems[0].TagItems, (std::vector<TagMarks>{a.TagItems[1], a.TagItems[2]}));
  EXPECT_EQ(marks.ImageItems[0].TagItems[0].Tag.Line, 6U);
  EXPECT_EQ(marks.ImageItems[0].TagItems[1].Tag.Line, 7U);
}

}  // namespace
}  // namespace republish
