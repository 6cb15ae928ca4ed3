#pragma once

// The check of a list: its findings, its plan, its parts, the tags its
// track rules would add, and what the registries say of its targets.

#include <string>

#include "cli/options.h"

namespace republish {

// Checks the list in file: its findings, or with plan its plan, or what
// line asks of the registries or of its parts. Returns the check's status.
int checkList(const CommandLine& line, const std::string& file);

}  // namespace republish
