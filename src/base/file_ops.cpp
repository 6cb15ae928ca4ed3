#include "base/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace republish {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0750;

// dir/name as it is shown in errors.
std::string concatPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Read size when fstat gives no useful size (pipes, /proc files).
constexpr std::size_t kMinReadChunk = std::size_t{64} * 1024;

int openRetrying(const std::string& path, int flags, mode_t mode) {
  if (holdsNul(path)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() {
  if (fd_ < 0) {
    return 0;
  }
  // The descriptor is gone after close(2) whatever it returns, so it is
  // never closed again (retrying on EINTR could close a reused number).
  int fd = release();
  if (::close(fd) != 0) {
    return errno;
  }
  return 0;
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string errnoDescription(int err) {
  const char* text = strerrordesc_np(err);
  if (text == nullptr) {
    return "errno " + std::to_string(err);
  }
  std::string description(text);
  for (char& c : description) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return description;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string message;
  std::string description = errnoDescription(err);
  message.reserve(op.size() + path.size() + description.size() + 3);
  message.append(op);
  message.push_back(' ');
  message.append(path);
  message.append(": ");
  message.append(description);
  return Error(std::move(message));
}

Error openForAppend(const std::string& path, Fd* fd) {
  int raw = openRetrying(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (raw < 0) {
    return pathError("open", path, errno);
  }
  *fd = Fd(raw);
  return Error();
}

namespace {

// What readToEnd reads into: a string, which clears what it grows by, or
// bytes that are not cleared, the read writing over them anyway.
class StringBuffer {
 public:
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t size, std::size_t /*kept*/) { bytes_.resize(size); }
  void give(std::size_t length, std::string* contents) {
    bytes_.resize(length);
    *contents = std::move(bytes_);
  }

 private:
  std::string bytes_;
};

class RawBuffer {
 public:
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // Keeps the first `kept` bytes.
  void resize(std::size_t size, std::size_t kept) {
    auto bytes = std::make_unique_for_overwrite<char[]>(size);
    if (kept != 0) std::memcpy(bytes.get(), bytes_.get(), kept);
    bytes_ = std::move(bytes);
    size_ = size;
  }
  void give(std::size_t length, FileBytes* contents) {
    *contents = FileBytes(std::move(bytes_), length);
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Reads fd to its end into a buffer that starts at capacity bytes and grows
// geometrically when the file turns out larger, to no more than maxBytes + 1:
// the byte past maxBytes fails the read with "file too large". A buffer that
// cannot be had fails the read with "cannot allocate memory"; nothing is kept
// of it.
template <typename Buffer, typename Contents>
Error readToEnd(int fd, const std::string& path, std::size_t capacity, std::size_t maxBytes,
                Contents* contents) try {
  const std::size_t bound = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  Buffer buffer;
  buffer.resize(std::min(capacity, bound), 0);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.size()) {
      if (length == bound) return pathError("read", path, EFBIG);
      buffer.resize(buffer.size() > bound / 2 ? bound : buffer.size() * 2, length);
    }
    ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      return pathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  if (length > maxBytes) return pathError("read", path, EFBIG);
  buffer.give(length, contents);
  return Error();
} catch (const std::bad_alloc&) {
  return pathError("read", path, ENOMEM);
}

// Opens path and reads it whole; a regular file's size sets the buffer, and
// one larger than maxBytes is refused before any read.
template <typename Buffer, typename Contents>
Error readWhole(const std::string& path, std::size_t maxBytes, Contents* contents) {
  Fd fd(openRetrying(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) {
    return pathError("open", path, errno);
  }
  // One allocation for a regular file: its size plus one byte, so that the
  // read that sees end of file needs no room of its own.
  std::size_t capacity = kMinReadChunk;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return pathError("read", path, EFBIG);
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  return readToEnd<Buffer>(fd.get(), path, capacity, maxBytes, contents);
}

}  // namespace

Error readWholeFile(const std::string& path, std::string* contents) {
  return readWhole<StringBuffer>(path, SIZE_MAX, contents);
}

Error readWholeFile(const std::string& path, std::size_t maxBytes, FileBytes* contents) {
  return readWhole<RawBuffer>(path, maxBytes, contents);
}

Error readDescriptor(int fd, const std::string& name, std::size_t maxBytes, FileBytes* contents) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return pathError("read", name, EFBIG);
  }
  return readToEnd<RawBuffer>(fd, name, kMinReadChunk, maxBytes, contents);
}

Error readRegularFile(const std::string& path, std::size_t maxBytes, std::string* contents) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd fd(openRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd.valid()) {
    return pathError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return pathError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(path + ": not a regular file");
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return Error(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  Error err = readToEnd<StringBuffer>(fd.get(), path, static_cast<std::size_t>(st.st_size) + 1,
                                      SIZE_MAX, contents);
  if (!err.failed() && contents->size() > maxBytes) {
    contents->clear();
    return Error(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  return err;
}

namespace {

// Writes all of contents to fd. Fails with "write <path>: ...".
Error writeAll(const Fd& fd, const std::string& path, std::string_view contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      return pathError("write", path, err);
    }
    if (n == 0) {
      return Error("write " + path + ": unexpected EOF");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return Error();
}

}  // namespace

namespace {

// Set by tests, or once the kernel has said it has no openat2.
std::atomic<bool> walkForced{false};
std::atomic<bool> noOpenat2{false};

constexpr __u64 kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Whether name, in the directory at, is a symbolic link: an open with
// O_DIRECTORY and O_NOFOLLOW says "not a directory" for one, where openat2
// says "too many levels of symbolic links".
bool isLinkAt(int at, const char* name) {
  struct stat st;
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int openAtRetrying(int at, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(at, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The open of one element by the walk: a link there fails with ELOOP, as
// openat2 fails, whatever the flags.
int openElement(int at, const std::string& name, int flags, mode_t mode) {
  int fd = openAtRetrying(at, name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    errno = err == ENOTDIR && isLinkAt(at, name.c_str()) ? ELOOP : err;
    return -1;
  }
  // O_PATH with O_NOFOLLOW opens a link itself.
  struct stat st;
  if ((flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

// openBeneath without openat2: every directory on the way is opened with
// O_NOFOLLOW from the one before it. A ".." is refused outright: the paths
// opened here have none that stays beneath.
int walkBeneath(int dirFd, std::string_view path, int flags, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (path.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  Fd held;
  int at = dirFd;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    std::string element(path.substr(start, slash - start));
    if (element == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) {
      return openElement(at, element.empty() ? "." : element, flags, mode);
    }
    start = slash + 1;
    if (element.empty() || element == ".") continue;
    const int next = openElement(at, element, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (next < 0) return -1;
    held = Fd(next);
    at = next;
  }
}

}  // namespace

void setBeneathWalkForTests(bool walk) { walkForced = walk; }

int openBeneath(int dirFd, std::string_view path, int flags, mode_t mode, Fd* fd) {
  if (holdsNul(path)) return EINVAL;
  // Not O_NOFOLLOW for openat2: with O_PATH it would open a link at the end
  // itself, which RESOLVE_NO_SYMLINKS refuses; the walk adds it element by
  // element.
  flags |= O_CLOEXEC;
  if (!walkForced && !noOpenat2) {
    const std::string name(path);
    struct open_how how {};
    how.flags = static_cast<__u64>(static_cast<unsigned int>(flags));
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = kResolveBeneath;
    long raw;
    do {
      raw = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
      *fd = Fd(static_cast<int>(raw));
      return 0;
    }
    if (errno != ENOSYS) return errno;
    noOpenat2 = true;
  }
  const int raw = walkBeneath(dirFd, path, flags, mode);
  if (raw < 0) return errno;
  *fd = Fd(raw);
  return 0;
}

int openParentBeneath(int dirFd, std::string_view path, Fd* parent, std::string_view* last) {
  const std::size_t slash = path.rfind('/');
  *last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                               : slash == 0                    ? std::string_view("/")
                                                               : path.substr(0, slash);
  return openBeneath(dirFd, dir, O_PATH | O_DIRECTORY, 0, parent);
}

Error writeFileBeneath(int dirFd, const std::string& path, std::string_view contents) {
  Fd parent;
  std::string_view last;
  if (int err = holdsNul(path) ? EINVAL : openParentBeneath(dirFd, path, &parent, &last);
      err != 0) {
    return pathError("open", path, err);
  }
  Fd fd;
  if (int err = openBeneath(parent.get(), last, O_WRONLY | O_CREAT | O_TRUNC, kFileMode, &fd);
      err != 0) {
    return pathError("open", path, err);
  }
  Error err = writeAll(fd, path, contents);
  // A file that did not get its whole contents (a full disk leaves it
  // empty) is not left behind: the regular file opened here is removed, and
  // only while its name in the directory it was opened in still names it. A
  // device is never removed.
  struct stat written;
  const bool removable = ::fstat(fd.get(), &written) == 0 && S_ISREG(written.st_mode);
  if (int closeErr = fd.close(); !err.failed() && closeErr != 0) {
    err = pathError("close", path, closeErr);
  }
  const std::string name(last);
  struct stat named;
  if (err.failed() && removable &&
      ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == written.st_dev && named.st_ino == written.st_ino) {
    ::unlinkat(parent.get(), name.c_str(), 0);
  }
  return err;
}

Error openOwnDirectory(const std::string& name, Fd* dir) {
  if (holdsNul(name)) return pathError("open", name, EINVAL);
  const bool created = ::mkdir(name.c_str(), kDirectoryMode) == 0;
  if (!created && errno != EEXIST) return pathError("mkdir", name, errno);
  Fd opened(openRetrying(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!opened.valid()) {
    const int err = errno;
    // The kernel refused it; this only picks the words: a link is named so.
    struct stat named;
    const bool link =
        err == ENOTDIR && ::lstat(name.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
    return pathError("open", name, link ? ELOOP : err);
  }
  // The mode asked for, whatever the umask took from it.
  if (created && ::fchmod(opened.get(), kDirectoryMode) != 0) {
    return pathError("chmod", name, errno);
  }
  *dir = std::move(opened);
  return Error();
}

namespace {

// What the name in dirFd is, the name itself and not what a link at it
// points to, as the kernel says of the object it opens: 0, or the error.
int statNamed(int dirFd, const std::string& name, struct stat* info) {
  const Fd fd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fstat(fd.get(), info) == 0 ? 0 : errno;
}

int renameFlagged(int dirFd, const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), flags) == 0 ? 0 : errno;
}

}  // namespace

Error renameOverRegularFileAt(int dirFd, const std::string& temporary, const std::string& name,
                              const std::string& path) {
  // "dir/" names the directory itself.
  const std::string target = name.empty() ? std::string(".") : name;
  const Error notRegular(concat({path, ": not a regular file"}));
  const auto fail = [&](Error err) {
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return err;
  };
  // Nothing at the name: created there, and never over anything that took
  // the name meanwhile.
  int err = renameFlagged(dirFd, temporary, target, RENAME_NOREPLACE);
  if (err == 0) return Error();
  // EINVAL: a file system that takes no flags, where only the check below
  // stands before the plain rename.
  const bool flagged = err != EINVAL;
  if (err != EEXIST && flagged) return fail(pathError("rename", path, err));
  struct stat before;
  err = statNamed(dirFd, target, &before);
  if (err == ENOENT && !flagged) {
    if (::renameat(dirFd, temporary.c_str(), dirFd, target.c_str()) == 0) return Error();
    return fail(pathError("rename", path, errno));
  }
  if (err != 0) return fail(pathError("rename", path, err));
  // A device, a FIFO, a socket, a directory or a symbolic link is never
  // replaced: only a regular file.
  if (!S_ISREG(before.st_mode)) return fail(notRegular);
  if (flagged) err = renameFlagged(dirFd, temporary, target, RENAME_EXCHANGE);
  if (!flagged || err == EINVAL) {
    if (::renameat(dirFd, temporary.c_str(), dirFd, target.c_str()) == 0) return Error();
    return fail(pathError("rename", path, errno));
  }
  if (err != 0) return fail(pathError("rename", path, err));
  // The two swapped: what now has the temporary name is what the name held
  // at the swap, which must still be a regular file. Anything else that took
  // the name after the check goes back where it was, and the new file with
  // it.
  struct stat replaced;
  if (statNamed(dirFd, temporary, &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return Error();
  }
  err = renameFlagged(dirFd, temporary, target, RENAME_EXCHANGE);
  if (err != 0) {
    // The thing stays under the temporary name rather than being removed.
    return pathError("rename", path, err);
  }
  return fail(notRegular);
}

Error writeFileAtomicallyAt(int dirFd, const std::string& shown, const std::string& name,
                            std::string_view contents) {
  const std::string path = concatPath(shown, name);
  if (holdsNul(name) || name.find('/') != std::string::npos) {
    return pathError("open", path, EINVAL);
  }
  std::string temporary;
  Fd fd;
  int openErr = 0;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return pathError("open", path, errno);
    }
    temporary = "." + name + "." + std::to_string(random);
    const int raw = ::openat(dirFd, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    openErr = errno;
    fd = Fd(raw);
    if (raw < 0 && openErr != EEXIST && openErr != EINTR) break;
  }
  const std::string temporaryPath = concatPath(shown, temporary);
  if (!fd.valid()) return pathError("open", temporaryPath, openErr);
  Error err = writeAll(fd, temporaryPath, contents);
  if (!err.failed() && ::fsync(fd.get()) != 0) err = pathError("write", temporaryPath, errno);
  if (const int closeErr = fd.close(); !err.failed() && closeErr != 0) {
    err = pathError("close", temporaryPath, closeErr);
  }
  if (!err.failed() && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    err = pathError("rename", path, errno);
  }
  if (err.failed()) ::unlinkat(dirFd, temporary.c_str(), 0);
  return err;
}

Error removeFileBeneath(int dirFd, const std::string& path) {
  Fd parent;
  std::string_view last;
  if (int err = holdsNul(path) ? EINVAL : openParentBeneath(dirFd, path, &parent, &last);
      err != 0) {
    return pathError("remove", path, err);
  }
  const std::string name(last);
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0) {
    return Error();
  }
  int unlinkErr = errno;
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) {
    return Error();
  }
  int rmdirErr = errno;
  return pathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

bool endsMidLine(const std::string& path, const Fd& file) {
  struct stat written;
  if (::fstat(file.get(), &written) != 0 || !S_ISREG(written.st_mode) || written.st_size <= 0) {
    return false;
  }
  // The handle is write-only: the byte is read through a second one, taken
  // only when it reaches the very same file.
  Fd reader(openRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  struct stat reached;
  if (!reader.valid() || ::fstat(reader.get(), &reached) != 0 || reached.st_dev != written.st_dev ||
      reached.st_ino != written.st_ino) {
    return false;
  }
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(reader.get(), &last, 1, written.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string result;
  result.reserve(path.size() + 1);
  if (rooted) {
    result.push_back('/');
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) {
      result.push_back('/');
    }
    result.append(elements[i]);
  }
  if (result.empty()) {
    result.push_back('.');
  }
  return result;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return cleanPath(name);
  }
  if (name.empty()) {
    return cleanPath(dir);
  }
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace republish
