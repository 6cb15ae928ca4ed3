#include "list/emit.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace republish {

std::string quotedScalar(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view rest = text.substr(i);
    // Characters that YAML reads as line breaks or refuses raw: C1 controls
    // (NEL among them), the line and paragraph separators, the byte order
    // mark and U+FFFE, U+FFFF.
    if (byte == 0xC2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) < 0xA0) {
      const auto code = static_cast<unsigned char>(rest[1]);
      out += "\\x";
      appendHex(&out, code, true);
      ++i;
      continue;
    }
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out += rest[2] == '\xA8' ? "\\L" : "\\P";
      i += 2;
      continue;
    }
    if (rest.starts_with("\xEF\xBB\xBF") || rest.starts_with("\xEF\xBF\xBE") ||
        rest.starts_with("\xEF\xBF\xBF")) {
      out += rest[1] == '\xBB' ? "\\uFEFF" : (rest[2] == '\xBE' ? "\\uFFFE" : "\\uFFFF");
      i += 2;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          appendHex(&out, byte, true);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string emitList(const Config& config) {
  std::string out = concat({"target: ", quotedScalar(config.Target), "\nimages:"});
  bool anyImage = false;
  for (const Image& image : config.Images) {
    if (image.Tags.empty()) continue;
    anyImage = true;
    out += concat({"\n  - name: ", quotedScalar(image.Name), "\n"});
    if (!image.From.empty()) out += concat({"    from: ", quotedScalar(image.From), "\n"});
    out += "    tags:";
    for (const Tag& tag : image.Tags) {
      out += concat({"\n      - tag: ", quotedScalar(tag.Tag), "\n        platforms: ["});
      bool first = true;
      for (const std::string_view platform : tag.Platforms) {
        if (!first) out += ", ";
        first = false;
        out += quotedScalar(platform);
      }
      out += "]";
    }
  }
  out += anyImage ? "\n" : " []\n";
  return out;
}

std::size_t shardOf(std::string_view name, std::string_view tag, std::size_t parts) {
  // 64-bit FNV-1a over "name:tag".
  std::uint64_t hash = 14695981039346656037ULL;
  const auto add = [&hash](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
  };
  add(name);
  add(":");
  add(tag);
  return static_cast<std::size_t>(hash % parts);
}

bool parseShard(std::string_view text, std::size_t* part, std::size_t* parts) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, std::size_t* value) {
    if (digits.empty() || digits.size() > 7) return false;
    *value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      *value = *value * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::size_t k = 0;
  std::size_t n = 0;
  if (!number(text.substr(0, slash), &k) || !number(text.substr(slash + 1), &n)) return false;
  if (k < 1 || k > n || n > 1000000) return false;
  *part = k - 1;
  *parts = n;
  return true;
}

void selectTags(const Config& config, const ConfigMarks& marks, const KeepTag& keep,
                Config* selected, ConfigMarks* selectedMarks) {
  *selected = Config();
  *selectedMarks = ConfigMarks();
  selected->Target = config.Target;
  selectedMarks->Record = marks.Record;
  selectedMarks->Target = marks.Target;
  selectedMarks->Images = marks.Images;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    const ImageMarks* imageMarks = i < marks.ImageItems.size() ? &marks.ImageItems[i] : nullptr;
    Image kept{image.Name, image.From, {}};
    ImageMarks keptMarks;
    if (imageMarks != nullptr) {
      keptMarks = {
          imageMarks->Record, imageMarks->Name,      imageMarks->From, imageMarks->Tags, {},
          imageMarks->Track,  imageMarks->TrackValue};
    }
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      if (!keep(i, j)) continue;
      kept.Tags.push_back(image.Tags[j]);
      if (imageMarks != nullptr && j < imageMarks->TagItems.size()) {
        keptMarks.TagItems.push_back(imageMarks->TagItems[j]);
      } else {
        keptMarks.TagItems.emplace_back();
      }
    }
    if (kept.Tags.empty()) continue;
    selected->Images.push_back(std::move(kept));
    selectedMarks->ImageItems.push_back(std::move(keptMarks));
  }
}

std::string partsDocument(const Config& config, std::size_t parts) {
  std::vector<std::size_t> counts(parts, 0);
  for (const Image& image : config.Images) {
    for (const auto& tag : image.Tags) ++counts[shardOf(image.Name, tag.Tag, parts)];
  }
  std::string out = "[";
  const std::string n = std::to_string(parts);
  for (std::size_t k = 0; k < parts; ++k) {
    const std::string number = std::to_string(k + 1);
    out += concat({k == 0 ? "" : ",", "{\"part\":", number, ",\"parts\":", n, ",\"shard\":\"",
                   number, "/", n, "\",\"tags\":", std::to_string(counts[k]), "}"});
  }
  out += "]\n";
  return out;
}

void selectShard(const Config& config, const ConfigMarks& marks, std::size_t part,
                 std::size_t parts, Config* selected, ConfigMarks* selectedMarks) {
  selectTags(
      config, marks,
      [&](std::size_t i, std::size_t j) {
        return shardOf(config.Images[i].Name, config.Images[i].Tags[j].Tag, parts) == part;
      },
      selected, selectedMarks);
}

}  // namespace republish
