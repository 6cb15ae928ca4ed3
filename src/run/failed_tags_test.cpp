// Tests of the failed tags found from a log's error lines.

#include "run/failed_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "list/image_decoder.h"
#include "list/tag_step.h"

namespace republish {
namespace {

constexpr std::string_view kStamp = "2026-12-21T03:00:01Z | ";

std::string line(const std::string& message) { return std::string(kStamp) + message + "\n"; }

TEST(FailedTagsTest, TheRunsOwnMessagesNameTheirTags) {
  const std::string list =
      "images:\n"
      "  - name: a\n"
      "    tags:\n"
      "      - {tag: \"1\", platforms: [linux/amd64]}\n"
      "      - {tag: \"2: odd\", platforms: [linux/amd64]}\n"
      "      - {tag: \"3\", platforms: [linux/amd64]}\n"
      "  - name: b/c\n"
      "    tags:\n"
      "      - {tag: \"1\", platforms: [linux/arm64]}\n"
      "      - {tag: \"4\"}\n";
  Config config;
  ASSERT_EQ(decodeImageList(list, &config).Message, "");
  const std::string lines =
      line(errorTextForBuild("a", "2: odd", "linux/amd64", Error("exit status 1"))) +
      line(errorTextForGenerate("b/c", "1", Error("open Dockerfile.b/c:1: no such file"))) +
      "  a continuation line: Error building image a:3 for platforms x\n" +
      line(errorTextForDelete(dockerfilePath("a", "1"), Error("permission denied"))) +
      line(errorTextForBuild("gone", "9", "linux/amd64", Error("exit status 1"))) +
      line("Error: something else") +
      line(errorTextForBuild("b/c", "4", "", Error("exit status 125")));
  const FailedTags found = findFailedTags(config, lines);
  EXPECT_EQ(found.Failed, (std::vector<std::vector<bool>>{{true, true, false}, {true, true}}));
  EXPECT_EQ(found.NotInList, std::vector<std::string>{"Error building image gone:9 for platforms "
                                                      "linux/amd64: exit status 1"});
  EXPECT_FALSE(found.ListFailed);
  EXPECT_TRUE(
      findFailedTags(config, line(std::string(kParseListErrorPrefix) + "yaml: x")).ListFailed);
}

// A message is its line with the lines after it that hold no timestamp, so
// a text that spans lines is matched whole; a line that names more than one
// tag says so, and each is kept.
TEST(FailedTagsTest, MessagesThatSpanLinesOrNameMoreThanOneTag) {
  const std::string list =
      "images:\n"
      "  - {name: x, from: s, tags: [{tag: \"1\"}, {tag: \"2\"}]}\n"
      "  - {name: \"a:b\", tags: [{tag: c}]}\n"
      "  - {name: a, tags: [{tag: \"b:c\"}]}\n"
      "  - {name: d, tags: [{tag: \"1\"}, {tag: \"1\"}, {tag: \"y | z\\nw\"}]}\n";
  Config config;
  ASSERT_EQ(decodeImageList(list, &config).Message, "");
  const std::string lines =
      // A platform that spans lines: the tag is named on the first.
      line(errorTextForBuild("x", "2", "linux/amd64\nlinux/arm64", Error("exit status 1"))) +
      line(errorTextForBuild("a:b", "c", "p", Error("exit status 1"))) +
      line(errorTextForBuild("d", "1", "p", Error("exit status 1"))) +
      // A line break refused: the tag escaped on one line.
      line(errorTextForGenerate("d", "y | z\nw", Error("the tag holds a line break"))) +
      // As an older run wrote a tag that spans lines.
      line("Error building image d:y | z\nw for platforms p: exit status 1") +
      line("Error building image gone:1\nmore for platforms p: exit status 1");
  const FailedTags found = findFailedTags(config, lines);
  EXPECT_EQ(found.Failed,
            (std::vector<std::vector<bool>>{{false, true}, {true}, {true}, {true, true, true}}));
  EXPECT_EQ(found.MoreThanOne,
            (std::vector<std::string>{"Error building image a:b:c for platforms p: exit status 1",
                                      "Error building image d:1 for platforms p: exit status 1"}));
  EXPECT_EQ(
      found.NotInList,
      std::vector<std::string>{"Error building image gone:1\nmore for platforms p: exit status 1"});
  // The escaped line alone names the tag.
  const FailedTags escaped = findFailedTags(
      config, line(errorTextForGenerate("d", "y | z\nw", Error("the tag holds a line break"))));
  EXPECT_EQ(escaped.Failed, (std::vector<std::vector<bool>>{
                                {false, false}, {false}, {false}, {false, false, true}}));
}

}  // namespace
}  // namespace republish
