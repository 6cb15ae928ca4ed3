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

}  // namespace
}  // namespace republish
