#include "registry/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "registry/digest.h"

namespace republish {
namespace {

// A transport that serves a batch from a function, a few requests under
// way at once and the latest answered first, so that answers come in an
// order other than the requests'.
class FakeTransport : public HttpTransport {
 public:
  explicit FakeTransport(std::function<HttpResponse(const HttpRequest&)> serve)
      : serve_(std::move(serve)) {}

  void send(HttpBatch& batch) override {
    std::vector<std::pair<std::size_t, HttpRequest>> underWay;
    std::size_t made = 0;
    bool more = true;
    while (true) {
      while (more && underWay.size() < 3) {
        HttpRequest request;
        if (!batch.next(&request)) {
          more = false;
          break;
        }
        Sent.push_back(concat(request));
        underWay.emplace_back(made++, std::move(request));
      }
      if (underWay.empty()) break;
      auto [n, request] = std::move(underWay.back());
      underWay.pop_back();
      HttpResponse response = serve_(request);
      response.Attempts = 1;
      batch.answer(n, std::move(response));
      more = true;
    }
  }

  std::vector<std::string> Sent;  // "GET URL", "HEAD URL"

 private:
  static std::string concat(const HttpRequest& request) {
    return (request.Head ? "HEAD " : "GET ") + request.Url;
  }
  std::function<HttpResponse(const HttpRequest&)> serve_;
};

std::string sha256(std::string_view body) {
  std::string digest;
  EXPECT_FALSE(digestOf(body, "sha256:" + std::string(64, '0'), &digest).failed());
  return digest;
}

HttpResponse answer(long status, std::string body, std::string digest = {}) {
  HttpResponse response;
  response.Status = status;
  response.Body = std::move(body);
  response.Digest = std::move(digest);
  return response;
}

HttpResponse errorAnswer(long status, std::string_view code) {
  return answer(status, R"({"errors":[{"code":")" + std::string(code) + R"("}]})");
}

const CredentialLookup kNoCredentials = [](std::string_view, Credential* credential) {
  *credential = Credential();
  return Error();
};

// HTTPS first even on loopback: the transport falls back to plain HTTP
// where the registry speaks no TLS.
constexpr std::string_view kBase = "https://127.0.0.1:5000";

TEST(RegistryClientTest, ReadsManifestsAsTheyArriveWithTheirConfigsInOneBatch) {
  const std::string config = R"({"os":"linux","architecture":"arm64","variant":"v8"})";
  const std::string image =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      sha256(config) +
      R"(","size":1},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",)"
      R"("digest":"sha256:)" +
      std::string(64, 'c') + R"(","size":1}]})";
  const std::string base(kBase);
  FakeTransport transport([&](const HttpRequest& request) {
    if (request.Url == base + "/v2/") return answer(200, "{}");
    if (request.Url == base + "/v2/app/manifests/1.0") return answer(200, image, sha256(image));
    if (request.Url == base + "/v2/app/blobs/" + sha256(config)) return answer(200, config);
    // Content that is not what the registry names it.
    if (request.Url == base + "/v2/app/manifests/2.0") return answer(200, image, sha256("other"));
    return errorAnswer(404, "MANIFEST_UNKNOWN");
  });
  RegistryClient client(transport, kNoCredentials, ClientOptions());
  client.use("127.0.0.1:5000", "app");
  client.open();
  ASSERT_FALSE(client.failed("127.0.0.1:5000"));
  const std::vector<ManifestAsk> asks = {{"127.0.0.1:5000", "app", "1.0"},
                                         {"127.0.0.1:5000", "app", "2.0"},
                                         {"127.0.0.1:5000", "app", "3.0"}};
  std::map<std::size_t, ManifestRead> reads;
  ManifestReadOptions how;
  how.Configs = true;
  client.readManifests(asks, how, [&](std::size_t i, ManifestRead&& read) {
    EXPECT_EQ(reads.count(i), 0U) << "ask " << i << " answered twice";
    reads[i] = std::move(read);
  });
  ASSERT_EQ(reads.size(), 3U);
  EXPECT_TRUE(reads[0].Found);
  EXPECT_EQ(reads[0].Platform, "linux/arm64");
  EXPECT_EQ(reads[0].Body.Layers, std::vector<std::string>{"sha256:" + std::string(64, 'c')});
  EXPECT_FALSE(reads[1].Found);
  EXPECT_EQ(reads[1].Content, "127.0.0.1:5000 sent content whose digest is " + sha256(image) +
                                  " for " + sha256("other"));
  EXPECT_FALSE(reads[2].Found);
  EXPECT_EQ(reads[2].Problem, "HTTP 404 MANIFEST_UNKNOWN");
  EXPECT_EQ(reads[2].Code, "MANIFEST_UNKNOWN");
  // The config only of the image that was read whole.
  EXPECT_EQ(
      std::count_if(transport.Sent.begin(), transport.Sent.end(),
                    [](const std::string& sent) { return sent.find("/blobs/") != sent.npos; }),
      1);
  EXPECT_TRUE(client.close().empty());
  const std::vector<std::pair<std::string, std::size_t>> gets = {{"127.0.0.1:5000", 3}};
  EXPECT_EQ(client.manifestGets(), gets);
}

TEST(RegistryClientTest, TheTroubleShownIsTheFirstSentNotTheFirstAnswered) {
  const std::string base(kBase);
  FakeTransport transport([&](const HttpRequest& request) {
    if (request.Url == base + "/v2/") return answer(200, "{}");
    if (request.Url.ends_with("/1.0")) return errorAnswer(500, "FIRST");
    if (request.Url.ends_with("/2.0")) return errorAnswer(503, "SECOND");
    return answer(429, "");
  });
  RegistryClient client(transport, kNoCredentials, ClientOptions());
  client.use("127.0.0.1:5000", "app");
  client.open();
  const std::vector<ManifestAsk> asks = {{"127.0.0.1:5000", "app", "1.0"},
                                         {"127.0.0.1:5000", "app", "2.0"},
                                         {"127.0.0.1:5000", "app", "3.0"}};
  std::size_t troubled = 0;
  client.readManifests(asks, {},
                       [&](std::size_t, ManifestRead&& read) { troubled += read.Trouble ? 1 : 0; });
  EXPECT_EQ(troubled, 3U);
  const std::vector<RegistryFinding> findings = client.close();
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0].Name, "registry-unreachable");
  EXPECT_EQ(findings[0].Text,
            "127.0.0.1:5000 gave no usable answer to 3 requests (the first: HTTP 500 FIRST)");
  EXPECT_TRUE(client.failed("127.0.0.1:5000"));
}

TEST(RegistryClientTest, ARegistryThatFailsItsChallengeIsNotAskedAgain) {
  const std::string base(kBase);
  FakeTransport transport([&](const HttpRequest&) { return errorAnswer(503, "UNAVAILABLE"); });
  RegistryClient client(transport, kNoCredentials, ClientOptions());
  client.use("127.0.0.1:5000", "app");
  client.open();
  EXPECT_TRUE(client.failed("127.0.0.1:5000"));
  bool called = false;
  client.readManifests(std::vector<ManifestAsk>{{"127.0.0.1:5000", "app", "1.0"}}, {},
                       [&](std::size_t, ManifestRead&&) { called = true; });
  client.listTags({{"127.0.0.1:5000", "app"}}, [&](std::size_t, TagListing&&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(transport.Sent, std::vector<std::string>{"GET " + base + "/v2/"});
  const std::vector<RegistryFinding> findings = client.close();
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0].Text, "127.0.0.1:5000 answered HTTP 503 UNAVAILABLE for /v2/");
}

TEST(RegistryClientTest, ListsTagsPageByPageOnTheRegistryItself) {
  const std::string base(kBase);
  FakeTransport transport([&](const HttpRequest& request) {
    HttpResponse response = answer(200, "{}");
    if (request.Url == base + "/v2/app/tags/list?n=1000") {
      response.Body = R"({"tags":["b","a"]})";
      response.Link = "</v2/app/tags/list?n=1000&last=a>; rel=\"next\"";
    } else if (request.Url == base + "/v2/app/tags/list?n=1000&last=a") {
      response.Body = R"({"tags":["c"]})";
    } else if (request.Url == base + "/v2/loop/tags/list?n=1000") {
      response.Body = R"({"tags":["x"]})";
      response.Link = "</v2/loop/tags/list?n=1000>; rel=\"next\"";
    } else if (request.Url == base + "/v2/away/tags/list?n=1000") {
      response.Body = R"({"tags":["x"]})";
      response.Link = "<https://elsewhere.example/v2/away/tags/list>; rel=\"next\"";
    } else if (request.Url == base + "/v2/odd/tags/list?n=1000") {
      response.Body = R"({"tags":[1]})";
    } else if (request.Url != base + "/v2/") {
      response = errorAnswer(404, "NAME_UNKNOWN");
    }
    return response;
  });
  RegistryClient client(transport, kNoCredentials, ClientOptions());
  for (const char* repository : {"app", "loop", "away", "odd", "gone"}) {
    client.use("127.0.0.1:5000", repository);
  }
  client.open();
  std::map<std::size_t, TagListing> listings;
  client.listTags({{"127.0.0.1:5000", "app"},
                   {"127.0.0.1:5000", "loop"},
                   {"127.0.0.1:5000", "away"},
                   {"127.0.0.1:5000", "odd"},
                   {"127.0.0.1:5000", "gone"}},
                  [&](std::size_t i, TagListing&& listing) { listings[i] = std::move(listing); });
  ASSERT_EQ(listings.size(), 5U);
  EXPECT_EQ(listings[0].State, ListingState::Listed);
  EXPECT_EQ(listings[0].Tags, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(listings[1].State, ListingState::Partial);
  EXPECT_EQ(listings[1].Problem, "a page links to an earlier one");
  EXPECT_EQ(listings[2].State, ListingState::Partial);
  EXPECT_EQ(listings[2].Problem, "its next page is not on the registry itself");
  EXPECT_EQ(listings[3].State, ListingState::Unreadable);
  EXPECT_EQ(listings[4].State, ListingState::Refused);
  EXPECT_EQ(listings[4].Problem, "HTTP 404 NAME_UNKNOWN");
  EXPECT_TRUE(client.close().empty());
}

}  // namespace
}  // namespace republish

namespace republish {
namespace {

// A Bearer registry whose first token expires after one manifest: the
// expired ask is answered once, after one renewal for its repository; a
// registry that refuses the renewal gives one finding and no answer.
TEST(RegistryClientTest, RenewsAnExpiredTokenOnceAndAsksAgain) {
  for (const bool refuse : {false, true}) {
    const std::string base(kBase);
    int tokens = 0;
    int served = 0;
    const std::string index =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
    FakeTransport transport([&](const HttpRequest& request) {
      if (request.Url == base + "/v2/") {
        HttpResponse challenge = answer(401, "{}");
        challenge.WwwAuthenticate = R"(Bearer realm="https://auth.example/token",service="s")";
        return challenge;
      }
      if (request.Url.starts_with("https://auth.example/token")) {
        if (refuse && tokens > 0) return errorAnswer(403, "DENIED");
        return answer(200, R"({"token":"t)" + std::to_string(++tokens) + R"("})");
      }
      // t1 serves one manifest; later tokens any number.
      if (request.Authorization == "Bearer t1" && served++ > 0)
        return errorAnswer(401, "UNAUTHORIZED");
      if (request.Authorization.empty()) return errorAnswer(401, "UNAUTHORIZED");
      return answer(200, index, sha256(index));
    });
    RegistryClient client(transport, kNoCredentials, ClientOptions());
    client.use("127.0.0.1:5000", "app");
    client.open();
    ASSERT_FALSE(client.failed("127.0.0.1:5000"));
    const std::vector<ManifestAsk> asks = {{"127.0.0.1:5000", "app", "1.0"},
                                           {"127.0.0.1:5000", "app", "2.0"},
                                           {"127.0.0.1:5000", "app", "3.0"}};
    std::map<std::size_t, ManifestRead> reads;
    client.readManifests(asks, ManifestReadOptions(), [&](std::size_t i, ManifestRead&& read) {
      EXPECT_EQ(reads.count(i), 0U) << "ask " << i << " answered twice";
      reads[i] = std::move(read);
    });
    const std::vector<RegistryFinding> findings = client.close();
    if (!refuse) {
      EXPECT_EQ(tokens, 2);
      ASSERT_EQ(reads.size(), 3U);
      for (const auto& [i, read] : reads) EXPECT_TRUE(read.Found) << i;
      EXPECT_TRUE(findings.empty());
    } else {
      EXPECT_EQ(reads.size(), 1U);  // the one t1 served
      ASSERT_EQ(findings.size(), 1U);
      EXPECT_EQ(findings[0].Name, "registry-auth");
      EXPECT_EQ(
          findings[0].Text,
          "127.0.0.1:5000 refused an anonymous renewal of an expired token (HTTP 403 DENIED)");
    }
  }
}

// A certificate that does not verify, at the challenge: one registry-tls
// finding, and nothing more is sent to it.
TEST(RegistryClientTest, ATlsFailureIsOneFindingAndEndsTheAsking) {
  FakeTransport transport([](const HttpRequest&) {
    HttpResponse refused;
    refused.Failure = "SSL certificate problem: certificate has expired";
    refused.TlsFailure = refused.Failure;
    return refused;
  });
  RegistryClient client(transport, kNoCredentials, ClientOptions());
  client.use("127.0.0.1:5000", "app");
  client.open();
  EXPECT_TRUE(client.failed("127.0.0.1:5000"));
  const std::vector<ManifestAsk> asks = {{"127.0.0.1:5000", "app", "1.0"}};
  client.readManifests(asks, ManifestReadOptions(), [](std::size_t, ManifestRead&&) {
    ADD_FAILURE() << "an answer from a refused registry";
  });
  EXPECT_EQ(transport.Sent.size(), 1U);
  const std::vector<RegistryFinding> findings = client.close();
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0].Name, "registry-tls");
  EXPECT_EQ(findings[0].Text,
            "127.0.0.1:5000 is refused over TLS: SSL certificate problem: certificate has expired");
}

}  // namespace
}  // namespace republish
