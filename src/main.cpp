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
#include "build_plan.h"
#include "clock.h"
#include "error.h"
#include "file_ops.h"
#include "image_list.h"
#include "process.h"

namespace republish {
namespace {

constexpr char kImageListPath[] = "images.yaml";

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
    const std::string& source = sourceOf(image);
    bool imageBuilt = false;
    for (const Tag& tag : image.Tags) {
      ++totalTags;
      const std::string path = dockerfilePath(image.Name, tag.Tag);
      err = generateDockerfile(source, tag.Tag, path);
      if (err.failed()) {
        logErrorInfo(log, now(), generateErrorMessage(image.Name, tag.Tag, err));
        continue;
      }

      const std::string platforms = joinPlatforms(tag.Platforms);
      const std::vector<std::string> buildCmd =
          buildCommand(platforms, targetReference(config.Target, image.Name, tag.Tag), path);
      std::string dockerPath;
      const Error findErr = findProgram(kDockerName, &dockerPath);

      const Instant buildStart = now();
      err = findErr.failed() ? findErr : runAndWait(dockerPath, buildCmd);
      if (err.failed()) {
        logErrorInfo(log, now(), buildErrorMessage(image.Name, tag.Tag, platforms, err));
        continue;
      }
      const int64_t duration = elapsedBetween(buildStart, now());
      logBuildInfo(log, buildStart, image.Name, tag.Tag, platforms, config.Target, duration);

      err = removeFile(path);
      if (err.failed()) {
        logErrorInfo(log, now(), deleteErrorMessage(path, err));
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
