#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "list/image_list.h"

namespace republish {

// The largest image list the run and the checker read, 1 GiB, far above any
// real list: a larger one, or a pipe or device that gives more, fails its
// read with "file too large" instead of filling memory. The tests build the
// programs once more with a small bound, to reach it through a pipe.
#ifndef REPUBLISH_MAX_IMAGE_LIST_BYTES
#define REPUBLISH_MAX_IMAGE_LIST_BYTES (std::size_t{1} << 30)
#endif
constexpr std::size_t kMaxImageListBytes = REPUBLISH_MAX_IMAGE_LIST_BYTES;

// Decodes the bytes of an image list into *config, which should start empty.
// On failure returns one text beginning "yaml: " ("yaml: out of memory" when
// memory runs out, which never ends the process); *config is then
// unspecified. With details, also fills *details (which should start empty)
// as the decode goes; without, the decode costs nothing more. Touches
// neither the file system nor the environment.
Error decodeImageList(std::string_view data, Config* config, DecodeDetails* details = nullptr);

// The message a failure's parts make: the very text the decode returned.
std::string failureMessage(const DecodeFailure& failure);

// The decoding machine behind decodeImageList: it fills the records straight
// from the reader's events, keyed on the destination's kind, without
// building a tree of the document.
class ImageDecoder {
 public:
  // Streaming keeps only nodes an alias may name (and merge lists); it gives
  // up on a document in which an alias is decoded while the node it names is
  // still open. KeepingAll keeps every event and decodes them once the
  // document has been read, which never gives up.
  enum class Pass : unsigned char { Streaming, KeepingAll };

  // config and details (which may be null) should start empty; data must
  // outlive the decoder.
  ImageDecoder(std::string_view data, Config* config, DecodeDetails* details, Pass pass);
  ~ImageDecoder();
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  // Decodes the first document; returns its failure text, or success. When
  // gaveUp() is true afterwards, the result, the config and the details are
  // meaningless and the decode must be made again with KeepingAll. May throw
  // std::bad_alloc.
  Error run();
  bool gaveUp() const;

 private:
  class Machine;
  std::unique_ptr<Machine> machine_;
};

}  // namespace republish
