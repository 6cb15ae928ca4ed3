// Tests of the track rules, the tags they select, their errors, the next
// pages followed and the diffs in the list's own style.

#include "remote/new_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "list/image_decoder.h"
#include "list/track.h"
#include "remote/remote_check.h"

namespace republish {
namespace {

// The tags of a stand-in registry: versions, pre-releases, other texts.
const std::vector<std::string> kAvailable = {"latest", "1.25.5",        "1.26.0",  "1.26.1-rc.1",
                                             "1.26.1", "1.26.2",        "v1.27.0", "1.27.1-beta",
                                             "1.27.1", "1.28",          "2.0.0",   "2.0.0-rc.1",
                                             "stable", "1.26.2-alpine", "mainline"};

std::vector<ImageTrack> rulesOf(const std::string& text, Config* config) {
  DecodeDetails details;
  EXPECT_EQ(decodeImageList(text, config, &details).Message, "") << text;
  return readTrackRules(text, details.Marks);
}

TEST(NewTagsTest, EachOptionOfTheRuleSelects) {
  struct Case {
    std::string Rule;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"match: '1\\.26\\.[0-9]+'", {"1.26.0", "1.26.2"}},  // 1.26.1 is listed
      // A variant such as 1.26.2-alpine reads as a pre-release of 1.26.2.
      {"match: '.*'",
       {"1.25.5", "1.26.0", "1.26.1-rc.1", "1.26.2-alpine", "1.26.2", "v1.27.0", "1.27.1-beta",
        "1.27.1", "2.0.0-rc.1", "2.0.0", "1.28", "latest", "mainline", "stable"}},
      {"match: 'latest|stable'", {"latest", "stable"}},
      {"match: '1'", {}},  // the whole tag
      {"exclude: '-'",
       {"1.25.5", "1.26.0", "1.26.2", "v1.27.0", "1.27.1", "2.0.0", "1.28", "latest", "mainline",
        "stable"}},
      // 2.0.0-rc.1 is below 2.0.0; a caret's bound leaves it out.
      {"semver: '>=1.26.0 <2'",
       {"1.26.0", "1.26.1-rc.1", "1.26.2-alpine", "1.26.2", "v1.27.0", "1.27.1-beta", "1.27.1",
        "2.0.0-rc.1"}},
      {"semver: '^1.26.0'\n      exclude: '-'", {"1.26.0", "1.26.2", "v1.27.0", "1.27.1"}},
      {"latest: 3", {"1.27.1", "2.0.0-rc.1", "2.0.0"}},
      {"latest: 3\n      exclude: '-'", {"v1.27.0", "1.27.1", "2.0.0"}},
      // The listed 1.26.1 counts among the highest before it is taken away.
      {"semver: '~1.26'\n      exclude: '-'\n      latest: 2", {"1.26.2"}},
  };
  for (const Case& c : cases) {
    const std::string text =
        "images:\n  - name: nginx\n    track:\n      " + c.Rule +
        "\n      platforms: [linux/amd64]\n    tags:\n      - tag: \"1.26.1\"\n";
    SCOPED_TRACE(text);
    Config config;
    const std::vector<ImageTrack> tracks = rulesOf(text, &config);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_TRUE(tracks[0].Problems.empty());
    ASSERT_TRUE(trackFindings(tracks).empty());
    EXPECT_EQ(selectNewTags(tracks[0].Rule, kAvailable, config.Images[0]), c.Want);
  }
}

// A pattern that backtracking engines take exponential time for, over the
// longest tag there is, matches in linear time with RE2.
TEST(NewTagsTest, APathologicalPatternFinishesAtOnce) {
  const std::string text =
      "images:\n  - name: n\n    track:\n      match: '(a+)+$'\n      exclude: '(a|aa)*c'\n"
      "      platforms: [linux/amd64]\n";
  Config config;
  const std::vector<ImageTrack> tracks = rulesOf(text, &config);
  ASSERT_EQ(tracks.size(), 1u);
  std::vector<std::string> available;
  available.reserve(2001);
  for (int k = 0; k < 2000; ++k)
    available.push_back(std::string(127, 'a') + "!" + std::to_string(k));
  available.push_back(std::string(128, 'a'));
  EXPECT_EQ(selectNewTags(tracks[0].Rule, available, config.Images[0]),
            std::vector<std::string>{std::string(128, 'a')});
}

TEST(NewTagsTest, BadPatternsAreErrorsAtTheirPlace) {
  const std::string text =
      "images:\n  - name: n\n    track:\n      match: '1.(2'\n      exclude: '(?<=x)y'\n"
      "      platforms: [linux/amd64]\n";
  Config config;
  const std::vector<Finding> findings = trackFindings(rulesOf(text, &config));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].At, (Mark{4, 14}));
  EXPECT_EQ(findings[0].Text,
            "track's \"match\" is not a regular expression (RE2 syntax): missing ): 1.(2");
  EXPECT_EQ(findings[0].Name, "bad-track");
  EXPECT_EQ(findings[1].At, (Mark{5, 16}));
  EXPECT_EQ(findings[1].Text.rfind("track's \"exclude\" is not a regular expression", 0), 0u);
  // A rule two images share through a merge is reported once.
  const std::string shared =
      "x: &r {track: {match: '(', platforms: [a/b]}}\nimages:\n  - {name: a, <<: *r}\n"
      "  - {name: b, <<: *r}\n";
  const std::vector<Finding> once = trackFindings(rulesOf(shared, &config));
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].At, (Mark{1, 23}));
}

TEST(NewTagsTest, TheDiffAddsEntriesInTheListsOwnStyle) {
  const std::string text =
      "target: r.example/m   # the mirror\n"
      "images:\n"
      "  - name: nginx\n"
      "    track: {match: 'x', platforms: [linux/amd64, \"linux/arm/v7\"]}\n"
      "    tags:\n"
      "    - tag: '1.26'\n"
      "      platforms:\n"
      "        - linux/amd64\n"
      "      # the last one\n"
      "\n"
      "  - name: redis\n"
      "    tags:\n"
      "      - tag: \"7.2\"\n"
      "        platforms: [\"linux/amd64\"]\n"
      "# end\n"
      "x: 1\n"
      "y: 2\n"
      "z: 3";
  Config config;
  DecodeDetails details;
  ASSERT_EQ(decodeImageList(text, &config, &details).Message, "");
  std::vector<Finding> skipped;
  const std::string diff = newTagsDiff(
      "./images.yaml", text, config, details,
      {{0, {"1.27", "1.28"}, {"linux/amd64", "linux/arm/v7"}}, {1, {"8.0"}, {"linux/amd64"}}},
      &skipped);
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(diff,
            "--- a/images.yaml\n"
            "+++ b/images.yaml\n"
            "@@ -7,11 +7,21 @@\n"
            "       platforms:\n"
            "         - linux/amd64\n"
            "       # the last one\n"
            "+    - tag: \"1.27\"\n"
            "+      platforms:\n"
            "+        - linux/amd64\n"
            "+        - linux/arm/v7\n"
            "+    - tag: \"1.28\"\n"
            "+      platforms:\n"
            "+        - linux/amd64\n"
            "+        - linux/arm/v7\n"
            " \n"
            "   - name: redis\n"
            "     tags:\n"
            "       - tag: \"7.2\"\n"
            "         platforms: [\"linux/amd64\"]\n"
            "+      - tag: \"8.0\"\n"
            "+        platforms: [\"linux/amd64\"]\n"
            " # end\n"
            " x: 1\n"
            " y: 2\n");
  // Nothing new, no diff; tags in a flow list are left out, with a note.
  EXPECT_EQ(newTagsDiff("images.yaml", text, config, details, {{0, {}, {"a/b"}}}, &skipped), "");
  const std::string flow =
      "images:\n  - name: n\n    track: {platforms: [a/b]}\n    tags: [{tag: x}]\n";
  Config flowConfig;
  DecodeDetails flowDetails;
  ASSERT_EQ(decodeImageList(flow, &flowConfig, &flowDetails).Message, "");
  EXPECT_EQ(
      newTagsDiff("images.yaml", flow, flowConfig, flowDetails, {{0, {"y"}, {"a/b"}}}, &skipped),
      "");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Text,
            "n: the new tags are left out of the diff: its tags are not a block list of \"- \" "
            "entries of its own");
  EXPECT_EQ(skipped[0].At, (Mark{3, 5}));
}

// A registry's tags/list may hold any text: only a valid tag is proposed,
// each once, and the rest are counted.
TEST(NewTagsTest, OnlyValidTagsAreProposedEachOnce) {
  const std::string text =
      "images:\n  - name: n\n    track: {match: '.*', platforms: [a/b]}\n    tags:\n"
      "      - tag: \"0\"\n";
  Config config;
  const std::vector<ImageTrack> tracks = rulesOf(text, &config);
  ASSERT_EQ(tracks.size(), 1u);
  const std::vector<std::string> available = {
      "1.0",
      "2.0.0",
      "1.0",
      "2.0.0",
      "a\nb",
      "a'b",
      "x\"y",
      "a\rb",
      "a\tb",
      "a\xC2\x85\x62",
      "a\xE2\x80\xA8\x62",
      "a\xE2\x80\xA9\x62",
      ".x",
      "-x",
      "a b",
      "a:b",
      "a/b",
      "",
      std::string(129, 'a'),
      std::string(128, 'a'),
      "_x",
      "0.9'\n+diff --git a/.git/hooks/pre-commit b/.git/hooks/pre-commit",
      "a\nb",
      "0"};
  std::size_t invalid = 99;
  EXPECT_EQ(selectNewTags(tracks[0].Rule, available, config.Images[0], nullptr, &invalid),
            (std::vector<std::string>{"2.0.0", "1.0", "_x", std::string(128, 'a')}));
  EXPECT_EQ(invalid, 16u);
  EXPECT_EQ(invalidTagsText("n", 17),
            "n: 17 tags of the source are not valid tags ([A-Za-z0-9_][A-Za-z0-9._-]{0,127}) and "
            "left out");
  EXPECT_EQ(invalidTagsText("n", 1).substr(0, 29), "n: 1 tag of the source is not");
  // With latest, a version listed twice is still one of the N highest once.
  const std::string latest = "images:\n  - name: n\n    track: {latest: 2, platforms: [a/b]}\n";
  Config latestConfig;
  const std::vector<ImageTrack> latestTracks = rulesOf(latest, &latestConfig);
  EXPECT_EQ(selectNewTags(latestTracks[0].Rule, {"1.0.0", "2.0.0", "2.0.0", "1.5.0"},
                          latestConfig.Images[0]),
            (std::vector<std::string>{"1.5.0", "2.0.0"}));
}

// A rule whose pattern RE2 refuses selects nothing, and is not usable.
TEST(NewTagsTest, ABrokenRuleSelectsNothing) {
  const std::string text =
      "images:\n  - name: n\n    track: {exclude: '(?<=x)y', platforms: [a/b]}\n"
      "  - name: m\n    track: {match: '(', platforms: [a/b]}\n"
      "  - name: o\n    track: {exclude: 'rc', platforms: [a/b]}\n";
  Config config;
  const std::vector<ImageTrack> tracks = rulesOf(text, &config);
  ASSERT_EQ(tracks.size(), 3u);
  TrackPatterns patterns;
  EXPECT_FALSE(patterns.usable(tracks[0]));
  EXPECT_FALSE(patterns.usable(tracks[1]));
  EXPECT_TRUE(patterns.usable(tracks[2]));
  EXPECT_EQ(selectNewTags(tracks[0].Rule, {"1", "2-rc"}, config.Images[0], &patterns),
            std::vector<std::string>{});
  EXPECT_EQ(selectNewTags(tracks[1].Rule, {"1", "2-rc"}, config.Images[1]),
            std::vector<std::string>{});
  EXPECT_EQ(selectNewTags(tracks[2].Rule, {"1", "2-rc"}, config.Images[2], &patterns),
            std::vector<std::string>{"1"});
}

// The diff applied to the list as patch would apply it: the list's records
// plus the new tags of image `image`, or "" when the diff does not apply.
std::string appliedRecords(const std::string& text, const std::string& diff, std::size_t image,
                           const std::vector<std::string>& tags,
                           const std::vector<std::string>& platforms) {
  std::string patched;
  if (!applyNewTagsDiff(text, "images.yaml", diff, &patched)) return "the diff does not apply";
  Config before;
  Config after;
  if (decodeImageList(text, &before).failed()) return "the list does not decode";
  if (const Error err = decodeImageList(patched, &after); err.failed()) return err.Message;
  TextList list;
  for (const std::string& platform : platforms) list.add(platform);
  for (const std::string& tag : tags) before.Images[image].Tags.push_back({tag, list});
  return before == after ? "" : "the records differ";
}

// Layouts that libyaml reads otherwise than lines of "\n": the new tags go
// after the entry as libyaml ends it, or the image is left out with a
// warning; a printed diff always gives the old records plus the new tags.
TEST(NewTagsTest, TheDiffGoesWhereLibyamlEndsTheEntry) {
  struct Case {
    std::string Name;
    std::string Text;
    std::string Skipped;  // the warning's reason, or "" when the diff is made
  };
  const std::string head = "images:\n  - name: app\n    track: {platforms: [a/b]}\n    tags:\n";
  const std::string other = "  - name: other\n    tags:\n      - tag: \"2\"\n";
  std::vector<Case> cases = {
      {"single-quoted", head + "      - tag: '0.9'\n" + other, ""},
      {"comment left of the dash",
       head + "      - tag: \"1.0\"\n  # between\n" + "        platforms: [a/b]\n" + other, ""},
      {"comment at the dash",
       head + "      - tag: \"1.0\"\n      # at\n" + "        platforms: [a/b]\n" + other, ""},
      {"flow list continued left of the dash",
       head + "      - tag: \"1.0\"\n        platforms: [a/b,\n    c/d]\n" + other, ""},
      {"multi-line plain scalar",
       head + "      - tag: \"1.0\"\n        platforms:\n" + "          - a/b\n      # deeper\n" +
           other,
       ""},
      {"CR LF", "images:\r\n  - name: app\r\n    tags:\r\n      - tag: \"1.0\"\r\n", ""},
  };
  for (const std::string_view lineBreak : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\r"}) {
    // The comment ends at the break for libyaml, which reads another image
    // after it on the same line of the diff.
    cases.push_back(
        {"break in a comment",
         concat({head, "      - tag: \"1.0\"\n        platforms: [a/b] # x", lineBreak,
                 "  - name: other", lineBreak, "    tags:", lineBreak, "      - tag: \"2\"\n"}),
         "its last tag entry ends on a line break other than LF or CR LF"});
    cases.push_back({"comments after a break",
                     concat({head, "      - tag: \"1.0\"\n        platforms: [a/b] # x", lineBreak,
                             "# y", lineBreak, lineBreak, "  # z\n", other}),
                     ""});
    cases.push_back({"break before the entry",
                     concat({"images:", lineBreak, "  - name: app", lineBreak,
                             "    tags:\n      - tag: \"1.0\"\n", other}),
                     ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + ": " + c.Text);
    Config config;
    DecodeDetails details;
    ASSERT_EQ(decodeImageList(c.Text, &config, &details).Message, "");
    std::vector<Finding> skipped;
    const std::string diff = newTagsDiff("images.yaml", c.Text, config, details,
                                         {{0, {"1.1", "1.2"}, {"a/b"}}}, &skipped);
    if (!c.Skipped.empty()) {
      EXPECT_EQ(diff, "");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].Text, "app: the new tags are left out of the diff: " + c.Skipped);
      continue;
    }
    EXPECT_TRUE(skipped.empty());
    ASSERT_NE(diff, "");
    EXPECT_EQ(appliedRecords(c.Text, diff, 0, {"1.1", "1.2"}, {"a/b"}), "");
    // One quoting form, whatever the entry's.
    EXPECT_NE(diff.find("- tag: \"1.1\""), std::string::npos) << diff;
    // The second image gets its tag in its own place too.
    if (config.Images.size() < 2) continue;
    const std::string both =
        newTagsDiff("images.yaml", c.Text, config, details, {{1, {"3"}, {"a/b"}}}, &skipped);
    EXPECT_EQ(appliedRecords(c.Text, both, 1, {"3"}, {"a/b"}), "");
  }
}

// An image whose tags another image shares through a merge: adding to
// them would add to both, which the proof sees, and the image is left out.
TEST(NewTagsTest, ADiffThatChangesMoreIsLeftOut) {
  const std::string text =
      "images:\n  - &b\n    name: b\n    tags:\n      - tag: \"1\"\n"
      "  - <<: *b\n    name: a\n    track: {platforms: [a/b]}\n"
      "  - name: c\n    track: {platforms: [a/b]}\n    tags:\n      - tag: \"1\"\n";
  Config config;
  DecodeDetails details;
  ASSERT_EQ(decodeImageList(text, &config, &details).Message, "");
  std::vector<Finding> skipped;
  const std::string diff = newTagsDiff("images.yaml", text, config, details,
                                       {{1, {"2"}, {"a/b"}}, {2, {"2"}, {"a/b"}}}, &skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Text,
            "a: the new tags are left out of the diff: the list with them does not read as its "
            "records plus exactly the new tags");
  EXPECT_EQ(skipped[0].At, (Mark{8, 5}));
  // c's part is proven alone and printed.
  EXPECT_EQ(appliedRecords(text, diff, 2, {"2"}, {"a/b"}), "");
}

// The diff is read back only in the form it is written in: anything else
// (another file's section, a miscounted hunk, a line not the list's) is
// refused, not applied in part.
TEST(NewTagsTest, OnlyTheDiffsOwnFormApplies) {
  const std::string text = "images:\n  - name: n\n    tags:\n      - tag: \"1\"\nx: 1";
  Config config;
  DecodeDetails details;
  ASSERT_EQ(decodeImageList(text, &config, &details).Message, "");
  std::vector<Finding> skipped;
  const std::string diff =
      newTagsDiff("images.yaml", text, config, details, {{0, {"2"}, {"a/b"}}}, &skipped);
  ASSERT_EQ(diff,
            "--- a/images.yaml\n+++ b/images.yaml\n@@ -2,4 +2,6 @@\n   - name: n\n     tags:\n"
            "       - tag: \"1\"\n+      - tag: \"2\"\n+        platforms: [a/b]\n x: 1\n"
            "\\ No newline at end of file\n");
  std::string patched;
  ASSERT_TRUE(applyNewTagsDiff(text, "images.yaml", diff, &patched));
  EXPECT_EQ(patched,
            "images:\n  - name: n\n    tags:\n      - tag: \"1\"\n      - tag: \"2\"\n"
            "        platforms: [a/b]\nx: 1");
  const auto replaced = [&diff](std::string_view from, std::string_view to) {
    std::string out = diff;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::vector<std::string> refused = {
      diff + "diff --git a/.git/hooks/pre-commit b/.git/hooks/pre-commit\n",
      diff + "@@ -1,1 +1,2 @@\n images:\n+x\n",
      replaced("@@ -2,4 +2,6 @@", "@@ -2,4 +2,7 @@"),
      replaced("@@ -2,4 +2,6 @@", "@@ -2,3 +2,5 @@"),
      replaced("@@ -2,4 +2,6 @@", "@@ -3,4 +3,6 @@"),
      replaced("@@ -2,4 +2,6 @@", "@@ -02,4 +2,6 @@"),
      replaced("     tags:\n", "     tags: x\n"),
      replaced("+++ b/images.yaml", "+++ b/.git/hooks/pre-commit"),
      replaced("--- a/images.yaml", "--- a/other.yaml"),
      replaced("+        platforms: [a/b]\n", "+        platforms: [a/b]\n?\n"),
      diff.substr(0, diff.size() - 1),
      diff.substr(0, diff.find("@@")),
      "",
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(applyNewTagsDiff(text, "images.yaml", bad, &patched));
  }
}

TEST(NewTagsTest, ALastLineWithoutLineBreakKeepsGoingWithout) {
  const std::string text = "images:\r\n  - name: n\r\n    tags:\r\n      - tag: \"1\"";
  Config config;
  DecodeDetails details;
  ASSERT_EQ(decodeImageList(text, &config, &details).Message, "");
  std::vector<Finding> skipped;
  EXPECT_EQ(newTagsDiff("l.yaml", text, config, details, {{0, {"1.20"}, {"a/b"}}}, &skipped),
            "--- a/l.yaml\n+++ b/l.yaml\n@@ -1,4 +1,6 @@\n"
            " images:\r\n   - name: n\r\n     tags:\r\n"
            "-      - tag: \"1\"\n\\ No newline at end of file\n"
            "+      - tag: \"1\"\r\n"
            "+      - tag: \"1.20\"\r\n"
            "+        platforms: [a/b]\n\\ No newline at end of file\n");
}

// A page of tags is read as it streams: an object whose "tags" is a list
// of texts or null; anything else is unreadable, and past the bounds of
// the whole, too many.
TEST(NewTagsTest, APageOfTagsIsReadOrRefused) {
  struct Case {
    std::string_view Body;
    TagListRead Want;
    std::vector<std::string> Tags;
  };
  const Case cases[] = {
      {R"({"name":"x","tags":["a","b"]})", TagListRead::Read, {"a", "b"}},
      {R"({"name":"x","tags":null})", TagListRead::Read, {}},
      {R"({})", TagListRead::Read, {}},
      {R"({"x":{"tags":[1]},"tags":["a"]})", TagListRead::Read, {"a"}},
      {R"({"tags":["a"],"tags":["b"]})", TagListRead::Read, {"b"}},
      {R"({"o":[1,{"a":[2,null]}],"tags":["a\nb"],"p":true})", TagListRead::Read, {"a\nb"}},
      {R"({"tags":"a"})", TagListRead::Unreadable, {}},
      {R"({"tags":5})", TagListRead::Unreadable, {}},
      {R"({"tags":false})", TagListRead::Unreadable, {}},
      {R"({"tags":{"a":"b"}})", TagListRead::Unreadable, {}},
      {R"({"tags":["a",1]})", TagListRead::Unreadable, {}},
      {R"({"tags":["a",null]})", TagListRead::Unreadable, {}},
      {R"({"tags":[["a"]]})", TagListRead::Unreadable, {}},
      {R"({"tags":[{"a":"b"}]})", TagListRead::Unreadable, {}},
      {R"(["a"])", TagListRead::Unreadable, {}},
      {R"("a")", TagListRead::Unreadable, {}},
      {R"(null)", TagListRead::Unreadable, {}},
      {R"({"tags":["a"])", TagListRead::Unreadable, {}},
      {"{\"tags\":[\"\xff\"]}", TagListRead::Unreadable, {}},
      {R"({"tags":["a","b","c","d"]})", TagListRead::TooMany, {}},
      {R"({"tags":["abcdefgh","ijklmnop"]})", TagListRead::TooMany, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Body));
    std::vector<std::string> tags;
    std::size_t bytes = 0;
    const TagListRead read = readTagList(c.Body, 3, 12, &tags, &bytes);
    EXPECT_EQ(static_cast<int>(read), static_cast<int>(c.Want));
    if (read == TagListRead::Read) {
      EXPECT_EQ(tags, c.Tags);
    }
  }
  // The bounds hold across pages.
  std::vector<std::string> tags;
  std::size_t bytes = 0;
  EXPECT_EQ(readTagList(R"({"tags":["ab","cd"]})", 3, 12, &tags, &bytes), TagListRead::Read);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(readTagList(R"({"tags":["ef","gh"]})", 3, 12, &tags, &bytes), TagListRead::TooMany);
}

TEST(NewTagsTest, NextPagesOnlyOnTheRegistry) {
  struct Case {
    std::string_view Link;
    bool More;
    std::string_view Next;
    std::string_view Problem;
  };
  const Case cases[] = {
      {"", false, "", ""},
      {"</v2/a/tags/list?n=2&last=b>; rel=\"next\"", true,
       "http://r:5000/v2/a/tags/list?n=2&last=b", ""},
      {"<http://r:5000/v2/a/tags/list?last=b>; rel=next", true,
       "http://r:5000/v2/a/tags/list?last=b", ""},
      {"</v2/a/prev>; rel=\"prev\", </v2/a/next>; rel=\"next\"", true, "http://r:5000/v2/a/next",
       ""},
      {"<http://other/v2/a/tags/list>; rel=\"next\"", false, "",
       "its next page is not on the registry itself"},
      {"<http://r:50001/v2/x>; rel=\"next\"", false, "",
       "its next page is not on the registry itself"},
      {"<//other/v2/x>; rel=\"next\"", false, "", "its next page is not on the registry itself"},
      {"</v2/a/prev>; rel=\"prev\"", false, "", ""},
      // As libcurl reads them: the host it would connect to is judged.
      {"<HTTP://R:5000/v2/a/tags/list?last=b>; rel=next", true,
       "http://R:5000/v2/a/tags/list?last=b", ""},
      {"<http://%72:5000/v2/a?last=b>; rel=next", true, "http://r:5000/v2/a?last=b", ""},
      {"<http://r:5000@other/v2/x>; rel=\"next\"", false, "",
       "its next page is a URL that holds user-info"},
      {"<http://r:5000\\@other/v2/x>; rel=\"next\"", false, "",
       "its next page is a URL that holds user-info"},
      {"<http://r.:5000/v2/x>; rel=\"next\"", false, "",
       "its next page is not on the registry itself"},
      {"<https://r:5000/v2/x>; rel=\"next\"", false, "",
       "its next page is not on the registry itself"},
      {"<http://r:%35000/v2/x>; rel=\"next\"", false, "",
       "its next page is a URL that cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Link));
    std::string next;
    std::string problem;
    EXPECT_EQ(nextPageUrl("http://r:5000", c.Link, &next, &problem), c.More);
    EXPECT_EQ(next, c.Next);
    EXPECT_EQ(problem, c.Problem);
  }
}

TEST(NewTagsTest, TheNoteNamesTheTags) {
  std::vector<std::string> many;
  std::string shown = "n: 40 new tags";
  for (int k = 0; k < 40; ++k) {
    many.push_back("t" + std::to_string(k));
    if (k < 32) shown += (k == 0 ? ": t" : ", t") + std::to_string(k);
  }
  EXPECT_EQ(newTagsText("n", many), shown + " and 8 more");
  EXPECT_EQ(newTagsText("nginx", {"1.27.1", "1.27.2", "1.27.3"}),
            "nginx: 3 new tags: 1.27.1, 1.27.2, 1.27.3");
  EXPECT_EQ(newTagsText("nginx", {"1.27.1"}), "nginx: 1 new tag: 1.27.1");
  EXPECT_EQ(newTagsText("nginx", {}), "nginx: no new tags");
}

}  // namespace
}  // namespace republish
