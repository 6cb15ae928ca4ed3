#pragma once

// What a run does for one tag: the Dockerfile's path and text, the command
// it starts or the refusal of the tag, and the texts of its error lines. The
// run, the plan and the checker all take them from here.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "list/image_list.h"

namespace republish {

// The program the run starts for every tag, found on PATH.
constexpr char kDockerName[] = "docker";

// The image the Dockerfile starts from: From, or Name when From is empty.
const std::string& sourceOf(const Image& image);

// "Dockerfile.<name>:<tag>" joined to "." and cleaned.
std::string dockerfilePath(std::string_view name, std::string_view tag);

// The refusals made before anything is written, for a cleaned path: success
// for a path the run may write, otherwise the whole error. A path that
// leaves the working directory gives "open <path>: path escapes the working
// directory"; one whose first element does not begin with "Dockerfile."
// gives "open <path>: path does not start with Dockerfile.". "." passes, to
// fail at the open.
Error checkDockerfilePath(std::string_view path);

// Every refusal of a tag's Dockerfile path, path being
// dockerfilePath(name, tag), first to last: a path holding a NUL ("open
// <path>: invalid argument"), then those of checkDockerfilePath(path), then
// a name or tag whose text holds a ".." element ("open <path>: the name or
// tag holds a .. element"). The run, the check and the plan all refuse a tag
// through this.
Error checkDockerfilePath(std::string_view name, std::string_view tag, std::string_view path);

// Whether text holds a line break as the image list counts them: LF, CR,
// U+0085, U+2028 or U+2029.
bool holdsLineBreak(std::string_view text);

// The refusal of a tag whose Dockerfile could not stay one line, or whose
// error lines would not: a name ("the name holds a line break"), source
// ("the source holds a line break") or tag ("the tag holds a line break")
// holding a line break, checked in that order. Made before every other
// refusal of the tag, and success for any other tag.
Error lineBreakRefusal(const Image& image, const Tag& tag);

// "FROM <fromImage>:<tag>\n".
std::string dockerfileContent(std::string_view fromImage, std::string_view tag);

// Checks fromImage and tag for line breaks ("the source holds a line
// break", "the tag holds a line break") and filePath, then writes
// dockerfileContent as the whole file, opened
// beneath the working directory with no symbolic link at any element of
// filePath. Fails with the refusal or the file layer's error: a link in the
// way gives "open <path>: too many levels of symbolic links".
Error generateDockerfile(std::string_view fromImage, std::string_view tag,
                         const std::string& filePath);

// Removes the Dockerfile at path through the directory that holds it, opened
// beneath the working directory as generateDockerfile opens it. Fails with
// the file layer's "remove <path>: ...".
Error removeDockerfile(const std::string& path);

// What the filesystem refuses of a path that checkDockerfilePath lets
// through, found beneath the directory dirFd as the run's write finds it
// beneath the working directory: a symbolic link at an element of the
// directory that holds the file gives the write's own error, "open <path>:
// too many levels of symbolic links". Anything else is no refusal here: a
// missing directory fails the write in its turn.
Error linkRefusal(int dirFd, const std::string& path);

// The platforms joined with ",".
std::string joinPlatforms(const TextList& platforms);

// "<target>/<name>:<tag>": where the tag is pushed.
std::string targetReference(std::string_view target, std::string_view name, std::string_view tag);
// Appends targetReference(target, name, tag) to *out.
void appendTargetReference(std::string* out, std::string_view target, std::string_view name,
                           std::string_view tag);

// The argument vector of the build-and-push command, argv[0] included.
std::vector<std::string> buildCommand(const std::string& platforms,
                                      const std::string& targetReference,
                                      const std::string& dockerfilePath);

// One tag's step, as the run takes it and the plan prints it, so that a plan
// cannot differ from a run. It is formed in parts, in the run's order, so
// that the run can write the Dockerfile before the rest is formed.
struct TagStep {
  // dockerfilePath(name, tag).
  std::string DockerfilePath;
  // The refusal of the path (checkDockerfilePath(name, tag, path)), made
  // before anything is written; a refused tag gets no further.
  Error Refusal;
  // The text generateDockerfile(source, tag, path) writes; formed only for
  // a whole step, since the run's write forms it itself.
  std::string DockerfileText;
  // The platforms joined with ",", which every later error line names;
  // addCommand moves them into the command (platformsOf finds them in
  // either place), so that a long list is not held twice.
  std::string Platforms;
  // buildCommand(platforms, targetReference(target, name, tag), path).
  std::vector<std::string> Command;
};

// Where buildCommand puts the platform list.
constexpr std::size_t kPlatformsWord = 5;

// The step's platform list: in its command once that is formed, else in
// Platforms.
const std::string& platformsOf(const TagStep& step);

// The Dockerfile's part of a tag's step: its path and refusal.
TagStep dockerfileStep(const Image& image, const Tag& tag);
// The build's parts, for a step that is not refused: the platform list,
// then the command, which takes the list over. When forming the command
// fails (for lack of memory), the list stays in Platforms.
void addPlatforms(const Tag& tag, TagStep* step);
void addCommand(std::string_view target, const Image& image, const Tag& tag, TagStep* step);
// The whole step with its Dockerfile text; a refused one has no platforms
// and no command.
TagStep tagStep(std::string_view target, const Image& image, const Tag& tag);
// Whether the command can be passed to a program at all: a word holding a
// NUL cannot, and the run's start of it fails.
bool commandPassable(const TagStep& step);

// How the messages of a tag's error lines start.
constexpr std::string_view kGenerateErrorPrefix = "Error generating Dockerfile for ";
constexpr std::string_view kBuildErrorPrefix = "Error building image ";
// How the messages of the error lines that end a run before its tags start.
constexpr std::string_view kReadListErrorPrefix = "Error reading YAML file: ";
constexpr std::string_view kParseListErrorPrefix = "Error parsing YAML: ";

// The messages of the run's error lines, without their timestamps. A name
// or tag holding a line break (refused by lineBreakRefusal) is written with
// its control characters and line breaks escaped (escapeControls), so that
// the error line stays one line of the log and cannot pass for another.
std::string errorTextForGenerate(std::string_view name, std::string_view tag, const Error& err);
std::string errorTextForBuild(std::string_view name, std::string_view tag,
                              std::string_view platforms, const Error& err);
std::string errorTextForDelete(std::string_view dockerfilePath, const Error& err);

}  // namespace republish
