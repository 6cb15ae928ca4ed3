#include "base/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "test_support.h"

namespace republish {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class FileOpsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST(CleanPathTest, Table) {
  struct Case {
    const char* In;
    const char* Want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a//b/./c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/../b", "../b"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"///a//b//", "/a/b"},
      {"a:..", "a:.."},
      {"a:../b", "a:../b"},
      {"..a/.b/...", "..a/.b/..."},
      {"a/b/c/../../d", "a/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cleanPath(\"") + c.In + "\")");
    EXPECT_EQ(cleanPath(c.In), c.Want);
  }
}

TEST(JoinPathTest, Table) {
  struct Case {
    const char* Dir;
    const char* Name;
    const char* Want;
  };
  const Case cases[] = {
      {".", "Dockerfile.app:1.0", "Dockerfile.app:1.0"},
      {".", "Dockerfile.library/app:1", "Dockerfile.library/app:1"},
      {".", "Dockerfile.a/../b:1", "b:1"},
      {".", "Dockerfile./../../x:1", "../x:1"},
      {".", "Dockerfile.a:..", "Dockerfile.a:.."},
      {".", "Dockerfile.x:/..", "."},
      {".", "Dockerfile.x:/../../..", "../.."},
      {".", "/abs", "abs"},
      {"/opt//bin/", "docker", "/opt/bin/docker"},
      {"bin", "docker", "bin/docker"},
      {"/", "docker", "/docker"},
      {"", "docker", "docker"},
      {"", "/docker", "/docker"},
      {"dir", "", "dir"},
      {"", "", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("joinPath(\"") + c.Dir + "\", \"" + c.Name + "\")");
    EXPECT_EQ(joinPath(c.Dir, c.Name), c.Want);
  }
}

TEST(ErrnoDescriptionTest, Table) {
  struct Case {
    int Err;
    const char* Want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {EROFS, "read-only file system"},
      {ENOSPC, "no space left on device"},
      {EINVAL, "invalid argument"},
      {ENOEXEC, "exec format error"},
      {EPERM, "operation not permitted"},
      {EIO, "input/output error"},
      {0, "success"},
      {4095, "errno 4095"},
      {-1, "errno -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.Err));
    EXPECT_EQ(errnoDescription(c.Err), c.Want);
  }
}

TEST(PathErrorTest, KeepsPathAsGiven) {
  EXPECT_EQ(pathError("open", "./a b//c", ENOENT).Message,
            "open ./a b//c: no such file or directory");
  EXPECT_EQ(pathError("remove", "", 4095).Message, "remove : errno 4095");
}

TEST_F(FileOpsTest, FdOwnsItsDescriptor) {
  int raw = open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(isOpen(raw)) << "destructor must close";

  int first = open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  int second = open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Fd a(first);
  Fd b(std::move(a));
  // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from Fd holds is the point here
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), first);
  Fd c(second);
  c = std::move(b);
  EXPECT_FALSE(isOpen(second)) << "move assignment must close the old descriptor";
  EXPECT_TRUE(isOpen(first));
  EXPECT_EQ(c.get(), first);

  EXPECT_EQ(c.close(), 0);
  EXPECT_FALSE(c.valid());
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(c.close(), 0) << "second close is a no-op";

  int kept = open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    Fd d(kept);
    EXPECT_EQ(d.release(), kept);
    EXPECT_FALSE(d.valid());
  }
  EXPECT_TRUE(isOpen(kept)) << "released descriptor must stay open";
  close(kept);
}

TEST(FdTest, CloseReportsErrno) {
  // A number far above anything open in the test process.
  Fd fd(100000);
  EXPECT_EQ(fd.close(), EBADF);
  EXPECT_EQ(fd.close(), 0);
}

TEST_F(FileOpsTest, OpenForAppendCreatesAndAppends) {
  ScopedUmask mask(022);
  const std::string path = dir_ / "build.log";
  {
    Fd fd;
    Error err = openForAppend(path, &fd);
    ASSERT_EQ(err.Message, "");
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(write(fd.get(), "one\n", 4), 4);
  }
  EXPECT_EQ(permissionBits(path), 0644u);
  {
    Fd fd;
    ASSERT_EQ(openForAppend(path, &fd).Message, "");
    // Appending ignores the file offset.
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(write(fd.get(), "two\n", 4), 4);
  }
  EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST_F(FileOpsTest, OpenForAppendHonoursUmask) {
  ScopedUmask mask(077);
  const std::string path = dir_ / "private.log";
  Fd fd;
  ASSERT_EQ(openForAppend(path, &fd).Message, "");
  EXPECT_EQ(permissionBits(path), 0600u);
}

TEST_F(FileOpsTest, OpenForAppendErrors) {
  writeFile(dir_ / "file", "x");
  struct Case {
    std::string Path;
    std::string Want;
  };
  const Case cases[] = {
      {dir_ / "missing/build.log",
       "open " + dir_.path() + "/missing/build.log: no such file or directory"},
      {dir_.path(), "open " + dir_.path() + ": is a directory"},
      {dir_ / "file/build.log", "open " + dir_.path() + "/file/build.log: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    Fd fd;
    EXPECT_EQ(openForAppend(c.Path, &fd).Message, c.Want);
    EXPECT_FALSE(fd.valid());
  }
}

TEST_F(FileOpsTest, ReadWholeFileRegularFiles) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 % 251);
  }
  const std::string contents[] = {"", "x", std::string("a\0b\n", 4), big};
  for (const std::string& want : contents) {
    SCOPED_TRACE("size " + std::to_string(want.size()));
    const std::string path = dir_ / "images.yaml";
    writeFile(path, want);
    std::string got = "stale";
    ASSERT_EQ(readWholeFile(path, &got).Message, "");
    EXPECT_TRUE(got == want) << "contents differ, got size " << got.size();
  }
}

TEST(ReadWholeFileTest, FileWithoutSizeInStat) {
  // /proc files report size 0 but have contents.
  for (const char* path : {"/proc/version", "/proc/self/mountinfo"}) {
    SCOPED_TRACE(path);
    std::string got;
    ASSERT_EQ(readWholeFile(path, &got).Message, "");
    EXPECT_EQ(got, slurp(path));
    EXPECT_EQ(got.back(), '\n');
  }
}

// Writes all of data into a pipe's write end from a thread of its own, then
// closes it, so that a reader at the other end sees the end of the file.
std::thread feedPipe(Fd* writeEnd, const std::string& data) {
  return std::thread([writeEnd, &data] {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(writeEnd->get(), data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    writeEnd->close();
  });
}

TEST(ReadWholeFileTest, PipeLongerThanOneChunk) {
  // A pipe has no size at all: the buffer has to grow while reading.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  std::string want(1024 * 1024 + 3, 'y');
  want[12345] = 'z';
  std::thread writer = feedPipe(&writeEnd, want);
  std::string got;
  Error err = readWholeFile("/proc/self/fd/" + std::to_string(readEnd.get()), &got);
  writer.join();
  ASSERT_EQ(err.Message, "");
  EXPECT_TRUE(got == want) << "got size " << got.size();
}

TEST_F(FileOpsTest, ReadWholeFileErrors) {
  writeFile(dir_ / "file", "x");
  mkdir((dir_ / "images.yaml").c_str(), 0755);
  struct Case {
    std::string Path;
    std::string Want;
  };
  const Case cases[] = {
      {dir_ / "missing.yaml", "open " + dir_.path() + "/missing.yaml: no such file or directory"},
      {dir_ / "images.yaml", "read " + dir_.path() + "/images.yaml: is a directory"},
      {dir_ / "file/images.yaml", "open " + dir_.path() + "/file/images.yaml: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string got = "untouched";
    EXPECT_EQ(readWholeFile(c.Path, &got).Message, c.Want);
    EXPECT_EQ(got, "untouched");
  }
}

// Bytes that are not cleared before the read come out as a string's do:
// whole files of every size, a file whose stat gives no size, a pipe that
// makes the buffer grow, and the same errors, which leave what was there.
TEST_F(FileOpsTest, ReadIntoFileBytes) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 % 251);
  }
  const std::string path = dir_ / "images.yaml";
  for (const std::string& want : {std::string(), std::string("a\0b\n", 4), big}) {
    SCOPED_TRACE("size " + std::to_string(want.size()));
    writeFile(path, want);
    FileBytes got;
    ASSERT_EQ(readWholeFile(path, SIZE_MAX, &got).Message, "");
    EXPECT_TRUE(got.view() == want) << "contents differ, got size " << got.size();
  }
  FileBytes proc;
  ASSERT_EQ(readWholeFile("/proc/self/mountinfo", SIZE_MAX, &proc).Message, "");
  EXPECT_EQ(proc.view(), slurp("/proc/self/mountinfo"));

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  std::string piped(1024 * 1024 + 3, 'y');
  piped[70000] = 'z';
  std::thread writer = feedPipe(&writeEnd, piped);
  FileBytes fromPipe;
  Error err = readDescriptor(readEnd.get(), "-", SIZE_MAX, &fromPipe);
  writer.join();
  ASSERT_EQ(err.Message, "");
  EXPECT_TRUE(fromPipe.view() == piped) << "got size " << fromPipe.size();

  writeFile(path, "kept");
  FileBytes kept;
  ASSERT_EQ(readWholeFile(path, SIZE_MAX, &kept).Message, "");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(readWholeFile(path, SIZE_MAX, &kept).Message, "read " + path + ": is a directory");
  EXPECT_EQ(readWholeFile(dir_ / "missing.yaml", SIZE_MAX, &kept).Message,
            "open " + dir_.path() + "/missing.yaml: no such file or directory");
  EXPECT_EQ(kept.view(), "kept");
}

// A directory descriptor to open paths beneath.
Fd directory(const std::string& path) { return Fd(open(path.c_str(), O_PATH | O_DIRECTORY)); }

// The writes and removals beneath a directory, through openat2 and through
// the walk that stands in for it on a kernel without it.
class BeneathTest : public FileOpsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { setBeneathWalkForTests(GetParam()); }
  void TearDown() override { setBeneathWalkForTests(false); }
  Fd base_ = directory(dir_.path());
};

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, BeneathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Walk" : "OpenAt2";
                         });

TEST_P(BeneathTest, WriteCreatesAndTruncates) {
  ScopedUmask mask(022);
  const std::string path = "Dockerfile.app:1.0";
  ASSERT_EQ(writeFileBeneath(base_.get(), path, "FROM a-much-longer-source:1.0\n").Message, "");
  EXPECT_EQ(permissionBits(dir_ / path), 0644u);
  ASSERT_EQ(writeFileBeneath(base_.get(), path, "FROM app:1.0\n").Message, "");
  EXPECT_EQ(slurp(dir_ / path), "FROM app:1.0\n");
  ASSERT_EQ(writeFileBeneath(base_.get(), path, "").Message, "");
  EXPECT_EQ(slurp(dir_ / path), "");
  ASSERT_EQ(mkdir((dir_ / "Dockerfile.lib").c_str(), 0755), 0);
  ASSERT_EQ(writeFileBeneath(base_.get(), "Dockerfile.lib/app:1", "FROM lib/app:1\n").Message, "");
  EXPECT_EQ(slurp(dir_ / "Dockerfile.lib/app:1"), "FROM lib/app:1\n");
}

TEST_P(BeneathTest, WriteErrors) {
  writeFile(dir_ / "file", "x");
  const Fd dev = directory("/dev");
  struct Case {
    int Base;
    std::string Path;
    std::string Contents;
    std::string Want;
  };
  const Case cases[] = {
      {dev.get(), "full", "FROM x:1\n", "write full: no space left on device"},
      // Nothing to write: the full device is never asked.
      {dev.get(), "full", "", ""},
      {base_.get(), "Dockerfile.library/app:1", "FROM x:1\n",
       "open Dockerfile.library/app:1: no such file or directory"},
      {base_.get(), ".", "FROM x:1\n", "open .: is a directory"},
      {base_.get(), "file/x", "FROM x:1\n", "open file/x: not a directory"},
      {base_.get(), dir_ / "x", "FROM x:1\n",
       "open " + dir_.path() + "/x: invalid cross-device link"},
      {base_.get(), "../x", "FROM x:1\n", "open ../x: invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " <- \"" + c.Contents + "\"");
    EXPECT_EQ(writeFileBeneath(c.Base, c.Path, c.Contents).Message, c.Want);
  }
  // A failed write removes the file it made, never a device.
  struct stat st;
  EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
  EXPECT_NE(lstat((dir_ / "x").c_str(), &st), 0);
  EXPECT_NE(lstat((dir_.path() + "/../x").c_str(), &st), 0);
}

// A file that could not be written whole is not left behind, whether it was
// made for the write or was there before.
TEST_P(BeneathTest, WriteRemovesWhatItCouldNotWrite) {
  ASSERT_EQ(mkdir((dir_ / "Dockerfile.lib").c_str(), 0755), 0);
  const std::string made = "Dockerfile.lib/a:1";
  const std::string before = "Dockerfile.a:2";
  writeFile(dir_ / before, "FROM an-earlier-run:2\n");
  {
    ScopedFileSizeLimit limit(4);
    ASSERT_TRUE(limit.set());
    EXPECT_EQ(writeFileBeneath(base_.get(), made, "FROM a:1\n").Message,
              "write " + made + ": file too large");
    EXPECT_EQ(writeFileBeneath(base_.get(), before, "FROM a:2\n").Message,
              "write " + before + ": file too large");
  }
  struct stat st;
  EXPECT_NE(lstat((dir_ / made).c_str(), &st), 0) << "the file the write made was left";
  EXPECT_NE(lstat((dir_ / before).c_str(), &st), 0) << "the truncated file was left";
}

// No symbolic link is followed at any element: not in the Dockerfile's
// place, not as a directory on the way (a link to "." or to a directory
// outside), and whether it leads anywhere or not. What it leads to keeps
// its bytes, and nothing is made or removed there.
TEST_P(BeneathTest, NoLinkIsFollowedAtAnyElement) {
  const TempDir outside;
  writeFile(outside / "victim", "precious outside\n");
  writeFile(dir_ / "images.yaml", "precious images\n");
  ASSERT_EQ(symlink("images.yaml", (dir_ / "Dockerfile.a:1").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "Dockerfile.a:2").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir_ / "Dockerfile.lib:").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / "Dockerfile.x:").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "Dockerfile.real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(".", (dir_ / "Dockerfile.real/loop").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/cwd", (dir_ / "Dockerfile.magic").c_str()), 0);
  const std::string kLoop = ": too many levels of symbolic links";
  for (const std::string path :
       {"Dockerfile.a:1", "Dockerfile.a:2", "Dockerfile.lib:/images.yaml", "Dockerfile.x:/victim",
        "Dockerfile.x:/new", "Dockerfile.real/loop/images.yaml", "Dockerfile.magic/images.yaml"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(writeFileBeneath(base_.get(), path, "FROM x:1\n").Message,
              concat({"open ", path, kLoop}));
    // A link at the end is removed itself, not what it leads to; one on
    // the way is not passed.
    if (path.find('/') != std::string::npos) {
      EXPECT_EQ(removeFileBeneath(base_.get(), path).Message, concat({"remove ", path, kLoop}));
    }
  }
  ASSERT_EQ(removeFileBeneath(base_.get(), "Dockerfile.a:1").Message, "");
  EXPECT_EQ(slurp(dir_ / "images.yaml"), "precious images\n");
  EXPECT_EQ(slurp(outside / "victim"), "precious outside\n");
  struct stat st;
  EXPECT_NE(lstat((dir_ / "nowhere").c_str(), &st), 0) << "the dangling link's target was made";
  EXPECT_NE(lstat((outside / "new").c_str(), &st), 0) << "a file was made outside";
  EXPECT_NE(lstat((dir_ / "Dockerfile.a:1").c_str(), &st), 0) << "the link was not removed";
  // The links on the way are still there.
  EXPECT_EQ(lstat((dir_ / "Dockerfile.lib:").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(BeneathTest, Remove) {
  writeFile(dir_ / "Dockerfile.app:1", "FROM app:1\n");
  mkdir((dir_ / "empty").c_str(), 0755);
  mkdir((dir_ / "full").c_str(), 0755);
  writeFile(dir_ / "full/inside", "x");
  writeFile(dir_ / "full/app:1", "FROM app:1\n");
  mkdir((dir_ / "target").c_str(), 0755);
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  const Fd proc = directory("/proc");
  struct Case {
    int Base;
    std::string Path;
    std::string Want;
    bool GoneAfter;
  };
  const Case cases[] = {
      {base_.get(), "Dockerfile.app:1", "", true},
      {base_.get(), "full/app:1", "", true},
      {base_.get(), "empty", "", true},
      // The link at the end goes, the directory it points to stays.
      {base_.get(), "link", "", true},
      {base_.get(), "missing", "remove missing: no such file or directory", true},
      // unlink says "is a directory", rmdir's reason is the one reported.
      {base_.get(), "full", "remove full: directory not empty", false},
      {base_.get(), "full/inside/x", "remove full/inside/x: not a directory", true},
      // rmdir says "not a directory", so the unlink's reason is reported.
      {proc.get(), "version", "remove version: operation not permitted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(removeFileBeneath(c.Base, c.Path).Message, c.Want);
    struct stat st;
    const std::string at = c.Base == proc.get() ? "/proc/" + c.Path : dir_ / c.Path;
    EXPECT_EQ(lstat(at.c_str(), &st) != 0, c.GoneAfter);
  }
  struct stat st;
  EXPECT_EQ(stat((dir_ / "target").c_str(), &st), 0);
}

TEST_F(FileOpsTest, PathsHoldingNulFailWithInvalidArgument) {
  // The part before the NUL names a file that exists: it must stay untouched.
  writeFile(dir_ / "a", "kept\n");
  const std::string path = dir_.path() + std::string("/a\0b", 4);
  Fd fd;
  EXPECT_EQ(openForAppend(path, &fd).Message, "open " + path + ": invalid argument");
  EXPECT_FALSE(fd.valid());
  std::string contents = "untouched";
  EXPECT_EQ(readWholeFile(path, &contents).Message, "open " + path + ": invalid argument");
  EXPECT_EQ(readRegularFile(path, 100, &contents).Message, "open " + path + ": invalid argument");
  EXPECT_EQ(contents, "untouched");
  EXPECT_EQ(writeFileBeneath(AT_FDCWD, path, "FROM x:1\n").Message,
            "open " + path + ": invalid argument");
  EXPECT_EQ(removeFileBeneath(AT_FDCWD, path).Message, "remove " + path + ": invalid argument");
  EXPECT_EQ(slurp(dir_ / "a"), "kept\n");
}

TEST_F(FileOpsTest, EndsMidLine) {
  struct Case {
    const char* Name;
    std::string Contents;
    bool Want;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"whole lines", "one\ntwo\n", false},
      {"a torn line", "one\ntw", true},
      {"a NUL last", std::string("a\0", 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir_ / "build.log";
    writeFile(path, c.Contents);
    Fd fd;
    ASSERT_EQ(openForAppend(path, &fd).Message, "");
    EXPECT_EQ(endsMidLine(path, fd), c.Want);
  }
  // Only a regular file is read, never a FIFO that would lose the byte.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd writer(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid() && writer.valid());
  ASSERT_EQ(write(writer.get(), "x", 1), 1);
  EXPECT_FALSE(endsMidLine(fifo, writer));
  char byte = 0;
  EXPECT_EQ(read(reader.get(), &byte, 1), 1);
  // A name that now leads to another file than the one open says nothing.
  const std::string path = dir_ / "build.log";
  writeFile(path, "torn");
  Fd fd;
  ASSERT_EQ(openForAppend(path, &fd).Message, "");
  ASSERT_EQ(rename(path.c_str(), (dir_ / "old.log").c_str()), 0);
  writeFile(path, "also torn");
  EXPECT_FALSE(endsMidLine(path, fd));
}

// A bound on what is read: a regular file's size refuses it before any
// read, a sparse one too; anything else (a pipe, a device that never ends,
// standard input) is cut off at the first byte past the bound.
TEST_F(FileOpsTest, ReadsStopPastTheirBound) {
  constexpr std::size_t kMax = 1000;
  const std::string tooLarge = ": file too large";
  const std::string exact = dir_ / "exact.yaml";
  writeFile(exact, std::string(kMax, 'a'));
  FileBytes got;
  ASSERT_EQ(readWholeFile(exact, kMax, &got).Message, "");
  EXPECT_EQ(got.size(), kMax);
  const std::string over = dir_ / "over.yaml";
  writeFile(over, std::string(kMax + 1, 'a'));
  EXPECT_EQ(readWholeFile(over, kMax, &got).Message, "read " + over + tooLarge);

  // 3 GiB of holes against the real bound: refused without a read.
  const std::string sparse = dir_ / "sparse.yaml";
  {
    Fd fd(open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(ftruncate(fd.get(), off_t{3} << 30), 0);
  }
  EXPECT_EQ(readWholeFile(sparse, std::size_t{1} << 30, &got).Message, "read " + sparse + tooLarge);
  Fd sparseFd(open(sparse.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readDescriptor(sparseFd.get(), "-", std::size_t{1} << 30, &got).Message,
            "read -" + tooLarge);

  EXPECT_EQ(readWholeFile("/dev/zero", kMax, &got).Message, "read /dev/zero" + tooLarge);
  Fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readDescriptor(zero.get(), "-", std::size_t{1} << 20, &got).Message,
            "read -" + tooLarge);

  // A pipe of the bound's size is read whole, one byte more is not.
  for (const std::size_t size : {kMax, kMax + 1}) {
    SCOPED_TRACE("pipe of " + std::to_string(size));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    const std::string piped(size, 'p');
    std::thread writer = feedPipe(&writeEnd, piped);
    FileBytes fromPipe;
    const Error err = readDescriptor(readEnd.get(), "-", kMax, &fromPipe);
    writer.join();
    EXPECT_EQ(err.Message, size > kMax ? "read -" + tooLarge : "");
    EXPECT_EQ(fromPipe.size(), size > kMax ? 0 : size);
  }
  // What was read before stays when a later read fails.
  ASSERT_EQ(readWholeFile(exact, kMax, &got).Message, "");
  EXPECT_EQ(readWholeFile(over, kMax, &got).Message, "read " + over + tooLarge);
  EXPECT_EQ(got.view(), std::string(kMax, 'a'));
}

TEST(ReadWholeFileTest, ContentsBeyondMemoryFailTheRead) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit an address space limit";
  }
  // In a child with a 512 MiB address space, /dev/zero never ends.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {
      rlim_t{512} << 20, rlim_t{512} << 20
    };
    std::string message = "setrlimit failed";
    if (setrlimit(RLIMIT_AS, &limit) == 0) {
      std::string contents = "untouched";
      message = readWholeFile("/dev/zero", &contents).Message + " | " + contents;
      FileBytes bytes;
      message += " | " + readWholeFile("/dev/zero", SIZE_MAX, &bytes).Message;
    }
    [[maybe_unused]] ssize_t n = write(writeEnd.get(), message.data(), message.size());
    _exit(0);
  }
  writeEnd.close();
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(got,
            "read /dev/zero: cannot allocate memory | untouched | "
            "read /dev/zero: cannot allocate memory");
}

}  // namespace
}  // namespace republish
