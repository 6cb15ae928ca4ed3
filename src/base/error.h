#pragma once

#include <string>
#include <utility>

namespace republish {

// The result of an operation that can fail. An empty Message is success;
// otherwise Message is the whole text that reaches the build log.
struct Error {
  std::string Message;

  Error() = default;
  explicit Error(std::string message) : Message(std::move(message)) {}

  bool failed() const { return !Message.empty(); }
};

}  // namespace republish
