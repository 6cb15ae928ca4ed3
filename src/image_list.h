#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace republish {

struct Tag {
  std::string Tag;
  std::vector<std::string> Platforms;

  bool operator==(const struct Tag&) const = default;
};

struct Image {
  std::string Name;
  std::string From;
  std::vector<struct Tag> Tags;

  bool operator==(const Image&) const = default;
};

struct Config {
  std::string Target;
  std::vector<Image> Images;

  bool operator==(const Config&) const = default;
};

// Decodes the bytes of an image list into *config, which should start empty.
// On failure returns one text beginning "yaml: "; *config is then
// unspecified. Touches neither the file system nor the environment.
Error decodeImageList(std::string_view data, Config* config);

}  // namespace republish
