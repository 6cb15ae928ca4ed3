// Feeds arbitrary bytes to the image list decoder. Besides the sanitizers'
// checks, every failure must be one text that begins "yaml: ", and a decode
// that succeeds must give the same records when run again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  republish::Config config;
  republish::Error err = republish::decodeImageList(input, &config);
  if (err.failed()) {
    if (err.Message.rfind("yaml: ", 0) != 0) std::abort();
    return 0;
  }
  republish::Config again;
  if (republish::decodeImageList(input, &again).failed() || !(again == config)) std::abort();
  return 0;
}
