// The run: read images.yaml, build and push every listed tag one at a time,
// and keep the day's build log. Everything the tool has to say goes to the
// log, but that the log cannot be opened, which goes to standard error; the
// exit status is 0 whenever a run comes to an end.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_ops.h"
#include "base/process.h"
#include "base/text.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "list/tag_step.h"
#include "log/build_log.h"
#include "yaml/message.h"

namespace republish {
namespace {

constexpr char kImageListPath[] = "images.yaml";
constexpr char kOutOfMemory[] = "cannot allocate memory";

// The texts of a tag come from the image list and can be large; the layers
// below build theirs in std::string and so report running out of memory by
// throwing. This turns that into the step's error, so the tag gets its error
// line and the run goes on.
template <typename Step>
Error unlessOutOfMemory(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Error(kOutOfMemory);
  }
}

// The decoder's text can be too large to copy once more; the line then says
// what the decoder says when it runs out of memory itself.
std::string parseErrorMessage(const Error& err) {
  try {
    return concat({kParseListErrorPrefix, err.Message});
  } catch (const std::bad_alloc&) {
    return concat({kParseListErrorPrefix, kYamlPrefix, kYamlOutOfMemory});
  }
}

// One tag's turn: its Dockerfile, its build and the clean-up after it. A
// message that cannot be formed for lack of memory escapes to the caller,
// which writes the lost line in its place and goes on.
void buildTag(BuildLog& log, const std::string& target, const Image& image, const Tag& tag,
              bool* imageBuilt) {
  TagStep step;
  Error err = unlessOutOfMemory([&] {
    step = dockerfileStep(image, tag);
    if (step.Refusal.failed()) return step.Refusal;
    return generateDockerfile(sourceOf(image), tag.Tag, step.DockerfilePath);
  });
  if (err.failed()) {
    const Instant failedAt = now();
    logErrorInfo(log, failedAt, errorTextForGenerate(image.Name, tag.Tag, err));
    return;
  }

  // Every later error line names the platform list, so a list that cannot
  // be built leaves the tag without one.
  addPlatforms(tag, &step);
  std::string dockerPath;
  err = unlessOutOfMemory([&] {
    addCommand(target, image, tag, &step);
    return findProgram(kDockerName, &dockerPath);
  });

  const Instant buildStart = now();
  if (!err.failed()) {
    err = unlessOutOfMemory([&] { return runAndWait(dockerPath, step.Command); });
  }
  if (err.failed()) {
    const Instant failedAt = now();
    logErrorInfo(log, failedAt, errorTextForBuild(image.Name, tag.Tag, step.Platforms, err));
    return;
  }
  const int64_t duration = elapsedBetween(buildStart, now());
  logBuildInfo(log, buildStart, image.Name, tag.Tag, step.Platforms, target, duration);
  *imageBuilt = true;

  err = removeDockerfile(step.DockerfilePath);
  if (err.failed()) {
    const Instant failedAt = now();
    logErrorInfo(log, failedAt, errorTextForDelete(step.DockerfilePath, err));
  }
}

void run() {
  const Instant runStart = now();
  // A log on a pipe whose reader left, or a log at the file size limit,
  // fails the write instead of ending the run; the Docker client still
  // starts with these signals as the tool was started with them.
  const IgnoredSignal noBrokenPipe(SIGPIPE);
  const IgnoredSignal noFileSizeLimit(SIGXFSZ);

  BuildLog log;
  Error err = openBuildLog(runStart, &log);
  if (err.failed()) {
    // No log is open to take the message, so it goes to standard error.
    const std::string line = concat({"Error opening log file: ", err.Message, "\n"});
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  logStartTime(log, runStart);

  // The records stay until the process ends, whose exit frees them at once
  // instead of piece by piece.
  static Config& config = *new Config;
  try {
    FileBytes imageList;
    err = readWholeFile(kImageListPath, kMaxImageListBytes, &imageList);
    if (err.failed()) {
      logErrorInfo(log, now(), concat({kReadListErrorPrefix, err.Message}));
      return;
    }
    err = decodeImageList(imageList.view(), &config);
    if (err.failed()) {
      logErrorInfo(log, now(), parseErrorMessage(err));
      return;
    }
  } catch (const std::bad_alloc&) {
    logLostLine(log);
    return;
  }

  long totalImages = 0;
  long totalTags = 0;
  for (const Image& image : config.Images) {
    bool imageBuilt = false;
    for (const Tag& tag : image.Tags) {
      ++totalTags;
      try {
        buildTag(log, config.Target, image, tag, &imageBuilt);
      } catch (const std::bad_alloc&) {
        logLostLine(log);
      }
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
