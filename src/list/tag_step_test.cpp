#include "list/tag_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace republish {
namespace {

TEST(DockerfilePathTest, OnlyDockerfilesInsideTheWorkingDirectoryPass) {
  const std::string nul(1, '\0');
  const struct {
    std::string Name;
    std::string Tag;
    std::string WantPath;
    std::string WantRefusal;
  } kCases[] = {
      {"app", "1.0", "Dockerfile.app:1.0", ""},
      {"library/app", "1", "Dockerfile.library/app:1", ""},
      {"/x", "1", "Dockerfile./x:1", ""},
      {"a", ":..", "Dockerfile.a::..", ""},
      {"", "", "Dockerfile.:", ""},
      {"x", "a" + nul + "b", "Dockerfile.x:a" + nul + "b", ""},
      // "." is left to fail at the open, as a directory.
      {"", "/..", ".", ""},
      {"a/../b", "1", "b:1", "open b:1: path does not start with Dockerfile."},
      {"a", "/../build_20261220.log", "build_20261220.log",
       "open build_20261220.log: path does not start with Dockerfile."},
      {"a", "/../images.yaml", "images.yaml",
       "open images.yaml: path does not start with Dockerfile."},
      {"/../inside", "1", "inside:1", "open inside:1: path does not start with Dockerfile."},
      {"a", "/../Dockerfile", "Dockerfile",
       "open Dockerfile: path does not start with Dockerfile."},
      {"/../Dockerfile.b", "1", "Dockerfile.b:1", ""},
      {"/../../escaped", "1", "../escaped:1",
       "open ../escaped:1: path escapes the working directory"},
      {"", "/../..", "..", "open ..: path escapes the working directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name + " " + c.Tag);
    const std::string path = dockerfilePath(c.Name, c.Tag);
    EXPECT_EQ(c.WantPath, path);
    EXPECT_EQ(c.WantRefusal, checkDockerfilePath(path).Message);
  }
  EXPECT_EQ("open /etc/passwd: path does not start with Dockerfile.",
            checkDockerfilePath("/etc/passwd").Message);
}

// The refusals of a tag, in the order they are made: the first that applies
// gives the text.
TEST(DockerfilePathTest, TagRefusalsComeInTheirOrder) {
  const std::string nul(1, '\0');
  const struct {
    std::string Name;
    std::string Tag;
    std::string WantRefusal;
  } kCases[] = {
      {"app", "1.0", ""},
      {"lib/x", "/../images.yaml",
       "open Dockerfile.lib/images.yaml: the name or tag holds a .. element"},
      {"/../Dockerfile.b", "1", "open Dockerfile.b:1: the name or tag holds a .. element"},
      {"lib/x/../y", "1", "open Dockerfile.lib/y:1: the name or tag holds a .. element"},
      {"lib/x/..", "/y", ""},
      // Only whole elements count.
      {"a", ":..", ""},
      {"lib/..", "x", ""},
      {"lib/x", "..", ""},
      {"", "/..", ""},
      {"a/../b", "1", "open b:1: path does not start with Dockerfile."},
      {"/../../escaped", "1", "open ../escaped:1: path escapes the working directory"},
      {"x", "a" + nul + "b", "open Dockerfile.x:a" + nul + "b: invalid argument"},
      {"/../../a" + nul, "1", "open ../a" + nul + ":1: invalid argument"},
      {"/../a" + nul, "1", "open a" + nul + ":1: invalid argument"},
      {"lib/x", "/../a" + nul, "open Dockerfile.lib/a" + nul + ": invalid argument"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name + " " + c.Tag);
    EXPECT_EQ(c.WantRefusal,
              checkDockerfilePath(c.Name, c.Tag, dockerfilePath(c.Name, c.Tag)).Message);
  }
}

class GenerateDockerfileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedChdir cwd_{dir_.path()};
};

TEST_F(GenerateDockerfileTest, WritesOnlyWhatItMay) {
  const std::string log = dir_.write("build_20261220.log", "Process started at: x\n");
  EXPECT_EQ("open build_20261220.log: path does not start with Dockerfile.",
            generateDockerfile("a", "/../build_20261220.log",
                               dockerfilePath("a", "/../build_20261220.log"))
                .Message);
  EXPECT_EQ("Process started at: x\n", slurp(log));
  EXPECT_EQ("open .: is a directory", generateDockerfile("a", "/..", ".").Message);

  ASSERT_EQ(0, symlink("build_20261220.log", "Dockerfile.a:1"));
  EXPECT_EQ("open Dockerfile.a:1: too many levels of symbolic links",
            generateDockerfile("a", "1", dockerfilePath("a", "1")).Message);
  EXPECT_EQ("Process started at: x\n", slurp(log));

  const std::string nulTag = std::string("a") + '\0' + "b";
  const std::string nulPath = dockerfilePath("x", nulTag);
  EXPECT_EQ("open " + nulPath + ": invalid argument",
            generateDockerfile("x", nulTag, nulPath).Message);
  struct stat st;
  EXPECT_NE(0, lstat("Dockerfile.x:a", &st)) << "the text before the NUL named a file";

  // The text of a source holding a NUL is written whole.
  const std::string nulSource = std::string("reg") + '\0' + "evil";
  ASSERT_EQ("", generateDockerfile(nulSource, "1", "Dockerfile.x:1").Message);
  EXPECT_EQ("FROM " + nulSource + ":1\n", slurp("Dockerfile.x:1"));
}

}  // namespace
}  // namespace republish
