#include "list/image_decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "list/image_list.h"
#include "test_support.h"

namespace republish {

void PrintTo(const Config& config, std::ostream* out) {
  *out << "{Target: \"" << config.Target << "\", Images: [";
  for (const Image& image : config.Images) {
    *out << "{Name: \"" << image.Name << "\", From: \"" << image.From << "\", Tags: [";
    for (const struct Tag& tag : image.Tags) {
      *out << "{Tag: \"" << tag.Tag << "\", Platforms: [";
      for (std::string_view platform : tag.Platforms) *out << '"' << platform << "\" ";
      *out << "]} ";
    }
    *out << "]} ";
  }
  *out << "]}";
}

void PrintTo(const Mark& mark, std::ostream* out) { *out << mark.Line << ":" << mark.Column; }

void PrintTo(const UnknownKey& key, std::ostream* out) {
  *out << "{" << key.Record << " \"" << key.Key << "\" " << key.At.Line << ":" << key.At.Column
       << "}";
}

void PrintTo(const TypeErrorItem& item, std::ostream* out) {
  *out << "{" << item.At.Line << ":" << item.At.Column << " \"" << item.Text << "\"}";
}

namespace {

struct DecodeCase {
  std::string_view Input;
  Config Want;
};

struct ErrorCase {
  std::string_view Input;
  std::string_view Want;
};

Config oneTag(std::string tag, TextList platforms = {}) {
  return Config{"", {Image{"a", "", {{std::move(tag), std::move(platforms)}}}}};
}

void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.Input));
    Config config;
    Error err = decodeImageList(c.Input, &config);
    EXPECT_EQ(err.Message, "");
    EXPECT_EQ(config, c.Want);
  }
}

void expectFails(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.Input));
    Config config;
    Error err = decodeImageList(c.Input, &config);
    EXPECT_EQ(err.Message, c.Want);
  }
}

const std::vector<DecodeCase> kEmptyDocuments = {
    {"", {}},
    {"# only a comment\n\n   \n# and another\n", {}},
    {"---\n---\n", {}},
    {"---\n...\n", {}},
    {"~\n", {}},
    {"null", {}},
    {"!!null ''", {}},
    {"{}", {}},
    {"target:\nimages:\n", {}},
    {"images: []\n", {}},
};

const std::vector<DecodeCase> kKeysAndValues = {
    // Keys match after scalar processing, in any form.
    {"'target': a", {"a", {}}},
    {"\"target\": a", {"a", {}}},
    {"? target\n: a\n", {"a", {}}},
    {"!!str target: a", {"a", {}}},
    {"!!binary dGFyZ2V0: a", {"a", {}}},
    // Unknown keys are skipped with values of any shape, unexamined.
    {"Target: [x]\nplatform: {a: [b]}\ntarget: t\n", {"t", {}}},
    {"junk: !!int abc\nmore: {x: !!binary '%%'}\ntarget: t\n", {"t", {}}},
    {"junk: {<<: 5}\ntarget: t\n", {"t", {}}},
    {"~: x\n'': y\ntarget: t\n", {"t", {}}},
    // The later of repeated keys wins entirely.
    {"target: a\ntarget: b\n", {"b", {}}},
    {"target: a\ntarget: ~\n", {"", {}}},
    {"images: [{name: a}]\nimages: [{name: b}, {name: c}]\n",
     {"", {Image{"b", "", {}}, Image{"c", "", {}}}}},
    {"images: [{name: a}]\nimages:\n", {}},
    {"images:\n- name: a\n  tags:\n  - platforms: [x, y]\n    platforms: [z]\n",
     {"", {Image{"a", "", {{"", {"z"}}}}}}},
    // List items: null items are empty, flow items split on "," only.
    {"images: [~, null, {}]\n", {"", {Image{}, Image{}, Image{}}}},
    {"images:\n- name: a\n  tags: [~]\n", {"", {Image{"a", "", {Tag{}}}}}},
    {"images:\n- name: a\n  tags:\n  - tag: x\n    platforms: [a b, ~, 'c',]\n",
     {"", {Image{"a", "", {{"x", {"a b", "", "c"}}}}}}},
};

const std::vector<ErrorCase> kTypeErrors = {
    {"- a\n- b\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into main.Config"},
    {"hello", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into main.Config"},
    {"\n\n42\n", "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!int `42` into main.Config"},
    {"'x'", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into main.Config"},
    {"images:\n- name: a\n  tags:\n  - tag: b\n    platforms: linux/s390\n",
     "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `linux/s390` into []string"},
    {"images:\n- name: a\n  tags:\n  - tag: b\n    platforms: linux/amd64,linux/arm64\n",
     "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `linux/a...` into []string"},
    {"images:\n- name: a\n  tags: [1.0, latest]\n",
     "yaml: unmarshal errors:\n"
     "  line 3: cannot unmarshal !!float `1.0` into main.Tag\n"
     "  line 3: cannot unmarshal !!str `latest` into main.Tag"},
    // In document order, a pair's key before its value.
    {"target: [a]\n"
     "images:\n"
     "- name: {x: 1}\n"
     "  ? [k]\n"
     "  : [v]\n"
     "  tags:\n"
     "  - tag: ok\n"
     "    platforms: true\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!seq into string\n"
     "  line 3: cannot unmarshal !!map into string\n"
     "  line 4: cannot unmarshal !!seq into string\n"
     "  line 8: cannot unmarshal !!bool `true` into []string"},
    {"images: \"x\"\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into []main.Image"},
    {"images: ''\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into []main.Image"},
    {"images: !!binary aGVsbG8gd29ybGQ=\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!binary `aGVsbG8...` into "
     "[]main.Image"},
    {"images: !local thing\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !local `thing` into []main.Image"},
    {"images: {a: 1}\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []main.Image"},
    {"images: [[a], '', 0]\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!seq into main.Image\n"
     "  line 1: cannot unmarshal !!str `` into main.Image\n"
     "  line 1: cannot unmarshal !!int `0` into main.Image"},
    // Values are cut by bytes, so a character may be split.
    {"target: t\nimages: \xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\n",
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str "
     "`\xc3\xa4\xc3\xa4\xc3\xa4\xc3...` into "
     "[]main.Image"},
    // The children of a node with a type error are not examined.
    {"target: [!!int x, *nope]\n", "yaml: unknown anchor 'nope' referenced"},
    {"target: [!!int x, {<<: 1}]\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
    // Through an alias the line is that of the marked node.
    {"list: &l\n  - a\ntarget: *l\nimages: *l\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!seq into string\n"
     "  line 2: cannot unmarshal !!str `a` into main.Image"},
    {"? &k [x]\n: v\n? *k\n: w\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!seq into string\n"
     "  line 1: cannot unmarshal !!seq into string"},
};

const std::vector<ErrorCase> kDecodeFailures = {
    {"target: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
    {"target: !!binary 'not base64!'\n", "yaml: !!binary value contains invalid base64 data"},
    {"!!int x: y\n", "yaml: cannot decode !!str `x` as a !!int"},
    {"target: *nope\n", "yaml: unknown anchor 'nope' referenced"},
    {"target: *later\nimages: &later []\n", "yaml: unknown anchor 'later' referenced"},
    {"junk: [a, {b: *nope}]\n", "yaml: unknown anchor 'nope' referenced"},
    // The first decoding failure wins over later ones and over type errors.
    {"target: [x]\nimages: !!int x\nmore: !!binary '!'\n",
     "yaml: cannot decode !!str `x` as a !!int"},
    // Anything wrong with the parse wins over a decoding failure before it.
    {"target: !!int x\nimages: [a\n", "yaml: line 3: did not find expected ',' or ']'"},
    {"target: !!int x\njunk: *nope\n", "yaml: unknown anchor 'nope' referenced"},
    {"target: !!int x\nmore:\n\t- a\n",
     "yaml: line 3: found character that cannot start any token"},
    // ...but nothing after the first document does.
    {"target: !!int x\n---\n[[[\n", "yaml: cannot decode !!str `x` as a !!int"},
};

const std::vector<DecodeCase> kAnchors = {
    {"a: &x one\nb: &x two\ntarget: *x\n", {"two", {}}},
    {"a: &my-anchor_1 one\ntarget: *my-anchor_1\n", {"one", {}}},
    {"a: &x one\nb: \"*y\"\ntarget: *x\n", {"one", {}}},
    {"a: &x one\ntarget: *x\nb: &x two\n", {"one", {}}},
    {"target: &x t\nimages: [{name: *x, from: *x}]\n", {"t", {Image{"t", "t", {}}}}},
    {"p: &p [linux/amd64, linux/arm64]\n"
     "images:\n"
     "- name: a\n"
     "  tags:\n"
     "  - {tag: x, platforms: *p}\n"
     "  - {tag: y, platforms: *p}\n",
     {"",
      {Image{"a",
             "",
             {{"x", {"linux/amd64", "linux/arm64"}}, {"y", {"linux/amd64", "linux/arm64"}}}}}}},
    // Anchors nested inside an anchored node, aliases inside aliased nodes.
    {"t: &t {tag: &n x, platforms: &p [a]}\n"
     "i: &i {name: *n, tags: [*t, {tag: *n, platforms: *p}]}\n"
     "images: [*i, *i]\n",
     {"",
      {Image{"x", "", {{"x", {"a"}}, {"x", {"a"}}}},
       Image{"x", "", {{"x", {"a"}}, {"x", {"a"}}}}}}},
    // An alias used as a key is no merge key, even when it names "<<".
    {"m: &m <<\n*m : {target: t}\n", {}},
    {"k: &k target\n*k : t\n", {"t", {}}},
};

const std::vector<DecodeCase> kAliasInsideDecodes = {
    {"&r {target: t, images: [*r]}\n", {"t", {Image{}}}},
    {"images: &l [{name: a}, {name: b, tags: *l}]\n",
     {"", {Image{"a", "", {}}, Image{"b", "", {Tag{}, Tag{}}}}}},
};

const std::vector<ErrorCase> kAliasInsideFails = {
    {"images: &x [{name: a}, *x]\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into main.Image"},
    {"images:\n- name: a\n  tags:\n  - tag: x\n    platforms: &p [a, *p]\n",
     "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!seq into string"},
    {"images: [&x {name: a, <<: *x}]\n", "yaml: anchor 'x' value contains itself"},
    {"&x {target: a, <<: *x}\n", "yaml: anchor 'x' value contains itself"},
    // Still only the first document, and the parse still wins.
    {"&r {images: [*r], target: [x]}\n---\n]]\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
    {"&r {images: [*r], target: !!int x, more: *nope}\n", "yaml: unknown anchor 'nope' referenced"},
};

const std::vector<DecodeCase> kMergeDecodes = {
    // Keys before the merge may be overwritten, keys after it overwrite it.
    {"images:\n- name: a\n  <<: {name: b, from: f}\n", {"", {Image{"b", "f", {}}}}},
    {"images:\n- <<: {name: b, from: f}\n  name: a\n", {"", {Image{"a", "f", {}}}}},
    // Of a list, the earliest listed wins.
    {"images:\n- <<: [{name: first}, {name: second, from: s}]\n", {"", {Image{"first", "s", {}}}}},
    {"b1: &b1 {name: one}\nb2: &b2 {name: two, from: f}\nimages:\n- <<: [*b1, *b2]\n",
     {"", {Image{"one", "f", {}}}}},
    {"base: &b {from: up, tags: [{tag: x}]}\nimages:\n- <<: *b\n  name: n\n",
     {"", {Image{"n", "up", {{"x", {}}}}}}},
    {"<<: {target: t}\nimages: [{name: a}]\n", {"t", {Image{"a", "", {}}}}},
    {"!!merge <<: {target: t}\n", {"t", {}}},
    {"!!merge '<<': {target: t}\n", {"t", {}}},
    {"? <<\n: {target: t}\n", {"t", {}}},
    {"!!str <<: {target: t}\n", {}},
    // A quoted "<<" is an ordinary key that matches nothing.
    {"'<<': {target: t}\n", {}},
    {"\"<<\": 5\n", {}},
    // Merges nest, and merged mappings may hold merges of their own.
    {"a: &a {target: deep}\nb: &b {<<: *a, images: [{name: x}]}\n<<: [*b, {target: no}]\n",
     {"deep", {Image{"x", "", {}}}}},
    // The same mapping merged twice is no self-reference.
    {"a: &a {target: t}\n<<: [*a, *a]\n", {"t", {}}},
};

const std::vector<ErrorCase> kSyntax = {
    {"target: a: b\n", "yaml: mapping values are not allowed in this context"},
    {"images:\n- name: a\n  tags:\n  - tag: b\n    platforms: a: b\n",
     "yaml: line 5: mapping values are not allowed in this context"},
    {"target: a\nimages: []\nx: b\ny: c\n- d\n", "yaml: line 5: did not find expected key"},
    {"target: 't'\n\timages: []\n", "yaml: line 2: found character that cannot start any token"},
    {"target: 't'\n\t# comment\n", "yaml: line 2: found character that cannot start any token"},
    {"images:\n- \tname: a\n", "yaml: line 2: found character that cannot start any token"},
    {"target: a\n\timages: []\n", "yaml: line 2: found a tab character that violates indentation"},
    {"target: \"C:\\dir\"\n", "yaml: found unknown escape character"},
    {"target: \"open\n", "yaml: line 2: found unexpected end of stream"},
    {"target: t\n---\n: : [\n", ""},
    {"%YAML 1.2\n---\ntarget: t\n", "yaml: found incompatible YAML document"},
    {"# version\n%YAML 1.2\n---\ntarget: t\n", "yaml: line 2: found incompatible YAML document"},
    {"%YAML 1.1\n---\ntarget: t\n", ""},
    {"target: \x01\n", "yaml: control characters are not allowed"},
    {"target: t\nimages: \xff\n", "yaml: invalid leading UTF-8 octet"},
    {"target: \xc3", "yaml: incomplete UTF-8 octet sequence"},
    {"target: \xc3\n", "yaml: invalid trailing UTF-8 octet"},
    {std::string_view("target: t\0", 10), "yaml: control characters are not allowed"},
};

constexpr std::string_view kNeedsMaps =
    "yaml: map merge requires map or sequence of maps as the value";

const std::vector<ErrorCase> kMergeFails = {
    {"<<: 5\n", kNeedsMaps},
    {"<<: ~\n", kNeedsMaps},
    {"<<: [a]\n", kNeedsMaps},
    {"<<: [[{target: t}]]\n", kNeedsMaps},
    {"s: &s x\n<<: *s\n", kNeedsMaps},
    {"l: &l [{target: t}]\n<<: *l\n", kNeedsMaps},
    {"s: &s x\n<<: [{target: t}, *s]\n", kNeedsMaps},
    {"images: [{name: a, <<: [x]}]\n", kNeedsMaps},
    // Items apply from the last, each checked right before it applies.
    {"<<: [5, {target: !!int x}]\n", "yaml: cannot decode !!str `x` as a !!int"},
    {"<<: [{target: !!int x}, 5]\n", kNeedsMaps},
    {"<<: [{target: [x]}, {images: 1}]\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!int `1` into []main.Image\n"
     "  line 1: cannot unmarshal !!seq into string"},
    // A merge only exists in a mapping decoded into a record.
    {"target: {<<: 5}\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
};
TEST(DecodeImageListTest, TypicalList) {
  Config config;
  Error err = decodeImageList(
      "# images to republish\n"
      "target: registry.example.com/mirror\n"
      "images:\n"
      "  - name: alpine\n"
      "    tags:\n"
      "      - tag: \"3.19\"\n"
      "        platforms: [linux/amd64, linux/arm64]\n"
      "      - tag: 1.20\n"
      "        platforms:\n"
      "          - linux/amd64\n"
      "  - name: tool\n"
      "    from: ghcr.io/example/tool\n"
      "    tags: [{tag: latest, platforms: [linux/s390x]}]\n",
      &config);
  EXPECT_EQ(err.Message, "");
  Config want{
      "registry.example.com/mirror",
      {Image{"alpine", "", {{"3.19", {"linux/amd64", "linux/arm64"}}, {"1.20", {"linux/amd64"}}}},
       Image{"tool", "ghcr.io/example/tool", {{"latest", {"linux/s390x"}}}}}};
  EXPECT_EQ(config, want);
}

TEST(DecodeImageListTest, EmptyDocumentsGiveEmptyConfig) { expectDecodes(kEmptyDocuments); }

TEST(DecodeImageListTest, TextKeptAsWritten) {
  const char* const kForms[] = {"1.20",  "010",  "0x1F", "1e3",   "yes",        "On",
                                "FALSE", ".inf", "+12",  "0b101", "2001-12-14", "1_000"};
  for (const char* form : kForms) {
    SCOPED_TRACE(form);
    Config config;
    std::string input = std::string("images:\n- name: a\n  tags:\n  - tag: ") + form + "\n";
    EXPECT_EQ(decodeImageList(input, &config).Message, "");
    EXPECT_EQ(config, oneTag(form));
  }
}

TEST(DecodeImageListTest, ScalarForms) {
  std::string prefix = "images:\n- name: a\n  tags:\n  - tag: ";
  struct Case {
    std::string Value;
    std::string Want;
  };
  const Case kCases[] = {
      {"", ""},
      {"~", ""},
      {"null", ""},
      {"Null", ""},
      {"NULL", ""},
      {"'~'", "~"},
      {"\"null\"", "null"},
      {"''", ""},
      {"!!null ~", ""},
      {"!!str ~", "~"},
      {"!!str null", "null"},
      {"!!str 1.20", "1.20"},
      {"!!float 1", "1"},
      {"!!bool yes", "yes"},
      {"!!int 0x1F", "0x1F"},
      {"!custom value", "value"},
      {"! ~", "~"},
      {"!!binary aGVsbG8=", "hello"},
      {"!!binary |\n      aGVs\n      bG8=", "hello"},
      {"'it''s'", "it's"},
      {"\"tab\\there\"", "tab\there"},
      {"plain\n      folded", "plain folded"},
      {"|\n      kept\n      lines", "kept\nlines\n"},
      {">-\n      folded\n      text", "folded text"},
      {"  spaced  ", "spaced"},
      {"\"\\u00e9\\x41\"",
       "\xc3\xa9"
       "A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Value);
    Config config;
    EXPECT_EQ(decodeImageList(prefix + c.Value + "\n", &config).Message, "");
    EXPECT_EQ(config, oneTag(c.Want));
  }
}

TEST(DecodeImageListTest, KeysAndValues) { expectDecodes(kKeysAndValues); }

TEST(DecodeImageListTest, TypeErrors) { expectFails(kTypeErrors); }

TEST(DecodeImageListTest, DecodeFailures) { expectFails(kDecodeFailures); }

TEST(DecodeImageListTest, Anchors) { expectDecodes(kAnchors); }

TEST(DecodeImageListTest, AliasInsideItsOwnNode) {
  expectDecodes(kAliasInsideDecodes);
  expectFails(kAliasInsideFails);
}

TEST(DecodeImageListTest, MergeKeys) {
  expectDecodes(kMergeDecodes);
  expectFails(kMergeFails);
}

TEST(DecodeImageListTest, AliasBudget) {
  // Counted steps: the document, the root, the key "p", the key "images" and
  // its list, the image, "tags" and its list, the tag, "platforms" and the
  // alias: eleven outside the alias, then the list and its n items inside.
  // With n items the share is (n+1)/(n+12), above 0.99 from n = 1089 on.
  auto budgetCase = [](int items) {
    return "p: &p [" + repeat("x, ", items - 1) + "x]\n" + "images:\n- tags:\n  - platforms: *p\n";
  };
  for (int items : {1087, 1088}) {
    SCOPED_TRACE(items);
    Config config;
    EXPECT_EQ(decodeImageList(budgetCase(items), &config).Message, "");
    ASSERT_EQ(config.Images.size(), 1u);
    ASSERT_EQ(config.Images[0].Tags.size(), 1u);
    EXPECT_EQ(config.Images[0].Tags[0].Platforms.size(), static_cast<std::size_t>(items));
  }
  Config config;
  EXPECT_EQ(decodeImageList(budgetCase(1089), &config).Message,
            "yaml: document contains excessive aliasing");

  // A billion laughs: nine levels of nine merged aliases.
  std::string bomb = "l0: &l0 {tag: x, platforms: [a, b, c]}\n";
  for (int level = 1; level < 9; ++level) {
    std::string previous = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    bomb += repeat(previous + ", ", 8);
    bomb += previous + "]}\n";
  }
  bomb += "images:\n- name: a\n  tags: [*l8]\n";
  EXPECT_EQ(decodeImageList(bomb, &config).Message, "yaml: document contains excessive aliasing");

  // The text replayed through aliases may reach 16 MiB and ten times the
  // list's size, not one byte more: here 27 aliases of a scalar of 1 MiB,
  // in a list padded by a comment to the size at which the limit falls
  // between 27 MiB - 6 and 27 MiB + 4 bytes.
  auto textCase = [](std::size_t size) {
    std::string list = "p: &p " + std::string(std::size_t{1} << 20, 'x') +
                       "\nimages:\n- tags:\n  - platforms: [" + repeat("*p, ", 26) + "*p]\n#";
    list.resize(size, '#');
    return list + "\n";
  };
  for (std::size_t size : {1153433u, 1153434u}) {
    SCOPED_TRACE(size);
    const std::string list = textCase(size - 1);
    ASSERT_EQ(list.size(), size);
    Config decoded;
    if (size == 1153433u) {
      EXPECT_EQ(decodeImageList(list, &decoded).Message,
                "yaml: document contains excessive aliasing");
      continue;
    }
    EXPECT_EQ(decodeImageList(list, &decoded).Message, "");
    ASSERT_EQ(decoded.Images.size(), 1u);
    ASSERT_EQ(decoded.Images[0].Tags.size(), 1u);
    EXPECT_EQ(decoded.Images[0].Tags[0].Platforms.size(), 27u);
  }
  // So do the texts inside a mapping reached through an alias.
  std::string keys = "t: &t {tag: " + std::string(std::size_t{1} << 20, 'y') + "}\n";
  keys += "images:\n- tags: [" + repeat("*t, ", 30) + "*t]\n";
  EXPECT_EQ(decodeImageList(keys, &config).Message, "yaml: document contains excessive aliasing");

  // And a value the decoder skips (a "track" rule, an unknown key's),
  // reached through an alias or a replayed merge: each image that shares it
  // pays its bytes, as the checker reads it for each.
  const std::string rule =
      "r: &r {exclude: " + std::string(std::size_t{1} << 20, 'z') + ", platforms: [a/b]}\n";
  for (const std::string& image :
       {std::string("- {name: a, track: *r}\n"), std::string("- {name: a, x-other: *r}\n")}) {
    std::string shared = rule + "images:\n";
    for (int i = 0; i < 30; ++i) shared += image;
    SCOPED_TRACE(image);
    EXPECT_EQ(decodeImageList(shared, &config).Message,
              "yaml: document contains excessive aliasing");
    std::string fewer = rule + "images:\n";
    for (int i = 0; i < 24; ++i) fewer += image;
    EXPECT_EQ(decodeImageList(fewer, &config).Message, "");
  }
  std::string merged = "b: &b {track: {exclude: " + std::string(std::size_t{1} << 20, 'z') +
                       ", platforms: [a/b]}}\nimages:\n";
  for (int i = 0; i < 30; ++i) merged += "- {<<: *b, name: a}\n";
  EXPECT_EQ(decodeImageList(merged, &config).Message, "yaml: document contains excessive aliasing");

  // Sharing one platform list over many tags is ordinary.
  for (int tags : {100, 1000}) {
    SCOPED_TRACE(tags);
    std::string shared = "images:\n- name: a\n  tags:\n  - tag: t0\n    platforms: &p [a, b, c]\n";
    for (int i = 1; i < tags; ++i) {
      shared += "  - tag: t" + std::to_string(i) + "\n    platforms: *p\n";
    }
    Config sharing;
    EXPECT_EQ(decodeImageList(shared, &sharing).Message, "");
    ASSERT_EQ(sharing.Images.size(), 1u);
    ASSERT_EQ(sharing.Images[0].Tags.size(), static_cast<std::size_t>(tags));
    EXPECT_EQ(sharing.Images[0].Tags.back().Tag, "t" + std::to_string(tags - 1));
    EXPECT_EQ(sharing.Images[0].Tags.back().Platforms, (TextList{"a", "b", "c"}));
  }
}

TEST(DecodeImageListTest, LongMergeChain) {
  // Each mapping merges the one before it: deep expansion, no recursion.
  const int kLinks = 100000;
  std::string input = "m0: &m0 {target: t}\n";
  for (int i = 1; i < kLinks; ++i) {
    input += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
             std::to_string(i - 1) + "}\n";
  }
  // Enough ordinary steps to keep the alias share within bounds.
  input += "images:\n- tags:\n  - platforms: [" + repeat("p, ", 250000) + "p]\n";
  input += "<<: *m" + std::to_string(kLinks - 1) + "\n";
  Config config;
  EXPECT_EQ(decodeImageList(input, &config).Message, "");
  EXPECT_EQ(config.Target, "t");
  ASSERT_EQ(config.Images.size(), 1u);
  EXPECT_EQ(config.Images[0].Tags[0].Platforms.size(), 250001u);
}

TEST(DecodeImageListTest, Syntax) { expectFails(kSyntax); }

TEST(DecodeImageListTest, Encodings) {
  auto utf16 = [](std::string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
    for (char c : text) {
      if (bigEndian) out += '\0';
      out += c;
      if (!bigEndian) out += '\0';
    }
    return out;
  };
  std::string_view text = "n: &n n\ntarget: t\nimages: [{name: *n}]\n";
  Config want{"t", {Image{"n", "", {}}}};
  expectDecodes({
      {"\xef\xbb\xbfn: &n n\ntarget: t\nimages: [{name: *n}]\n", want},
      {utf16(text, false), want},
      {utf16(text, true), want},
      {"target: \xe2\x82\xac\xf0\x9f\x90\xb3\n", {"\xe2\x82\xac\xf0\x9f\x90\xb3", {}}},
  });
}

TEST(DecodeImageListTest, DepthLimits) {
  struct Case {
    std::string Input;
    std::string Want;
  };
  std::string seqAtRoot =
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into main.Config";
  std::string mapAtRoot = "images: ";
  const Case kCases[] = {
      {repeat("[", 10000) + repeat("]", 10000), seqAtRoot},
      {repeat("[", 10001) + repeat("]", 10001), "yaml: exceeded max depth of 10000"},
      {"\n" + repeat("{a: ", 10001), "yaml: line 2: exceeded max depth of 10000"},
      {repeat("- ", 10000) + "x\n", seqAtRoot},
      {repeat("- ", 10001) + "x\n", "yaml: exceeded max depth of 10000"},
      {repeat("? ", 10001) + "x\n", "yaml: exceeded max depth of 10000"},
      // Flow and block levels are counted apart.
      {repeat("- ", 9999) + repeat("[", 10000) + repeat("]", 10000) + "\n", seqAtRoot},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Input.substr(0, 12));
    Config config;
    EXPECT_EQ(decodeImageList(c.Input, &config).Message, c.Want);
  }
}

TEST(DecodeImageListTest, EveryTruncationIsHandled) {
  std::string input =
      "target: reg/x  # prefix\n"
      "base: &b {from: 'up', tags: [{tag: \"1.0\", platforms: &p [a, b]}]}\n"
      "images:\n"
      "  - <<: *b\n"
      "    name: one\n"
      "  - name: two\n"
      "    tags:\n"
      "      - tag: |\n"
      "          lit\n"
      "        platforms: *p\n"
      "      - {tag: !!binary YQ==, platforms: [c]}\n";
  Config full;
  ASSERT_EQ(decodeImageList(input, &full).Message, "");
  Config want{"reg/x",
              {Image{"one", "up", {{"1.0", {"a", "b"}}}},
               Image{"two", "", {{"lit\n", {"a", "b"}}, {"a", {"c"}}}}}};
  EXPECT_EQ(full, want);
  for (std::size_t size = 0; size < input.size(); ++size) {
    SCOPED_TRACE(size);
    Config config;
    Error err = decodeImageList(std::string_view(input).substr(0, size), &config);
    if (err.failed()) {
      EXPECT_EQ(err.Message.rfind("yaml: ", 0), 0u) << err.Message;
    }
  }
}

// Every table of inputs above, for the tests that hold over all of them.
std::vector<std::string> tableInputs() {
  std::vector<std::string> inputs;
  for (const auto* table :
       {&kEmptyDocuments, &kKeysAndValues, &kAnchors, &kAliasInsideDecodes, &kMergeDecodes}) {
    for (const DecodeCase& c : *table) inputs.emplace_back(c.Input);
  }
  for (const auto* table :
       {&kTypeErrors, &kDecodeFailures, &kAliasInsideFails, &kMergeFails, &kSyntax}) {
    for (const ErrorCase& c : *table) inputs.emplace_back(c.Input);
  }
  return inputs;
}

// The inputs of the fuzz corpus.
std::vector<std::string> corpusInputs() {
  std::filesystem::path dir =
      std::filesystem::path(REPUBLISH_SOURCE_DIR) / "fuzz" / "corpus" / "decode";
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    inputs.push_back(slurp(entry.path().string()));
  }
  return inputs;
}

std::string at(Mark mark) {
  if (mark.Line == 0) return "-";
  return std::to_string(mark.Line) + ":" + std::to_string(mark.Column);
}

// The marks in one line: each record as {its place, then each field that
// was assigned with its place}, list items in brackets.
std::string describe(const TagMarks& marks) {
  std::string out = "{" + at(marks.Record);
  if (marks.Tag.Line != 0) out += " tag " + at(marks.Tag);
  if (marks.Platforms.Line != 0) {
    out += " platforms " + at(marks.Platforms) + " [";
    for (std::size_t i = 0; i < marks.PlatformItems.size(); ++i) {
      out += (i == 0 ? "" : " ") + at(marks.PlatformItems[i]);
    }
    out += "]";
  }
  return out + "}";
}

std::string describe(const ImageMarks& marks) {
  std::string out = "{" + at(marks.Record);
  if (marks.Name.Line != 0) out += " name " + at(marks.Name);
  if (marks.From.Line != 0) out += " from " + at(marks.From);
  if (marks.Tags.Line != 0) {
    out += " tags " + at(marks.Tags) + " [";
    for (const TagMarks& tag : marks.TagItems) out += describe(tag);
    out += "]";
  }
  return out + "}";
}

std::string describe(const ConfigMarks& marks) {
  std::string out = "{" + at(marks.Record);
  if (marks.Target.Line != 0) out += " target " + at(marks.Target);
  if (marks.Images.Line != 0) {
    out += " images " + at(marks.Images) + " [";
    for (const ImageMarks& image : marks.ImageItems) out += describe(image);
    out += "]";
  }
  return out + "}";
}

// Whether the marks have the shape of the config they were kept for.
bool sameShape(const Config& config, const ConfigMarks& marks) {
  if (config.Images.size() != marks.ImageItems.size()) return false;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    if (image.Tags.size() != marks.ImageItems[i].TagItems.size()) return false;
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      if (image.Tags[j].Platforms.size() != marks.ImageItems[i].TagItems[j].PlatformItems.size()) {
        return false;
      }
    }
  }
  return true;
}

// Over every input of the tables and the corpus: details change neither the
// message nor the records, their parts make the message, the marks have the
// records' shape, and decoding from the whole kept document agrees with the
// streaming decode.
TEST(DecodeDetailsTest, SameResultWithAndWithoutDetails) {
  std::vector<std::string> inputs = tableInputs();
  for (std::string& input : corpusInputs()) inputs.push_back(std::move(input));
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    Config plain;
    Error want = decodeImageList(input, &plain);
    Config config;
    DecodeDetails details;
    EXPECT_EQ(decodeImageList(input, &config, &details).Message, want.Message);
    EXPECT_EQ(failureMessage(details.Failure), want.Message);
    if (details.Failure.Kind != FailureKind::TypeErrors) {
      EXPECT_TRUE(details.Failure.TypeErrors.empty());
    }
    if (!want.failed()) {
      EXPECT_EQ(config, plain);
      EXPECT_TRUE(sameShape(config, details.Marks)) << describe(details.Marks);
    }
    Config kept;
    ImageDecoder keeping(input, &kept, nullptr, ImageDecoder::Pass::KeepingAll);
    EXPECT_EQ(keeping.run().Message, want.Message);
    EXPECT_FALSE(keeping.gaveUp());
    if (!want.failed()) {
      EXPECT_EQ(kept, plain);
    }
  }
}

TEST(DecodeDetailsTest, Marks) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  const Case kCases[] = {
      {"", "{-}"},
      {"~\n", "{1:1}"},
      {"target: reg\n"
       "images:\n"
       "- name: a\n"
       "  from: b\n"
       "  tags:\n"
       "  - tag: t\n"
       "    platforms: [x, y]\n"
       "  - {tag: u, platforms: [\xc3\xa4, z]}\n",
       "{1:1 target 1:9 images 3:1 [{3:3 name 3:9 from 4:9 tags 6:3 "
       "[{6:5 tag 6:10 platforms 7:16 [7:17 7:20]}{8:5 tag 8:11 platforms 8:25 [8:26 8:29]}]}]}"},
      // Through an alias or a merge, the place of the marked node.
      {"p: &p [a, b]\nimages:\n- tags:\n  - platforms: *p\n    tag: &t !!str x\n  - tag: *t\n",
       "{1:1 images 3:1 [{3:3 tags 4:3 [{4:5 tag 5:10 platforms 1:4 [1:8 1:11]}{6:5 tag 5:10}]}]}"},
      {"b: &b {name: x, from: y}\nimages:\n- <<: *b\n  from: f\n",
       "{1:1 images 3:1 [{3:3 name 1:14 from 4:9}]}"},
      {"images:\n- <<: [{name: a}, {name: b, from: c}]\n",
       "{1:1 images 2:1 [{2:3 name 2:15 from 2:35}]}"},
      // The last assignment wins; a null assigns; a type error does not.
      {"target: a\ntarget: b\n", "{1:1 target 2:9}"},
      {"images: [{name: a}, {}]\nimages: [{name: b}]\n", "{1:1 images 2:9 [{2:10 name 2:17}]}"},
      {"target: a\ntarget: ~\nimages: [x]\nimages:\n", "{1:1 target 2:9 images 4:8 []}"},
      {"target: x\ntarget: [y]\nimages: [a, ~, {name: n}]\n",
       "{1:1 target 1:9 images 3:9 [{3:13}{3:16 name 3:23}]}"},
      // A root that is not a mapping leaves the record unmarked.
      {"[a]\n", "{-}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    Config config;
    DecodeDetails details;
    decodeImageList(c.Input, &config, &details);
    EXPECT_EQ(describe(details.Marks), c.Want);
    EXPECT_TRUE(sameShape(config, details.Marks));
  }
}

TEST(DecodeDetailsTest, UnknownKeys) {
  struct Case {
    std::string_view Input;
    std::vector<UnknownKey> Want;
  };
  const Case kCases[] = {
      {"target: t\nimages: []\n", {}},
      {"Target: x\nimages:\n- name: a\n  tag: t\n  tags:\n  - tag: x\n    platform: [a]\n",
       {{"Config", "Target", {1, 1}}, {"Image", "tag", {4, 3}}, {"Tag", "platform", {7, 5}}}},
      // Merged keys, and keys reached through an alias, at the marked place.
      {"b: &b {nam: x}\nimages:\n- <<: *b\n  <<: {form: y}\n",
       {{"Config", "b", {1, 1}}, {"Image", "nam", {1, 8}}, {"Image", "form", {4, 8}}}},
      {"k: &k junk\n*k : t\n", {{"Config", "k", {1, 1}}, {"Config", "junk", {1, 4}}}},
      // Keys after scalar processing; null and quoted forms are keys too.
      {"'<<': {target: t}\n~: x\n'': y\n!!binary anVuaw==: z\n\"a\\tb\": w\n",
       {{"Config", "<<", {1, 1}},
        {"Config", "~", {2, 1}},
        {"Config", "", {3, 1}},
        {"Config", "junk", {4, 1}},
        {"Config", "a\tb", {5, 1}}}},
      // Keys inside a skipped value or a value of the wrong shape are no
      // record's keys.
      {"junk: {a: 1}\ntarget: {b: 2}\n", {{"Config", "junk", {1, 1}}}},
      // A restart starts the list afresh.
      {"&r {junk: 1, images: [*r]}\n",
       {{"Config", "junk", {1, 5}}, {"Image", "junk", {1, 5}}, {"Image", "images", {1, 14}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    Config config;
    DecodeDetails details;
    decodeImageList(c.Input, &config, &details);
    EXPECT_EQ(details.UnknownKeys, c.Want);
  }
}

TEST(DecodeDetailsTest, FailureParts) {
  struct Case {
    std::string_view Input;
    FailureKind Kind;
    Mark At;
    std::string_view Problem;
    std::vector<TypeErrorItem> TypeErrors;
  };
  const Case kCases[] = {
      {"target: t\n", FailureKind::None, {}, "", {}},
      {"target: a: b\n",
       FailureKind::Syntax,
       {1, 10},
       "mapping values are not allowed in this context",
       {}},
      {"target: 't'\n\timages: []\n",
       FailureKind::Syntax,
       {2, 1},
       "found character that cannot start any token",
       {}},
      {"target: \xff\n", FailureKind::Syntax, {}, "invalid leading UTF-8 octet", {}},
      {"%YAML 1.2\n---\n", FailureKind::Syntax, {1, 1}, "found incompatible YAML document", {}},
      {"target: [a]\nimages:\n- {name: x}\n- 5\n",
       FailureKind::TypeErrors,
       {},
       "",
       {{{1, 9}, "line 1: cannot unmarshal !!seq into string"},
        {{4, 3}, "line 4: cannot unmarshal !!int `5` into main.Image"}}},
      {"target: *nope\n", FailureKind::Other, {1, 9}, "unknown anchor 'nope' referenced", {}},
      {"target: [x]\nimages: !!int abc\n",
       FailureKind::Other,
       {2, 9},
       "cannot decode !!str `abc` as a !!int",
       {}},
      {"target: !!binary '!'\n",
       FailureKind::Other,
       {1, 9},
       "!!binary value contains invalid base64 data",
       {}},
      {"images:\n- <<: [{name: a}, 5]\n",
       FailureKind::Other,
       {2, 19},
       "map merge requires map or sequence of maps as the value",
       {}},
      {"&x {target: a, <<: *x}\n",
       FailureKind::Other,
       {1, 20},
       "anchor 'x' value contains itself",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    Config config;
    DecodeDetails details;
    decodeImageList(c.Input, &config, &details);
    EXPECT_EQ(details.Failure.Kind, c.Kind);
    EXPECT_EQ(details.Failure.At, c.At);
    EXPECT_EQ(details.Failure.Problem, c.Problem);
    EXPECT_EQ(details.Failure.TypeErrors, c.TypeErrors);
  }
}

TEST(DecodeDetailsTest, SecondDocument) {
  struct Case {
    std::string_view Input;
    Mark Want;
  };
  const Case kCases[] = {
      {"", {}},
      {"target: t\n", {}},
      {"target: t\n...\n# done\n", {}},
      {"target: t\n---\ntarget: u\n", {2, 1}},
      {"target: [x]\n--- ]]\n", {2, 1}},
      {"target: t\n...\n%YAML 1.1\n---\n", {3, 1}},
      {"---\n---\n", {2, 1}},
      // The place of the failure met while looking.
      {"target: t\n...\n\t- a\n", {3, 1}},
      // No first document to the end: nothing is looked at.
      {"target: [\n---\n", {}},
      {"&r {images: [*r]}\n---\n", {2, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Input));
    Config config;
    DecodeDetails details;
    decodeImageList(c.Input, &config, &details);
    EXPECT_EQ(details.SecondDocument, c.Want);
  }
}

// A version directive of 1.2 fails exactly as one of 1.3, which libyaml
// refuses itself.
TEST(DecodeImageListTest, VersionOneTwoFailsAsOneThree) {
  std::vector<std::string> inputs = tableInputs();
  for (std::string& input : corpusInputs()) inputs.push_back(std::move(input));
  for (const char* input : {"%YAML 1.2\n", "%YAML 1.2\n%YAML 1.2\n---\n",
                            "%TAG ! !x\n%YAML 1.2\n---\n", "%YAML 1.2\n---\n[a\n"}) {
    inputs.emplace_back(input);
  }
  int compared = 0;
  for (const std::string& input : inputs) {
    if (input.find("%YAML 1.2") == std::string::npos) continue;
    SCOPED_TRACE(input);
    std::string rewritten = input;
    for (std::size_t at = rewritten.find("%YAML 1.2"); at != std::string::npos;
         at = rewritten.find("%YAML 1.2", at + 1)) {
      rewritten[at + 8] = '3';
    }
    Config config;
    Config oracle;
    EXPECT_EQ(decodeImageList(input, &config).Message, decodeImageList(rewritten, &oracle).Message);
    ++compared;
  }
  EXPECT_GE(compared, 8);
  Config config;
  EXPECT_EQ(decodeImageList("%YAML 1.2\n", &config).Message,
            "yaml: found incompatible YAML document");
  EXPECT_EQ(decodeImageList("%TAG ! !x\n%YAML 1.2\n---\n", &config).Message,
            "yaml: line 2: found incompatible YAML document");
}

TEST(DecodeImageListTest, FoundTagOfATaggedScalar) {
  expectFails({
      {"target: !!int 2001-12-14\n", "yaml: cannot decode !!timestamp `2001-12-14` as a !!int"},
      {"target: !!float 2001-12-14 10:00:00\n",
       "yaml: cannot decode !!timestamp `2001-12-14 10:00:00` as a !!float"},
      {"target: !!int '2001-12-14'\n", "yaml: cannot decode !!timestamp `2001-12-14` as a !!int"},
      {"platforms: 2001-12-14\nimages:\n- tags:\n  - platforms: 2001-12-14\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!timestamp `2001-12-14` into "
       "[]string"},
  });
}

// Running out of memory while decoding gives the reader's own text instead
// of ending the process. The child process decodes under an address-space
// limit an input whose type errors alone need more than that.
TEST(DecodeImageListTest, OutOfMemory) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
  }
  // 1.5 million type errors of about 50 bytes each: some 75 MB of text.
  std::string input = "images: [" + repeat("1,", 1500000) + "]\n";
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child never returns into the test framework.
    int status = 0;
    try {
      Config unlimited;
      if (decodeImageList(input, &unlimited).Message.rfind("yaml: unmarshal errors:\n", 0) != 0) {
        status |= 8;
      }
      for (bool withDetails : {false, true}) {
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = currentAddressSpace() + (48u << 20);
        setrlimit(RLIMIT_AS, &limit);
        Config config;
        DecodeDetails details;
        Error err = decodeImageList(input, &config, withDetails ? &details : nullptr);
        if (err.Message != "yaml: out of memory") status |= withDetails ? 2 : 1;
        if (withDetails && (details.Failure.Kind != FailureKind::Other ||
                            details.Failure.Problem != "out of memory")) {
          status |= 4;
        }
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_AS, &limit);
      }
    } catch (...) {
      status |= 16;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

std::vector<std::string> decoderTestInputs() {
  std::vector<std::string> inputs = tableInputs();
  for (std::string& input : corpusInputs()) inputs.push_back(std::move(input));
  return inputs;
}

}  // namespace republish
