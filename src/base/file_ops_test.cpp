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
    ASSERT_EQ(readWholeFile(path, &got).Message, "");
    EXPECT_TRUE(got.view() == want) << "contents differ, got size " << got.size();
  }
  FileBytes proc;
  ASSERT_EQ(readWholeFile("/proc/self/mountinfo", &proc).Message, "");
  EXPECT_EQ(proc.view(), slurp("/proc/self/mountinfo"));

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  std::string piped(1024 * 1024 + 3, 'y');
  piped[70000] = 'z';
  std::thread writer = feedPipe(&writeEnd, piped);
  FileBytes fromPipe;
  Error err = readDescriptor(readEnd.get(), "-", &fromPipe);
  writer.join();
  ASSERT_EQ(err.Message, "");
  EXPECT_TRUE(fromPipe.view() == piped) << "got size " << fromPipe.size();

  writeFile(path, "kept");
  FileBytes kept;
  ASSERT_EQ(readWholeFile(path, &kept).Message, "");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(readWholeFile(path, &kept).Message, "read " + path + ": is a directory");
  EXPECT_EQ(readWholeFile(dir_ / "missing.yaml", &kept).Message,
            "open " + dir_.path() + "/missing.yaml: no such file or directory");
  EXPECT_EQ(kept.view(), "kept");
}

TEST_F(FileOpsTest, WriteWholeFileCreatesAndTruncates) {
  ScopedUmask mask(022);
  const std::string path = dir_ / "Dockerfile.app:1.0";
  ASSERT_EQ(writeWholeFile(path, "FROM a-much-longer-source:1.0\n").Message, "");
  EXPECT_EQ(permissionBits(path), 0644u);
  ASSERT_EQ(writeWholeFile(path, "FROM app:1.0\n").Message, "");
  EXPECT_EQ(slurp(path), "FROM app:1.0\n");
  ASSERT_EQ(writeWholeFile(path, "").Message, "");
  EXPECT_EQ(slurp(path), "");
}

TEST_F(FileOpsTest, WriteWholeFileErrors) {
  writeFile(dir_ / "file", "x");
  const std::string full = "/dev/full";
  struct Case {
    std::string Path;
    std::string Contents;
    std::string Want;
  };
  const Case cases[] = {
      {full, "FROM x:1\n", "write " + full + ": no space left on device"},
      // Nothing to write: the full device is never asked.
      {full, "", ""},
      {dir_ / "Dockerfile.library/app:1", "FROM x:1\n",
       "open " + dir_.path() + "/Dockerfile.library/app:1: no such file or directory"},
      {dir_.path(), "FROM x:1\n", "open " + dir_.path() + ": is a directory"},
      {dir_ / "file/x", "FROM x:1\n", "open " + dir_.path() + "/file/x: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " <- \"" + c.Contents + "\"");
    EXPECT_EQ(writeWholeFile(c.Path, c.Contents).Message, c.Want);
  }
  // A failed write removes the file it made, never a device.
  struct stat st;
  EXPECT_TRUE(stat(full.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
}

// A file that could not be written whole is not left behind, whether it was
// made for the write or was there before.
TEST_F(FileOpsTest, WriteWholeFileRemovesWhatItCouldNotWrite) {
  const std::string made = dir_ / "Dockerfile.a:1";
  const std::string before = dir_ / "Dockerfile.a:2";
  writeFile(before, "FROM an-earlier-run:2\n");
  {
    ScopedFileSizeLimit limit(4);
    ASSERT_TRUE(limit.set());
    EXPECT_EQ(writeWholeFile(made, "FROM a:1\n").Message, "write " + made + ": file too large");
    EXPECT_EQ(writeWholeFile(before, "FROM a:2\n").Message, "write " + before + ": file too large");
  }
  struct stat st;
  EXPECT_NE(lstat(made.c_str(), &st), 0) << "the file the write made was left";
  EXPECT_NE(lstat(before.c_str(), &st), 0) << "the truncated file was left";
}

TEST_F(FileOpsTest, WriteWholeFileDoesNotFollowALinkAtTheEnd) {
  writeFile(dir_ / "target", "precious\n");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "Dockerfile.a:1").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "Dockerfile.a:2").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (dir_ / "Dockerfile.lib").c_str()), 0);
  EXPECT_EQ(writeWholeFile(dir_ / "Dockerfile.a:1", "FROM a:1\n").Message,
            "open " + dir_.path() + "/Dockerfile.a:1: too many levels of symbolic links");
  EXPECT_EQ(slurp(dir_ / "target"), "precious\n");
  EXPECT_EQ(writeWholeFile(dir_ / "Dockerfile.a:2", "FROM a:2\n").Message,
            "open " + dir_.path() + "/Dockerfile.a:2: too many levels of symbolic links");
  struct stat st;
  EXPECT_NE(lstat((dir_ / "nowhere").c_str(), &st), 0) << "the dangling link's target was made";
  // A link earlier in the path is followed.
  EXPECT_EQ(writeWholeFile(dir_ / "Dockerfile.lib/app:1", "FROM lib/app:1\n").Message, "");
  EXPECT_EQ(slurp(dir_ / "elsewhere/app:1"), "FROM lib/app:1\n");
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
  EXPECT_EQ(writeWholeFile(path, "FROM x:1\n").Message, "open " + path + ": invalid argument");
  EXPECT_EQ(removeFile(path).Message, "remove " + path + ": invalid argument");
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
      message += " | " + readWholeFile("/dev/zero", &bytes).Message;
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

TEST_F(FileOpsTest, RemoveFile) {
  writeFile(dir_ / "Dockerfile.app:1", "FROM app:1\n");
  mkdir((dir_ / "empty").c_str(), 0755);
  mkdir((dir_ / "full").c_str(), 0755);
  writeFile(dir_ / "full/inside", "x");
  mkdir((dir_ / "target").c_str(), 0755);
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  struct Case {
    std::string Path;
    std::string Want;
    bool GoneAfter;
  };
  const Case cases[] = {
      {dir_ / "Dockerfile.app:1", "", true},
      {dir_ / "empty", "", true},
      // The link goes, the directory it points to stays.
      {dir_ / "link", "", true},
      {dir_ / "missing", "remove " + dir_.path() + "/missing: no such file or directory", true},
      // unlink says "is a directory", rmdir's reason is the one reported.
      {dir_ / "full", "remove " + dir_.path() + "/full: directory not empty", false},
      {dir_ / "full/inside/x", "remove " + dir_.path() + "/full/inside/x: not a directory", true},
      // rmdir says "not a directory", so the unlink's reason is reported.
      {"/proc/version", "remove /proc/version: operation not permitted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(removeFile(c.Path).Message, c.Want);
    struct stat st;
    EXPECT_EQ(lstat(c.Path.c_str(), &st) != 0, c.GoneAfter);
  }
  struct stat st;
  EXPECT_EQ(stat((dir_ / "target").c_str(), &st), 0);
}

}  // namespace
}  // namespace republish
