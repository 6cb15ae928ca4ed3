#pragma once

// What a run does for one tag: the Dockerfile's path and text, the command
// it starts and the texts of its error lines. The run and the checker both
// take them from here, so a plan can never differ from a run.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "image_list.h"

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

// "FROM <fromImage>:<tag>\n".
std::string dockerfileContent(std::string_view fromImage, std::string_view tag);

// Checks filePath, then writes dockerfileContent as the whole file. Fails with
// the refusal or the file layer's error.
Error generateDockerfile(std::string_view fromImage, std::string_view tag,
                         const std::string& filePath);

// The platforms joined with ",".
std::string joinPlatforms(const TextList& platforms);

// "<target>/<name>:<tag>".
std::string targetReference(std::string_view target, std::string_view name, std::string_view tag);

// The argument vector of the build-and-push command, argv[0] included.
std::vector<std::string> buildCommand(const std::string& platforms,
                                      const std::string& targetReference,
                                      const std::string& dockerfilePath);

// How the messages of a tag's error lines start.
constexpr std::string_view kGenerateErrorPrefix = "Error generating Dockerfile for ";
constexpr std::string_view kBuildErrorPrefix = "Error building image ";
// How the messages of the error lines that end a run before its tags start.
constexpr std::string_view kReadListErrorPrefix = "Error reading YAML file: ";
constexpr std::string_view kParseListErrorPrefix = "Error parsing YAML: ";

// The messages of the run's error lines, without their timestamps.
std::string generateErrorMessage(std::string_view name, std::string_view tag, const Error& err);
std::string buildErrorMessage(std::string_view name, std::string_view tag,
                              std::string_view platforms, const Error& err);
std::string deleteErrorMessage(std::string_view dockerfilePath, const Error& err);

// Text joined from pieces.
std::string concat(std::initializer_list<std::string_view> pieces);

// Whether text holds a control character (a byte below 0x20, or 0x7F).
bool holdsControl(std::string_view text);

// Text with its control characters written out, so that printing it can
// neither split a line nor move the cursor: \n, \r, \t, \e (ESC), \0, and
// \xHH for the others. Every other byte is kept.
std::string escapeControls(std::string_view text);

}  // namespace republish
