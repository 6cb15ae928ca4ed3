#pragma once

// The lock that --run holds for a working directory while its run goes on,
// and what it keeps in the locked file: the start lines of the runs it
// guarded that ended without a completion block. Such a run is known to
// have ended, as --run waited for it before it wrote the record, so the run
// after it need not fear that it is still going.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_ops.h"
#include "log/judge.h"

namespace republish {

inline constexpr char kRunLockName[] = ".republish-run.lock";

// A run that --run waited for to its end, which left no completion block:
// its start line in the log file (device, inode).
struct GuardedRun {
  dev_t Device = 0;
  ino_t Inode = 0;
  std::uint64_t Offset = 0;
  std::string StartedAt;

  bool operator==(const GuardedRun&) const = default;
};

// The records as the file holds them, one a line; and back. Lines that are
// not records (torn by a crash, say) are left out: they prove nothing.
std::string formatGuardedRuns(const std::vector<GuardedRun>& runs);
std::vector<GuardedRun> parseGuardedRuns(std::string_view text);

class RunLock {
 public:
  // At most this many records are kept, the latest.
  static constexpr std::size_t kMaxRecords = 64;

  // Opens name in the working directory, creating it with mode 0600 and
  // never through a symbolic link, and takes its exclusive lock without
  // waiting; then reads its records. *busy is set, with an error, when
  // another process holds the lock. Fails with "open <name>: ...", "<name>:
  // not a regular file" or "read <name>: ...".
  Error take(const char* name, bool* busy);
  // The descriptor, for the run to inherit: the lock then stays held until
  // the run, and whatever it leaves running, has ended too.
  int fd() const { return fd_.get(); }
  // The start lines of the runs known to have ended in the log (device,
  // inode).
  std::vector<EndedStart> endedIn(dev_t device, ino_t inode) const;
  // Rewrites the records: those of the logs (device, inode) in keep, then
  // added when given, the latest kMaxRecords of them. Fails with "write
  // <name>: ...".
  Error record(const std::vector<std::pair<dev_t, ino_t>>& keep, const GuardedRun* added);

 private:
  Fd fd_;
  std::string name_;
  std::vector<GuardedRun> records_;
};

}  // namespace republish
