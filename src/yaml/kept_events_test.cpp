#include "yaml/kept_events.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace republish {
namespace {

KeptNode event(YamlEventKind kind, std::string_view value = {}, std::string_view tag = {},
               std::size_t line = 1, std::size_t column = 1) {
  KeptNode node;
  node.Kind = kind;
  node.Value = value;
  node.Tag = tag;
  node.Line = line;
  node.Column = column;
  node.PlainImplicit = tag.empty();
  return node;
}

TEST(KeptEventsTest, CollectionsLinkToTheirEnds) {
  KeptEvents kept("");
  EXPECT_EQ(kept.keep(event(YamlEventKind::MappingStart)), 0u);
  EXPECT_TRUE(kept.inOpenCollection());
  kept.keep(event(YamlEventKind::Scalar, "k"));
  kept.keep(event(YamlEventKind::SequenceStart));
  EXPECT_TRUE(kept.isOpen(0));
  EXPECT_TRUE(kept.isOpen(2));
  kept.keep(event(YamlEventKind::Scalar, "a"));
  kept.keep(event(YamlEventKind::SequenceEnd));
  EXPECT_FALSE(kept.isOpen(2));
  EXPECT_TRUE(kept.isOpen(0));
  kept.keep(event(YamlEventKind::MappingEnd));
  EXPECT_FALSE(kept.inOpenCollection());
  EXPECT_EQ(kept.size(), 6u);
  // One past each node: a whole collection for a start.
  EXPECT_EQ(kept.end(0), 6u);
  EXPECT_EQ(kept.end(1), 2u);
  EXPECT_EQ(kept.end(2), 5u);
  EXPECT_EQ(kept.kind(4), YamlEventKind::SequenceEnd);
}

TEST(KeptEventsTest, ReplayGivesTheKeptTextsAndPlace) {
  KeptEvents kept("");
  std::string value = "value";
  std::string tag = "tag:yaml.org,2002:str";
  kept.keep(event(YamlEventKind::Scalar, "first", {}, 2, 3));
  std::size_t index = kept.keep(event(YamlEventKind::Scalar, value, tag, 4, 5));
  // The kept text is a copy: the reader's buffers change after each event.
  value.assign("XXXXX");
  tag.assign(tag.size(), 'X');
  KeptNode node = kept.replay(index);
  EXPECT_EQ(node.Kind, YamlEventKind::Scalar);
  EXPECT_EQ(node.Value, "value");
  EXPECT_EQ(node.Tag, "tag:yaml.org,2002:str");
  EXPECT_FALSE(node.PlainImplicit);
  EXPECT_EQ(node.Line, 4u);
  EXPECT_EQ(node.Column, 5u);
  EXPECT_EQ(node.Kept, index);
  EXPECT_TRUE(node.Replayed);
  EXPECT_TRUE(node.Anchor.empty());
  EXPECT_EQ(kept.replay(0).Value, "first");
  EXPECT_TRUE(kept.replay(0).PlainImplicit);

  KeptNode alias = event(YamlEventKind::Alias, "a");
  alias.Target = 0;
  EXPECT_EQ(kept.replay(kept.keep(alias)).Target, 0u);
}

TEST(KeptEventsTest, AnchorsNameTheLatestNode) {
  KeptEvents kept("*x *y");
  std::size_t index = 0;
  EXPECT_FALSE(kept.findAnchor("x", &index));
  kept.nameAnchor("x", 3);
  kept.nameAnchor("y", kNotKept);
  ASSERT_TRUE(kept.findAnchor("x", &index));
  EXPECT_EQ(index, 3u);
  kept.nameAnchor("x", 7);
  ASSERT_TRUE(kept.findAnchor("x", &index));
  EXPECT_EQ(index, 7u);
  ASSERT_TRUE(kept.findAnchor("y", &index));
  EXPECT_EQ(index, kNotKept);
}

TEST(KeptEventsTest, OnlyNamesAfterAStarMayBeAliased) {
  KeptEvents kept("a: &one 1\nb: *one\nc: &two-2_x 2\nd: [*two-2_x]\ne: '*quoted'\nf: *\n");
  EXPECT_TRUE(kept.mayBeAliased("one"));
  EXPECT_TRUE(kept.mayBeAliased("two-2_x"));
  EXPECT_TRUE(kept.mayBeAliased("quoted"));
  EXPECT_FALSE(kept.mayBeAliased("two"));
  EXPECT_FALSE(kept.mayBeAliased("on"));
  EXPECT_FALSE(kept.mayBeAliased(""));
  // UTF-16 text does not show the names as bytes: every name may be.
  for (std::string_view bom : {std::string_view("\xff\xfe", 2), std::string_view("\xfe\xff", 2)}) {
    KeptEvents utf16(std::string(bom) + "x");
    EXPECT_TRUE(utf16.mayBeAliased("anything"));
  }
}

TEST(KeptEventsTest, DropsOnlyWhatNoAnchorNames) {
  KeptEvents kept("*a");
  kept.keep(event(YamlEventKind::Scalar, "keep"));
  kept.keep(event(YamlEventKind::SequenceStart));
  kept.keep(event(YamlEventKind::Scalar, "item"));
  kept.keep(event(YamlEventKind::SequenceEnd));
  kept.dropFrom(1);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.replay(0).Value, "keep");
  std::size_t index = kept.keep(event(YamlEventKind::Scalar, "named"));
  kept.nameAnchor("a", index);
  kept.dropFrom(index);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.replay(index).Value, "named");
}

TEST(KeptEventsTest, ExpandingFlag) {
  KeptEvents kept("");
  std::size_t index = kept.keep(event(YamlEventKind::Alias, "a"));
  EXPECT_FALSE(kept.expanding(index));
  kept.setExpanding(index, true);
  EXPECT_TRUE(kept.expanding(index));
  kept.setExpanding(index, false);
  EXPECT_FALSE(kept.expanding(index));
}

}  // namespace
}  // namespace republish
