#include "list/track.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "list/image_decoder.h"
#include "list/image_list.h"

namespace republish {
namespace {

constexpr std::string_view kPlain =
    "target: r.example/m\n"
    "images:\n"
    "  - name: nginx\n"
    "    tags:\n"
    "      - tag: \"1.26.3\"\n"
    "        platforms: [linux/amd64]\n";

// The run decodes a list with "track" exactly as the list without it,
// whatever the key holds: a rule, a wrong shape, anchors and aliases, a
// "track" given twice or merged in.
TEST(TrackTest, TheRunSkipsTrackWhateverItHolds) {
  Config plain;
  ASSERT_FALSE(decodeImageList(kPlain, &plain).failed());
  const std::string head = "target: r.example/m\nimages:\n  - name: nginx\n";
  const std::string tags = "    tags:\n      - tag: \"1.26.3\"\n        platforms: [linux/amd64]\n";
  const std::vector<std::string> values = {
      "    track:\n      match: '^1\\.2[6-9]\\.[0-9]+$'\n      platforms: [linux/amd64]\n",
      "    track: 5\n",
      "    track: [a, {b: c}]\n",
      "    track: !!int notanumber\n",
      "    track: !!binary '***'\n",
      "    track: {tags: [x], name: other, <<: {from: elsewhere}}\n",
      "    track: &t {name: x}\n    track: *t\n",
      "    track:\n",
  };
  for (const std::string& value : values) {
    for (const bool before : {true, false}) {
      const std::string text = concat({head, before ? value : tags, before ? tags : value});
      SCOPED_TRACE(text);
      Config config;
      DecodeDetails details;
      ASSERT_EQ(decodeImageList(text, &config, &details).Message, "");
      EXPECT_EQ(config, plain);
      EXPECT_TRUE(details.UnknownKeys.empty());
      Config bare;
      ASSERT_EQ(decodeImageList(text, &bare).Message, "");
      EXPECT_EQ(bare, plain);
    }
  }
}

std::vector<ImageTrack> tracksOf(const std::string& text) {
  Config config;
  DecodeDetails details;
  const Error err = decodeImageList(text, &config, &details);
  EXPECT_EQ(err.Message, "") << text;
  return readTrackRules(text, details.Marks);
}

std::vector<std::string> problemTexts(const ImageTrack& track) {
  std::vector<std::string> out;
  for (const TrackProblem& problem : track.Problems) {
    out.push_back(std::to_string(problem.At.Line) + ":" + std::to_string(problem.At.Column) + " " +
                  problem.Text);
  }
  return out;
}

TEST(TrackTest, ReadsTheRule) {
  const std::string text =
      "x-platforms: &p [linux/amd64, linux/arm64]\n"
      "images:\n"
      "  - name: nginx\n"
      "    track:\n"
      "      match: '^1\\.2[6-9]\\.[0-9]+$'\n"
      "      semver: '>=1.26.0 <2'\n"
      "      exclude: -(rc|beta)\n"
      "      latest: 5\n"
      "      platforms: *p\n"
      "  - name: plain\n"
      "  - name: merged\n"
      "    <<: {track: {platforms: [linux/s390x]}}\n";
  const std::vector<ImageTrack> tracks = tracksOf(text);
  ASSERT_EQ(tracks.size(), 2u);
  const TrackRule& rule = tracks[0].Rule;
  EXPECT_EQ(tracks[0].Image, 0u);
  EXPECT_TRUE(tracks[0].Present);
  EXPECT_TRUE(tracks[0].Problems.empty()) << testing::PrintToString(problemTexts(tracks[0]));
  EXPECT_EQ(rule.At, (Mark{4, 5}));
  EXPECT_EQ(rule.Match, "^1\\.2[6-9]\\.[0-9]+$");
  EXPECT_EQ(rule.MatchAt, (Mark{5, 14}));
  EXPECT_EQ(rule.Semver, ">=1.26.0 <2");
  EXPECT_EQ(rule.Exclude, "-(rc|beta)");
  EXPECT_EQ(rule.Latest, 5u);
  EXPECT_EQ(rule.Platforms, (std::vector<std::string>{"linux/amd64", "linux/arm64"}));
  EXPECT_EQ(tracks[1].Image, 2u);
  EXPECT_TRUE(tracks[1].Problems.empty());
  EXPECT_EQ(tracks[1].Rule.Platforms, std::vector<std::string>{"linux/s390x"});
  EXPECT_FALSE(tracks[1].Rule.HasMatch);
}

TEST(TrackTest, WrongRulesAreProblemsAtTheirPlace) {
  struct Case {
    std::string Track;  // the lines after "  - name: n\n"
    std::vector<std::string> Problems;
  };
  const std::vector<Case> cases = {
      {"    track: yes\n",
       {"3:12 track must be a mapping of match, semver, exclude, latest and platforms"}},
      {"    track: [a]\n",
       {"3:12 track must be a mapping of match, semver, exclude, latest and platforms"}},
      {"    track: {match: x}\n",
       {"3:5 track has no \"platforms\", the platforms of each new tag"}},
      {"    track: {match: [x], platforms: [a/b]}\n", {"3:20 track's \"match\" must be a text"}},
      {"    track: {semver: '>=1.0 <', platforms: [a/b]}\n",
       {"3:21 track's \"semver\" is not a range: \"<\" needs a version"}},
      {"    track: {latest: 0, platforms: [a/b]}\n",
       {"3:21 track's \"latest\" must be a whole number above 0, not \"0\""}},
      {"    track: {latest: many, platforms: [a/b]}\n",
       {"3:21 track's \"latest\" must be a whole number above 0, not \"many\""}},
      {"    track: {platforms: linux/amd64}\n",
       {"3:24 track's \"platforms\" must be a list of platforms"}},
      {"    track: {platforms: []}\n", {"3:24 track's \"platforms\" is empty"}},
      {"    track: {match: " + std::string(4097, 'a') + ", platforms: [a/b]}\n",
       {"3:20 track's \"match\" is longer than 4096 bytes"}},
      {"    track: {exclude: '" + std::string(4097, 'a') + "', platforms: [a/b]}\n",
       {"3:22 track's \"exclude\" is longer than 4096 bytes"}},
      {"    track: {match: " + std::string(4096, 'a') + ", platforms: [a/b]}\n", {}},
      {"    track:\n      mach: x\n      platforms: [a/b]\n",
       {"4:7 unknown key \"mach\" in track; it takes match, semver, exclude, latest and "
        "platforms"}},
  };
  for (const Case& c : cases) {
    const std::string text = "images:\n  - name: n\n" + c.Track;
    SCOPED_TRACE(text);
    const std::vector<ImageTrack> tracks = tracksOf(text);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(problemTexts(tracks[0]), c.Problems);
  }
  // A null "track" is no rule and no problem; "track" in a tag is not one.
  const std::vector<ImageTrack> none =
      tracksOf("images:\n  - name: n\n    track: ~\n    tags:\n      - track: {}\n");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].Present);
  EXPECT_TRUE(none[0].Problems.empty());
}

// A rule that images share through an alias is read once and given to
// each; a problem of the whole rule stands at each image's own key.
TEST(TrackTest, ASharedRuleIsReadOnceForEach) {
  const std::vector<ImageTrack> tracks = tracksOf(
      "x: &r {match: 'a.*', exclude: rc}\n"
      "images:\n  - name: a\n    track: *r\n  - name: b\n    track: *r\n");
  ASSERT_EQ(tracks.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_TRUE(tracks[k].Present);
    EXPECT_EQ(tracks[k].Rule.Match, "a.*");
    EXPECT_EQ(tracks[k].Rule.Exclude, "rc");
    EXPECT_EQ(tracks[k].Rule.MatchAt, (Mark{1, 15}));
    EXPECT_EQ(tracks[k].Rule.At, (Mark{4 + 2 * k, 5}));
    EXPECT_EQ(
        problemTexts(tracks[k]),
        std::vector<std::string>{std::to_string(4 + 2 * k) +
                                 ":5 track has no \"platforms\", the platforms of each new tag"});
  }
}

}  // namespace
}  // namespace republish
