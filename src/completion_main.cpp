// Prints republish-check's bash completion, made from its tables of verbs
// and options; the build runs it to make the file the package installs.

#include <stdio.h>

#include <string>

#include "cli/completion.h"

int main() {
  const std::string script = republish::bashCompletion();
  return ::fwrite(script.data(), 1, script.size(), stdout) == script.size() && ::fflush(stdout) == 0
             ? 0
             : 1;
}
