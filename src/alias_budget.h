#pragma once

#include <cstddef>

namespace republish {

// True when `aliasSteps` of `steps` decoding steps is too large a share:
// never while the alias steps are at most 100 or all steps at most 1000;
// otherwise above 0.99 up to 400000 steps, above 0.10 from 4000000 on, and
// in between above a share that falls linearly from one to the other.
bool excessiveAliasing(std::size_t aliasSteps, std::size_t steps);

// Counts the steps of a decode and how many of them were taken while an
// alias was being expanded, to stop a document that multiplies its nodes
// through aliases.
class AliasBudget {
 public:
  // Counts one step; false when aliases have now taken too large a share.
  bool step() {
    ++steps_;
    if (depth_ > 0) ++aliasSteps_;
    // The share cannot exceed any allowed share while the alias steps stay
    // below a tenth of all steps; that is the common case, so test it first.
    return aliasSteps_ * 10 <= steps_ || !excessiveAliasing(aliasSteps_, steps_);
  }
  // Counts a step that cannot exceed the budget (the document itself).
  void countStep() { ++steps_; }
  // An alias's expansion starts or ends; they nest.
  void enterAlias() { ++depth_; }
  void leaveAlias() { --depth_; }

 private:
  std::size_t steps_ = 0;
  std::size_t aliasSteps_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace republish
