#pragma once

// What a run would do, as shell text: for every tag in the run's order a
// comment naming its Dockerfile and then the command the run would start,
// written so that a POSIX shell passes exactly the run's argument vector.

#include <string>
#include <string_view>
#include <vector>

#include "list/image_list.h"

namespace republish {

// A word made only of A-Za-z0-9_./:,=@%+- as it is; every other word, the
// empty one included, in single quotes with each ' written '\''.
std::string shellWord(std::string_view word);

// The words joined with single blanks.
std::string shellLine(const std::vector<std::string>& words);

// Text for a comment line: its control characters written out
// (escapeControls), so that nothing after it can reach a shell as a command
// and no byte of it is dropped or shown as something else.
std::string commentText(std::string_view text);

// What the run does for one tag: its Dockerfile's path and line ("FROM
// <source>:<tag>"), and either the command's words or, for a tag the run
// refuses before building, the error line the run would log (kNulCommand
// for a command that holds a NUL, which no program can be passed).
struct PlanStep {
  std::string Dockerfile;
  std::string FromLine;
  std::vector<std::string> Command;
  std::string Refusal;
};
constexpr std::string_view kNulCommand =
    "no command: the run cannot pass an argument that holds a NUL byte, and logs an error for "
    "this tag";
// listDir is the list's directory, beneath which the run's working
// directory would hold the Dockerfile: a symbolic link in the way of it
// there refuses the tag as the run refuses it (linkRefusal).
PlanStep planStep(const Config& config, const Image& image, const Tag& tag, int listDir);
// The plan's comment in place of a command that holds a control character.
constexpr std::string_view kControlCommand =
    "no command: an argument holds a control character, which a terminal can show as other "
    "text; the run passes it as it is";

// The whole plan, one line feed after every line; empty for no tags. A tag
// whose Dockerfile path the run refuses (planStep with listDir) gets, instead of its command, a
// comment with the error line the run would log; one whose command holds a
// NUL, which no program can be passed, or another control character, a
// comment saying so. marks, in the
// list's shape ([image][tag]), adds a comment "# MARK" under a tag's first
// comment where its mark is not empty.
std::string planText(const Config& config, int listDir,
                     const std::vector<std::vector<std::string>>& marks = {});

}  // namespace republish
