#include "registry/certs_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace republish {
namespace {

// A certificate's base64 body need not be a real certificate here: what is
// taken is what decodes, and OpenSSL judges the rest when it is loaded.
constexpr const char* kBlock =
    "-----BEGIN CERTIFICATE-----\nTUlJQmFzZTY0\n-----END CERTIFICATE-----\n";

TEST(CertsDirTest, RootIsOverridable) {
  EXPECT_EQ(certsDirRoot(nullptr), "/etc/docker/certs.d");
  EXPECT_EQ(certsDirRoot(""), "/etc/docker/certs.d");
  EXPECT_EQ(certsDirRoot("/tmp/c"), "/tmp/c");
}

TEST(CertsDirTest, PemBlocksAreTakenAsTheClientTakesThem) {
  struct Case {
    std::string Text;
    std::size_t Blocks;
  };
  const std::string junk = "not a certificate\n";
  const Case kCases[] = {
      {kBlock, 1},
      {junk + kBlock + junk + kBlock, 2},
      // CR LF line ends and a body folded anywhere still decode.
      {"-----BEGIN CERTIFICATE-----\r\nTUlJ\r\nQmFz\r\nZTY0\r\n-----END CERTIFICATE-----\r\n", 1},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0},   // not base64
      {"-----BEGIN CERTIFICATE-----\nTUlJQ\n-----END CERTIFICATE-----\n", 0},  // cut short
      {"-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n", 0},       // empty
      {"-----BEGIN CERTIFICATE-----\nTUlJQmFzZTY0\n", 0},                      // never ends
      {"-----BEGIN PRIVATE KEY-----\nTUlJQmFzZTY0\n-----END PRIVATE KEY-----\n", 0},
      {"", 0},
  };
  for (const Case& c : kCases) {
    const auto blocks = pemCertificates(c.Text);
    EXPECT_EQ(blocks.size(), c.Blocks) << c.Text;
    for (const std::string& block : blocks) {
      EXPECT_EQ(block, kBlock);
      EXPECT_EQ(pemCertificates(block).size(), 1U);
    }
  }
}

TEST(CertsDirTest, ReadsCasAndClientPairsInNameOrder) {
  TempDir root;
  const std::string dir = root.path() + "/reg.example:5000";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  writeFile(dir + "/b.crt", std::string("junk\n") + kBlock);
  writeFile(dir + "/a.crt", kBlock);
  writeFile(dir + "/z.cert", "c");
  writeFile(dir + "/z.key", "k");
  writeFile(dir + "/m.cert", "c");
  writeFile(dir + "/m.key", "k");
  writeFile(dir + "/README", "anything else is passed over");
  const RegistryCerts certs = readCertsDir(root.path(), "reg.example:5000");
  EXPECT_EQ(certs.Problem, "");
  EXPECT_EQ(certs.Dir, dir);
  EXPECT_EQ(certs.CaPem, std::string(kBlock) + kBlock);
  EXPECT_EQ(certs.ClientCert, dir + "/m.cert");
  EXPECT_EQ(certs.ClientKey, dir + "/m.key");
  // Another port is another directory; none is nothing.
  EXPECT_EQ(readCertsDir(root.path(), "reg.example").Dir, "");
  EXPECT_EQ(readCertsDir(root.path(), "reg.example:5001").CaPem, "");
}

TEST(CertsDirTest, HostileDirectoriesAreProblemsOrNothing) {
  TempDir root;
  const std::string dir = root.path() + "/h";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const auto problem = [&root]() { return readCertsDir(root.path(), "h").Problem; };
  writeFile(dir + "/lone.cert", "c");
  EXPECT_EQ(problem(), dir +
                           ": client certificate lone.cert has no key lone.key"
                           " (a CA certificate's name ends in .crt)");
  unlink((dir + "/lone.cert").c_str());
  writeFile(dir + "/lone.key", "k");
  EXPECT_EQ(problem(), dir + ": key lone.key has no client certificate lone.cert");
  unlink((dir + "/lone.key").c_str());
  // A FIFO named *.crt is refused unread, not waited on; so is a directory.
  ASSERT_EQ(mkfifo((dir + "/fifo.crt").c_str(), 0644), 0);
  EXPECT_EQ(problem(), "CA certificate " + dir + "/fifo.crt: not a regular file");
  unlink((dir + "/fifo.crt").c_str());
  writeFile(dir + "/big.crt", std::string(kMaxCertsFile + 1, 'x'));
  EXPECT_NE(problem().find("big.crt: larger than"), std::string::npos) << problem();
  unlink((dir + "/big.crt").c_str());
  EXPECT_EQ(problem(), "");
  // A domain that would climb out of the root, or is not a name, reads nothing.
  writeFile(root.path() + "/outside.crt", kBlock);
  for (const char* domain : {"", ".", "..", "../h", "h/..", "a/b"}) {
    const RegistryCerts certs = readCertsDir(dir, domain);
    EXPECT_EQ(certs.Dir, "") << domain;
    EXPECT_EQ(certs.CaPem, "") << domain;
  }
}

}  // namespace
}  // namespace republish
