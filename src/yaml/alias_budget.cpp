#include "yaml/alias_budget.h"

#include <limits>

namespace republish {

std::size_t aliasTextLimit(std::size_t listSize) {
  constexpr std::size_t kBase = std::size_t{16} << 20;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (listSize > (kMax - kBase) / 10) return kMax;
  return kBase + 10 * listSize;
}

bool excessiveAliasing(std::size_t aliasSteps, std::size_t steps) {
  if (aliasSteps <= 100 || steps <= 1000) return false;
  double share = static_cast<double>(aliasSteps) / static_cast<double>(steps);
  double allowed = 0.99;
  if (steps >= 4000000) {
    allowed = 0.10;
  } else if (steps > 400000) {
    allowed = 0.99 - 0.89 * (static_cast<double>(steps) - 400000.0) / 3600000.0;
  }
  return share > allowed;
}

}  // namespace republish
