#pragma once

// The shapes of the parts of an image reference the checker warns about.

#include <string_view>

namespace republish {

// A repository path: components of lower-case letters and digits,
// separated inside by ".", "_", "__" or any number of "-", joined by "/".
bool isRepositoryPath(std::string_view name);
// A tag: [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}.
bool isValidTag(std::string_view tag);
// A platform: os/arch or os/arch/variant.
bool isPlatform(std::string_view platform);

}  // namespace republish
