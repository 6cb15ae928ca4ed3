#pragma once

// The list a job of the checker reads: its name when none is given, the
// directory it is in, and reading it whole within the run's bound.

#include <string>

#include "base/error.h"
#include "base/file_ops.h"

namespace republish {

// The list a check reads when no file is named.
constexpr char kDefaultList[] = "images.yaml";

// The directory of path, as it is written: "." for a name without one.
std::string parentOf(const std::string& path);

// Reads the list: a regular file, standard input for "-", or a pipe given
// as "-" or /dev/fd/N. Anything else (a FIFO, which would wait for a writer;
// a device such as /dev/zero, which never ends) is refused unread, with
// *refused set. So is a list larger than the run reads, whose read fails
// with "file too large".
Error readList(const std::string& file, FileBytes* source, bool* refused);

}  // namespace republish
