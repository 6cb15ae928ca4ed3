#include "remote/read_back.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "list/image_decoder.h"
#include "registry/digest.h"

namespace republish {
namespace {

constexpr char kBase[] = "https://reg.test/v2/";
constexpr char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
constexpr char kOciImage[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kDockerList[] = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr char kDockerImage[] = "application/vnd.docker.distribution.manifest.v2+json";

std::string sha256(const std::string& body) {
  std::string digest;
  EXPECT_FALSE(digestOf(body, "sha256:" + std::string(64, '0'), &digest).failed());
  return digest;
}

// A registry at reg.test that serves what was put in it, by digest and by
// tag, and counts what it was asked.
class FakeRegistry : public HttpTransport {
 public:
  std::string put(const std::string& repository, const std::string& body, const std::string& type) {
    std::string digest = sha256(body);
    manifests_[repository + "@" + digest] = {body, type};
    return digest;
  }
  // Serves body for a digest it is not the content of.
  void tamper(const std::string& repository, const std::string& digest, const std::string& body) {
    manifests_[repository + "@" + digest].first = body;
  }
  void tag(const std::string& repository, const std::string& tag, const std::string& digest) {
    tags_[repository + ":" + tag] = digest;
  }
  std::string blob(const std::string& repository, const std::string& body) {
    std::string digest = sha256(body);
    blobs_[repository + "@" + digest] = body;
    return digest;
  }
  // An image of one platform and layers, as a manifest of the type given.
  std::string image(const std::string& repository, const std::string& platform,
                    const std::vector<std::string>& layers, const std::string& type,
                    const std::string& created = "") {
    const std::size_t slash = platform.find('/');
    const std::string config =
        blob(repository, "{\"os\":\"" + platform.substr(0, slash) + "\",\"architecture\":\"" +
                             platform.substr(slash + 1) + "\",\"created\":\"" + created + "\"}");
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + type +
                       "\",\"config\":{\"digest\":\"" + config + "\"},\"layers\":[";
    for (std::size_t i = 0; i < layers.size(); ++i) {
      body += (i > 0 ? "," : "") + std::string("{\"digest\":\"") + sha256(layers[i]) + "\"}";
    }
    return put(repository, body + "]}", type);
  }
  // An index of (platform, digest) entries; "unknown/unknown" makes an
  // attestation entry.
  std::string index(const std::string& repository,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    const std::string& type) {
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + type + "\",\"manifests\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& platform = entries[i].first;
      const std::size_t slash = platform.find('/');
      body += (i > 0 ? "," : "") + std::string("{\"digest\":\"") + entries[i].second +
              "\",\"platform\":{\"os\":\"" + platform.substr(0, slash) + "\",\"architecture\":\"" +
              platform.substr(slash + 1) + "\"}}";
    }
    return put(repository, body + "]}", type);
  }

  void send(HttpBatch& batch) override {
    HttpRequest request;
    for (std::size_t n = 0; batch.next(&request); ++n) batch.answer(n, serve(request));
  }

  std::size_t Gets = 0;
  std::size_t Heads = 0;

 private:
  HttpResponse serve(const HttpRequest& request) {
    {
      HttpResponse answer;
      answer.Attempts = 1;
      answer.Status = 404;
      answer.Body = R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})";
      std::string path = request.Url.substr(std::string(kBase).size());
      if (path.empty()) {
        answer.Status = 200;
        answer.Body.clear();
      } else if (const std::size_t at = path.find("/manifests/"); at != std::string::npos) {
        const std::string repository = path.substr(0, at);
        std::string reference = path.substr(at + 11);
        ++(request.Head ? Heads : Gets);
        if (!isDigest(reference)) {
          const auto tagged = tags_.find(concat({repository, ":", reference}));
          reference = tagged == tags_.end() ? "" : tagged->second;
        }
        const auto found = manifests_.find(concat({repository, "@", reference}));
        if (found != manifests_.end()) {
          answer.Status = 200;
          answer.Digest = reference;
          answer.ContentType = found->second.second;
          answer.Body = request.Head ? "" : found->second.first;
        }
      } else if (const std::size_t blobAt = path.find("/blobs/"); blobAt != std::string::npos) {
        const auto found = blobs_.find(path.substr(0, blobAt) + "@" + path.substr(blobAt + 7));
        if (found != blobs_.end()) {
          answer.Status = 200;
          answer.Body = found->second;
        }
      }
      return answer;
    }
  }

  std::map<std::string, std::pair<std::string, std::string>> manifests_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, std::string> blobs_;
};

PushedLine pushedLine(std::uint64_t line, const std::string& tag, const std::string& platforms) {
  return {line, "2027-01-04T21:00:00Z | Image: app | Tag: " + tag + " | Platforms: " + platforms +
                    " | Pushed to: reg.test/mirror/app:" + tag + " | Duration: 1.2s"};
}

const CredentialLookup kNoLogin = [](std::string_view, Credential*) { return Error(); };

// Each way a pushed target can stand, read back against its source: the
// verdict, its reason and what became of the digest.
TEST(ReadBackTest, ProvesWhatTheTargetsHold) {
  std::string why;
  if (!canCheckDigests(&why)) GTEST_SKIP() << why;
  const std::string list =
      "target: reg.test/mirror\n"
      "images:\n"
      "  - name: app\n"
      "    from: reg.test/src/app\n"
      "    tags:\n"
      "      - {tag: kept, platforms: [linux/amd64, linux/arm64]}\n"
      "      - {tag: sub, platforms: [linux/arm64]}\n"
      "      - {tag: order, platforms: [linux/arm64, linux/amd64]}\n"
      "      - {tag: gone, platforms: [linux/amd64]}\n"
      "      - {tag: plats, platforms: [linux/amd64, linux/arm64]}\n"
      "      - {tag: other, platforms: [linux/amd64, linux/arm64]}\n"
      "      - {tag: moved, platforms: [linux/amd64, linux/arm64]}\n"
      "      - {tag: docker, platforms: [linux/amd64]}\n"
      "      - {tag: lies, platforms: [linux/amd64]}\n";
  Config config;
  ASSERT_EQ(decodeImageList(list, &config).Message, "");
  FakeRegistry registry;
  const std::string src = "src/app";
  const std::string dst = "mirror/app";
  // The source: an OCI index of two images, pushed to every source tag.
  const std::string amd = registry.image(src, "linux/amd64", {"a"}, kOciImage);
  const std::string arm = registry.image(src, "linux/arm64", {"b"}, kOciImage);
  const std::string both =
      registry.index(src, {{"linux/amd64", amd}, {"linux/arm64", arm}}, kOciIndex);
  for (const char* tag : {"kept", "sub", "order", "gone", "plats", "other", "lies"}) {
    registry.tag(src, tag, both);
  }
  // The targets' images are the source's, copied into the mirror.
  registry.image(dst, "linux/amd64", {"a"}, kOciImage);
  registry.image(dst, "linux/arm64", {"b"}, kOciImage);
  registry.tag(dst, "kept",
               registry.index(dst, {{"linux/amd64", amd}, {"linux/arm64", arm}}, kOciIndex));
  const std::string attestation = registry.image(dst, "unknown/unknown", {"p"}, kOciImage);
  registry.tag(
      dst, "sub",
      registry.index(dst, {{"linux/arm64", arm}, {"unknown/unknown", attestation}}, kOciIndex));
  registry.tag(dst, "order",
               registry.index(dst, {{"linux/arm64", arm}, {"linux/amd64", amd}}, kOciIndex));
  registry.tag(dst, "plats", registry.index(dst, {{"linux/amd64", amd}}, kOciIndex));
  const std::string foreign = registry.image(dst, "linux/amd64", {"x"}, kOciImage);
  registry.tag(dst, "other",
               registry.index(dst, {{"linux/amd64", foreign}, {"linux/arm64", arm}}, kOciIndex));
  // moved: the target holds the source as it was; the source's tag names
  // new images since.
  registry.tag(dst, "moved",
               registry.index(dst, {{"linux/amd64", amd}, {"linux/arm64", arm}}, kOciIndex));
  const std::string amd2 = registry.image(src, "linux/amd64", {"a2"}, kOciImage);
  const std::string arm2 = registry.image(src, "linux/arm64", {"b2"}, kOciImage);
  registry.tag(src, "moved",
               registry.index(src, {{"linux/amd64", amd2}, {"linux/arm64", arm2}}, kOciIndex));
  // docker: a source in Docker's types, written anew in OCI's with the
  // same layers.
  const std::string dockerAmd = registry.image(src, "linux/amd64", {"d"}, kDockerImage);
  registry.tag(src, "docker", registry.index(src, {{"linux/amd64", dockerAmd}}, kDockerList));
  const std::string ociAmd = registry.image(dst, "linux/amd64", {"d"}, kOciImage, "again");
  registry.tag(dst, "docker", ociAmd);
  // lies: a single image whose platform is not the one asked.
  registry.tag(dst, "lies", registry.image(dst, "linux/arm64", {"a"}, kOciImage));

  const std::vector<PushedLine> lines = {
      pushedLine(3, "kept", "linux/amd64,linux/arm64"),
      pushedLine(4, "sub", "linux/arm64"),
      pushedLine(5, "order", "linux/arm64,linux/amd64"),
      pushedLine(6, "gone", "linux/amd64"),
      pushedLine(7, "plats", "linux/amd64,linux/arm64"),
      pushedLine(8, "other", "linux/amd64,linux/arm64"),
      pushedLine(9, "moved", "linux/amd64,linux/arm64"),
      pushedLine(10, "docker", "linux/amd64"),
      pushedLine(11, "lies", "linux/amd64"),
      pushedLine(12, "unlisted", "linux/amd64"),
  };
  const ReadBack back = readBackWith(&config, "", lines, {}, nullptr, registry, kNoLogin);
  ASSERT_EQ(back.Tags.size(), lines.size());
  struct Expected {
    Proof State;
    std::string Reason;
    bool Kept;
    std::vector<std::string> Changes;
  };
  const std::vector<Expected> expected = {
      {Proof::Proven, "", true, {}},
      {Proof::Proven, "", false, {"subset", "attestations added"}},
      {Proof::Proven, "", false, {"another order"}},
      {Proof::Unproven, "missing", false, {}},
      {Proof::Unproven, "other platforms", false, {"subset"}},
      {Proof::Unproven, "other content", false, {"another index"}},
      {Proof::Unproven, "source moved since the run", false, {"another index"}},
      {Proof::Proven, "", false, {"media types converted", "one image for an index"}},
      {Proof::Unproven, "other platforms", false, {"one image for an index", "subset"}},
      {Proof::Unknown, "not readable", false, {}},
  };
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const TagProof& proof = back.Tags[k].Proof;
    SCOPED_TRACE(lines[k].Text + " " + proofText(proof));
    EXPECT_EQ(back.Tags[k].Line, lines[k].Line);
    EXPECT_EQ(proof.State, expected[k].State);
    EXPECT_EQ(proof.Reason, expected[k].Reason);
    EXPECT_EQ(proof.DigestKept, expected[k].Kept);
    EXPECT_EQ(proof.DigestChanges, expected[k].Changes);
  }
  EXPECT_EQ(back.Tags[0].Proof.TargetDigest, both);
  EXPECT_EQ(back.Tags[0].Proof.Platforms,
            (std::vector<PlatformDigests>{{"linux/amd64", amd, amd}, {"linux/arm64", arm, arm}}));
  EXPECT_EQ(back.Tags[5].Proof.Platforms[0], (PlatformDigests{"linux/amd64", amd, foreign}));
  EXPECT_EQ(back.Tags[9].Proof.Detail,
            "the list names no tag with its name, tag, platforms and target");
  EXPECT_EQ(back.Tags[9].Target, "");
  // Each tag not proven is an error at its line, named by its reason.
  std::vector<std::pair<std::size_t, std::string>> places;
  for (const Finding& finding : back.Findings) {
    EXPECT_EQ(finding.Level, Severity::Error) << finding.Text;
    places.emplace_back(finding.At.Line, finding.Name);
  }
  EXPECT_EQ(places, (std::vector<std::pair<std::size_t, std::string>>{{6, "target-missing"},
                                                                      {7, "target-platforms"},
                                                                      {8, "target-content"},
                                                                      {9, "source-moved"},
                                                                      {11, "target-platforms"},
                                                                      {12, "target-unreadable"}}));
}

// With the sources' digests from the run's start, a target that holds
// another image of the source's repository is other content when the
// source stayed, and the source moved only when it did.
TEST(ReadBackTest, TheSourcesAtTheStartTellAMoveFromAWrongPush) {
  std::string why;
  if (!canCheckDigests(&why)) GTEST_SKIP() << why;
  Config config;
  ASSERT_EQ(decodeImageList("target: reg.test/mirror\nimages:\n  - name: app\n    from: "
                            "reg.test/src/app\n    tags:\n      - {tag: \"1\", platforms: "
                            "[linux/amd64]}\n      - {tag: \"2\", platforms: [linux/amd64]}\n",
                            &config)
                .Message,
            "");
  FakeRegistry registry;
  const std::string one = registry.image("src/app", "linux/amd64", {"1"}, kOciImage);
  const std::string two = registry.image("src/app", "linux/amd64", {"2"}, kOciImage);
  const std::string three = registry.image("src/app", "linux/amd64", {"3"}, kOciImage);
  registry.image("mirror/app", "linux/amd64", {"2"}, kOciImage);
  registry.image("mirror/app", "linux/amd64", {"1"}, kOciImage);
  // 1 stayed, and its target holds tag 2's image; 2 moved to a third.
  registry.tag("src/app", "1", one);
  registry.tag("src/app", "2", three);
  registry.tag("mirror/app", "1", two);
  registry.tag("mirror/app", "2", two);
  const std::vector<PushedLine> lines = {pushedLine(2, "1", "linux/amd64"),
                                         pushedLine(3, "2", "linux/amd64")};
  const ReadBack guessed = readBackWith(&config, "", lines, {}, nullptr, registry, kNoLogin);
  ASSERT_EQ(guessed.Tags.size(), 2u);
  // Without them, both look moved: the source's repository holds tag 2's image.
  EXPECT_EQ(guessed.Tags[0].Proof.Reason, "source moved since the run");
  EXPECT_EQ(guessed.Tags[1].Proof.Reason, "source moved since the run");
  const std::map<std::string, std::string> atStart = {{"reg.test/src/app:1", one},
                                                      {"reg.test/src/app:2", two}};
  const std::size_t heads = registry.Heads;
  const ReadBack known = readBackWith(&config, "", lines, {}, &atStart, registry, kNoLogin);
  ASSERT_EQ(known.Tags.size(), 2u);
  EXPECT_EQ(known.Tags[0].Proof.Reason, "other content");
  EXPECT_EQ(known.Tags[1].Proof.Reason, "source moved since the run");
  EXPECT_EQ(known.Tags[1].Proof.Detail, "reg.test/src/app:2 was " + two +
                                            " as the run started and is " + three +
                                            " now: linux/amd64 " + two + ", the source's " + three);
  // No HEAD of the source's repository is needed then: the targets' only.
  EXPECT_EQ(registry.Heads - heads, 2u);
}

// Hostile answers: a target's index that is not what its digest says, and
// one that is not a manifest, are not readable, never proven; the first is
// a registry-content finding of its own.
TEST(ReadBackTest, ContentThatIsNotItsDigestProvesNothing) {
  std::string why;
  if (!canCheckDigests(&why)) GTEST_SKIP() << why;
  Config config;
  ASSERT_EQ(decodeImageList("target: reg.test/mirror\nimages:\n  - name: app\n    from: "
                            "reg.test/src/app\n    tags:\n      - {tag: \"1\", platforms: "
                            "[linux/amd64]}\n      - {tag: \"2\", platforms: [linux/amd64]}\n",
                            &config)
                .Message,
            "");
  FakeRegistry registry;
  const std::string amd = registry.image("src/app", "linux/amd64", {"a"}, kOciImage);
  const std::string source = registry.index("src/app", {{"linux/amd64", amd}}, kOciIndex);
  registry.tag("src/app", "1", source);
  registry.tag("src/app", "2", source);
  const std::string attestation = registry.image("mirror/app", "unknown/unknown", {"p"}, kOciImage);
  const std::string pushed = registry.index(
      "mirror/app", {{"linux/amd64", amd}, {"unknown/unknown", attestation}}, kOciIndex);
  registry.tag("mirror/app", "1", pushed);
  registry.tamper("mirror/app", pushed,
                  "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciIndex) +
                      "\",\"manifests\":[{\"digest\":\"" + amd +
                      "\",\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}]}");
  registry.tag("mirror/app", "2", registry.put("mirror/app", "[1,2,3]", kOciIndex));
  const ReadBack back = readBackWith(
      &config, "", {pushedLine(2, "1", "linux/amd64"), pushedLine(3, "2", "linux/amd64")}, {},
      nullptr, registry, kNoLogin);
  ASSERT_EQ(back.Tags.size(), 2u);
  for (const VerifiedTag& tag : back.Tags) {
    EXPECT_EQ(tag.Proof.State, Proof::Unknown) << proofText(tag.Proof);
    EXPECT_EQ(tag.Proof.Reason, "not readable");
  }
  std::vector<std::string> names;
  for (const Finding& finding : back.Findings) names.emplace_back(finding.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"registry-content", "target-unreadable"}));
}

// A target that keeps its source's digest costs a HEAD and no GET of its
// own: the source's index, read once, is the target's.
TEST(ReadBackTest, AKeptDigestCostsAHead) {
  std::string why;
  if (!canCheckDigests(&why)) GTEST_SKIP() << why;
  Config config;
  ASSERT_EQ(decodeImageList("target: reg.test/mirror\nimages:\n  - name: app\n    from: "
                            "reg.test/src/app\n    tags:\n      - {tag: kept, platforms: "
                            "[linux/amd64, linux/arm64]}\n",
                            &config)
                .Message,
            "");
  FakeRegistry registry;
  const std::string amd = registry.image("src/app", "linux/amd64", {"a"}, kOciImage);
  const std::string arm = registry.image("src/app", "linux/arm64", {"b"}, kOciImage);
  const std::vector<std::pair<std::string, std::string>> entries = {{"linux/amd64", amd},
                                                                    {"linux/arm64", arm}};
  registry.tag("src/app", "kept", registry.index("src/app", entries, kOciIndex));
  registry.tag("mirror/app", "kept", registry.index("mirror/app", entries, kOciIndex));
  const ReadBack back =
      readBackWith(&config, "", {pushedLine(2, "kept", "linux/amd64,linux/arm64")}, {}, nullptr,
                   registry, kNoLogin);
  ASSERT_EQ(back.Tags.size(), 1u);
  EXPECT_EQ(back.Tags[0].Proof.State, Proof::Proven);
  EXPECT_EQ(registry.Gets, 1u);
  EXPECT_EQ(registry.Heads, 1u);
  EXPECT_TRUE(back.Findings.empty());
  // Without a list, nothing is asked and every tag is not known.
  const ReadBack unread =
      readBackWith(nullptr, "the run's list cannot be read: x",
                   {pushedLine(2, "kept", "linux/amd64")}, {}, nullptr, registry, kNoLogin);
  ASSERT_EQ(unread.Tags.size(), 1u);
  EXPECT_EQ(unread.Tags[0].Proof.State, Proof::Unknown);
  EXPECT_EQ(unread.Tags[0].Proof.Detail, "the run's list cannot be read: x");
  EXPECT_EQ(registry.Gets, 1u);
}

// What a retry makes of each proof: a build mends a missing target, other
// platforms, other content and a moved source; a proof not told, or a
// reason it does not know, is never built blind.
TEST(ReadBackTest, ARebuildMendsWhatItCan) {
  const struct {
    Proof State;
    const char* Reason;
    bool Mends;
  } cases[] = {
      {Proof::Unproven, "missing", true},
      {Proof::Unproven, "other platforms", true},
      {Proof::Unproven, "other content", true},
      {Proof::Unproven, "source moved since the run", true},
      {Proof::Unknown, "not readable", false},
      {Proof::Unproven, "not readable", false},
      {Proof::Unknown, "missing", false},
      {Proof::Proven, "", false},
      {Proof::Unproven, "something else", false},
      {Proof::Unproven, "", false},
  };
  for (const auto& c : cases) {
    TagProof proof;
    proof.State = c.State;
    proof.Reason = c.Reason;
    EXPECT_EQ(rebuildMends(proof), c.Mends) << c.Reason;
  }
}

// A read-back sorted for a retry, against a registry: the missing target
// is to be built again at its place in the list, the proven one is not, and
// a line the list does not name, or a registry that cannot be asked, is
// not known. A tag named by two lines is built once; one of its lines not
// known does not hold it back.
TEST(ReadBackTest, TheUnprovenTagsOfARetry) {
  std::string why;
  if (!canCheckDigests(&why)) GTEST_SKIP() << why;
  Config config;
  ASSERT_EQ(decodeImageList("target: reg.test/mirror\nimages:\n  - name: app\n    from: "
                            "reg.test/src/app\n    tags:\n      - {tag: kept, platforms: "
                            "[linux/amd64]}\n      - {tag: gone, platforms: [linux/amd64]}\n"
                            "  - name: other\n    tags:\n      - {tag: \"1\", platforms: "
                            "[linux/amd64]}\n",
                            &config)
                .Message,
            "");
  FakeRegistry registry;
  const std::string amd = registry.image("src/app", "linux/amd64", {"a"}, kOciImage);
  registry.tag("src/app", "kept", amd);
  registry.tag("src/app", "gone", amd);
  registry.image("mirror/app", "linux/amd64", {"a"}, kOciImage);
  registry.tag("mirror/app", "kept", amd);
  const std::vector<PushedLine> lines = {
      pushedLine(2, "kept", "linux/amd64"), pushedLine(3, "gone", "linux/amd64"),
      pushedLine(4, "lost", "linux/amd64"), pushedLine(5, "gone", "linux/amd64")};
  const ReadBack back = readBackWith(&config, "", lines, {}, nullptr, registry, kNoLogin);
  ASSERT_EQ(back.Tags.size(), 4u);
  UnprovenTags sorted = unprovenTags(config, lines, back);
  ASSERT_EQ(sorted.Mendable.size(), 2u);
  ASSERT_EQ(sorted.Mendable[0].size(), 2u);
  ASSERT_EQ(sorted.Mendable[1].size(), 1u);
  EXPECT_EQ(sorted.Mendable[0][0], nullptr);
  ASSERT_NE(sorted.Mendable[0][1], nullptr);
  EXPECT_EQ(sorted.Mendable[0][1]->Line, 3u);
  EXPECT_EQ(sorted.Mendable[0][1]->Proof.Reason, "missing");
  EXPECT_EQ(sorted.Mendable[1][0], nullptr);
  ASSERT_EQ(sorted.Unknown.size(), 1u);
  EXPECT_EQ(sorted.Unknown[0].Read->Line, 4u);
  EXPECT_FALSE(sorted.Unknown[0].Place.InList);
  EXPECT_EQ(sorted.Unknown[0].Read->Proof.Reason, "not readable");

  // The same tag's second line not known (its registry's answer lost):
  // the tag is still built, once, and is not also reported as not known.
  ReadBack mixed = back;
  mixed.Tags[3].Proof.State = Proof::Unknown;
  mixed.Tags[3].Proof.Reason = "not readable";
  sorted = unprovenTags(config, lines, mixed);
  ASSERT_NE(sorted.Mendable[0][1], nullptr);
  EXPECT_EQ(sorted.Mendable[0][1]->Line, 3u);
  ASSERT_EQ(sorted.Unknown.size(), 1u);
  EXPECT_EQ(sorted.Unknown[0].Read->Line, 4u);

  // Every tag not known: none is built, each is said, with its place.
  ReadBack unknown = back;
  for (VerifiedTag& tag : unknown.Tags) {
    tag.Proof = {};
    tag.Proof.Reason = "not readable";
  }
  sorted = unprovenTags(config, lines, unknown);
  for (const auto& tags : sorted.Mendable) {
    for (const VerifiedTag* tag : tags) EXPECT_EQ(tag, nullptr);
  }
  ASSERT_EQ(sorted.Unknown.size(), 4u);
  EXPECT_TRUE(sorted.Unknown[0].Place.InList);
  EXPECT_EQ(sorted.Unknown[0].Place.Tag, 0u);
  EXPECT_EQ(sorted.Unknown[1].Place.Tag, 1u);

  // A read-back of other lines than those given names no place: nothing
  // is built on a guess.
  sorted = unprovenTags(config, {lines[1]}, back);
  EXPECT_EQ(sorted.Mendable[0][1], nullptr);
  EXPECT_EQ(sorted.Unknown.size(), 3u);
}

}  // namespace
}  // namespace republish
