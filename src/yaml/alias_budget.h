#pragma once

#include <cstddef>

namespace republish {

// True when `aliasSteps` of `steps` decoding steps is too large a share:
// never while the alias steps are at most 100 or all steps at most 1000;
// otherwise above 0.99 up to 400000 steps, above 0.10 from 4000000 on, and
// in between above a share that falls linearly from one to the other.
bool excessiveAliasing(std::size_t aliasSteps, std::size_t steps);

// The most text aliases may replay in a list of `listSize` bytes: 16 MiB
// and ten times the list, far more than any real list repeats through them.
std::size_t aliasTextLimit(std::size_t listSize);

// Counts the steps of a decode and how many of them were taken while an
// alias was being expanded, to stop a document that multiplies its nodes
// through aliases; and the text replayed while an alias is expanded, to stop
// one that multiplies a long text.
class AliasBudget {
 public:
  explicit AliasBudget(std::size_t listSize) : textLimit_(aliasTextLimit(listSize)) {}

  // Counts one step; false when aliases have now taken too large a share.
  bool step() {
    ++steps_;
    if (calm_) return true;
    return stepAside();
  }
  // Counts the bytes of a scalar's text, which count only inside an alias;
  // false when the text replayed through aliases is now above its limit.
  bool text(std::size_t bytes) {
    if (depth_ == 0) return true;
    aliasText_ += bytes;
    return aliasText_ <= textLimit_;
  }
  // Counts the bytes of a node an alias names that the decoder passes over
  // unread (the value of a key the run skips): as much as replaying it
  // would. False when the text replayed is now above its limit.
  bool passed(std::size_t bytes) {
    aliasText_ += bytes;
    return aliasText_ <= textLimit_;
  }
  // Counts a step that cannot exceed the budget (the document itself).
  void countStep() { ++steps_; }
  // An alias's expansion starts or ends; they nest.
  void enterAlias() {
    ++depth_;
    calm_ = false;
  }
  void leaveAlias() {
    --depth_;
    calm_ = depth_ == 0 && aliasSteps_ * 10 <= steps_;
  }

 private:
  // A step while not calm.
  bool stepAside() {
    if (depth_ > 0) ++aliasSteps_;
    // The share cannot exceed any allowed share while the alias steps stay
    // below a tenth of all steps; that is the common case, so test it first.
    bool small = aliasSteps_ * 10 <= steps_;
    calm_ = depth_ == 0 && small;
    return small || !excessiveAliasing(aliasSteps_, steps_);
  }

  // No alias is being expanded and the alias steps are at most a tenth of
  // all: as the steps outside aliases only make the share smaller, they
  // stay within the budget without a look at it.
  bool calm_ = true;
  std::size_t steps_ = 0;
  std::size_t aliasSteps_ = 0;
  std::size_t depth_ = 0;
  std::size_t aliasText_ = 0;
  std::size_t textLimit_;
};

}  // namespace republish
