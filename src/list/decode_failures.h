#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "list/image_list.h"

namespace republish {

// Decides which failure a decode reports, in the order of a reader that
// parses the whole first document before decoding it: a failure of the
// parse (a syntax problem, an unknown anchor) wins over the first failure
// found while decoding, which wins over the type errors collected. Fills
// the failure's parts into a DecodeFailure when one is given.
class DecodeFailures {
 public:
  // details may be null.
  explicit DecodeFailures(DecodeFailure* details) : details_(details) {}

  // A failure found while decoding, problem being the text after "yaml: "
  // and at the node concerned (or none); only the first one counts.
  void decodeFailure(std::string_view problem, Mark at);
  // A type error, item as it stands in the message
  // ("line 3: cannot unmarshal !!str `abc` into []string").
  void typeError(std::string_view item, Mark at);

  // The parse failed with message: that is the result, whatever was found
  // while decoding.
  Error parseFailure(Error message, FailureKind kind, std::string_view problem, Mark at);
  // The first document parsed to its end: the first decoding failure, else
  // the type errors, else success.
  Error result();

 private:
  DecodeFailure* details_;
  Error failure_;
  Mark failureAt_;
  // The message of the type errors so far, heading first; empty for none.
  std::string typeErrors_;
};

}  // namespace republish
