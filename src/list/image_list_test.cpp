#include "list/image_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace republish {
namespace {

std::vector<std::string> itemsOf(const TextList& list) {
  std::vector<std::string> items;
  for (std::string_view item : list) items.emplace_back(item);
  return items;
}

TEST(TextListTest, KeepsEveryItemAsGiven) {
  // Lengths around the steps of their encoding, empty items and NUL bytes.
  const std::vector<std::string> kItems = {"linux/amd64",
                                           "",
                                           std::string(127, 'a'),
                                           std::string(128, 'b'),
                                           std::string("n\0l", 3),
                                           "",
                                           std::string(16383, 'c'),
                                           std::string(16384, 'd'),
                                           "\xff\x80",
                                           "x"};
  TextList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  for (const std::string& item : kItems) list.add(item);
  EXPECT_EQ(list.size(), kItems.size());
  EXPECT_FALSE(list.empty());
  EXPECT_EQ(itemsOf(list), kItems);
  const TextList copy = list;
  EXPECT_EQ(copy, list);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_NE(copy, list);
}

TEST(TextListTest, EqualWhenTheItemsAre) {
  EXPECT_EQ((TextList{"a", "b"}), (TextList{"a", "b"}));
  EXPECT_NE((TextList{"a", "b"}), (TextList{"ab"}));
  EXPECT_NE((TextList{"a", ""}), (TextList{"a"}));
  EXPECT_NE((TextList{""}), TextList{});
  EXPECT_EQ(itemsOf(TextList{"a", "", "c"}), (std::vector<std::string>{"a", "", "c"}));
}

TEST(MarkListTest, KeepsMarksBeyondThirtyTwoBits) {
  constexpr std::size_t kBig = std::size_t{1} << 32;
  const std::vector<Mark> kMarks = {{1, 1}, {4294967295u, 4294967295u}, {kBig, 3}, {7, kBig + 1}};
  MarkList list;
  std::vector<Mark> pushed;
  for (const Mark& mark : kMarks) {
    list.add(mark);
    pushed.push_back(mark);
    ASSERT_EQ(list.size(), pushed.size());
    for (std::size_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(list[i], pushed[i]);
  }
  // Equal to the same marks kept narrow as long as they fit.
  MarkList narrow{{1, 1}, {4294967295u, 4294967295u}};
  MarkList wide{{1, 1}, {4294967295u, 4294967295u}, {kBig, 1}};
  EXPECT_NE(narrow, wide);
  EXPECT_EQ(narrow.bytes(), 16u);
  narrow.add({kBig, 1});
  EXPECT_EQ(narrow, wide);
  list.clear();
  EXPECT_TRUE(list.empty());
  list.add({2, 3});
  EXPECT_EQ(list, (MarkList{{2, 3}}));
}

}  // namespace
}  // namespace republish
