#include "registry/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "yaml/scalar.h"

namespace republish {
namespace {

TEST(RegistryAuthTest, ConfigPath) {
  EXPECT_EQ(dockerConfigPath("/etc/d", "/home/u"), "/etc/d/config.json");
  EXPECT_EQ(dockerConfigPath("", "/home/u"), "/home/u/.docker/config.json");
  EXPECT_EQ(dockerConfigPath(nullptr, nullptr), "");
}

TEST(RegistryAuthTest, FindsTheCredentialAsTheClientFilesIt) {
  // "dTpw" is base64 of "u:p", "aHViOnNlYzpyZXQ=" of "hub:sec:ret".
  const std::string_view config = R"({
    "auths": {"https://index.docker.io/v1/": {"auth": "aHViOnNlYzpyZXQ="},
              "reg.lan:5000": {"auth": "dTpw"},
              "http://old.lan/v1/": {"username": "o", "password": "pw"}},
    "credHelpers": {"helped.io": "ecr-login"}})";
  struct Case {
    std::string_view Domain;
    std::string_view User;
    std::string_view Secret;
    std::string_view Helper;
  };
  const Case kCases[] = {
      {"docker.io", "hub", "sec:ret", ""},
      {"reg.lan:5000", "u", "p", ""},
      {"old.lan", "o", "pw", ""},
      {"helped.io", "", "", "ecr-login"},
      {"reg.lan", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Domain));
    CredentialSource source;
    ASSERT_FALSE(findCredentialSource(config, c.Domain, &source).failed());
    EXPECT_EQ(source.Stored.Username, c.User);
    EXPECT_EQ(source.Stored.Secret, c.Secret);
    EXPECT_EQ(source.Helper, c.Helper);
  }
  CredentialSource source;
  ASSERT_FALSE(
      findCredentialSource(R"({"credsStore":"pass","auths":{"docker.io":{"auth":"dTpw"}}})",
                           "docker.io", &source)
          .failed());
  EXPECT_EQ(source.Helper, "pass");
  EXPECT_EQ(source.ServerUrl, "https://index.docker.io/v1/");
}

TEST(RegistryAuthTest, RefusesWithoutShowingTheSecret) {
  CredentialSource source;
  EXPECT_EQ(findCredentialSource(R"({"credsStore":"../x"})", "a.io", &source).Message,
            "a credential helper's name is not made of [A-Za-z0-9._-]");
  const Error err =
      findCredentialSource(R"({"auths":{"a.io":{"auth":"c2VjcmV0"}}})", "a.io", &source);
  EXPECT_EQ(err.Message, "the \"auth\" of \"a.io\" is not base64 of user:secret");
  EXPECT_TRUE(findCredentialSource("{", "a.io", &source).failed());
}

TEST(RegistryAuthTest, Base64RoundTrips) {
  for (const std::string_view text : {"", "a", "ab", "abc", "user:p\xff ss"}) {
    std::string back;
    ASSERT_TRUE(decodeBase64(base64Encode(text), &back));
    EXPECT_EQ(back, text);
  }
  EXPECT_EQ(base64Encode("u:p"), "dTpw");
}

}  // namespace
}  // namespace republish

namespace republish {
namespace {

TEST(RegistryAuthTest, TokenOfAnswer) {
  struct Case {
    std::string_view Body;
    std::string_view Token;
  };
  const Case kCases[] = {
      {R"({"token":"abc","expires_in":30})", "abc"},
      {R"({"access_token":"xyz"})", "xyz"},
      {R"({"token":"first","access_token":"second"})", "first"},
      {R"({"token":"","access_token":"second"})", "second"},
      // Hostile or broken answers give no token.
      {R"({"token":"a b"})", ""},
      {R"({"token":"a\nAuthorization: x"})", ""},
      {R"({"token":"\u00e9"})", ""},
      {R"({"token":42})", ""},
      {R"({"token":null,"access_token":["x"]})", ""},
      {R"(["token","abc"])", ""},
      {R"({"token":"abc")", ""},
      {"", ""},
      {"\xff\xfe", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(tokenOfAnswer(c.Body), c.Token) << c.Body;
}

}  // namespace
}  // namespace republish
