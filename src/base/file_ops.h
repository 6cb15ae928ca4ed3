#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace republish {

// Owns one file descriptor and closes it when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now; returns 0 or the errno of close(2). Closing twice is a no-op.
  int close();

 private:
  int fd_ = -1;
};

// True when text holds a NUL byte. A C string ends at its first NUL, so a
// path or argument that holds one would name something else: the operations
// here and the process runner refuse it with "invalid argument" instead.
bool holdsNul(std::string_view text);

// The C library's description of err in lower case ("no such file or
// directory"), or "errno N" when it has none.
std::string errnoDescription(int err);

// "<op> <path>: <description of err>".
Error pathError(std::string_view op, std::string_view path, int err);

// Every operation below that takes a path fails with "invalid argument" when
// the path holds a NUL byte, without a system call: a C string would end
// there and name another file.

// Opens path write-only for appending, creating it with mode 0644 (less the
// umask). On failure returns "open <path>: ...".
Error openForAppend(const std::string& path, Fd* fd);

// True when file, opened from path, is a non-empty regular file whose last
// byte is not a line feed. Reads that one byte through a second descriptor
// on the same file; anything that cannot be told is false.
bool endsMidLine(const std::string& path, const Fd& file);

// The bytes of a file, in memory that is not cleared before the read fills
// it, as a string's is: for a large file read once, such as the image list.
// Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<char[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Reads the whole file. Fails with "open <path>: ..." or "read <path>: ...";
// "read <path>: cannot allocate memory" when the contents do not fit in
// memory. On failure *contents is left as it was.
Error readWholeFile(const std::string& path, std::string* contents);

// Reads the whole file, of at most maxBytes: a larger one fails with "read
// <path>: file too large", told by a regular file's size before any read and
// by the bytes read for anything else (a pipe, a device that never ends),
// so that no buffer grows past maxBytes + 1 bytes. Otherwise as above.
Error readWholeFile(const std::string& path, std::size_t maxBytes, FileBytes* contents);

// Reads the open descriptor fd to its end, of at most maxBytes as above;
// name stands for it in errors ("read <name>: ...").
Error readDescriptor(int fd, const std::string& name, std::size_t maxBytes, FileBytes* contents);

// Reads a regular file of at most maxBytes whole. Anything else (a
// directory, a device, a FIFO) is refused unread with "<path>: not a regular
// file"; a larger file with "<path>: larger than N bytes".
Error readRegularFile(const std::string& path, std::size_t maxBytes, std::string* contents);

// Opens the directory name in the working directory, creating it with mode
// 0750 when missing. A symbolic link (or anything else that is not a
// directory) of that name is refused, not followed: "open <name>: too many
// levels of symbolic links" or "open <name>: not a directory". The
// directory is opened O_NOFOLLOW | O_DIRECTORY, so what *dir holds is the
// directory that was checked.
Error openOwnDirectory(const std::string& name, Fd* dir);

// Renames temporary over name, both in the directory dirFd, when name is
// missing or a regular file; path stands for name in errors. A device, a
// FIFO, a socket, a directory or a symbolic link at name (as opened with
// O_PATH | O_NOFOLLOW and fstat) is refused with "<path>: not a regular
// file" and left as it was. The check is proven after the fact: the new
// file is swapped in (RENAME_EXCHANGE), what came out is looked at, and
// anything but a regular file is swapped back, so a name changed between
// the check and the rename is not replaced either. Without those flags (a
// file system that takes none) the check alone stands before the rename.
// temporary is removed whenever it is not renamed, unless what it then names
// is the thing that could not be swapped back.
Error renameOverRegularFileAt(int dirFd, const std::string& temporary, const std::string& name,
                              const std::string& path);

// Writes contents as the file name in the directory dirFd through a
// temporary file in that directory, renamed over name once written and
// synced, so that a reader sees the old file or the new one, never a part.
// The file gets mode 0644 less the umask. shown stands for the directory in
// errors ("write <shown>/<name>: ..."); the temporary file is removed on
// failure.
Error writeFileAtomicallyAt(int dirFd, const std::string& shown, const std::string& name,
                            std::string_view contents);

// Paths beneath a directory. Each path here is relative and is resolved
// from the directory descriptor dirFd (AT_FDCWD for the working directory)
// so that no element of it is a symbolic link and none leads out of the
// directory: by openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS, or, on a kernel without openat2, element by element
// with openat and O_NOFOLLOW. A link at any element fails with "too many
// levels of symbolic links"; an absolute path or a ".." element that would
// leave the directory with "invalid cross-device link"; a path holding a NUL
// with "invalid argument".

// Opens path beneath dirFd with openat's flags and mode (O_CLOEXEC is
// added) into *fd. Returns 0 or the error number.
int openBeneath(int dirFd, std::string_view path, int flags, mode_t mode, Fd* fd);

// Opens the directory that holds path's last element (dirFd's own for a
// path of one element) beneath dirFd into *parent, and sets *last to that
// element. Returns 0 or the error number.
int openParentBeneath(int dirFd, std::string_view path, Fd* parent, std::string_view* last);

// For tests: walks every path element by element, as on a kernel without
// openat2, while set.
void setBeneathWalkForTests(bool walk);

// Writes contents as the whole file path beneath dirFd, created with mode
// 0644 or truncated. Fails with "open", "write" or "close" and the path,
// whichever failed first; a write that stops without an error number gives
// "write <path>: unexpected EOF". A regular file whose write or close failed
// is removed again, through the directory it was opened in.
Error writeFileBeneath(int dirFd, const std::string& path, std::string_view contents);

// Unlinks path beneath dirFd, through the directory that holds it; when that
// fails, tries to remove an empty directory of that name. Fails with "remove
// <path>: ..." carrying the second attempt's error, or the unlink's when the
// second one says "not a directory"; a directory that cannot be reached gives
// its open's error.
Error removeFileBeneath(int dirFd, const std::string& path);

// Lexical clean: runs of "/" are one separator, "." elements go, ".." removes
// the element before it (kept when none is left to remove, dropped after a
// leading "/"), a trailing "/" goes, an empty result is ".".
std::string cleanPath(std::string_view path);

// cleanPath(dir + "/" + name).
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace republish
