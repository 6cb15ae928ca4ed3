// Tests of the check of a list: the warnings and their places, the
// unknown keys' suggestions, the decode's errors as the run's text and
// their notes, and the paths looked up as the run opens them.

#include "findings/check.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "list/tag_step.h"
#include "test_support.h"

namespace republish {
namespace {

// Feeds image lists to checkImageList and compares the findings, text and order, with what is
// expected. Lists travel two ways: check() decodes with details, so its formatted lines carry
// places, while warningsOf() decodes without them and tests only what the values give. Other tests
// fill DecodeDetails and the Error by hand to reach one branch at a time. A directory probe
// returns 0 for a directory that is there and an errno value otherwise; this default answers
// ENOENT to every path, so a Dockerfile due in a directory is warned of unless a test passes its
// own probe. The tests share no state.
int noDirectories(const std::string&) { return ENOENT; }

// The text brings its own separator, so the result can be put straight after a first entry: ",
// linux/amd64" 19 times after one "linux/amd64" makes a list of 20. Zero times gives an empty
// string.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The lines keep the order of the findings, so comparing two vectors tests the order as well as
// the text. The fixed name "l.yaml" is why expected lines start with "l.yaml:line:column:", or
// with "l.yaml:" alone when the finding has no place.
std::vector<std::string> formatted(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  lines.reserve(findings.size());
  for (const Finding& finding : findings) lines.push_back(formatFinding("l.yaml", finding));
  return lines;
}

// The findings of a list decoded by the run's decoder.
std::vector<std::string> check(std::string_view source,
                               const DirectoryProbe& isDirectory = noDirectories) {
  Config config;
  DecodeDetails details;
  // The result is not asserted here, because lists that fail to decode go through this helper too:
  // their error is handed on and comes back as errors and notes. The config, the details and the
  // error must stem from the same decode of the same bytes, as checkImageList takes them to
  // describe one list.
  const Error err = decodeImageList(source, &config, &details);
  return formatted(checkImageList(source, config, details, err, isDirectory));
}

// "name: text" of every warning, from the decoded values alone.
std::vector<std::string> warningsOf(std::string_view source,
                                    const DirectoryProbe& isDirectory = noDirectories) {
  Config config;
  const Error err = decodeImageList(source, &config);
  // A list that does not decode would give errors in place of warnings, so the table's lists have
  // to be well formed. The failure is recorded and the helper carries on to return what it has.
  EXPECT_EQ(err.Message, "");
  const DecodeDetails details;
  std::vector<std::string> out;
  for (const Finding& f : checkImageList(source, config, details, err, isDirectory)) {
    // The lists given to this helper must give warnings only. A "refused-path" for a path with
    // ".." in it counts as a warning, while the tests of links and line breaks below expect errors
    // under the same name.
    EXPECT_EQ(f.Level, Severity::Warning);
    out.push_back(std::string(f.Name) + ": " + f.Text);
  }
  return out;
}

// Source owns its text because some entries are joined at run time, with repeated() or a tag of
// 129 letters, and a view of such a temporary would dangle. Want has to match in full and in
// order, and an empty Want means no findings at all. One table fills it with "name: text" strings,
// the other with whole formatted lines.
struct ListCase {
  std::string Source;
  std::vector<std::string> Want;
};

// Warnings that depend only on the decoded values.
TEST(CheckTest, ValueWarnings) {
  // The refused paths follow from cleaning "Dockerfile." + name + ":" + tag.
  // "Dockerfile.a/../../b:x" becomes "../b:x", which leaves the working directory;
  // "Dockerfile.a/../b:x" becomes "b:x", which has lost its prefix; and
  // "Dockerfile.lib/x:/../images.yaml" becomes "Dockerfile.lib/images.yaml", where ".." has eaten
  // "x:". The tag of 129 letters is one over the limit of 128. The NUL is a YAML escape in the
  // source, and a one-character std::string in the expected text, since a plain literal would end
  // there.
  const ListCase kCases[] = {
      {"target: reg/m\nimages:\n- name: app\n  tags:\n  - tag: '1.0'\n    platforms: "
       "[linux/amd64, linux/arm/v7]\n",
       {}},
      {"", {}},
      // Nothing is pushed without tags, so an empty target says nothing.
      {"images:\n- name: app\n", {}},
      {"images:\n- name: app\n  tags: [{tag: x, platforms: [linux/amd64]}]\n",
       {"target-empty: target is empty, so every image is pushed to \"/<name>:<tag>\""}},
      {"target: reg/mirror/\nimages:\n- name: redis\n  tags: [{tag: '7.2', platforms: "
       "[linux/amd64]}]\n",
       {"target-trailing-slash: target \"reg/mirror/\" ends in \"/\", so every image is pushed "
        "to \"reg/mirror//<name>:<tag>\""}},
      {"target: t\nimages:\n- name: redis\n  from: docker.io/library/redis:7.2\n  tags: [{tag: "
       "'7.2', platforms: [linux/amd64]}]\n",
       {"from-has-tag: from \"docker.io/library/redis:7.2\" has a tag, and the run adds another: "
        "\"FROM docker.io/library/redis:7.2:7.2\""}},
      // A registry's port is no tag.
      {"target: t\nimages:\n- name: redis\n  from: localhost:5000/redis\n  tags: [{tag: "
       "'7', platforms: [linux/amd64]}]\n",
       {}},
      {"target: t\nimages:\n- name: redis\n  from: redis@sha256:abc\n  tags: [{tag: "
       "'7', platforms: [linux/amd64]}]\n",
       {"from-has-digest: from \"redis@sha256:abc\" has a digest, and the run adds a tag to it: "
        "\"FROM redis@sha256:abc:7\""}},
      {"target: t\nimages:\n- name: ''\n  tags: [{tag: x, platforms: [linux/amd64]}]\n",
       {"empty-name: image has an empty name"}},
      {"target: t\nimages:\n- name: My_App\n  tags: [{tag: x, platforms: [linux/amd64]}]\n",
       {"bad-name: name \"My_App\" is not a repository path: lower-case letters and digits, with "
        "\".\", \"_\", \"__\" or \"-\" inside and \"/\" between parts"}},
      {"target: t\nimages:\n- name: a__b.c--d/e_f\n  tags: [{tag: x, platforms: "
       "[linux/amd64]}]\n",
       {"missing-dockerfile-dir: directory \"Dockerfile.a__b.c--d\" does not exist beside the "
        "list, so the run cannot write \"Dockerfile.a__b.c--d/e_f:x\""}},
      {"target: t\nimages:\n- name: a\n  tags:\n  - {tag: '', platforms: [linux/amd64]}\n"
       "  - {tag: .x, platforms: [linux/amd64]}\n  - {tag: " +
           std::string(129, 'a') + ", platforms: [linux/amd64]}\n",
       {"empty-tag: tag is empty, so the run pushes \"t/a:\"",
        "bad-tag: tag \".x\" is not an image tag: up to 128 letters, digits, \"_\", \".\" and "
        "\"-\", not starting with \".\" or \"-\"",
        "bad-tag: tag \"" + std::string(129, 'a') +
            "\" is not an image tag: up to 128 letters, digits, \"_\", \".\" and \"-\", not "
            "starting with \".\" or \"-\""}},
      {"target: t\nimages:\n- name: a\n  tags: [{tag: x, platforms: [linux/amd64]}]\n"
       "- name: a\n  tags: [{tag: x, platforms: [linux/arm64]}, {tag: y, platforms: []}]\n",
       {"duplicate-tag: \"a:x\" is listed again: its later push replaces the earlier one",
        "no-platforms: \"a:y\" has no platforms, so the run passes none"}},
      {"target: t\nimages:\n- name: a\n  tags: [{tag: x, platforms: [linux, linux/amd64/v2/x, "
       "Linux/AMD64, linux/amd64, linux/amd64, '']}]\n",
       {"bad-platform: platform \"linux\" is not os/arch or os/arch/variant",
        "bad-platform: platform \"linux/amd64/v2/x\" is not os/arch or os/arch/variant",
        "bad-platform: platform \"Linux/AMD64\" is not os/arch or os/arch/variant",
        "duplicate-platform: platform \"linux/amd64\" is listed twice for \"a:x\"",
        "bad-platform: platform \"\" is not os/arch or os/arch/variant"}},
      // One warning per repeated platform, at its second place, with the
      // count; a bad one is named once. Short lists and long ones (counted
      // through a table) alike.
      {"target: t\nimages:\n- name: a\n  tags: [{tag: x, platforms: [linux/arm64, p, linux/arm64, "
       "p, p, linux/arm64, linux/amd64]}]\n",
       {"bad-platform: platform \"p\" is not os/arch or os/arch/variant",
        "duplicate-platform: platform \"linux/arm64\" is listed 3 times for \"a:x\"",
        "duplicate-platform: platform \"p\" is listed 3 times for \"a:x\""}},
      {"target: t\nimages:\n- name: a\n  tags: [{tag: x, platforms: [linux/amd64, p" +
           repeated(", linux/amd64", 19) + ", p, linux/s390x]}]\n",
       {"bad-platform: platform \"p\" is not os/arch or os/arch/variant",
        "duplicate-platform: platform \"linux/amd64\" is listed 20 times for \"a:x\"",
        "duplicate-platform: platform \"p\" is listed twice for \"a:x\""}},
      {"target: t\nimages:\n- name: a/../../b\n  tags: [{tag: x, platforms: [linux/amd64]}]\n",
       {"bad-name: name \"a/../../b\" is not a repository path: lower-case letters and digits, "
        "with \".\", \"_\", \"__\" or \"-\" inside and \"/\" between parts",
        "refused-path: the run refuses this tag: \"Error generating Dockerfile for a/../../b:x: "
        "open ../b:x: path escapes the working directory\""}},
      {"target: t\nimages:\n- name: a/../b\n  tags: [{tag: x, platforms: [linux/amd64]}]\n",
       {"bad-name: name \"a/../b\" is not a repository path: lower-case letters and digits, "
        "with \".\", \"_\", \"__\" or \"-\" inside and \"/\" between parts",
        "refused-path: the run refuses this tag: \"Error generating Dockerfile for a/../b:x: "
        "open b:x: path does not start with Dockerfile.\""}},
      {"target: t\nimages:\n- name: lib/x\n  tags: [{tag: /../images.yaml, platforms: "
       "[linux/amd64]}]\n",
       {"bad-tag: tag \"/../images.yaml\" is not an image tag: up to 128 letters, digits, \"_\", "
        "\".\" and \"-\", not starting with \".\" or \"-\"",
        "refused-path: the run refuses this tag: \"Error generating Dockerfile for "
        "lib/x:/../images.yaml: open Dockerfile.lib/images.yaml: the name or tag holds a .. "
        "element\""}},
      {"target: t\nimages:\n- name: a\n  tags: [{tag: \"x\\0y\", platforms: [linux/amd64]}]\n",
       {"bad-tag: tag \"x" + std::string(1, '\0') +
            "y\" is not an image tag: up to 128 letters, digits, \"_\", \".\" and \"-\", not "
            "starting with \".\" or \"-\"",
        "refused-path: the run refuses this tag: \"Error generating Dockerfile for a:x" +
            std::string(1, '\0') + "y: open Dockerfile.a:x" + std::string(1, '\0') +
            "y: invalid argument\""}},
  };
  for (const ListCase& c : kCases) {
    // Names the list in a failure message, as the table's entries have no names of their own. The
    // check after it is an EXPECT, so one bad entry does not hide the rest.
    SCOPED_TRACE(std::string(c.Source));
    EXPECT_EQ(warningsOf(c.Source), c.Want);
  }
}

TEST(CheckTest, MissingDockerfileDirectoryIsLookedUpOncePerDirectory) {
  // Three tags in two directories: lib/a:x and lib/a:y share "Dockerfile.lib", and other/b:x needs
  // "Dockerfile.other".
  const std::string_view source =
      "target: t\nimages:\n- name: lib/a\n  tags: [{tag: x, platforms: [linux/amd64]}, {tag: y, "
      "platforms: [linux/amd64]}]\n- name: other/b\n  tags: [{tag: x, platforms: "
      "[linux/amd64]}]\n";
  std::vector<std::string> asked;
  // The probe notes each path it is asked for before answering, so repeated lookups show up in the
  // list. It holds asked by reference, which therefore has to outlive the calls.
  const DirectoryProbe probe = [&asked](const std::string& path) {
    asked.push_back(path);
    return path == "Dockerfile.other" ? 0 : ENOENT;
  };
  // The one warning names lib/a:x, the first tag that needs the directory; lib/a:y adds no second
  // warning. The directory of other/b is there, so nothing is said of it.
  EXPECT_EQ(warningsOf(source, probe),
            std::vector<std::string>{
                "missing-dockerfile-dir: directory \"Dockerfile.lib\" does not exist beside the "
                "list, so the run cannot write \"Dockerfile.lib/a:x\""});
  // An exact comparison: a second lookup of "Dockerfile.lib" for the tag y, or a different order
  // of lookups, would fail here.
  EXPECT_EQ(asked, (std::vector<std::string>{"Dockerfile.lib", "Dockerfile.other"}));
}

// A link in the way of a Dockerfile, as the probe finds it, refuses each
// of its tags with an error: the run's own error line for it. Each directory
// is still looked up once, and a missing one warned of once.
TEST(CheckTest, ALinkInTheWayRefusesTheTag) {
  // Seven tags under four names, each name with a directory of its own and a different answer from
  // the probe. The name "lib" has no slash, but its tags start with one, so their Dockerfiles
  // still land in a directory, "Dockerfile.lib:", colon included.
  const std::string_view source =
      "target: t\nimages:\n"
      "- name: lib\n  tags: [{tag: /images.yaml, platforms: [a/b]}, {tag: /build.log, "
      "platforms: [a/b]}]\n"
      "- name: x/victim\n  tags: [{tag: '1', platforms: [a/b]}, {tag: '2', platforms: [a/b]}]\n"
      "- name: gone/a\n  tags: [{tag: '1', platforms: [a/b]}, {tag: '2', platforms: [a/b]}]\n"
      "- name: real/a\n  tags: [{tag: '1', platforms: [a/b]}]\n";
  std::vector<std::string> asked;
  const DirectoryProbe probe = [&asked](const std::string& path) {
    asked.push_back(path);
    // ELOOP is the probe's answer for a symbolic link in the way. It has to be told apart from
    // ENOENT, since a link makes the run refuse the tag while an absent directory only earns a
    // warning.
    if (path == "Dockerfile.lib:" || path == "Dockerfile.x") return ELOOP;
    return path == "Dockerfile.real" ? 0 : ENOENT;
  };
  Config config;
  DecodeDetails details;
  const Error err = decodeImageList(source, &config, &details);
  // Stops the test here on a failed decode, as the findings would then be the decode's errors and
  // the comparisons below would only confuse.
  ASSERT_EQ(err.Message, "");
  std::vector<std::string> got;
  for (const std::string& line : formatted(checkImageList(source, config, details, err, probe))) {
    // The tags "/images.yaml" and "/build.log" are no valid image tags and are warned of as such.
    // Those lines are dropped so that the comparison covers the refusals and the directory alone.
    if (line.find("[bad-tag]") == std::string::npos) got.push_back(line);
  }
  const std::string loop = ": too many levels of symbolic links\" [refused-path]";
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "l.yaml:4:16: error: the run refuses this tag: \"Error generating Dockerfile for "
                "lib:/images.yaml: open Dockerfile.lib:/images.yaml" +
                    loop,
                "l.yaml:4:55: error: the run refuses this tag: \"Error generating Dockerfile for "
                "lib:/build.log: open Dockerfile.lib:/build.log" +
                    loop,
                "l.yaml:6:16: error: the run refuses this tag: \"Error generating Dockerfile for "
                "x/victim:1: open Dockerfile.x/victim:1" +
                    loop,
                "l.yaml:6:46: error: the run refuses this tag: \"Error generating Dockerfile for "
                "x/victim:2: open Dockerfile.x/victim:2" +
                    loop,
                "l.yaml:8:16: warning: directory \"Dockerfile.gone\" does not exist beside the "
                "list, so the run cannot write \"Dockerfile.gone/a:1\" [missing-dockerfile-dir]"}));
  // Four lookups for seven tags, in list order. The answer for a directory is thus kept for its
  // later tags, ELOOP included: the second tag of "lib" is refused without asking again.
  EXPECT_EQ(asked, (std::vector<std::string>{"Dockerfile.lib:", "Dockerfile.x", "Dockerfile.gone",
                                             "Dockerfile.real"}));
}

// A name, source or tag holding a line break is an error where the break
// is: the run refuses the tag before anything else.
TEST(CheckTest, ALineBreakIsAnErrorAtItsPlace) {
  // The breaks are YAML escapes inside double quotes, so they exist only in the decoded values and
  // do not shift the line numbers of the source. In the second entry the tag comes after the
  // platforms, so its place, column 29, must come from the tag's value and not from the start of
  // the mapping. U+2028, the line separator, counts as a break too.
  const std::string_view source =
      "target: t\nimages:\n"
      "- name: app\n  from: \"alpine\\nRUN echo pwned\\nLABEL x=\"\n"
      "  tags: [{tag: '1', platforms: [a/b]}, {tag: '2', platforms: [a/b]}]\n"
      "- name: ok\n  tags:\n  - {tag: '1', platforms: [a/b]}\n"
      "  - {platforms: [a/b], tag: \"2\\r\\nRUN x\"}\n"
      "- name: \"a\\u2028b\"\n  from: src\n  tags: [{tag: '1', platforms: [a/b]}]\n";
  const std::string refused = "error: the run refuses this tag: \"Error generating Dockerfile for ";
  // The break in the source of "app" refuses both its tags, and both errors stand at that one
  // value, 4:9. The expected lines show the breaks as escapes, so a finding still takes one line.
  // At 9:29 and 10:9 an error and a warning share a place, and there the stable sort keeps the
  // order in which they were added.
  EXPECT_EQ(
      check(source),
      (std::vector<std::string>{
          "l.yaml:4:9: " + refused + "app:1: the source holds a line break\" [refused-path]",
          "l.yaml:4:9: " + refused + "app:2: the source holds a line break\" [refused-path]",
          "l.yaml:9:29: " + refused +
              "ok:2\\r\\nRUN x: the tag holds a line break\" [refused-path]",
          "l.yaml:9:29: warning: tag \"2\\r\\nRUN x\" is not an image tag: up to 128 letters, "
          "digits, \"_\", \".\" and \"-\", not starting with \".\" or \"-\" [bad-tag]",
          "l.yaml:10:9: warning: name \"a\\u2028b\" is not a repository path: lower-case "
          "letters and digits, with \".\", \"_\", \"__\" or \"-\" inside and \"/\" between "
          "parts [bad-name]",
          "l.yaml:10:9: " + refused +
              "a\\u2028b:1: the name holds a line break\" [refused-path]"}));
}

// The path warnings of every name with every tag, each alone in a list,
// are those of the Dockerfile path the run would write for it.
TEST(CheckTest, PathWarningsFollowTheRunsPath) {
  // Seven names by seven tags, 49 lists in all, mixing plain paths with leading and trailing
  // slashes and with ".." in the name, in the tag or in both.
  const std::string_view kNames[] = {"a", "lib/a", "a/../b", "a/../../b", "x/y/z", "/a", "a/"};
  const std::string_view kTags[] = {"1.0", "x/y", "x/../y", "../../y", "x/../../../y", "..", "/"};
  for (std::string_view name : kNames) {
    for (std::string_view tag : kTags) {
      SCOPED_TRACE(concat({name, ":", tag}));
      const std::string path = dockerfilePath(name, tag);
      // The expected result comes from the same two functions that give the run its path and its
      // refusal, not from a table of strings. This judges the path's text alone; no probe is
      // involved.
      const Error refusal = checkDockerfilePath(name, tag, path);
      std::vector<std::string> want;
      // At most one path warning is expected per tag, and a refusal comes first: a path the run
      // will not open gets no remark on its directory. The second branch wants a slash in the name
      // as well as in the path, so "a" with the tag "x/y" expects no directory warning.
      if (refusal.failed()) {
        want.push_back(concat({"refused-path: the run refuses this tag: \"",
                               errorTextForGenerate(name, tag, refusal), "\""}));
      } else if (name.find('/') != std::string_view::npos && path.find('/') != std::string::npos) {
        // The directory is all of the path before its last slash: lib/a:1.0 gives
        // "Dockerfile.lib/a:1.0" and so "Dockerfile.lib", while x/y/z:1.0 gives "Dockerfile.x/y".
        want.push_back(
            concat({"missing-dockerfile-dir: directory \"", path.substr(0, path.rfind('/')),
                    "\" does not exist beside the list, so the run cannot write \"", path, "\""}));
      }
      std::vector<std::string> got;
      // Single quotes keep values such as ".." and "/" plain strings with no escapes, so the
      // decoded name and tag are exactly the ones used for the expected path. A name or tag with a
      // single quote in it would need doubling.
      const std::string source = concat({"target: t\nimages:\n- name: '", name,
                                         "'\n  tags: [{tag: '", tag, "', platforms: [a/b]}]\n"});
      for (const std::string& warning : warningsOf(source)) {
        // Many of these names and tags are also malformed and give "bad-name" or "bad-tag". Only
        // the two path warnings are kept, and comparing whole vectors then shows that neither
        // comes twice.
        if (warning.starts_with("refused-path") || warning.starts_with("missing-dockerfile-dir")) {
          got.push_back(warning);
        }
      }
      EXPECT_EQ(got, want);
    }
  }
}

// The column is fixed at 3, so places differ by line only, and two keys with the same name and
// line stand for one key met twice.
UnknownKey unknown(std::string_view record, std::string key, std::size_t line) {
  return {record, std::move(key), {line, 3}};
}

TEST(CheckTest, UnknownKeysWithSuggestions) {
  // Want holds just the suggestion at the end of the text; empty means that the finding offers
  // none.
  struct Case {
    UnknownKey Key;
    std::string Want;
  };
  // The near misses cover two letters swapped ("form", "tga"), a letter too many ("plattforms"), a
  // letter left out ("platform") and a difference of case. A key that belongs to another record is
  // suggested together with that record. The last key is 1 << 20, or 1048576, letters long and
  // must come back without a suggestion.
  const Case kCases[] = {
      {unknown("Config", "taget", 1), "did you mean \"target\"?"},
      {unknown("Config", "Target", 1), "did you mean \"target\"?"},
      {unknown("Config", "IMAGES", 1), "did you mean \"images\"?"},
      {unknown("Image", "form", 1), "did you mean \"from\"?"},
      {unknown("Image", "Name", 1), "did you mean \"name\"?"},
      {unknown("Image", "tag", 1), "did you mean \"tags\"?"},
      {unknown("Tag", "platform", 1), "did you mean \"platforms\"?"},
      {unknown("Tag", "plattforms", 1), "did you mean \"platforms\"?"},
      {unknown("Tag", "tga", 1), "did you mean \"tag\"?"},
      // A key of another record, in any case.
      {unknown("Image", "platforms", 1), "did you mean \"platforms\" in a tag?"},
      {unknown("Config", "Name", 1), "did you mean \"name\" in an image?"},
      {unknown("Tag", "target", 1), "did you mean \"target\" in the top level?"},
      // Nothing near enough.
      {unknown("Config", "registry", 1), ""},
      {unknown("Tag", "arch", 1), ""},
      {unknown("Tag", std::string(1 << 20, 'p'), 1), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Key.Key);
    DecodeDetails details;
    details.UnknownKeys.push_back(c.Key);
    // The default Error has not failed, so the warnings branch runs, and an empty config gives no
    // value warnings. The unknown key is then the only finding.
    const std::vector<Finding> findings = checkImageList("", {}, details, Error(), noDirectories);
    // Has to stop the test on a mismatch, since findings[0] is read next.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].Name, "unknown-key");
    const std::string place = c.Key.Record == "Config"  ? "the top level"
                              : c.Key.Record == "Image" ? "an image"
                                                        : "a tag";
    // The "; " belongs to the suggestion and goes when there is none. "taget" ends in "is ignored
    // by the run; did you mean "target"?", and "registry" ends at "run".
    EXPECT_EQ(findings[0].Text, "unknown key \"" + c.Key.Key + "\" in " + place +
                                    " is ignored by the run" + (c.Want.empty() ? "" : "; ") +
                                    c.Want);
  }
}

TEST(CheckTest, WarningsInFileOrderAndKeysSeenThroughAliasesOnce) {
  DecodeDetails details;
  details.UnknownKeys = {unknown("Image", "b", 7), unknown("Image", "a", 2),
                         unknown("Image", "a", 2), unknown("Image", "a", 9)};
  // Placed between the keys' lines, so the result shows that warnings of different kinds are
  // sorted together and not kind by kind.
  details.SecondDocument = {5, 1};
  const std::vector<std::string> lines =
      formatted(checkImageList("", {}, details, Error(), noDirectories));
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "l.yaml:2:3: warning: unknown key \"a\" in an image is ignored by the run [unknown-key]",
          "l.yaml:5:1: warning: a second document starts here, and the run reads only the "
          "first one [second-document]",
          "l.yaml:7:3: warning: unknown key \"b\" in an image is ignored by the run [unknown-key]",
          "l.yaml:9:3: warning: unknown key \"a\" in an image is ignored by the run "
          "[unknown-key]"}));
}

TEST(CheckTest, DecodeFailuresAreTheRunsText) {
  {
    // Type errors: one finding each, in the run's order, not sorted.
    DecodeDetails details;
    details.Failure.Kind = FailureKind::TypeErrors;
    details.Failure.TypeErrors = {{{5, 16}, "line 5: cannot unmarshal !!str `x` into []string"},
                                  {{2, 8}, "line 2: cannot unmarshal !!seq into string"}};
    // Must not show up in the result: once the decode has failed, checkImageList returns the
    // errors before it looks at unknown keys.
    details.UnknownKeys = {unknown("Config", "taget", 1)};
    const Error err(
        "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `x` into []string\n  line 2: "
        "cannot unmarshal !!seq into string");
    EXPECT_EQ(formatted(checkImageList("", {}, details, err, noDirectories)),
              (std::vector<std::string>{
                  "l.yaml:5:16: error: line 5: cannot unmarshal !!str `x` into []string",
                  "l.yaml:2:8: error: line 2: cannot unmarshal !!seq into string"}));
  }
  {
    DecodeDetails details;
    // The place is left unset, as for a failure not tied to a line, and the formatted finding then
    // goes from the file name straight to the level.
    details.Failure = {FailureKind::Other, {}, "unknown anchor 'a' referenced", {}, {}, {}};
    const Error err("yaml: unknown anchor 'a' referenced");
    EXPECT_EQ(formatted(checkImageList("", {}, details, err, noDirectories)),
              std::vector<std::string>{"l.yaml: error: yaml: unknown anchor 'a' referenced"});
    // Only the place changes, and only the prefix of the line follows it: the text stays the run's
    // own message and gains no line number.
    details.Failure.At = {3, 9};
    EXPECT_EQ(formatted(checkImageList("", {}, details, err, noDirectories)),
              std::vector<std::string>{"l.yaml:3:9: error: yaml: unknown anchor 'a' referenced"});
  }
}

// Notes on the common causes of syntax errors, found from the source.
TEST(CheckTest, SyntaxNotes) {
  // At and Problem are what the reader would report, given by hand. A note may have to be looked
  // for away from At, so its own place is part of Want.
  struct Case {
    std::string_view Source;
    Mark At;
    std::string_view Problem;
    std::string Want;  // the note, formatted; empty for none
  };
  // The notes point at the culprit itself. In "    from: docker.io/x: y" the value starts at
  // column 11 and is 11 characters long, so its colon is at 22, although the error is put at 21.
  // In the list with " #x" the error is at 4:1, but the note goes back to the "#" at 3:45. The
  // entries with an empty Want guard against false notes, such as one for ": " inside quotes.
  const Case kCases[] = {
      {"target: t\nimages:\n\t- name: a\n",
       {3, 1},
       "found character that cannot start any token",
       "l.yaml:3:1: note: a tab indents this line, and YAML indents with spaces only"},
      // The reader may stop a line after the fault.
      {"images:\n  - name: a\n  \ttags: []\nx: 1\n",
       {4, 1},
       "found a tab character that violates indentation",
       "l.yaml:3:3: note: a tab indents this line, and YAML indents with spaces only"},
      {"images:\n  - name: a\n    from: docker.io/x: y\n",
       {3, 21},
       "mapping values are not allowed in this context",
       "l.yaml:3:22: note: this value holds \": \", which starts a mapping: put the value in "
       "quotes"},
      {"images:\n  - name:app\n    tags: []\n",
       {3, 9},
       "mapping values are not allowed in this context",
       "l.yaml:2:9: note: \"name:app\" is one text: a key needs a space after its \":\""},
      {"images:\n  - name: a\n    tags: [{tag: x, platforms: [linux/amd64 #x, b]}]\n",
       {4, 1},
       "did not find expected ',' or ']'",
       "l.yaml:3:45: note: \" #\" starts a comment, so the rest of this line is not part of the "
       "value: put the value in quotes"},
      // Columns count characters, not bytes.
      {"t\xc3\xa4g: \"\xc3\xa4\" x: 1\n",
       {1, 1},
       "mapping values are not allowed in this context",
       ""},
      {"\xc3\xa4: x: y\n", {1, 5}, "mapping values are not allowed in this context", ""},
      {"a: \"\xc3\xa4\xc3\xa4 #\n", {2, 1}, "found unexpected end of stream", ""},
      {"images: [a\n", {2, 1}, "did not find expected ',' or ']'", ""},
      // A quoted value holds ": " and " #" safely.
      {"from: 'x: y' #c\n", {1, 1}, "did not find expected key", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Source));
    DecodeDetails details;
    details.Failure = {FailureKind::Syntax, c.At, std::string(c.Problem), {}, {}, {}};
    const Error err("yaml: line " + std::to_string(c.At.Line) + ": " + std::string(c.Problem));
    const std::vector<std::string> lines =
        formatted(checkImageList(c.Source, {}, details, err, noDirectories));
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "l.yaml:" + std::to_string(c.At.Line) + ":" + std::to_string(c.At.Column) +
                            ": error: " + err.Message);
    // A result without a second line counts as an empty note, so this one check serves both the
    // entries that want a note and those that want none.
    EXPECT_EQ(lines.size() > 1 ? lines[1] : "", c.Want);
    // At most one note follows the error, even if a source shows more than one likely cause.
    EXPECT_LE(lines.size(), 2u);
  }
}

TEST(CheckTest, NonAsciiColumnsInNotes) {
  DecodeDetails details;
  details.Failure = {
      FailureKind::Syntax, {1, 1}, "mapping values are not allowed in this context", {}, {}, {}};
  const std::string_view source = "fr\xc3\xb6m: x: y\n";
  const std::vector<std::string> lines = formatted(
      checkImageList(source, {}, details,
                     Error("yaml: mapping values are not allowed in this context"), noDirectories));
  ASSERT_EQ(lines.size(), 1u);  // "fröm" is no plain key of letters a-z
  details.Failure.At = {2, 1};
  const std::vector<std::string> second = formatted(checkImageList(
      "a: \xc3\xb6\xc3\xb6: y\nb\n", {}, details,
      Error("yaml: line 2: mapping values are not allowed in this context"), noDirectories));
  ASSERT_EQ(second.size(), 2u);
  // Column 6 counts characters: "a", ":", a space and two letters "ö" come before the colon. In
  // bytes it would be 8, as each "ö" takes two in UTF-8.
  EXPECT_EQ(second[1],
            "l.yaml:1:6: note: this value holds \": \", which starts a mapping: put the value in "
            "quotes");
}

// The tables below need the places the decoder reports.

TEST(CheckTest, FindingsWithPlaces) {
  // Where two findings share a place, their order is that in which checkImageList adds them: at
  // 1:1 the unknown key "taget" stands before the empty target, because unknown keys are added
  // before the value warnings. The list with "---" shows that the second document is not parsed:
  // its unclosed "junk: [" gives no error. For type errors, each note directly follows the error
  // it explains.
  const ListCase kCases[] = {
      {"taget: reg/mirror\n"
       "images:\n"
       "  - name: nginx\n"
       "    form: docker.io/library/nginx\n"
       "    tag:\n"
       "      - tag: '1.25'\n"
       "  - Name: redis\n"
       "    tags:\n"
       "      - tag: '7.2'\n"
       "        platform: [linux/amd64]\n",
       {"l.yaml:1:1: warning: unknown key \"taget\" in the top level is ignored by the run; did "
        "you mean \"target\"? [unknown-key]",
        "l.yaml:1:1: warning: target is empty, so every image is pushed to \"/<name>:<tag>\" "
        "[target-empty]",
        "l.yaml:4:5: warning: unknown key \"form\" in an image is ignored by the run; did you "
        "mean \"from\"? [unknown-key]",
        "l.yaml:5:5: warning: unknown key \"tag\" in an image is ignored by the run; did you mean "
        "\"tags\"? [unknown-key]",
        "l.yaml:7:5: warning: unknown key \"Name\" in an image is ignored by the run; did you "
        "mean \"name\"? [unknown-key]",
        "l.yaml:7:5: warning: image has an empty name [empty-name]",
        "l.yaml:9:9: warning: \":7.2\" has no platforms, so the run passes none [no-platforms]",
        "l.yaml:10:9: warning: unknown key \"platform\" in a tag is ignored by the run; did you "
        "mean \"platforms\"? [unknown-key]"}},
      {"target: reg/mirror/\n"
       "images:\n"
       "  - name: redis\n"
       "    from: docker.io/library/redis:7.2\n"
       "    tags:\n"
       "      - tag: '7.2'\n"
       "        platforms: [linux/amd64, linux/amd64]\n"
       "        platform: linux/arm64\n"
       "---\n"
       "junk: [\n",
       {"l.yaml:1:9: warning: target \"reg/mirror/\" ends in \"/\", so every image is pushed to "
        "\"reg/mirror//<name>:<tag>\" [target-trailing-slash]",
        "l.yaml:4:11: warning: from \"docker.io/library/redis:7.2\" has a tag, and the run adds "
        "another: \"FROM docker.io/library/redis:7.2:7.2\" [from-has-tag]",
        "l.yaml:7:34: warning: platform \"linux/amd64\" is listed twice for \"redis:7.2\" "
        "[duplicate-platform]",
        "l.yaml:8:9: warning: unknown key \"platform\" in a tag is ignored by the run; did you "
        "mean \"platforms\"? [unknown-key]",
        "l.yaml:9:1: warning: a second document starts here, and the run reads only the first "
        "one [second-document]"}},
      {"target: t\n"
       "images:\n"
       "  - name: a\n"
       "    tags:\n"
       "      - tag: x\n"
       "        platforms: [linux/amd64]\n"
       "      - tag: x\n"
       "        platforms: []\n",
       {"l.yaml:7:14: warning: \"a:x\" is listed again (first on line 5): its later push "
        "replaces the earlier one [duplicate-tag]",
        "l.yaml:8:20: warning: \"a:x\" has no platforms, so the run passes none [no-platforms]"}},
      // A quote left open: the note at the quote, far above the error.
      {"target: t\n"
       "images:\n"
       "  - name: 'x\n"
       "    tags: []\n",
       {"l.yaml:5:1: error: yaml: line 5: found unexpected end of stream",
        "l.yaml:3:11: note: this quote is not closed, so the text runs on from here"}},
      // A single text in place of a list or a record: the fix, with it.
      {"images:\n"
       "  - name: x\n"
       "    tags:\n"
       "      - tag: a\n"
       "        platforms: linux/amd64 # one\n"
       "  - name: y\n"
       "    tags: [latest, \"v2\"]\n",
       {"l.yaml:5:20: error: line 5: cannot unmarshal !!str `linux/a...` into []string",
        "l.yaml:5:20: note: a list is wanted here: write [linux/amd64]",
        "l.yaml:7:12: error: line 7: cannot unmarshal !!str `latest` into main.Tag",
        "l.yaml:7:12: note: each tag is a mapping: - tag: latest",
        "l.yaml:7:20: error: line 7: cannot unmarshal !!str `v2` into main.Tag",
        "l.yaml:7:20: note: each tag is a mapping: - tag: \"v2\""}},
      // A key given twice; keys merged in with "<<" are no duplicates of
      // the mapping's own.
      {"target: a\n"
       "target: t\n"
       "images:\n"
       "  - name: a\n"
       "    tags:\n"
       "      - &x {tag: x, platforms: [linux/amd64]}\n"
       "      - <<: *x\n"
       "        tag: y\n"
       "        tag: z\n"
       "    tags: [*x]\n",
       {"l.yaml:2:1: warning: key \"target\" is given again in the top level (first on line 1), "
        "and the run takes this value and drops the first [duplicate-key]",
        "l.yaml:9:9: warning: key \"tag\" is given again in a tag (first on line 8), and the run "
        "takes this value and drops the first [duplicate-key]",
        "l.yaml:10:5: warning: key \"tags\" is given again in an image (first on line 5), and the "
        "run takes this value and drops the first [duplicate-key]"}},
      {"images:\n"
       "  - name: a\n"
       "    tags:\n"
       "\t- tag: x\n",
       {"l.yaml:4:1: error: yaml: line 4: found character that cannot start any token",
        "l.yaml:4:1: note: a tab indents this line, and YAML indents with spaces only"}},
      // After a plain value the reader names the tab itself.
      {"images:\n"
       "  - name: a\n"
       "\ttags: []\n",
       {"l.yaml:3:1: error: yaml: line 3: found a tab character that violates indentation",
        "l.yaml:3:1: note: a tab indents this line, and YAML indents with spaces only"}},
      {"images:\n"
       "  - name: a\n"
       "    tags:\n"
       "      - tag: b\n"
       "        platforms: linux/amd64\n"
       "  - name: [c]\n",
       {"l.yaml:5:20: error: line 5: cannot unmarshal !!str `linux/a...` into []string",
        "l.yaml:5:20: note: a list is wanted here: write [linux/amd64]",
        "l.yaml:6:11: error: line 6: cannot unmarshal !!seq into string"}},
      // "key:value" in a block sequence is one text where a record was due.
      {"target: t\n"
       "images:\n"
       "  - name:a\n"
       "  - name: b\n"
       "    tags:\n"
       "      - tag:x\n"
       "      - [tag:y]\n",
       {"l.yaml:3:5: error: line 3: cannot unmarshal !!str `name:a` into main.Image",
        "l.yaml:3:9: note: \"name:a\" is one text: a key needs a space after its \":\"",
        "l.yaml:6:9: error: line 6: cannot unmarshal !!str `tag:x` into main.Tag",
        "l.yaml:6:12: note: \"tag:x\" is one text: a key needs a space after its \":\"",
        "l.yaml:7:9: error: line 7: cannot unmarshal !!seq into main.Tag"}},
      // An alias's error stands at the marked node, before the errors around
      // it; the notes after it still find their lines, CR LF ends included.
      {"anchors: [&a 1]\r\n"
       "images:\r\n"
       "  - name:a\r\n"
       "  - *a\r\n"
       "  - tag:x\r\n",
       {"l.yaml:3:5: error: line 3: cannot unmarshal !!str `name:a` into main.Image",
        "l.yaml:3:9: note: \"name:a\" is one text: a key needs a space after its \":\"",
        "l.yaml:1:11: error: line 1: cannot unmarshal !!int `1` into main.Image",
        "l.yaml:5:5: error: line 5: cannot unmarshal !!str `tag:x` into main.Image",
        "l.yaml:5:8: note: \"tag:x\" is one text: a key needs a space after its \":\""}},
  };
  for (const ListCase& c : kCases) {
    SCOPED_TRACE(std::string(c.Source));
    EXPECT_EQ(check(c.Source), c.Want);
  }
}

// For every list of the decoder's test tables and fuzz corpus, and every
// prefix of them, the errors put together again give the run's own text,
// each at the line that text names.
TEST(CheckTest, ErrorsAgreeWithTheDecoder) {
  std::vector<std::string> lists = decoderTestInputs();
  // Counts the failed decodes, so that the test cannot pass just because hardly any input reached
  // the checks below.
  std::size_t failures = 0;
  for (const std::string& list : lists) {
    // The bound is inclusive, so both the empty prefix and the whole list are tried. The cuts fall
    // between bytes and may split a quoted string, a bracketed list or a character of several
    // bytes.
    for (std::size_t size = 0; size <= list.size(); ++size) {
      const std::string_view source = std::string_view(list).substr(0, size);
      Config config;
      DecodeDetails details;
      const Error err = decodeImageList(source, &config, &details);
      if (!err.failed()) continue;
      ++failures;
      const std::vector<Finding> findings =
          checkImageList(source, config, details, err, noDirectories);
      // Notes are left out, as they are no part of the run's text. The pointers refer into
      // findings, which must stay unchanged while they are in use.
      std::vector<const Finding*> errors;
      for (const Finding& f : findings) {
        if (f.Level == Severity::Error) errors.push_back(&f);
      }
      ASSERT_FALSE(errors.empty()) << source;
      std::string rebuilt;
      if (details.Failure.Kind == FailureKind::TypeErrors) {
        // The reverse of splitting the type errors: the heading, then each text on a line of its
        // own after two spaces. Since the order of the errors counts in the comparison, sorting
        // them by place would break it.
        rebuilt = "yaml: unmarshal errors:";
        for (const Finding* f : errors) rebuilt += "\n  " + f->Text;
      } else {
        // A failure of another kind stops the decode at one point, so there must be exactly one
        // error, and its text is already the whole message.
        ASSERT_EQ(errors.size(), 1u) << source;
        rebuilt = errors[0]->Text;
      }
      ASSERT_EQ(rebuilt, err.Message) << source;
      // A failed decode must also have set the kind of its failure; an error message alone is not
      // enough.
      ASSERT_NE(details.Failure.Kind, FailureKind::None) << source;
      // A text that names a line is at that line.
      for (const Finding* f : errors) {
        const std::size_t at = f->Text.find("line ");
        if (at != std::string::npos && (at == 0 || f->Text.starts_with("yaml: line "))) {
          // Skips the five characters of "line "; std::stoul then stops at the colon, so "5:
          // cannot unmarshal" gives 5. It would throw if no digits followed.
          const std::size_t line = std::stoul(f->Text.substr(at + 5));
          EXPECT_EQ(f->At.Line, line) << source;
        }
      }
    }
  }
  EXPECT_GT(failures, 100u);
}

}  // namespace
}  // namespace republish
