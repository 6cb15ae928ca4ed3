#include "alias_budget.h"

namespace republish {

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
