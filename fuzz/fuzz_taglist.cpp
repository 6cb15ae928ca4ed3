// A registry's tags/list page, read as it streams (readTagList), against
// the same page read as a whole document: both must agree on whether it is
// readable and on its tags. Within small bounds it must stop at them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "registry/client.h"

using republish::readTagList;
using republish::TagListRead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> tags;
  std::size_t bytes = 0;
  const TagListRead read = readTagList(body, SIZE_MAX, SIZE_MAX, &tags, &bytes);
  if (read == TagListRead::TooMany) std::abort();
  const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  const auto list = json.is_object() ? json.find("tags") : json.end();
  const bool readable =
      json.is_object() &&
      (list == json.end() || list->is_null() ||
       (list->is_array() &&
        std::all_of(list->begin(), list->end(), [](const auto& tag) { return tag.is_string(); })));
  if (readable != (read == TagListRead::Read)) std::abort();
  if (readable) {
    std::vector<std::string> whole;
    if (list != json.end() && list->is_array()) {
      for (const auto& tag : *list) whole.push_back(tag.get<std::string>());
    }
    if (whole != tags) std::abort();
  }
  std::vector<std::string> few;
  std::size_t fewBytes = 0;
  if (readTagList(body, 3, 16, &few, &fewBytes) == TagListRead::Read &&
      (few.size() > 3 || fewBytes > 16)) {
    std::abort();
  }
  return 0;
}
