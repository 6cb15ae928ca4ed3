/*
 * Runs log text through judgeLogText and hands the build lines it keeps to findPushedTags,
 * checking which list entry each line names. The log is built so that its line numbers are known,
 * and it holds an earlier run whose build line must not show up in the result.
 */
#include "run/pushed_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list/image_decoder.h"
#include "log/judge.h"

namespace republish {
namespace {

std::string build(const std::string& fields) {
  return "2026-12-21T03:00:01Z | Image: " + fields + " | Duration: 1.5s\n";
}

// The build lines of a log's last run, numbered as the log's lines, named
// against the list: the same tag listed twice is named by its lines in
// turn, and a line whose platforms or target are not the list's names none.
TEST(PushedTagsTest, TheLastRunsBuildLinesNameTheirTags) {
  // Tag 1 of a is listed twice with equal fields, so its lines take turns. The empty platforms of
  // b/c leave nothing between the label and the next separator, hence the two spaces in its build
  // line below.
  const std::string list =
      "target: reg.example/mirror\n"
      "images:\n"
      "  - name: a\n"
      "    tags:\n"
      "      - {tag: \"1\", platforms: [linux/amd64, linux/arm64]}\n"
      "      - {tag: \"1\", platforms: [linux/amd64, linux/arm64]}\n"
      "  - name: b/c\n"
      "    tags:\n"
      "      - {tag: \"2\", platforms: []}\n";
  Config config;
  ASSERT_EQ(decodeImageList(list, &config).Message, "");
  const std::string earlier =
      "Process started at: 2026-12-21T02:00:00Z\n" +
      build("a | Tag: 1 | Platforms: linux/amd64,linux/arm64 | Pushed to: reg.example/mirror/a:1") +
      "Build completed at: 2026-12-21T02:00:05Z\n";
  const std::string run =
      "Process started at: 2026-12-21T03:00:00Z\n" +  // 4
      build("a | Tag: 1 | Platforms: linux/amd64,linux/arm64 | Pushed to: reg.example/mirror/a:1") +
      "2026-12-21T03:00:01Z | Error building image a:1 for platforms x: exit status 1\n" +
      build("a | Tag: 1 | Platforms: linux/amd64,linux/arm64 | Pushed to: reg.example/mirror/a:1") +
      build("b/c | Tag: 2 | Platforms:  | Pushed to: reg.example/mirror/b/c:2") +  // 8
      build("a | Tag: 1 | Platforms: linux/arm64,linux/amd64 | Pushed to: reg.example/mirror/a:1") +
      build("a | Tag: 1 | Platforms: linux/amd64,linux/arm64 | Pushed to: elsewhere/a:1") +
      build("a | Tag: 1 | Platforms: linux/amd64,linux/arm64 | Pushed to: reg.example/mirror/a:1");
  // The same text is judged in chunks of 1, 7 and 4096, since the result must not depend on where
  // the input is cut.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    LogReport report;
    report.KeepPushed = true;
    ASSERT_TRUE(judgeLogText(
        earlier + run, chunk, [](std::string_view) {}, &report));
    ASSERT_EQ(report.Pushed.size(), 6u);
    const std::vector<PushedTag> pushed = findPushedTags(config, report.Pushed);
    const std::string notListed = "the list names no tag with its name, tag, platforms and target";
    const std::vector<PushedTag> expected = {
        {5, true, 0, 0, ""},         {7, true, 0, 1, ""},          {8, true, 1, 0, ""},
        {9, false, 0, 0, notListed}, {10, false, 0, 0, notListed}, {11, true, 0, 0, ""}};
    EXPECT_EQ(pushed, expected) << "chunk " << chunk;
  }
  // Judging alone keeps none.
  LogReport plain;
  ASSERT_TRUE(judgeLogText(
      run, 4096, [](std::string_view) {}, &plain));
  EXPECT_TRUE(plain.Pushed.empty());
  // A build line longer than a piece is kept by its number alone.
  LogReport longLine;
  // The platforms field alone fills kMaxPiece, so the whole line exceeds it. The entry must still
  // carry line number 2, so that the problem can be traced to its place in the log.
  longLine.KeepPushed = true;
  ASSERT_TRUE(judgeLogText(
      "Process started at: 2026-12-21T03:00:00Z\n" +
          build("a | Tag: 1 | Platforms: " + std::string(LineSplitter::kMaxPiece, 'x') +
                " | Pushed to: reg.example/mirror/a:1"),
      4096, [](std::string_view) {}, &longLine));
  ASSERT_EQ(longLine.Pushed.size(), 1u);
  EXPECT_EQ(findPushedTags(config, longLine.Pushed),
            (std::vector<PushedTag>{{2, false, 0, 0, "its build line is too long to be read"}}));
}

}  // namespace
}  // namespace republish
