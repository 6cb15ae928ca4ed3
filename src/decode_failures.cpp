#include "decode_failures.h"

#include <utility>

namespace republish {

namespace {

constexpr std::string_view kPrefix = "yaml: ";

}  // namespace

void DecodeFailures::decodeFailure(std::string_view problem, Mark at) {
  if (failure_.failed()) return;
  std::string message(kPrefix);
  message += problem;
  failure_ = Error(std::move(message));
  failureAt_ = at;
}

void DecodeFailures::typeError(std::string_view item, Mark at) {
  typeErrors_ += "\n  ";
  typeErrors_ += item;
  if (details_ != nullptr) details_->TypeErrors.push_back(TypeErrorItem{at, std::string(item)});
}

Error DecodeFailures::parseFailure(Error message, FailureKind kind, std::string_view problem,
                                   Mark at) {
  if (details_ != nullptr) {
    details_->Kind = kind;
    details_->At = at;
    details_->Problem = problem;
    details_->TypeErrors.clear();
  }
  return message;
}

Error DecodeFailures::result() {
  if (failure_.failed()) {
    std::string_view problem = failure_.Message;
    problem.remove_prefix(kPrefix.size());
    return parseFailure(failure_, FailureKind::Other, problem, failureAt_);
  }
  if (!typeErrors_.empty()) {
    if (details_ != nullptr) {
      details_->Kind = FailureKind::TypeErrors;
      details_->At = Mark();
      details_->Problem.clear();
    }
    return Error(std::string(kTypeErrorsHeading) + typeErrors_);
  }
  if (details_ != nullptr) details_->TypeErrors.clear();
  return Error();
}

}  // namespace republish
