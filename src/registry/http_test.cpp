#include "registry/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "registry/client.h"
#include "registry/ref.h"

namespace republish {
namespace {

TEST(RegistryHttpTest, RedirectsOnlyWhereSafe) {
  const PlainHttpHosts plain = [](std::string_view domain) {
    return usesPlainHttp(domain, {"reg.lan"});
  };
  struct Case {
    std::string_view From;
    std::string_view To;
    bool OtherHost;
    std::string_view Reason;  // empty when followed
    std::string_view Next;    // the URL then asked, when not To
  };
  const Case kCases[] = {
      {"https://r.io/v2/a", "https://r.io/v2/b", false, "", ""},
      {"https://r.io/v2/a", "https://r.io:443/v2/b", false, "", ""},
      {"https://r.io/v2/a", "/v2/c#part", false, "", "https://r.io/v2/c"},
      {"https://r.io/v2/a", "HTTPS://R.IO./v2/b", false, "", "https://R.IO./v2/b"},
      {"https://r.io/v2/a", "https://cdn.io/blob", true, "", ""},
      {"https://r.io/v2/a", "https://cdn.io/blob", false,
       "a redirect to https://cdn.io is not followed (another host)", ""},
      {"https://r.io/v2/a", "http://r.io/v2/b", true,
       "a redirect to http://r.io is not followed (plain HTTP)", ""},
      {"http://127.0.0.1:5000/v2/a", "http://127.0.0.1:5000/v2/b", false, "", ""},
      {"http://127.0.0.1:5000/v2/a", "http://127.0.0.2:5000/v2/b", true,
       "a redirect to http://127.0.0.2:5000 is not followed (another host)", ""},
      {"http://127.0.0.1:5000/v2/a", "HTTP://127.0.0.1.:5000/v2/b", false,
       "a redirect to http://127.0.0.1.:5000 is not followed (plain HTTP)", ""},
      {"http://127.0.0.1:5000/v2/a", "http://[::1]:5000/v2/b", false,
       "a redirect to http://[::1]:5000 is not followed (another host)", ""},
      // libcurl decodes the host it connects to: judged as it is decoded.
      {"http://127.0.0.1:5000/v2/a", "http://%31%32%37.0.0.1:5000/v2/b", false, "",
       "http://127.0.0.1:5000/v2/b"},
      {"http://127.0.0.1:5000/v2/a", "http://127.0.0.1:%35000/v2/b", false,
       "a redirect to a URL that cannot be read is not followed", ""},
      {"http://reg.lan/v2/a", "http://reg.lan/v2/b", false, "", ""},
      {"https://r.io/v2/a", "ftp://r.io/x", true, "a redirect to ftp://r.io is not followed", ""},
      {"https://r.io/v2/a", "https://user@r.io/x", false,
       "a redirect to a URL that holds user-info is not followed", ""},
      {"http://127.0.0.1:5000/v2/a", "http://127.0.0.1:5000\\@evil.io/x", false,
       "a redirect to a URL that holds user-info is not followed", ""},
      {"https://r.io/v2/a", "https://[fe80::1%25eth0]/x", true,
       "a redirect to a URL that names an IPv6 zone is not followed", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.To));
    std::string next;
    std::string reason;
    EXPECT_EQ(redirectAllowed(c.From, c.To, c.OtherHost, plain, &next, &reason), c.Reason.empty());
    EXPECT_EQ(reason, c.Reason);
    if (c.Reason.empty()) {
      EXPECT_EQ(next, c.Next.empty() ? c.To : c.Next);
    }
  }
}

TEST(RegistryHttpTest, RetryAfter) {
  using std::chrono::milliseconds;
  const milliseconds fallback(1500);
  EXPECT_EQ(retryDelay("3", fallback), milliseconds(3000));
  EXPECT_EQ(retryDelay(" 0 ", fallback), milliseconds(0));
  EXPECT_EQ(retryDelay("", fallback), fallback);
  EXPECT_EQ(retryDelay("soon", fallback), fallback);
  EXPECT_EQ(retryDelay("Wed, 21 Oct 2015 07:28:00 GMT", fallback), milliseconds(0));
  EXPECT_EQ(retryDelay("99999999999", fallback), milliseconds::max());
}

TEST(RegistryHttpTest, Challenges) {
  Challenge challenge;
  ASSERT_TRUE(parseChallenge(
      R"(Bearer realm="https://auth.docker.io/token",service="registry.docker.io",scope="repository:library/nginx:pull")",
      &challenge));
  EXPECT_EQ(challenge.Scheme, "bearer");
  EXPECT_EQ(challenge.param("realm"), "https://auth.docker.io/token");
  EXPECT_EQ(challenge.param("service"), "registry.docker.io");
  EXPECT_EQ(challenge.param("scope"), "repository:library/nginx:pull");
  ASSERT_TRUE(parseChallenge(R"(Basic Realm="a \"b\", c")", &challenge));
  EXPECT_EQ(challenge.Scheme, "basic");
  EXPECT_EQ(challenge.param("realm"), "a \"b\", c");
  EXPECT_FALSE(parseChallenge("", &challenge));
  EXPECT_FALSE(parseChallenge(R"(Bearer realm="open)", &challenge));
}

}  // namespace
}  // namespace republish

namespace republish {
namespace {

TEST(RegistryHttpTest, RateLimitHeaders) {
  struct Case {
    std::string_view Limit;
    std::string_view Remaining;
    bool Read;
    unsigned long long Quota, Left, Window;
  };
  const Case kCases[] = {
      {"100;w=21600", "95;w=21600", true, 100, 95, 21600},
      {"100", "0", true, 100, 0, 0},
      {" 100 ; w=60 ; comment=\"x\"", "7", true, 100, 7, 60},
      {"100;W=60", "1;w=60", true, 100, 1, 60},
      {"100;w=nope", "1", true, 100, 1, 0},  // a window that is no number is passed over
      {"100;w=99999999999999999999", "1", true, 100, 1, 0},
      {"999999999999999999", "999999999999999999", true, 999999999999999999ULL,
       999999999999999999ULL, 0},
      // Not read at all: a quota too long, negative, missing, or text after it.
      {"1000000000000000000", "1", false, 0, 0, 0},
      {"100", "-3", false, 0, 0, 0},
      {"100", "", false, 0, 0, 0},
      {"", "5", false, 0, 0, 0},
      {"100abc", "5", false, 0, 0, 0},
      {"100", "5 6", false, 0, 0, 0},
      {"0x10", "5", false, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    RateLimit got;
    ASSERT_EQ(parseRateLimit(c.Limit, c.Remaining, &got), c.Read) << c.Limit << " " << c.Remaining;
    if (!c.Read) continue;
    EXPECT_EQ(got.Limit, c.Quota) << c.Limit;
    EXPECT_EQ(got.Remaining, c.Left) << c.Remaining;
    EXPECT_EQ(got.WindowSeconds, c.Window) << c.Limit;
  }
}

TEST(RegistryHttpTest, TlsFailuresAreTold) {
  for (const int code : {35, 58, 60, 77, 83, 90, 98}) EXPECT_TRUE(isTlsFailure(code)) << code;
  // Connections refused, timed out or reset are not TLS's.
  for (const int code : {0, 6, 7, 28, 52, 56}) EXPECT_FALSE(isTlsFailure(code)) << code;
}

}  // namespace
}  // namespace republish
