// Tests of the plan as shell text: its words, the run's order, and the
// tags that start no command.

#include "cli/shell_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"
#include "list/image_list.h"
#include "test_support.h"

namespace republish {
namespace {

// A directory of the list with nothing in it.
class PlanTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Fd listDir_{open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(PlanTest, ShellWords) {
  struct Case {
    std::string_view Word;
    std::string_view Want;
  };
  const Case kCases[] = {
      {"linux/amd64,linux/arm64", "linux/amd64,linux/arm64"},
      {"reg.example:5000/a_b/c-d:1.0+x=y@z%", "reg.example:5000/a_b/c-d:1.0+x=y@z%"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$HOME", "'$HOME'"},
      {"`x`", "'`x`'"},
      {"a\\b", "'a\\b'"},
      {"*", "'*'"},
      {"~", "'~'"},
      {"-", "-"},
      {"a\nb", "'a\nb'"},
      {"\xc3\xa4", "'\xc3\xa4'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Word));
    EXPECT_EQ(shellWord(c.Word), c.Want);
  }
  EXPECT_EQ(shellLine({"docker", "", "a b"}), "docker '' 'a b'");
}

TEST_F(PlanTest, PlanInTheRunsOrder) {
  const Config config{
      "reg/m",
      {Image{"app", "", {{"1.0", {"linux/amd64", "linux/arm64"}}, {"a b", {}}}},
       Image{"tool", "docker.io/x/tool", {{"v1", {"linux/arm/v7"}}}}, Image{"none", "", {}},
       Image{"a/../../up", "", {{"t", {"linux/amd64"}}}},
       Image{"lib/x", "", {{"/../images.yaml", {"linux/amd64"}}}},
       Image{"x\ty", "", {{"z", {"linux/amd64"}}}}, Image{"x\ny", "", {{"z", {"linux/amd64"}}}}}};
  EXPECT_EQ(
      planText(config, listDir_.get()),
      "# app:1.0  Dockerfile.app:1.0: FROM app:1.0\n"
      "docker buildx build --push --platform linux/amd64,linux/arm64 -t reg/m/app:1.0 -f "
      "Dockerfile.app:1.0 .\n"
      "# app:a b  Dockerfile.app:a b: FROM app:a b\n"
      "docker buildx build --push --platform '' -t 'reg/m/app:a b' -f 'Dockerfile.app:a b' .\n"
      "# tool:v1  Dockerfile.tool:v1: FROM docker.io/x/tool:v1\n"
      "docker buildx build --push --platform linux/arm/v7 -t reg/m/tool:v1 -f "
      "Dockerfile.tool:v1 .\n"
      "# a/../../up:t  ../up:t: FROM a/../../up:t\n"
      "# Error generating Dockerfile for a/../../up:t: open ../up:t: path escapes the working "
      "directory\n"
      "# lib/x:/../images.yaml  Dockerfile.lib/images.yaml: FROM lib/x:/../images.yaml\n"
      "# Error generating Dockerfile for lib/x:/../images.yaml: open Dockerfile.lib/images.yaml: "
      "the name or tag holds a .. element\n"
      // A line feed in a comment would start a command; a command is not
      // shown whose words a terminal could show otherwise.
      "# x\\ty:z  Dockerfile.x\\ty:z: FROM x\\ty:z\n"
      "# no command: an argument holds a control character, which a terminal can show as "
      "other text; the run passes it as it is\n"
      "# x\\ny:z  Dockerfile.x\\ny:z: FROM x\\ny:z\n"
      "# Error generating Dockerfile for x\\ny:z: the name holds a line break\n");
  EXPECT_EQ(planText(Config{}, listDir_.get()), "");
}

// A C string ends at a NUL, so the run neither writes a Dockerfile whose
// path holds one nor starts a command whose argument does; a shell would
// drop the byte and run another command.
TEST_F(PlanTest, NulBytesStartNoCommand) {
  const std::string nulName("n\0l", 3);
  const Config config{"reg/m",
                      {Image{nulName, "", {{"t", {"linux/amd64"}}}},
                       Image{"p", "", {{"t", {std::string("linux\0x", 7)}}}}}};
  EXPECT_EQ(planText(config, listDir_.get()),
            "# n\\0l:t  Dockerfile.n\\0l:t: FROM n\\0l:t\n"
            "# Error generating Dockerfile for n\\0l:t: open Dockerfile.n\\0l:t: invalid "
            "argument\n"
            "# p:t  Dockerfile.p:t: FROM p:t\n"
            "# no command: the run cannot pass an argument that holds a NUL byte, and logs an "
            "error for this tag\n");
  EXPECT_EQ(commentText(std::string("a\0b\r\t\x1b[2J\x7f\x01\n", 12)),
            "a\\0b\\r\\t\\e[2J\\x7f\\x01\\n");
}

// A symbolic link on the way to a Dockerfile, beside the list, refuses the
// tag as the run refuses it: no command is printed for it. A real directory
// passes.
TEST_F(PlanTest, ALinkInTheWayStartsNoCommand) {
  const TempDir outside;
  ASSERT_EQ(symlink(".", (dir_ / "Dockerfile.lib:").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / "Dockerfile.x").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "Dockerfile.real").c_str(), 0755), 0);
  const Config config{"reg/m",
                      {Image{"lib", "", {{"/images.yaml", {"linux/amd64"}}}},
                       Image{"x/victim", "", {{"1", {"linux/amd64"}}}},
                       Image{"real/app", "", {{"1", {"linux/amd64"}}}}}};
  EXPECT_EQ(planText(config, listDir_.get()),
            "# lib:/images.yaml  Dockerfile.lib:/images.yaml: FROM lib:/images.yaml\n"
            "# Error generating Dockerfile for lib:/images.yaml: open "
            "Dockerfile.lib:/images.yaml: too many levels of symbolic links\n"
            "# x/victim:1  Dockerfile.x/victim:1: FROM x/victim:1\n"
            "# Error generating Dockerfile for x/victim:1: open Dockerfile.x/victim:1: too many "
            "levels of symbolic links\n"
            "# real/app:1  Dockerfile.real/app:1: FROM real/app:1\n"
            "docker buildx build --push --platform linux/amd64 -t reg/m/real/app:1 -f "
            "Dockerfile.real/app:1 .\n");
}

}  // namespace
}  // namespace republish
