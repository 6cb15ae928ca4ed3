#include "registry/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace republish {
namespace {

TEST(RegistryDigestTest, OnlyTheOciFormsThatCanBeChecked) {
  const std::string hex64(64, 'a');
  const std::string hex128(128, '0');
  EXPECT_TRUE(isDigest("sha256:" + hex64));
  EXPECT_TRUE(isDigest("sha512:" + hex128));
  for (const std::string& text :
       {std::string("sha256:../../../other/thing/manifests/9.9"), "sha256:" + hex64 + "/x",
        "sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'A'), "sha512:" + hex64,
        "sha384:" + hex64, "SHA256:" + hex64, "sha256" + hex64, std::string("sha256:"),
        std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isDigest(text));
  }
}

TEST(RegistryDigestTest, HashesWithLibcrypto) {
  std::string digest;
  ASSERT_FALSE(digestOf("abc", "sha256:" + std::string(64, '0'), &digest).failed());
  EXPECT_EQ(digest, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_FALSE(digestOf("", "sha512:" + std::string(128, '0'), &digest).failed());
  EXPECT_EQ(
      digest,
      "sha512:cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0"
      "ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

}  // namespace
}  // namespace republish
