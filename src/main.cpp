// The run: read images.yaml, build and push every listed tag one at a time,
// and keep the day's build log. Everything the tool has to say goes to the
// log; the exit status is 0 whenever a run comes to an end.

#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "build_log.h"
#include "clock.h"
#include "error.h"
#include "file_ops.h"
#include "image_list.h"
#include "process.h"

namespace republish {
namespace {

constexpr char kImageListPath[] = "images.yaml";
constexpr char kDockerName[] = "docker";

// A Dockerfile path that leaves the working directory would let an image
// list write and remove files anywhere.
bool escapesWorkingDirectory(std::string_view cleanedPath) {
  return cleanedPath == ".." || cleanedPath.starts_with("../");
}

// Writes "FROM <fromImage>:<tag>\n" as the whole of filePath.
Error generateDockerfile(std::string_view fromImage, std::string_view tag,
                         const std::string& filePath) {
  if (escapesWorkingDirectory(filePath)) {
    return Error("open " + filePath + ": path escapes the working directory");
  }
  std::string dockerfileContent;
  dockerfileContent.reserve(fromImage.size() + tag.size() + 7);
  dockerfileContent.append("FROM ").append(fromImage).append(":").append(tag).append("\n");
  return writeWholeFile(filePath, dockerfileContent);
}

std::string joinPlatforms(const std::vector<std::string>& platforms) {
  std::string joined;
  for (size_t i = 0; i < platforms.size(); ++i) {
    if (i > 0) joined += ',';
    joined += platforms[i];
  }
  return joined;
}

// Text joined from pieces, for the log's messages.
std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

void run() {
  const Instant runStart = now();
  Fd logFile;
  Error err = openBuildLog(runStart, &logFile);
  if (err.failed()) {
    // No log is open to take the message, so it goes to standard error.
    const std::string line = concat({"Error opening log file: ", err.Message, "\n"});
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  const int log = logFile.get();
  logStartTime(log, runStart);

  Config config;
  {
    std::string imageList;
    err = readWholeFile(kImageListPath, &imageList);
    if (err.failed()) {
      logErrorInfo(log, now(), concat({"Error reading YAML file: ", err.Message}));
      return;
    }
    err = decodeImageList(imageList, &config);
    if (err.failed()) {
      logErrorInfo(log, now(), concat({"Error parsing YAML: ", err.Message}));
      return;
    }
  }

  long totalImages = 0;
  long totalTags = 0;
  for (const Image& image : config.Images) {
    const std::string& source = image.From.empty() ? image.Name : image.From;
    bool imageBuilt = false;
    for (const Tag& tag : image.Tags) {
      ++totalTags;
      const std::string dockerfilePath =
          joinPath(".", concat({"Dockerfile.", image.Name, ":", tag.Tag}));
      err = generateDockerfile(source, tag.Tag, dockerfilePath);
      if (err.failed()) {
        logErrorInfo(log, now(),
                     concat({"Error generating Dockerfile for ", image.Name, ":", tag.Tag, ": ",
                             err.Message}));
        continue;
      }

      const std::string platforms = joinPlatforms(tag.Platforms);
      const std::string targetReference = concat({config.Target, "/", image.Name, ":", tag.Tag});
      const std::vector<std::string> buildCmd = {
          kDockerName, "buildx",        "build", "--push",       "--platform", platforms,
          "-t",        targetReference, "-f",    dockerfilePath, "."};
      std::string dockerPath;
      const Error findErr = findProgram(kDockerName, &dockerPath);

      const Instant buildStart = now();
      err = findErr.failed() ? findErr : runAndWait(dockerPath, buildCmd);
      if (err.failed()) {
        logErrorInfo(log, now(),
                     concat({"Error building image ", image.Name, ":", tag.Tag, " for platforms ",
                             platforms, ": ", err.Message}));
        continue;
      }
      const int64_t duration = elapsedBetween(buildStart, now());
      logBuildInfo(log, buildStart, image.Name, tag.Tag, platforms, config.Target, duration);

      err = removeFile(dockerfilePath);
      if (err.failed()) {
        logErrorInfo(log, now(),
                     concat({"Error deleting Dockerfile ", dockerfilePath, ": ", err.Message}));
      }
      imageBuilt = true;
    }
    if (imageBuilt) ++totalImages;
  }

  logCompletion(log, elapsedBetween(runStart, now()), totalImages, totalTags);
}

}  // namespace
}  // namespace republish

int main() {
  republish::run();
  return 0;
}
