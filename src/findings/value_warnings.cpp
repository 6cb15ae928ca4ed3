// The warnings on a decoded list's values: target, names, sources, tags,
// platforms and the Dockerfiles' paths and directories.

#include "findings/value_warnings.h"

#include <errno.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/file_ops.h"
#include "base/text.h"
#include "list/reference_grammar.h"
#include "list/tag_step.h"

namespace republish {

namespace {

Mark either(const Mark& first, const Mark& second) { return hasPlace(first) ? first : second; }

template <typename T>
const T* itemAt(const std::vector<T>& items, std::size_t index) {
  return index < items.size() ? &items[index] : nullptr;
}

// The directory part of a cleaned relative path, or empty for none.
std::string_view directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string lineText(std::size_t line) { return std::to_string(line); }

// A name, by the number all images of that name share, and a tag viewed in
// the Config: a tag's key costs the tag's length, whatever the name's.
struct NameTag {
  std::size_t Name;
  std::string_view Tag;

  bool operator==(const NameTag&) const = default;
};

struct NameTagHash {
  std::size_t operator()(const NameTag& key) const {
    return key.Name * 31 + std::hash<std::string_view>{}(key.Tag);
  }
};

// What a tag's checks need of its image, worked out once per image so that
// a tag's checks cost the tag's length, not the name's.
struct ImageFacts {
  std::size_t NameId = 0;
  // The Dockerfile path of the image's tags less the tag itself: a tag
  // without "/" ends the path's last element, which is never "." or ".."
  // since it holds the ":", so its path is this followed by the tag.
  std::string PathStart;
  // Whether the run refuses such a path: the refusals test how the path
  // starts and its ".." elements, and a tag after the ":" changes nothing of
  // that unless it holds a NUL.
  bool Refused = false;
  bool NameHasSlash = false;
  // The probe's answer for the directory of such a path, once looked up.
  int DirectoryError = 0;
  bool DirectoryLookedUp = false;
};

// How often each platform of a tag is listed, and how many of those times
// were passed already. A short list is counted by comparing directly, a
// long one through a table of its distinct items.
class PlatformCounts {
 public:
  explicit PlatformCounts(const TextList& items) : items_(items) {
    if (items.size() <= kDirectUpTo) return;
    counts_.reserve(std::min<std::size_t>(items.size(), 1024));
    for (std::string_view item : items) ++counts_[item].Total;
  }

  // The item at `item`, passed now: its count so far (1 at its first
  // occurrence) and, in *total, how often it is listed in all.
  std::size_t pass(TextList::Iterator item, std::size_t* total) {
    if (items_.size() > kDirectUpTo) {
      Count& count = counts_[*item];
      *total = count.Total;
      return ++count.Passed;
    }
    const std::string_view value = *item;
    const std::size_t before = static_cast<std::size_t>(std::count(items_.begin(), item, value));
    *total = before + static_cast<std::size_t>(std::count(item, items_.end(), value));
    return before + 1;
  }

 private:
  static constexpr std::size_t kDirectUpTo = 16;
  struct Count {
    std::size_t Total = 0;
    std::size_t Passed = 0;
  };
  const TextList& items_;
  std::unordered_map<std::string_view, Count> counts_;
};

// "twice", "3 times".
std::string timesText(std::size_t times) {
  return times == 2 ? "twice" : concat({std::to_string(times), " times"});
}

// One pass over the decoded values that warns of the likely mistakes in
// them, in the order of the list.
class ValueWarnings {
 public:
  ValueWarnings(const Config& config, const DecodeDetails& details,
                const DirectoryProbe& probeDirectory, std::vector<Finding>* findings)
      : config_(config), details_(details), probeDirectory_(probeDirectory), findings_(findings) {}

  void run() {
    const ConfigMarks& marks = details_.Marks;
    std::size_t tags = 0;
    for (const Image& image : config_.Images) tags += image.Tags.size();
    const bool anyTag = tags > 0;
    firstLineOf_.reserve(tags);
    const Mark targetAt = either(marks.Target, marks.Record);
    if (anyTag && config_.Target.empty()) {
      warn(targetAt, "target is empty, so every image is pushed to \"/<name>:<tag>\"",
           Warning::TargetEmpty);
    } else if (anyTag && config_.Target.back() == '/') {
      warn(targetAt,
           concat({"target \"", config_.Target, "\" ends in \"/\", so every image is pushed to \"",
                   config_.Target, "/<name>:<tag>\""}),
           Warning::TargetTrailingSlash);
    }

    for (std::size_t i = 0; i < config_.Images.size(); ++i) {
      const Image& image = config_.Images[i];
      const ImageMarks* imageMarks = itemAt(marks.ImageItems, i);
      const Mark imageAt = imageMarks != nullptr ? imageMarks->Record : Mark{};
      checkImage(image, imageMarks, imageAt);
      ImageFacts facts = imageFacts(image);
      for (std::size_t j = 0; j < image.Tags.size(); ++j) {
        const TagMarks* tagMarks =
            imageMarks != nullptr ? itemAt(imageMarks->TagItems, j) : nullptr;
        const bool refused = refuseLineBreak(image, image.Tags[j], imageMarks, tagMarks, imageAt);
        checkTag(image, facts, image.Tags[j], tagMarks, imageAt, refused);
      }
    }
    if (hasPlace(details_.SecondDocument)) {
      warn(details_.SecondDocument,
           "a second document starts here, and the run reads only the first one",
           Warning::SecondDocument);
    }
  }

 private:
  void warn(const Mark& at, std::string text, Warning warning) {
    findings_->push_back({Severity::Warning, at, std::move(text), warningName(warning)});
  }

  void checkImage(const Image& image, const ImageMarks* marks, const Mark& imageAt) {
    const Mark nameAt = either(marks != nullptr ? marks->Name : Mark{}, imageAt);
    if (image.Name.empty()) {
      warn(nameAt, "image has an empty name", Warning::EmptyName);
    } else if (!isRepositoryPath(image.Name)) {
      warn(nameAt,
           concat({"name \"", image.Name,
                   "\" is not a repository path: lower-case letters and digits, with \".\", "
                   "\"_\", \"__\" or \"-\" inside and \"/\" between parts"}),
           Warning::BadName);
    }
    if (image.From.empty()) return;
    const Mark fromAt = either(marks != nullptr ? marks->From : Mark{}, imageAt);
    const std::string_view tag =
        image.Tags.empty() ? std::string_view("<tag>") : std::string_view(image.Tags[0].Tag);
    std::string from = dockerfileContent(image.From, tag);
    from.pop_back();
    if (image.From.find('@') != std::string::npos) {
      warn(fromAt,
           concat({"from \"", image.From, "\" has a digest, and the run adds a tag to it: \"", from,
                   "\""}),
           Warning::FromHasDigest);
    } else if (image.From.substr(image.From.rfind('/') + 1).find(':') != std::string::npos) {
      warn(
          fromAt,
          concat({"from \"", image.From, "\" has a tag, and the run adds another: \"", from, "\""}),
          Warning::FromHasTag);
    }
  }

  ImageFacts imageFacts(const Image& image) {
    ImageFacts facts;
    facts.NameId = nameIds_.emplace(image.Name, nameIds_.size()).first->second;
    facts.PathStart = dockerfilePath(image.Name, "");
    facts.Refused = checkDockerfilePath(image.Name, "", facts.PathStart).failed();
    facts.NameHasSlash = image.Name.find('/') != std::string::npos;
    return facts;
  }

  // refused: the tag is refused before its path is looked at, which is
  // then left alone.
  void checkTag(const Image& image, ImageFacts& facts, const Tag& tag, const TagMarks* marks,
                const Mark& imageAt, bool refused) {
    const Mark recordAt = either(marks != nullptr ? marks->Record : Mark{}, imageAt);
    const Mark tagAt = either(marks != nullptr ? marks->Tag : Mark{}, recordAt);
    if (tag.Tag.empty()) {
      warn(tagAt,
           concat({"tag is empty, so the run pushes \"",
                   targetReference(config_.Target, image.Name, tag.Tag), "\""}),
           Warning::EmptyTag);
    } else if (!isValidTag(tag.Tag)) {
      warn(tagAt,
           concat({"tag \"", tag.Tag,
                   "\" is not an image tag: up to 128 letters, digits, \"_\", \".\" and \"-\", "
                   "not starting with \".\" or \"-\""}),
           Warning::BadTag);
    }
    const auto [first, isNew] = firstLineOf_.emplace(NameTag{facts.NameId, tag.Tag}, tagAt.Line);
    if (!isNew) {
      std::string text = concat({"\"", image.Name, ":", tag.Tag, "\" is listed again"});
      if (first->second > 0) text += concat({" (first on line ", lineText(first->second), ")"});
      text += ": its later push replaces the earlier one";
      warn(tagAt, std::move(text), Warning::DuplicateTag);
    }

    const Mark platformsAt = either(marks != nullptr ? marks->Platforms : Mark{}, recordAt);
    if (tag.Platforms.empty()) {
      warn(platformsAt,
           concat({"\"", image.Name, ":", tag.Tag, "\" has no platforms, so the run passes none"}),
           Warning::NoPlatforms);
    }
    // A platform listed again and again gets one warning of each kind: the
    // bad one at its first place, the repetition at its second, with the
    // count.
    PlatformCounts counts(tag.Platforms);
    std::size_t k = 0;
    for (auto item = tag.Platforms.begin(); item != tag.Platforms.end(); ++item, ++k) {
      const std::string_view platform = *item;
      std::size_t total = 0;
      const std::size_t passed = counts.pass(item, &total);
      if (passed > 2) continue;
      const bool marked = marks != nullptr && k < marks->PlatformItems.size();
      const Mark at = either(marked ? marks->PlatformItems[k] : Mark{}, platformsAt);
      if (passed == 1 && !isPlatform(platform)) {
        warn(at, concat({"platform \"", platform, "\" is not os/arch or os/arch/variant"}),
             Warning::BadPlatform);
      }
      if (passed == 2) {
        warn(at,
             concat({"platform \"", platform, "\" is listed ", timesText(total), " for \"",
                     image.Name, ":", tag.Tag, "\""}),
             Warning::DuplicatePlatform);
      }
    }

    if (refused) return;
    if (tag.Tag.find('/') != std::string::npos || facts.Refused || holdsNul(tag.Tag)) {
      checkPath(image, tag, dockerfilePath(image.Name, tag.Tag), tagAt);
      return;
    }
    // The tags of an image without "/" in its tag share a directory, looked
    // up once: a link in its way refuses every tag.
    if (!facts.NameHasSlash) return;
    if (!facts.DirectoryLookedUp) {
      facts.DirectoryLookedUp = true;
      facts.DirectoryError =
          checkDirectory(directoryOf(facts.PathStart), facts.PathStart, tag.Tag, true, tagAt);
    }
    if (facts.DirectoryError == ELOOP) {
      refuseLink(image, tag, dockerfilePath(image.Name, tag.Tag), tagAt);
    }
  }

  // A refusal by the path's text is a warning, one by a link in the way an
  // error: the run would write through the link if it were not refused.
  void refuse(const Image& image, const Tag& tag, const Error& refusal, const Mark& tagAt,
              Severity level = Severity::Warning) {
    findings_->push_back({level, tagAt,
                          concat({"the run refuses this tag: \"",
                                  errorTextForGenerate(image.Name, tag.Tag, refusal), "\""}),
                          warningName(Warning::RefusedPath)});
  }

  // A name, source or tag holding a line break: the run refuses the tag
  // before anything else, and the error stands where the break is.
  bool refuseLineBreak(const Image& image, const Tag& tag, const ImageMarks* imageMarks,
                       const TagMarks* tagMarks, const Mark& imageAt) {
    const Error refusal = lineBreakRefusal(image, tag);
    if (!refusal.failed()) return false;
    Mark at;
    if (holdsLineBreak(image.Name)) {
      at = either(imageMarks != nullptr ? imageMarks->Name : Mark{}, imageAt);
    } else if (holdsLineBreak(image.From)) {
      at = either(imageMarks != nullptr ? imageMarks->From : Mark{}, imageAt);
    } else {
      const Mark recordAt = either(tagMarks != nullptr ? tagMarks->Record : Mark{}, imageAt);
      at = either(tagMarks != nullptr ? tagMarks->Tag : Mark{}, recordAt);
    }
    refuse(image, tag, refusal, at, Severity::Error);
    return true;
  }

  void refuseLink(const Image& image, const Tag& tag, const std::string& path, const Mark& tagAt) {
    refuse(image, tag, pathError("open", path, ELOOP), tagAt, Severity::Error);
  }

  void checkPath(const Image& image, const Tag& tag, const std::string& path, const Mark& tagAt) {
    const Error refusal = checkDockerfilePath(image.Name, tag.Tag, path);
    if (refusal.failed()) {
      refuse(image, tag, refusal, tagAt);
      return;
    }
    // A missing directory is warned of for a name with "/" alone, whose
    // directory is meant; a link is refused in any directory.
    const bool meant = image.Name.find('/') != std::string::npos;
    if (checkDirectory(directoryOf(path), path, {}, meant, tagAt) == ELOOP) {
      refuseLink(image, tag, path, tagAt);
    }
  }

  // The directory of a tag's Dockerfile path, which is pathStart followed by
  // pathEnd: the probe's answer for it (0 for none). Each directory is looked
  // up once and, when missing and warnMissing, warned about once; a link in
  // its way is left to the caller, which refuses the tag.
  int checkDirectory(std::string_view dir, std::string_view pathStart, std::string_view pathEnd,
                     bool warnMissing, const Mark& tagAt) {
    if (dir.empty()) return 0;
    const auto [known, isFirst] = directoryErrors_.emplace(std::string(dir), DirectoryLookup{});
    if (isFirst) known->second.Error = probeDirectory_(known->first);
    DirectoryLookup& lookup = known->second;
    if (lookup.Error != 0 && lookup.Error != ELOOP && warnMissing && !lookup.Warned) {
      lookup.Warned = true;
      warn(tagAt,
           concat({"directory \"", dir,
                   "\" does not exist beside the list, so the run cannot write \"", pathStart,
                   pathEnd, "\""}),
           Warning::MissingDockerfileDir);
    }
    return lookup.Error;
  }

  struct DirectoryLookup {
    int Error = 0;
    bool Warned = false;
  };

  const Config& config_;
  const DecodeDetails& details_;
  const DirectoryProbe& probeDirectory_;
  std::vector<Finding>* findings_;
  // A number for each name; each name:tag's first line; the directories
  // of Dockerfile paths.
  std::unordered_map<std::string_view, std::size_t> nameIds_;
  std::unordered_map<NameTag, std::size_t, NameTagHash> firstLineOf_;
  std::unordered_map<std::string, DirectoryLookup> directoryErrors_;
};

}  // namespace

void addValueWarnings(const Config& config, const DecodeDetails& details,
                      const DirectoryProbe& probeDirectory, std::vector<Finding>* findings) {
  ValueWarnings(config, details, probeDirectory, findings).run();
}

}  // namespace republish
