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

// A name, source or tag holding a line break is refused before anything
// else, and its error line stays one line: the texts are escaped in it, so
// a tag cannot write a line of its own into the log.
TEST(DockerfilePathTest, ALineBreakInANameSourceOrTagIsRefused) {
  const struct {
    std::string Name;
    std::string From;
    std::string Tag;
    std::string WantMessage;  // the run's error line, without the timestamp
  } kCases[] = {
      {"app", "", "1.0", ""},
      {"app", "alpine\nRUN echo pwned\nLABEL x=", "1.0",
       "Error generating Dockerfile for app:1.0: the source holds a line break"},
      {"app", "alpine\rRUN x", "1",
       "Error generating Dockerfile for app:1: the source holds a line break"},
      {"app", "",
       "1\n2026-12-20T03:00:00Z | Image: app | Tag: 1 | Platforms:  | Pushed to: t/app:1 | "
       "Duration: 1s",
       "Error generating Dockerfile for app:1\\n2026-12-20T03:00:00Z | Image: app | Tag: 1 | "
       "Platforms:  | Pushed to: t/app:1 | Duration: 1s: the tag holds a line break"},
      {"app", "",
       "a\xC2\x85"
       "b",
       "Error generating Dockerfile for app:a\\u0085b: the tag holds a line break"},
      {"app", "",
       "a\xE2\x80\xA8"
       "b",
       "Error generating Dockerfile for app:a\\u2028b: the tag holds a line break"},
      {"app", "",
       "a\xE2\x80\xA9"
       "b",
       "Error generating Dockerfile for app:a\\u2029b: the tag holds a line break"},
      // U+2027 and U+00A0 are no line breaks.
      {"app", "", "a\xE2\x80\xA7\xC2\xA0", ""},
      // The name is the source when there is no from; and it goes into every
      // line of the tag.
      {"a\nb", "", "1", "Error generating Dockerfile for a\\nb:1: the name holds a line break"},
      {"a\nb", "src", "1", "Error generating Dockerfile for a\\nb:1: the name holds a line break"},
      // Before the path's refusals, whose texts would hold the break.
      {"/../../x", "", "1\n",
       "Error generating Dockerfile for /../../x:1\\n: the tag holds a line break"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name + " " + c.From + " " + c.Tag);
    Image image;
    image.Name = c.Name;
    image.From = c.From;
    Tag tag;
    tag.Tag = c.Tag;
    const TagStep step = tagStep("t", image, tag);
    EXPECT_EQ(step.Refusal.failed() ? errorTextForGenerate(c.Name, c.Tag, step.Refusal) : "",
              c.WantMessage);
    if (step.Refusal.failed()) {
      EXPECT_TRUE(step.Command.empty());
    }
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

  // A line break would make the one line two: nothing is written.
  EXPECT_EQ("the source holds a line break",
            generateDockerfile("alpine\nRUN x", "1", "Dockerfile.y:1").Message);
  EXPECT_EQ("the tag holds a line break",
            generateDockerfile("alpine", "1\nRUN x", "Dockerfile.y:1").Message);
  EXPECT_NE(0, lstat("Dockerfile.y:1", &st));

  // The text of a source holding a NUL is written whole.
  const std::string nulSource = std::string("reg") + '\0' + "evil";
  ASSERT_EQ("", generateDockerfile(nulSource, "1", "Dockerfile.x:1").Message);
  EXPECT_EQ("FROM " + nulSource + ":1\n", slurp("Dockerfile.x:1"));
}

// The command takes the platform list over, and platformsOf finds it before
// and after; the plan's whole step holds the same words.
TEST(TagStepTest, TheCommandTakesThePlatformList) {
  Image image;
  image.Name = "app";
  Tag tag;
  tag.Tag = "1.0";
  tag.Platforms = TextList{"linux/amd64", "linux/arm64"};
  TagStep step = dockerfileStep(image, tag);
  addPlatforms(tag, &step);
  EXPECT_EQ(platformsOf(step), "linux/amd64,linux/arm64");
  addCommand("reg/m", image, tag, &step);
  const std::vector<std::string> want = {"docker",     "buildx",
                                         "build",      "--push",
                                         "--platform", "linux/amd64,linux/arm64",
                                         "-t",         "reg/m/app:1.0",
                                         "-f",         "Dockerfile.app:1.0",
                                         "."};
  EXPECT_EQ(step.Command, want);
  EXPECT_EQ(step.Platforms, "");
  EXPECT_EQ(platformsOf(step), "linux/amd64,linux/arm64");
  EXPECT_EQ(tagStep("reg/m", image, tag).Command, want);
}

}  // namespace
}  // namespace republish
