#include "registry/ref.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace republish {
namespace {

TEST(RegistryRefTest, ResolvesAsTheDockerClient) {
  struct Case {
    std::string_view Text;
    ImageRef Want;
  };
  const Case kCases[] = {
      {"nginx:1.25", {"docker.io", "library/nginx", "1.25"}},
      {"bitnami/nginx:1.25", {"docker.io", "bitnami/nginx", "1.25"}},
      {"docker.io/nginx:1", {"docker.io", "library/nginx", "1"}},
      {"index.docker.io/library/nginx:1", {"docker.io", "library/nginx", "1"}},
      {"ghcr.io/a/b/c:v1.0_x-y", {"ghcr.io", "a/b/c", "v1.0_x-y"}},
      {"localhost/app:1", {"localhost", "app", "1"}},
      {"127.0.0.1:5000/src/base:1.0", {"127.0.0.1:5000", "src/base", "1.0"}},
      {"[::1]:5000/base:1.0", {"[::1]:5000", "base", "1.0"}},
      {"Registry/app:1", {"Registry", "app", "1"}},
      {"a/b__c.d--e:1", {"docker.io", "a/b__c.d--e", "1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Text));
    ImageRef ref;
    ASSERT_FALSE(parseImageRef(c.Text, &ref).failed());
    EXPECT_EQ(ref, c.Want);
  }
}

TEST(RegistryRefTest, RefusesWhatCouldChangeTheUrl) {
  const std::string_view kBad[] = {
      "nginx",      "nginx:",    "Nginx:1",  "nginx:1.2:3", "nginx@sha256:a:1",
      "a/../b:1",   "a/b?x=1:1", "a//b:1",   "a/b#c:1",     "evil.com:80x/a:1",
      "host/a b:1", "nginx:.1",  "[zz]/a:1", "-a.com/b:1",
  };
  for (const std::string_view text : kBad) {
    SCOPED_TRACE(std::string(text));
    ImageRef ref;
    EXPECT_TRUE(parseImageRef(text, &ref).failed());
  }
  ImageRef ref;
  EXPECT_EQ(parseImageRef("nginx", &ref).Message, "invalid reference \"nginx\": no tag");
}

TEST(RegistryRefTest, EndpointsAndPlainHttp) {
  EXPECT_EQ(registryEndpoint("docker.io"), "registry-1.docker.io");
  EXPECT_EQ(registryEndpoint("ghcr.io"), "ghcr.io");
  struct Case {
    std::string_view Domain;
    bool Want;
  };
  const std::vector<std::string> insecure = {"reg.lan", "other.lan:5000", "[fd00::1]"};
  const Case kCases[] = {
      {"127.0.0.1:5000", true},      {"127.255.0.9", true},      {"[::1]:5000", true},
      {"127.0.0.1.evil.com", false}, {"127.example.com", false}, {"128.0.0.1", false},
      {"localhost:5000", false},     {"reg.lan:443", true},      {"reg.lan", true},
      {"other.lan:5000", true},      {"other.lan:5001", false},  {"other.lan", false},
      {"[fd00::1]:80", true},        {"docker.io", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Domain));
    EXPECT_EQ(usesPlainHttp(c.Domain, insecure), c.Want);
  }
}

}  // namespace
}  // namespace republish
