#include "image_list.h"

#include <new>
#include <string>

#include "image_decoder.h"

namespace republish {

Error decodeImageList(std::string_view data, Config* config, DecodeDetails* details) {
  try {
    {
      ImageDecoder streaming(data, config, details, ImageDecoder::Pass::Streaming);
      Error result = streaming.run();
      if (!streaming.gaveUp()) return result;
    }
    *config = Config();
    if (details != nullptr) *details = DecodeDetails();
    ImageDecoder keeping(data, config, details, ImageDecoder::Pass::KeepingAll);
    return keeping.run();
  } catch (const std::bad_alloc&) {
    // The decoder's memory is given back by now; what was decoded goes too,
    // so that the message itself can be made.
    *config = Config();
    if (details != nullptr) {
      *details = DecodeDetails();
      details->Failure.Kind = FailureKind::Other;
      details->Failure.Problem = "out of memory";
    }
    return Error("yaml: out of memory");
  }
}

std::string failureMessage(const DecodeFailure& failure) {
  switch (failure.Kind) {
    case FailureKind::None:
      return "";
    case FailureKind::Syntax:
      if (failure.At.Line > 1) {
        return "yaml: line " + std::to_string(failure.At.Line) + ": " + failure.Problem;
      }
      return "yaml: " + failure.Problem;
    case FailureKind::TypeErrors: {
      std::string out(kTypeErrorsHeading);
      for (const TypeErrorItem& item : failure.TypeErrors) out += "\n  " + item.Text;
      return out;
    }
    case FailureKind::Other:
      return "yaml: " + failure.Problem;
  }
  return "";
}

}  // namespace republish
