#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace republish {

// Looks name up in the directories of pathList (the value of PATH; nullptr
// when PATH is unset). An empty element stands for the working directory;
// an unset or empty PATH finds nothing. The first candidate that exists
// (symbolic links followed), is not a directory and is executable for the
// effective user wins. On success *found is that candidate, cleaned. Fails
// with `exec: "<name>": executable file not found in $PATH`, or with
// `exec: "<name>": cannot run executable found relative to current
// directory` when the winner was reached through a relative directory.
Error findProgramIn(std::string_view name, const char* pathList, std::string* found);

// findProgramIn with the process's own PATH.
Error findProgram(std::string_view name, std::string* found);

// Starts the program at path with argv (argv[0] included) and waits for it
// to end. The child gets /dev/null as standard input and the caller's own
// standard output, standard error, environment, working directory, process
// group and signal dispositions. Returns success for exit code 0, otherwise
// "fork/exec <path>: <description>", "exit status N" or
// "signal: <name>" with " (core dumped)" when a core was written.
Error runAndWait(const std::string& path, const std::vector<std::string>& argv);

}  // namespace republish
