#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace republish {

// Text joined from pieces, in one allocation.
std::string concat(std::initializer_list<std::string_view> pieces);

}  // namespace republish
