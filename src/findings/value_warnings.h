#pragma once

// Warnings on the decoded values of a list: its target, each image's name
// and source, each tag, its platforms and its Dockerfile's path.

#include <functional>
#include <string>
#include <vector>

#include "findings/finding.h"
#include "list/image_list.h"

namespace republish {

// What opening a directory at a path relative to the list's directory
// gives, opened as the run opens the directory of a Dockerfile beneath its
// working directory: 0 when it is there, ELOOP when a symbolic link is in
// the way, another error number when it is missing.
using DirectoryProbe = std::function<int(const std::string& path)>;

// Adds the warnings on config, whose places details holds (none when its
// marks are empty), in the order of the list.
void addValueWarnings(const Config& config, const DecodeDetails& details,
                      const DirectoryProbe& probeDirectory, std::vector<Finding>* findings);

}  // namespace republish
