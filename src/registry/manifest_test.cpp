#include "registry/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace republish {
namespace {

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

TEST(RegistryManifestTest, ReadsAnIndexWithoutItsAttestations) {
  const std::string body =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",
    "manifests":[
      {"digest":")" +
      kDigestA + R"(","platform":{"os":"linux","architecture":"arm64","variant":"v8"}},
      {"digest":")" +
      kDigestB + R"(","platform":{"os":"linux","architecture":"arm"}},
      {"digest":")" +
      kDigestA + R"(","platform":{"os":"unknown","architecture":"unknown"}},
      {"digest":")" +
      kDigestB + R"(","annotations":{"vnd.docker.reference.type":"attestation-manifest"},
       "platform":{"os":"linux","architecture":"amd64"}}]})";
  Manifest manifest;
  ASSERT_FALSE(parseManifest(body, "", &manifest).failed());
  EXPECT_EQ(manifest.Kind, ManifestKind::Index);
  const std::vector<IndexEntry> want = {{kDigestA, "linux/arm64", false},
                                        {kDigestB, "linux/arm/v7", false},
                                        {kDigestA, "unknown/unknown", true},
                                        {kDigestB, "linux/amd64", true}};
  EXPECT_EQ(manifest.Entries, want);
  EXPECT_EQ(manifest.MediaType, "application/vnd.oci.image.index.v1+json");
  EXPECT_FALSE(isDockerMediaType(manifest.MediaType));
}

TEST(RegistryManifestTest, ReadsAnImageByItsContentTypeToo) {
  const std::string body =
      R"({"config":{"digest":")" + kDigestA + R"("},"layers":[{"digest":")" + kDigestB + R"("}]})";
  Manifest manifest;
  ASSERT_FALSE(
      parseManifest(body, "application/vnd.docker.distribution.manifest.v2+json", &manifest)
          .failed());
  EXPECT_EQ(manifest.Kind, ManifestKind::Image);
  EXPECT_EQ(manifest.ConfigDigest, kDigestA);
  EXPECT_EQ(manifest.Layers, std::vector<std::string>{kDigestB});
  EXPECT_EQ(manifest.MediaType, "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_TRUE(isDockerMediaType(manifest.MediaType));
  EXPECT_TRUE(isDockerMediaType("application/vnd.docker.distribution.manifest.list.v2+json"));
  std::string platform;
  ASSERT_FALSE(
      parseConfigPlatform(R"({"os":"linux","architecture":"aarch64"})", &platform).failed());
  EXPECT_EQ(platform, "linux/arm64");
}

TEST(RegistryManifestTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string Body;
    std::string_view Want;
  };
  const Case kCases[] = {
      {"{\"manifests\": [", "not JSON"},
      {"[1]", "not a JSON object"},
      {repeat("[", 65) + repeat("]", 65), "nested more than 64 deep"},
      {R"({"mediaType":"application/vnd.oci.image.index.v1+json","manifests":{}})",
       "an index without manifests"},
      {R"({"manifests":[{"digest":7}]})", "an index entry without a sha256 or sha512 digest"},
      {R"({"manifests":[{"digest":"sha256:../../../other/thing/manifests/9.9"}]})",
       "an index entry without a sha256 or sha512 digest"},
      {R"({"manifests":[)" + repeat(R"({"digest":")" + kDigestA + R"("},)", 4096) +
           R"({"digest":")" + kDigestA + R"("}]})",
       "an index of more than 4096 entries"},
      {R"({"schemaVersion":1,"fsLayers":[]})", "a schema 1 manifest, which is not read"},
      {R"({"config":{},"layers":[]})",
       "an image manifest without a sha256 or sha512 config digest"},
      {R"({"config":{"digest":"sha256:x"},"layers":[]})",
       "an image manifest without a sha256 or sha512 config digest"},
      {R"({"config":{"digest":")" + kDigestA + R"("},"layers":[{}]})",
       "a layer without a sha256 or sha512 digest"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Body);
    Manifest manifest;
    EXPECT_EQ(parseManifest(c.Body, "", &manifest).Message, c.Want);
  }
  // Brackets inside strings are no nesting.
  Manifest manifest;
  EXPECT_FALSE(
      parseManifest(R"({"manifests":[],"x":")" + repeat("[", 100) + "\"}", "", &manifest).failed());
}

}  // namespace
}  // namespace republish
