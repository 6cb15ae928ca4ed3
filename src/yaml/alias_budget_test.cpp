#include "yaml/alias_budget.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace republish {
namespace {

TEST(AliasBudgetTest, ExcessiveShares) {
  struct Case {
    std::size_t AliasSteps;
    std::size_t Steps;
    bool Want;
  };
  const Case kCases[] = {
      // Small documents never exceed the budget.
      {100, 100, false},
      {101, 1000, false},
      {1000, 1000, false},
      // Above 0.99 up to 400000 steps.
      {1001, 1002, true},
      {990, 1001, false},
      {992, 1001, true},
      {396000, 400000, false},
      {396001, 400000, true},
      // In between, the allowed share falls linearly: 0.545 half way.
      {1198999, 2200000, false},
      {1199001, 2200000, true},
      // From 4000000 steps on, above 0.10.
      {400000, 4000000, false},
      {400001, 4000000, true},
      {1000000, 10000000, false},
      {1000001, 10000000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.AliasSteps) + " of " + std::to_string(c.Steps));
    EXPECT_EQ(excessiveAliasing(c.AliasSteps, c.Steps), c.Want);
  }
}

TEST(AliasBudgetTest, CountsOnlyStepsInsideAliases) {
  AliasBudget budget(0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(budget.step());
  budget.enterAlias();
  budget.enterAlias();
  budget.leaveAlias();
  // 10 ordinary steps, then alias steps: the step that makes 1001 fails,
  // its share 991/1001 being above 0.99...
  int aliasSteps = 0;
  while (budget.step()) ++aliasSteps;
  EXPECT_EQ(aliasSteps, 990);
  // ...and ordinary steps after an alias do not count as alias steps.
  AliasBudget other(0);
  other.enterAlias();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(other.step());
  other.leaveAlias();
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(other.step());
  for (int i = 0; i < 10; ++i) other.countStep();
  EXPECT_TRUE(other.step());
}

TEST(AliasBudgetTest, TextCountsOnlyInsideAliasesUpToItsLimit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  EXPECT_EQ(aliasTextLimit(0), 16 * kMiB);
  EXPECT_EQ(aliasTextLimit(1000), 16 * kMiB + 10000);
  // A size so large that the limit cannot be written stands for no limit.
  EXPECT_EQ(aliasTextLimit(static_cast<std::size_t>(-1) / 4), static_cast<std::size_t>(-1));

  AliasBudget budget(100);
  const std::size_t limit = aliasTextLimit(100);
  EXPECT_TRUE(budget.text(2 * limit));  // outside an alias
  budget.enterAlias();
  EXPECT_TRUE(budget.text(limit - 1));
  EXPECT_TRUE(budget.text(1));
  budget.leaveAlias();
  EXPECT_TRUE(budget.text(limit));
  budget.enterAlias();
  EXPECT_FALSE(budget.text(1));
}

}  // namespace
}  // namespace republish
