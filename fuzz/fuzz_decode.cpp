// Feeds arbitrary bytes to the image list decoder. Besides the sanitizers'
// checks: every failure must be one text that begins "yaml: "; the decode
// with details must give the same text and records as the one without, its
// failure parts must make that text and its marks have the records' shape;
// and decoding from the whole kept document must agree with the streaming
// decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "list/image_decoder.h"
#include "list/image_list.h"

namespace {

using republish::Config;
using republish::ConfigMarks;

bool sameShape(const Config& config, const ConfigMarks& marks) {
  if (config.Images.size() != marks.ImageItems.size()) return false;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const auto& tags = config.Images[i].Tags;
    const auto& tagMarks = marks.ImageItems[i].TagItems;
    if (tags.size() != tagMarks.size()) return false;
    for (std::size_t j = 0; j < tags.size(); ++j) {
      if (tags[j].Platforms.size() != tagMarks[j].PlatformItems.size()) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Config config;
  republish::Error err = republish::decodeImageList(input, &config);
  if (err.failed() && err.Message.rfind("yaml: ", 0) != 0) std::abort();

  Config detailed;
  republish::DecodeDetails details;
  republish::Error withDetails = republish::decodeImageList(input, &detailed, &details);
  if (withDetails.Message != err.Message) std::abort();
  if (republish::failureMessage(details.Failure) != err.Message) std::abort();
  if (!err.failed() && (!(detailed == config) || !sameShape(detailed, details.Marks))) {
    std::abort();
  }

  Config kept;
  republish::ImageDecoder keeping(input, &kept, nullptr, republish::ImageDecoder::Pass::KeepingAll);
  republish::Error keptErr = keeping.run();
  if (keeping.gaveUp() || keptErr.Message != err.Message) std::abort();
  if (!err.failed() && !(kept == config)) std::abort();
  return 0;
}
