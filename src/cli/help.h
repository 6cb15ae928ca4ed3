#pragma once

// The checker's words for people: its --help, each verb's, and the usage
// that follows a usage error.

#include <string>

#include "cli/options.h"

namespace republish {

// What --help or help prints for line: the whole usage, the verbs, the
// options and what the jobs do; or, for VERB --help and help VERB, that
// verb's usage.
std::string helpText(const CommandLine& line);

// The usage after a usage error in line: the verb's, when one was given,
// else the whole usage.
std::string usageText(const CommandLine& line);

}  // namespace republish
