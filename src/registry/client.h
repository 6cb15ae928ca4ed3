#pragma once

// The registry client: given repositories and references, it answers with
// manifests, their digests and platforms, and tag lists, and says as data
// what went wrong with a registry itself. It does the protocol: /v2/'s
// challenge, the Docker client's credentials, the token exchange, requests
// in batches through an HttpTransport with its limits, and the check of
// every body against its digest. It knows nothing of image lists; its
// answers are handed over as each arrives, and it keeps no body.
//
// Its use: name every repository to be asked about (use), open the
// registries (their challenge and logins, open), ask (readManifests,
// listTags), then close, which gives the registry findings.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "registry/auth.h"
#include "registry/http.h"
#include "registry/manifest.h"

namespace republish {

// The credential of a registry (an empty one when it has none).
using CredentialLookup = std::function<Error(std::string_view domain, Credential* credential)>;

// What went wrong with a registry as a whole: Name is "registry-unreachable",
// "registry-tls" or "registry-auth" (a text of static storage), Text says it ("DOMAIN
// cannot be reached: ...").
struct RegistryFinding {
  std::string_view Name;
  std::string Text;

  bool operator==(const RegistryFinding&) const = default;
};

// A manifest to read: a repository of a registry and a tag or a digest.
struct ManifestAsk {
  std::string Domain;
  std::string Repository;
  std::string Reference;
};

struct ManifestReadOptions {
  bool Head = false;     // only whether it is there, and its digest
  bool Configs = false;  // an image's config read too, for its platform
};

// A manifest read (or not).
struct ManifestRead {
  bool Found = false;
  // No usable answer (no answer, 429, 5xx): counted against the registry,
  // which close() reports; no verdict of its own.
  bool Trouble = false;
  std::string Problem;      // why it is not found: the registry's answer
  long Status = 0;          // the answer's status, when one came
  std::string Code;         // the first error code of a refusal ("MANIFEST_UNKNOWN")
  bool Unreadable = false;  // found, but its body cannot be read (Problem)
  Manifest Body;
  std::string Digest;    // as the registry named it
  std::string Platform;  // an image's, from its config, with Configs
  // When its content (or an image's config) is not what its digest says:
  // what the registry sent, for a finding. It is then not Found.
  std::string Content;
};

// A repository whose tags are listed.
struct TagsAsk {
  std::string Domain;
  std::string Repository;
};

enum class ListingState : unsigned char {
  Listed,      // Tags holds them all, in the registry's order
  Trouble,     // no usable answer, counted against the registry
  Refused,     // an answer other than 200 (Problem: "HTTP 404 NAME_UNKNOWN")
  Unreadable,  // a page that cannot be read as a list of tags
  Partial,     // not listed whole (Problem says why)
};

struct TagListing {
  ListingState State = ListingState::Trouble;
  std::vector<std::string> Tags;
  std::string Problem;
};

// At most this many pages of a repository's tags are read, and of all its
// pages together at most so many tags and so many bytes of them.
constexpr std::size_t kMaxTagPages = 200;
constexpr std::size_t kMaxSourceTags = 100000;
constexpr std::size_t kMaxSourceTagBytes = std::size_t{16} << 20;

// A small answer (/v2/, a token) is read up to this size.
constexpr std::size_t kMaxSmallBody = std::size_t{1} << 20;

// How the registries are spoken to.
struct ClientOptions {
  // HOST[:PORT] spoken to over plain HTTP besides loopback.
  std::vector<std::string> InsecureHosts;
};

class RegistryClient {
 public:
  RegistryClient(HttpTransport& transport, CredentialLookup credentials, ClientOptions options);
  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  // Names a registry to be asked (an empty domain is none); with a
  // repository, one that its logins are for. Before open().
  void use(std::string_view domain);
  void use(std::string_view domain, std::string_view repository);
  // Asks each registry named for its challenge, then logs in to it: one
  // token a repository for a token realm, one check for Basic.
  void open();
  // Whether a registry cannot be asked (refused, unreachable, or closed
  // with trouble); nothing more is sent to it.
  bool failed(std::string_view domain) const;

  // Reads manifests in one batch: onRead(i, read) for asks[i] as it ends,
  // in no fixed order. An ask of a registry that failed gets no call.
  using OnRead = std::function<void(std::size_t, ManifestRead&&)>;
  void readManifests(std::span<const ManifestAsk> asks, const ManifestReadOptions& options,
                     const OnRead& onRead);
  // The same for count asks made by makeAsk(i) only as each is sent, so
  // that a long batch holds none but those under way.
  using MakeAsk = std::function<ManifestAsk(std::size_t)>;
  void readManifests(std::size_t count, const MakeAsk& makeAsk, const ManifestReadOptions& options,
                     const OnRead& onRead);
  // Lists tags, following each list's pages on the registry itself:
  // onList(i, listing) for asks[i]; a registry that failed gets no call.
  using OnList = std::function<void(std::size_t, TagListing&&)>;
  void listTags(const std::vector<TagsAsk>& asks, const OnList& onList);

  // Whether each repository is not in its registry at all: its tag list
  // (one tag asked for) answers 404 NAME_UNKNOWN. A registry that failed,
  // or any other answer, counts as there.
  std::vector<bool> repositoriesMissing(const std::vector<TagsAsk>& asks);

  // A request of a registry's API under PATH ("/v2/REPO/manifests/REF")
  // with the registry's authorization for repository, for a question of
  // its own.
  HttpRequest request(std::string_view domain, std::string_view repository,
                      std::string_view path) const;

  // Ends the asking: each registry that gave no usable answer to some
  // requests, or had some not sent, gets its finding. Then every finding
  // of the registries, in the order found.
  std::vector<RegistryFinding> close();
  // The pull budget a registry told in its RateLimit headers (the least
  // remaining of its manifest answers); false when it told none.
  bool budget(std::string_view domain, RateLimit* budget) const;
  // Manifest GETs sent, retries included, by registry, sorted by registry.
  std::vector<std::pair<std::string, std::size_t>> manifestGets() const;

  struct Registry;

 private:
  Registry* find(std::string_view domain) const;
  void fail(Registry& registry, std::string_view name, std::string text);
  void challenge();
  // Logs in to every registry that asks for it; with only, fetches new
  // tokens for those repositories alone (a renewal of expired ones).
  void login(const std::map<std::string, std::set<std::string>>* only = nullptr);
  // Counts an answer without a verdict (no answer, 429, 5xx) against its
  // registry; seq orders them, so that the first one sent is the one shown.
  // With notSentApart, one not sent (its registry had stopped answering) is
  // counted as such.
  void trouble(Registry& registry, const HttpResponse& answer, std::size_t seq, bool notSentApart);

  HttpTransport& transport_;
  CredentialLookup credentials_;
  ClientOptions options_;
  std::map<std::string, std::unique_ptr<Registry>, std::less<>> registries_;
  std::vector<RegistryFinding> findings_;
  std::size_t sent_ = 0;  // requests made, in order, across batches
};

// "HTTP 404 MANIFEST_UNKNOWN" from an answer and its error body, or the
// status alone; a code not of the OCI form (upper-case letters and "_") is
// not shown.
std::string answerText(const HttpResponse& response);
// The first error code of an answer's error body, when of the OCI form.
std::string errorCode(const HttpResponse& response);

// One page of a repository's tags (a tags/list body: an object whose "tags"
// is a list of texts, or null): appended to *tags while all of them stay
// within maxTags and, counting *bytes on, maxBytes. TooMany past either,
// Unreadable when the body is not of that shape; either way *tags may hold
// part of it.
enum class TagListRead : unsigned char { Read, Unreadable, TooMany };
TagListRead readTagList(std::string_view body, std::size_t maxTags, std::size_t maxBytes,
                        std::vector<std::string>* tags, std::size_t* bytes);

// The next page of a list from a Link header (`<URL>; rel="next"`, the URL
// relative to base or under it): true with *next set, false when there is
// none; *problem says why a next page given is not followed.
bool nextPageUrl(std::string_view base, std::string_view link, std::string* next,
                 std::string* problem);

// A WWW-Authenticate challenge: its scheme in lower case and its parameters.
struct Challenge {
  std::string Scheme;
  std::vector<std::pair<std::string, std::string>> Params;

  std::string param(std::string_view name) const;
};
bool parseChallenge(std::string_view header, Challenge* challenge);

}  // namespace republish
