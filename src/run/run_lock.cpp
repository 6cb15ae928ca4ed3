// The working directory's lock for a run, and the records it keeps of the
// runs it guarded that ended without a completion block.

#include "run/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"
#include "log/build_log.h"

namespace republish {

namespace {

constexpr std::string_view kHeading =
    "# republish-check --run: the runs it waited for that ended without a completion block\n";
constexpr std::string_view kRecordWord = "ended ";
// More than kMaxRecords records take; a longer file is not this one's.
constexpr std::size_t kReadLimit = std::size_t{64} * 1024;

template <typename Number>
bool takeNumber(std::string_view* text, Number* value) {
  const char* const end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, *value);
  if (ec != std::errc() || ptr == text->data() || ptr == end || *ptr != ' ') return false;
  text->remove_prefix(static_cast<std::size_t>(ptr - text->data()) + 1);
  return true;
}

}  // namespace

std::string formatGuardedRuns(const std::vector<GuardedRun>& runs) {
  std::string out(kHeading);
  for (const GuardedRun& run : runs) {
    out += concat({kRecordWord, std::to_string(run.Device), " ", std::to_string(run.Inode), " ",
                   std::to_string(run.Offset), " ", run.StartedAt, "\n"});
  }
  return out;
}

std::vector<GuardedRun> parseGuardedRuns(std::string_view text) {
  std::vector<GuardedRun> runs;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A last line without its line feed was cut short.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with(kRecordWord)) continue;
    line.remove_prefix(kRecordWord.size());
    GuardedRun run;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!takeNumber(&line, &device) || !takeNumber(&line, &inode) ||
        !takeNumber(&line, &run.Offset) || !isTimestamp(line)) {
      continue;
    }
    run.Device = static_cast<dev_t>(device);
    run.Inode = static_cast<ino_t>(inode);
    run.StartedAt.assign(line);
    runs.push_back(std::move(run));
  }
  return runs;
}

Error RunLock::take(const char* name, bool* busy) {
  *busy = false;
  name_ = name;
  // One element below the working directory: O_NOFOLLOW refuses a link in
  // its place, and O_NONBLOCK a FIFO's wait for a writer.
  fd_ = Fd(::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd_.valid()) return pathError("open", name_, errno);
  if (fd_.get() <= STDERR_FILENO) {
    // A standard stream was closed: the run inherits the lock under a
    // number of its own, not in the place of one of its streams.
    Fd low = std::move(fd_);
    fd_ = Fd(::fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!fd_.valid()) return pathError("open", name_, errno);
  }
  struct stat info;
  if (::fstat(fd_.get(), &info) != 0) return pathError("read", name_, errno);
  if (!S_ISREG(info.st_mode)) return Error(concat({name_, ": not a regular file"}));
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    *busy = errno == EWOULDBLOCK;
    return pathError("lock", name_, errno);
  }
  std::string text;
  std::array<char, 4096> buffer;
  while (text.size() < kReadLimit) {
    const ssize_t got =
        ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return pathError("read", name_, errno);
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  records_ = parseGuardedRuns(text);
  return Error();
}

std::vector<EndedStart> RunLock::endedIn(dev_t device, ino_t inode) const {
  std::vector<EndedStart> ended;
  for (const GuardedRun& run : records_) {
    if (run.Device == device && run.Inode == inode) ended.push_back({run.Offset, run.StartedAt});
  }
  return ended;
}

Error RunLock::record(const std::vector<std::pair<dev_t, ino_t>>& keep, const GuardedRun* added) {
  std::vector<GuardedRun> runs;
  for (const GuardedRun& run : records_) {
    if (std::find(keep.begin(), keep.end(), std::pair(run.Device, run.Inode)) != keep.end()) {
      runs.push_back(run);
    }
  }
  if (added != nullptr) runs.push_back(*added);
  if (runs.size() > kMaxRecords) {
    runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
  }
  const std::string text = formatGuardedRuns(runs);
  std::string_view rest = text;
  off_t at = 0;
  while (!rest.empty()) {
    const ssize_t written = ::pwrite(fd_.get(), rest.data(), rest.size(), at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return pathError("write", name_, written < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(written));
    at += written;
  }
  if (::ftruncate(fd_.get(), at) != 0) return pathError("write", name_, errno);
  records_ = std::move(runs);
  return Error();
}

}  // namespace republish
