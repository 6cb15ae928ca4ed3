// The decode, diff, apply and decode loop of --new-tags over arbitrary
// bytes: a list, then after a NUL byte the tags a registry lists, each
// ended by a NUL byte, proposed for every image (valid tags or not, so
// that the diff's own proof is what stands between them and the list).
// Besides the sanitizers' checks: a diff given must apply to the list in
// the one form it is written in, and the list it gives must decode to the
// old records plus exactly the new tags of the images not left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "list/image_decoder.h"
#include "list/image_list.h"
#include "remote/new_tags.h"

using namespace republish;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view list = input.substr(0, split);
  std::vector<std::string> tags;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    while (!rest.empty() && tags.size() < 8) {
      const std::size_t end = rest.find('\0');
      tags.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (tags.empty()) tags.emplace_back("1.0");
  Config config;
  DecodeDetails details;
  if (decodeImageList(list, &config, &details).failed()) return 0;
  std::vector<NewTags> added;
  for (std::size_t i = 0; i < config.Images.size() && i < 8; ++i) {
    added.push_back({i, tags, {"linux/amd64", "a/b"}});
  }
  std::vector<Finding> skipped;
  const std::string diff = newTagsDiff("images.yaml", list, config, details, added, &skipped);
  if (diff.empty()) return 0;
  std::string patched;
  if (!applyNewTagsDiff(list, "images.yaml", diff, &patched)) std::abort();
  std::set<std::string_view> left;
  for (const Finding& finding : skipped) {
    left.insert(std::string_view(finding.Text).substr(0, finding.Text.find(": the new tags")));
  }
  Config expected = config;
  for (const NewTags& image : added) {
    // An image left out has a warning that starts with its name; names
    // may repeat, so an image is counted as left out when any of its name
    // is, and the records are then compared for the others only.
    if (left.count(config.Images[image.Image].Name) > 0) continue;
    TextList platforms;
    for (const std::string& platform : image.Platforms) platforms.add(platform);
    for (const std::string& tag : image.Tags) {
      expected.Images[image.Image].Tags.push_back({tag, platforms});
    }
  }
  Config got;
  if (decodeImageList(patched, &got).failed()) std::abort();
  if (got.Images.size() != expected.Images.size() || got.Target != expected.Target) std::abort();
  for (std::size_t i = 0; i < got.Images.size(); ++i) {
    if (left.count(config.Images[i].Name) > 0) {
      if (got.Images[i].Tags.size() < config.Images[i].Tags.size()) std::abort();
      continue;
    }
    if (!(got.Images[i] == expected.Images[i])) std::abort();
  }
  return 0;
}
