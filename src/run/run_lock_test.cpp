// Tests of the run lock: one holder, the records kept in it, and never a
// link or other than a file.

#include "run/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace republish {
namespace {

TEST(GuardedRunsTest, RecordsAndBack) {
  const std::vector<GuardedRun> runs = {{2049, 131, 0, "2026-12-21T03:00:00Z"},
                                        {2049, 131, 4096, "2026-12-21T04:00:00+05:30"}};
  const std::string text = formatGuardedRuns(runs);
  EXPECT_EQ(parseGuardedRuns(text), runs);
  // What is not a whole record proves nothing and is left out.
  EXPECT_EQ(parseGuardedRuns(text + "ended 2049 131 99 2026-12-21T05:00:00Z"), runs);
  for (const char* torn :
       {"ended 2049 131 99 2026-12-21T05:0\n", "ended 2049 131 2026-12-21T05:00:00Z\n",
        "ended x 131 99 2026-12-21T05:00:00Z\n", "ended 2049 131 99 \n",
        "ended 2049 131 -1 2026-12-21T05:00:00Z\n", "ended  2049 131 99 2026-12-21T05:00:00Z\n"}) {
    SCOPED_TRACE(torn);
    EXPECT_EQ(parseGuardedRuns(text + torn), runs);
  }
}

TEST(RunLockTest, OneHolderAndItsRecords) {
  TempDir dir;
  const std::string name = dir / "lock";
  RunLock first;
  bool busy = true;
  ASSERT_EQ(first.take(name.c_str(), &busy).Message, "");
  EXPECT_FALSE(busy);
  struct stat info;
  ASSERT_EQ(stat(name.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Another open file description is refused while the lock is held.
  RunLock second;
  EXPECT_NE(second.take(name.c_str(), &busy).Message, "");
  EXPECT_TRUE(busy);

  const GuardedRun a{1, 2, 0, "2026-12-21T03:00:00Z"};
  const GuardedRun b{1, 2, 100, "2026-12-21T04:00:00Z"};
  const GuardedRun other{1, 3, 0, "2026-12-20T04:00:00Z"};
  ASSERT_EQ(first.record({{1, 2}, {1, 3}}, &a).Message, "");
  ASSERT_EQ(first.record({{1, 2}, {1, 3}}, &other).Message, "");
  ASSERT_EQ(first.record({{1, 2}, {1, 3}}, &b).Message, "");
  // Records of logs not kept go.
  ASSERT_EQ(first.record({{1, 2}}, nullptr).Message, "");
  EXPECT_EQ(parseGuardedRuns(slurp(name)), (std::vector<GuardedRun>{a, b}));
  const std::vector<EndedStart> ended = first.endedIn(1, 2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].Offset, 100u);
  EXPECT_EQ(ended[1].StartedAt, "2026-12-21T04:00:00Z");
  EXPECT_TRUE(first.endedIn(1, 3).empty());

  // Only the latest are kept.
  for (std::uint64_t i = 0; i < RunLock::kMaxRecords + 5; ++i) {
    const GuardedRun run{1, 2, 1000 + i, "2026-12-21T05:00:00Z"};
    ASSERT_EQ(first.record({{1, 2}}, &run).Message, "");
  }
  const std::vector<GuardedRun> kept = parseGuardedRuns(slurp(name));
  ASSERT_EQ(kept.size(), RunLock::kMaxRecords);
  EXPECT_EQ(kept.back().Offset, 1000 + RunLock::kMaxRecords + 4);

  // Once free, the next holder reads what the last one wrote.
  first = RunLock();
  ASSERT_EQ(second.take(name.c_str(), &busy).Message, "");
  EXPECT_EQ(second.endedIn(1, 2).size(), RunLock::kMaxRecords);
}

TEST(RunLockTest, NeverThroughALinkNorOtherThanAFile) {
  TempDir dir;
  bool busy = false;
  symlink((dir / "target").c_str(), (dir / "link").c_str());
  RunLock lock;
  EXPECT_EQ(lock.take((dir / "link").c_str(), &busy).Message,
            "open " + (dir / "link") + ": too many levels of symbolic links");
  EXPECT_NE(access((dir / "target").c_str(), F_OK), 0);
  mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_EQ(lock.take((dir / "fifo").c_str(), &busy).Message,
            (dir / "fifo") + ": not a regular file");
  mkdir((dir / "dir").c_str(), 0700);
  EXPECT_EQ(lock.take((dir / "dir").c_str(), &busy).Message,
            "open " + (dir / "dir") + ": is a directory");
  EXPECT_FALSE(busy);
}

}  // namespace
}  // namespace republish
