#include "list/tag_step.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstddef>

#include "base/file_ops.h"
#include "base/text.h"

namespace republish {

namespace {

constexpr std::string_view kDockerfilePrefix = "Dockerfile.";

// A Dockerfile path that leaves the working directory would let an image
// list write and remove files anywhere.
bool escapesWorkingDirectory(std::string_view cleanedPath) {
  return cleanedPath == ".." || cleanedPath.starts_with("../");
}

// Inside it, only Dockerfiles: a name or tag holding ".." elements could
// otherwise reach the day's log or images.yaml itself, and truncate and then
// remove it. "." is let through to fail at the open as a directory.
bool namesADockerfile(std::string_view cleanedPath) {
  return cleanedPath == "." || cleanedPath.starts_with(kDockerfilePrefix);
}

// The path is cleaned by its text alone, so a ".." takes away the element
// before it even where that element is a symbolic link: with
// "Dockerfile.lib" a link to ".", "Dockerfile.lib/x:/../images.yaml" cleans
// to a path that opens images.yaml itself.
bool holdsDotDotElement(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (text.substr(start, slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

const std::string& sourceOf(const Image& image) {
  return image.From.empty() ? image.Name : image.From;
}

std::string dockerfilePath(std::string_view name, std::string_view tag) {
  return joinPath(".", concat({kDockerfilePrefix, name, ":", tag}));
}

Error checkDockerfilePath(std::string_view path) {
  if (escapesWorkingDirectory(path)) {
    return Error(concat({"open ", path, ": path escapes the working directory"}));
  }
  if (!namesADockerfile(path)) {
    return Error(concat({"open ", path, ": path does not start with Dockerfile."}));
  }
  return Error();
}

Error checkDockerfilePath(std::string_view name, std::string_view tag, std::string_view path) {
  if (holdsNul(path)) return pathError("open", path, EINVAL);
  Error err = checkDockerfilePath(path);
  if (err.failed() || path == ".") return err;
  if (holdsDotDotElement(concat({kDockerfilePrefix, name, ":", tag}))) {
    return Error(concat({"open ", path, ": the name or tag holds a .. element"}));
  }
  return Error();
}

bool holdsLineBreak(std::string_view text) {
  // One pass: LF and CR, and the lead bytes of U+0085 (C2 85) and of
  // U+2028 and U+2029 (E2 80 A8, E2 80 A9).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\r') return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      return true;
    }
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

namespace {

constexpr std::string_view kNameBreak = "the name holds a line break";
constexpr std::string_view kSourceBreak = "the source holds a line break";
constexpr std::string_view kTagBreak = "the tag holds a line break";

// The name and tag as an error line shows them: unchanged, or escaped when
// either holds a line break.
std::string shownNameTag(std::string_view name, std::string_view tag) {
  if (!holdsLineBreak(name) && !holdsLineBreak(tag)) return concat({name, ":", tag});
  std::string shown;
  appendEscaped(&shown, name);
  shown += ':';
  appendEscaped(&shown, tag);
  return shown;
}

}  // namespace

Error lineBreakRefusal(const Image& image, const Tag& tag) {
  if (holdsLineBreak(image.Name)) return Error(std::string(kNameBreak));
  if (holdsLineBreak(image.From)) return Error(std::string(kSourceBreak));
  if (holdsLineBreak(tag.Tag)) return Error(std::string(kTagBreak));
  return Error();
}

std::string dockerfileContent(std::string_view fromImage, std::string_view tag) {
  return concat({"FROM ", fromImage, ":", tag, "\n"});
}

Error generateDockerfile(std::string_view fromImage, std::string_view tag,
                         const std::string& filePath) {
  // A line break would make a one-line Dockerfile more than one line.
  if (holdsLineBreak(fromImage)) return Error(std::string(kSourceBreak));
  if (holdsLineBreak(tag)) return Error(std::string(kTagBreak));
  Error err = checkDockerfilePath(filePath);
  if (err.failed()) return err;
  return writeFileBeneath(AT_FDCWD, filePath, dockerfileContent(fromImage, tag));
}

Error removeDockerfile(const std::string& path) { return removeFileBeneath(AT_FDCWD, path); }

Error linkRefusal(int dirFd, const std::string& path) {
  if (path.find('/') == std::string::npos) return Error();
  Fd parent;
  std::string_view last;
  if (openParentBeneath(dirFd, path, &parent, &last) == ELOOP)
    return pathError("open", path, ELOOP);
  return Error();
}

std::string joinPlatforms(const TextList& platforms) {
  std::string joined;
  // The items' bytes with their lengths make room for the commas too.
  joined.reserve(platforms.bytes());
  bool first = true;
  for (std::string_view platform : platforms) {
    if (!first) joined += ',';
    joined += platform;
    first = false;
  }
  return joined;
}

std::string targetReference(std::string_view target, std::string_view name, std::string_view tag) {
  std::string reference;
  reference.reserve(target.size() + name.size() + tag.size() + 2);
  appendTargetReference(&reference, target, name, tag);
  return reference;
}

void appendTargetReference(std::string* out, std::string_view target, std::string_view name,
                           std::string_view tag) {
  out->append(target);
  out->push_back('/');
  out->append(name);
  out->push_back(':');
  out->append(tag);
}

std::vector<std::string> buildCommand(const std::string& platforms,
                                      const std::string& targetReference,
                                      const std::string& dockerfilePath) {
  return {kDockerName, "buildx",        "build", "--push",       "--platform", platforms,
          "-t",        targetReference, "-f",    dockerfilePath, "."};
}

std::string errorTextForGenerate(std::string_view name, std::string_view tag, const Error& err) {
  return concat({kGenerateErrorPrefix, shownNameTag(name, tag), ": ", err.Message});
}

std::string errorTextForBuild(std::string_view name, std::string_view tag,
                              std::string_view platforms, const Error& err) {
  return concat({kBuildErrorPrefix, shownNameTag(name, tag), " for platforms ", platforms, ": ",
                 err.Message});
}

std::string errorTextForDelete(std::string_view dockerfilePath, const Error& err) {
  return concat({"Error deleting Dockerfile ", dockerfilePath, ": ", err.Message});
}

TagStep dockerfileStep(const Image& image, const Tag& tag) {
  TagStep step;
  step.DockerfilePath = dockerfilePath(image.Name, tag.Tag);
  step.Refusal = lineBreakRefusal(image, tag);
  if (!step.Refusal.failed()) {
    step.Refusal = checkDockerfilePath(image.Name, tag.Tag, step.DockerfilePath);
  }
  return step;
}

void addPlatforms(const Tag& tag, TagStep* step) { step->Platforms = joinPlatforms(tag.Platforms); }

void addCommand(std::string_view target, const Image& image, const Tag& tag, TagStep* step) {
  // Formed around an empty word, which then takes the list without a copy.
  std::vector<std::string> command = buildCommand(
      std::string(), targetReference(target, image.Name, tag.Tag), step->DockerfilePath);
  command[kPlatformsWord] = std::move(step->Platforms);
  step->Platforms.clear();
  step->Command = std::move(command);
}

const std::string& platformsOf(const TagStep& step) {
  return step.Command.size() > kPlatformsWord ? step.Command[kPlatformsWord] : step.Platforms;
}

TagStep tagStep(std::string_view target, const Image& image, const Tag& tag) {
  TagStep step = dockerfileStep(image, tag);
  step.DockerfileText = dockerfileContent(sourceOf(image), tag.Tag);
  if (step.Refusal.failed()) return step;
  addPlatforms(tag, &step);
  addCommand(target, image, tag, &step);
  return step;
}

bool commandPassable(const TagStep& step) {
  return std::none_of(step.Command.begin(), step.Command.end(),
                      [](const std::string& word) { return holdsNul(word); });
}

}  // namespace republish
