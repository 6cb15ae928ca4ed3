#include "list/decode_failures.h"

#include <utility>

#include "yaml/message.h"

namespace republish {

void DecodeFailures::decodeFailure(std::string_view problem, Mark at) {
  if (failure_.failed()) return;
  failure_ = Error(yamlMessage(problem));
  failureAt_ = at;
}

void DecodeFailures::typeError(std::string_view item, Mark at) {
  // The message is built where it is returned from, heading first.
  if (typeErrors_.empty()) typeErrors_ = kTypeErrorsHeading;
  appendTypeErrorItem(&typeErrors_, item);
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
    return parseFailure(failure_, FailureKind::Other, yamlProblem(failure_.Message), failureAt_);
  }
  if (!typeErrors_.empty()) {
    if (details_ != nullptr) {
      details_->Kind = FailureKind::TypeErrors;
      details_->At = Mark();
      details_->Problem.clear();
    }
    return Error(std::move(typeErrors_));
  }
  if (details_ != nullptr) details_->TypeErrors.clear();
  return Error();
}

}  // namespace republish
