#include "remote/new_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      "./images.yaml", text, config, details.Marks,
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
            "+    - tag: '1.27'\n"
            "+      platforms:\n"
            "+        - linux/amd64\n"
            "+        - linux/arm/v7\n"
            "+    - tag: '1.28'\n"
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
  EXPECT_EQ(newTagsDiff("images.yaml", text, config, details.Marks, {{0, {}, {"a/b"}}}, &skipped),
            "");
  const std::string flow =
      "images:\n  - name: n\n    track: {platforms: [a/b]}\n    tags: [{tag: x}]\n";
  Config flowConfig;
  DecodeDetails flowDetails;
  ASSERT_EQ(decodeImageList(flow, &flowConfig, &flowDetails).Message, "");
  EXPECT_EQ(newTagsDiff("images.yaml", flow, flowConfig, flowDetails.Marks, {{0, {"y"}, {"a/b"}}},
                        &skipped),
            "");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Text,
            "n: the new tags are left out of the diff: its tags are not a block list of \"- \" "
            "entries of its own");
  EXPECT_EQ(skipped[0].At, (Mark{3, 5}));
}

TEST(NewTagsTest, ALastLineWithoutLineBreakKeepsGoingWithout) {
  const std::string text = "images:\r\n  - name: n\r\n    tags:\r\n      - tag: \"1\"";
  Config config;
  DecodeDetails details;
  ASSERT_EQ(decodeImageList(text, &config, &details).Message, "");
  std::vector<Finding> skipped;
  EXPECT_EQ(newTagsDiff("l.yaml", text, config, details.Marks, {{0, {"1.20"}, {"a/b"}}}, &skipped),
            "--- a/l.yaml\n+++ b/l.yaml\n@@ -1,4 +1,6 @@\n"
            " images:\r\n   - name: n\r\n     tags:\r\n"
            "-      - tag: \"1\"\n\\ No newline at end of file\n"
            "+      - tag: \"1\"\r\n"
            "+      - tag: \"1.20\"\r\n"
            "+        platforms: [a/b]\n\\ No newline at end of file\n");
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
  EXPECT_EQ(newTagsText("nginx", {"1.27.1", "1.27.2", "1.27.3"}),
            "nginx: 3 new tags: 1.27.1, 1.27.2, 1.27.3");
  EXPECT_EQ(newTagsText("nginx", {"1.27.1"}), "nginx: 1 new tag: 1.27.1");
  EXPECT_EQ(newTagsText("nginx", {}), "nginx: no new tags");
}

}  // namespace
}  // namespace republish
