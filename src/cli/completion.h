#pragma once

// The bash completion of republish-check, made from its tables of verbs and
// options when it is built.

#include <string>

namespace republish {

// A bash completion for republish-check, as installed in
// /usr/share/bash-completion/completions/republish-check.
std::string bashCompletion();

}  // namespace republish
