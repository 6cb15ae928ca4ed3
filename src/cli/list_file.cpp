// Reading the list a job of the checker works on. Built into each checker
// program, as the bound on the list's size is the program's.

#include "cli/list_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "list/image_decoder.h"

namespace republish {

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// Whether path names an open descriptor of this process: /dev/fd/N or
// /proc/self/fd/N, as a shell's process substitution gives.
bool isDescriptorPath(std::string_view path) {
  for (std::string_view dir : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(dir)) continue;
    const std::string_view number = path.substr(dir.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

}  // namespace

Error readList(const std::string& file, FileBytes* source, bool* refused) {
  *refused = false;
  const auto bounded = [&file, refused](Error err) {
    *refused = err.Message == pathError("read", file, EFBIG).Message;
    return err;
  };
  struct stat info;
  const auto isPipe = [&info] { return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode); };
  if (file == "-") {
    if (::fstat(STDIN_FILENO, &info) == 0 && !S_ISREG(info.st_mode) && !isPipe()) {
      *refused = true;
      return Error("-: standard input is neither a regular file nor a pipe");
    }
    return bounded(readDescriptor(STDIN_FILENO, "-", kMaxImageListBytes, source));
  }
  if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) &&
      !(isPipe() && isDescriptorPath(file))) {
    *refused = true;
    return Error(concat({file, ": not a regular file (a pipe is read as - or /dev/fd/N)"}));
  }
  return bounded(readWholeFile(file, kMaxImageListBytes, source));
}

}  // namespace republish
