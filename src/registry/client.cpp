#include "registry/client.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "registry/digest.h"
#include "registry/ref.h"
#include "registry/url.h"

namespace republish {

enum class AuthKind : unsigned char { None, Basic, Bearer };

struct RegistryClient::Registry {
  std::string Domain;
  std::string Base;  // "https://registry-1.docker.io"
  bool Plain = false;
  bool Failed = false;
  AuthKind Auth = AuthKind::None;
  std::string Realm;
  std::string Service;
  Credential Login;
  bool LoginRead = false;
  std::set<std::string> Repositories;         // those its logins are for
  std::set<std::string> Renewed;              // repositories whose token was renewed
  bool Budgeted = false;                      // it sent RateLimit headers
  RateLimit Budget;                           // the least remaining of them
  std::map<std::string, std::string> Tokens;  // repository -> Authorization value
  std::size_t Gets = 0;
  // Requests after the challenge that got no usable answer; the text of
  // the first sent of them.
  std::size_t TroubleCount = 0;
  std::size_t TroubleSeq = std::numeric_limits<std::size_t>::max();
  std::string Trouble;
  // Requests not sent, as it had stopped answering (timed out, or its
  // waits after 429 had come to the retry budget).
  std::size_t NotSentCount = 0;
  std::size_t NotSentSeq = std::numeric_limits<std::size_t>::max();
  std::string NotSentWhy;
};

namespace {

// Reads a tags/list body as it streams, building no document: a document
// built could take many times the body, and a document's destructor needs
// memory of its own, so that running out of it could not be caught.
class TagListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  TagListReader(std::size_t maxTags, std::size_t maxBytes, std::vector<std::string>* tags,
                std::size_t* bytes)
      : maxTags_(maxTags),
        maxBytes_(maxBytes),
        tags_(tags),
        bytes_(bytes),
        first_(tags->size()),
        firstBytes_(*bytes) {}

  TagListRead result() const { return result_; }

  bool null() override { return scalar(true); }
  bool boolean(bool /*value*/) override { return scalar(false); }
  bool number_integer(number_integer_t /*value*/) override { return scalar(false); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return scalar(false); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return scalar(false);
  }
  bool string(string_t& value) override {
    if (inTags() && depth_ == tagsDepth_) {
      *bytes_ += value.size();
      if (tags_->size() >= maxTags_ || *bytes_ > maxBytes_) {
        result_ = TagListRead::TooMany;
        return false;
      }
      tags_->push_back(std::move(value));
      return true;
    }
    return scalar(false);
  }
  bool binary(binary_t& /*value*/) override { return unreadable(); }
  bool start_object(std::size_t /*elements*/) override {
    if ((depth_ == 1 && tagsKey_) || !valueStarts()) return unreadable();
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      tagsKey_ = name == "tags";
      // A key given twice: the later value is the list.
      if (tagsKey_) {
        tags_->resize(first_);
        *bytes_ = firstBytes_;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    if (depth_ == 0) return unreadable();
    if (depth_ == 1 && tagsKey_) {
      tagsKey_ = false;
      ++depth_;
      tagsDepth_ = depth_;
      return true;
    }
    if (!valueStarts()) return unreadable();
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (depth_ == tagsDepth_) tagsDepth_ = 0;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return unreadable();
  }

 private:
  bool inTags() const { return tagsDepth_ != 0; }
  // A value inside the tags list is a tag, and a tag is a text.
  bool valueStarts() {
    if (inTags() && depth_ == tagsDepth_) return false;
    tagsKey_ = false;
    return true;
  }
  bool scalar(bool null) {
    if (depth_ == 0 || (inTags() && depth_ == tagsDepth_)) return unreadable();
    if (depth_ == 1 && tagsKey_) {
      // "tags": null is an empty list; any other value is no list.
      tagsKey_ = false;
      return null || unreadable();
    }
    return true;
  }
  bool unreadable() {
    if (result_ == TagListRead::Read) result_ = TagListRead::Unreadable;
    return false;
  }

  std::size_t maxTags_;
  std::size_t maxBytes_;
  std::vector<std::string>* tags_;
  std::size_t* bytes_;
  std::size_t first_;
  std::size_t firstBytes_;
  std::size_t depth_ = 0;
  std::size_t tagsDepth_ = 0;  // the tags list's depth while inside it
  bool tagsKey_ = false;       // the value next is the top object's "tags"
  TagListRead result_ = TagListRead::Read;
};

std::string urlEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      appendHex(&out, byte, true);
    }
  }
  return out;
}

// Whether a registry's error code is of the OCI form, and so may be shown:
// upper-case letters and "_", not too long. Any other text in the code's
// place (a credential sent back, say) is not printed.
bool isErrorCode(std::string_view code) {
  return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
  });
}

}  // namespace

std::string errorCode(const HttpResponse& response) {
  const auto json =
      nlohmann::json::parse(response.Body.begin(), response.Body.end(), nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    const auto errors = json.find("errors");
    if (errors != json.end() && errors->is_array() && !errors->empty()) {
      const auto& first = errors->front();
      const auto code = first.is_object() ? first.find("code") : first.end();
      if (first.is_object() && code != first.end() && code->is_string() &&
          isErrorCode(code->get_ref<const std::string&>())) {
        return code->get<std::string>();
      }
    }
  }
  return {};
}

std::string answerText(const HttpResponse& response) {
  std::string text = concat({"HTTP ", std::to_string(response.Status)});
  const std::string code = errorCode(response);
  if (!code.empty()) text += concat({" ", code});
  return text;
}

RegistryClient::RegistryClient(HttpTransport& transport, CredentialLookup credentials,
                               ClientOptions options)
    : transport_(transport), credentials_(std::move(credentials)), options_(std::move(options)) {}

RegistryClient::~RegistryClient() = default;

void RegistryClient::use(std::string_view domain) {
  if (domain.empty() || registries_.count(domain) > 0) return;
  auto registry = std::make_unique<Registry>();
  registry->Domain = domain;
  // HTTPS first, everywhere; the transport falls back to plain HTTP where
  // that is allowed and the registry speaks no TLS.
  registry->Plain = usesPlainHttp(domain, options_.InsecureHosts);
  registry->Base = concat({"https://", registryEndpoint(domain)});
  registries_.emplace(std::string(domain), std::move(registry));
}

void RegistryClient::use(std::string_view domain, std::string_view repository) {
  use(domain);
  if (Registry* registry = find(domain)) registry->Repositories.emplace(repository);
}

void RegistryClient::open() {
  challenge();
  login();
}

RegistryClient::Registry* RegistryClient::find(std::string_view domain) const {
  const auto found = registries_.find(domain);
  return found == registries_.end() ? nullptr : found->second.get();
}

bool RegistryClient::failed(std::string_view domain) const {
  const Registry* registry = find(domain);
  return registry == nullptr || registry->Failed;
}

void RegistryClient::fail(Registry& registry, std::string_view name, std::string text) {
  if (registry.Failed) return;
  registry.Failed = true;
  findings_.push_back({name, std::move(text)});
}

void RegistryClient::trouble(Registry& registry, const HttpResponse& answer, std::size_t seq,
                             bool notSentApart) {
  if (notSentApart && answer.NotSent) {
    ++registry.NotSentCount;
    if (seq < registry.NotSentSeq) {
      registry.NotSentSeq = seq;
      registry.NotSentWhy = answer.Failure;
    }
    return;
  }
  ++registry.TroubleCount;
  if (seq < registry.TroubleSeq) {
    registry.TroubleSeq = seq;
    registry.Trouble = answer.Failure.empty() ? answerText(answer) : answer.Failure;
  }
}

HttpRequest RegistryClient::request(std::string_view domain, std::string_view repository,
                                    std::string_view path) const {
  HttpRequest request;
  const Registry* registry = find(domain);
  if (registry == nullptr) return request;
  request.Group = registry->Domain;
  request.Url = concat({registry->Base, path});
  const auto token = registry->Tokens.find(
      registry->Auth == AuthKind::Basic ? std::string() : std::string(repository));
  if (registry->Auth != AuthKind::None && token != registry->Tokens.end()) {
    request.Authorization = token->second;
  }
  return request;
}

std::vector<RegistryFinding> RegistryClient::close() {
  for (auto& [domain, registry] : registries_) {
    if (registry->TroubleCount > 0 || registry->NotSentCount > 0) {
      std::string text = domain;
      if (registry->TroubleCount > 0) {
        text += concat({" gave no usable answer to ", std::to_string(registry->TroubleCount),
                        registry->TroubleCount == 1 ? " request" : " requests",
                        " (the first: ", registry->Trouble, ")"});
      }
      if (registry->NotSentCount > 0) {
        text += concat({registry->TroubleCount > 0 ? "; " : ": ",
                        std::to_string(registry->NotSentCount),
                        registry->TroubleCount > 0 ? " more " : " ",
                        registry->NotSentCount == 1 ? "request was" : "requests were",
                        " not sent to it, as ", registry->NotSentWhy});
      }
      fail(*registry, "registry-unreachable", std::move(text));
    }
  }
  return std::move(findings_);
}

std::vector<std::pair<std::string, std::size_t>> RegistryClient::manifestGets() const {
  std::vector<std::pair<std::string, std::size_t>> gets;
  for (const auto& [domain, registry] : registries_) {
    if (registry->Gets > 0) gets.emplace_back(domain, registry->Gets);
  }
  return gets;
}

void RegistryClient::challenge() {
  std::vector<HttpRequest> requests;
  std::vector<Registry*> asked;
  std::string noDigests;
  const bool digests = canCheckDigests(&noDigests);
  for (auto& [domain, registry] : registries_) {
    // Nothing a registry sends is believed unless its digest can be checked.
    if (!digests) {
      fail(*registry, "registry-unreachable",
           concat({domain, " cannot be asked: libcrypto cannot be loaded: ", noDigests}));
      continue;
    }
    HttpRequest request;
    request.Url = registry->Base + "/v2/";
    request.MaxBody = kMaxSmallBody;
    request.Group = domain;
    requests.push_back(std::move(request));
    asked.push_back(registry.get());
  }
  sent_ += requests.size();
  const std::vector<HttpResponse> answers = transport_.perform(requests);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Registry& registry = *asked[i];
    const HttpResponse& answer = answers[i];
    if (!answer.TlsFailure.empty()) {
      fail(registry, "registry-tls",
           concat({registry.Domain, " is refused over TLS: ", answer.TlsFailure}));
      continue;
    }
    if (!answer.Failure.empty()) {
      fail(registry, "registry-unreachable",
           concat({registry.Domain, " cannot be reached: ", answer.Failure}));
      continue;
    }
    if (answer.Status == 200) continue;
    if (answer.Status != 401) {
      fail(registry, "registry-unreachable",
           concat({registry.Domain, " answered ", answerText(answer), " for /v2/"}));
      continue;
    }
    Challenge parsed;
    const bool readable = parseChallenge(answer.WwwAuthenticate, &parsed);
    if (readable && parsed.Scheme == "bearer" && !parsed.param("realm").empty()) {
      registry.Auth = AuthKind::Bearer;
      registry.Realm = parsed.param("realm");
      registry.Service = parsed.param("service");
    } else if (readable && parsed.Scheme == "basic") {
      registry.Auth = AuthKind::Basic;
    } else {
      fail(registry, "registry-auth",
           concat({registry.Domain,
                   " asks for authentication (HTTP 401) without a challenge that "
                   "names a token realm or Basic authentication"}));
    }
  }
}

void RegistryClient::login(const std::map<std::string, std::set<std::string>>* only) {
  std::vector<HttpRequest> requests;
  std::vector<std::pair<Registry*, std::string>> asked;  // registry, repository ("" for Basic)
  const bool renewal = only != nullptr;
  for (auto& [domain, registry] : registries_) {
    if (registry->Failed || registry->Auth == AuthKind::None) continue;
    if (renewal && (registry->Auth != AuthKind::Bearer || !only->contains(domain))) continue;
    if (registry->LoginRead) {
      // Read once, at the first login.
    } else if (Error err = credentials_(domain, &registry->Login); err.failed()) {
      fail(*registry, "registry-auth",
           concat({domain, ": the Docker client's credentials cannot be read: ", err.Message}));
      continue;
    }
    registry->LoginRead = true;
    const std::string basic =
        registry->Login.Username.empty() && registry->Login.Secret.empty()
            ? std::string()
            : concat({"Basic ", base64Encode(concat(
                                    {registry->Login.Username, ":", registry->Login.Secret}))});
    if (registry->Auth == AuthKind::Basic) {
      if (registry->Login.Username.empty() && registry->Login.Secret.empty()) {
        fail(*registry, "registry-auth",
             concat({domain,
                     " asks for a login and the Docker client has none for it "
                     "(docker login ",
                     domain, ")"}));
        continue;
      }
      HttpRequest request;
      request.Url = registry->Base + "/v2/";
      request.Group = domain;
      request.Authorization = basic;
      request.MaxBody = kMaxSmallBody;
      requests.push_back(std::move(request));
      asked.emplace_back(registry.get(), std::string());
      continue;
    }
    // The realm as libcurl reads it, and so connects to it: the login goes
    // to it only over HTTPS, or plain HTTP on a plain-HTTP host, and never
    // to a URL that names a user of its own.
    UrlParts realmUrl;
    if (Error err = parseUrl(registry->Realm, {}, &realmUrl); err.failed()) {
      fail(*registry, "registry-auth",
           concat(
               {domain, "'s token realm is a URL that ", err.Message, ", which is not followed"}));
      continue;
    }
    if (!(realmUrl.Scheme == "https" ||
          (realmUrl.Scheme == "http" &&
           usesPlainHttp(realmUrl.domain(), options_.InsecureHosts)))) {
      fail(*registry, "registry-auth",
           concat({domain,
                   "'s token realm is not an HTTPS URL (plain HTTP only on loopback "
                   "and --insecure-registry hosts)"}));
      continue;
    }
    const std::string& realm = realmUrl.Url;
    for (const std::string& repository : renewal ? only->at(domain) : registry->Repositories) {
      HttpRequest request;
      request.Group = domain;
      const std::string scope = concat({"repository:", repository, ":pull"});
      if (!registry->Login.IdentityToken.empty()) {
        // An identity token is traded for an access token as the client
        // trades it: an OAuth2 refresh grant posted to the realm.
        request.Url = realm;
        request.PostForm = concat({"grant_type=refresh_token&client_id=republish-check&service=",
                                   urlEncode(registry->Service), "&scope=", urlEncode(scope),
                                   "&refresh_token=", urlEncode(registry->Login.IdentityToken)});
        request.MaxBody = kMaxSmallBody;
        requests.push_back(std::move(request));
        asked.emplace_back(registry.get(), repository);
        continue;
      }
      request.Url = concat({realm, realmUrl.HasQuery ? "&" : "?"});
      if (!registry->Service.empty()) {
        request.Url += concat({"service=", urlEncode(registry->Service), "&"});
      }
      request.Url += concat({"scope=", urlEncode(scope)});
      request.Authorization = basic;
      request.MaxBody = kMaxSmallBody;
      requests.push_back(std::move(request));
      asked.emplace_back(registry.get(), repository);
    }
  }
  sent_ += requests.size();
  const std::vector<HttpResponse> answers = transport_.perform(requests);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Registry& registry = *asked[i].first;
    const HttpResponse& answer = answers[i];
    const bool basic = registry.Auth == AuthKind::Basic;
    const std::string what = basic ? "" : " token server";
    if (!answer.TlsFailure.empty()) {
      fail(registry, "registry-tls",
           concat({registry.Domain, "'s", basic ? " login" : " token server",
                   " is refused over TLS: ", answer.TlsFailure}));
      continue;
    }
    if (!answer.Failure.empty()) {
      fail(registry, "registry-auth",
           concat({registry.Domain, "'s", what.empty() ? " login" : what,
                   " cannot be reached: ", answer.Failure}));
      continue;
    }
    if (answer.Status == 401 || answer.Status == 403) {
      fail(
          registry, "registry-auth",
          concat({registry.Domain,
                  registry.Login.empty() ? " refused an anonymous" : " refused the Docker client's",
                  basic ? " login" : (renewal ? " renewal of an expired token" : " token request"),
                  " (", answerText(answer), ")"}));
      continue;
    }
    if (answer.Status != 200) {
      fail(registry, "registry-auth",
           concat({registry.Domain, "'s", basic ? " login" : " token server", " answered ",
                   answerText(answer)}));
      continue;
    }
    if (basic) {
      registry.Tokens[""] = concat(
          {"Basic ", base64Encode(concat({registry.Login.Username, ":", registry.Login.Secret}))});
      continue;
    }
    const std::string token = tokenOfAnswer(answer.Body);
    if (token.empty()) {
      fail(registry, "registry-auth",
           concat({registry.Domain, "'s token server gave no usable token"}));
      continue;
    }
    registry.Tokens[asked[i].second] = "Bearer " + token;
  }
}

namespace {

// A manifest read's answer judged as it arrives: its digest checked, its
// body parsed and then let go.
void judgeManifest(const std::string& domain, const std::string& reference, bool head,
                   const HttpResponse& answer, ManifestRead* read) {
  read->Status = answer.Status;
  if (answer.Status != 200) {
    read->Code = errorCode(answer);
    read->Problem = answerText(answer);
    return;
  }
  // A digest is believed only in the OCI form, and only once the content
  // it names has been hashed: asked for by it, or named by the answer.
  const bool byDigest = isDigest(reference);
  const std::string expected = byDigest ? reference : answer.Digest;
  if (!answer.Digest.empty() && !isDigest(answer.Digest)) {
    read->Content =
        concat({domain, " named a Docker-Content-Digest that is not a sha256 or sha512 one"});
    if (head || !byDigest) return;
  }
  read->Digest = answer.Digest;
  if (head) {
    read->Found = true;
    return;
  }
  if (!expected.empty() && isDigest(expected)) {
    std::string got;
    if (Error err = digestOf(answer.Body, expected, &got); err.failed()) {
      read->Content = concat({domain, "'s content cannot be checked: ", err.Message});
      return;
    }
    if (got != expected) {
      read->Content = concat({domain, " sent content whose digest is ", got, " for ", expected});
      return;
    }
    read->Content.clear();
  }
  if (Error err = parseManifest(answer.Body, answer.ContentType, &read->Body); err.failed()) {
    read->Problem = err.Message;
    read->Unreadable = true;
    return;
  }
  read->Found = true;
}

// An image config's answer: the platform it names, or why none is known.
void judgeConfig(const std::string& domain, const HttpResponse& answer, ManifestRead* read) {
  if (!answer.Failure.empty()) {
    read->Platform = "unknown (its config: " + answer.Failure + ")";
  } else if (answer.Status != 200) {
    read->Platform = "unknown (its config: " + answerText(answer) + ")";
  } else if (std::string got; digestOf(answer.Body, read->Body.ConfigDigest, &got).failed() ||
                              got != read->Body.ConfigDigest) {
    read->Content =
        concat({domain, " sent an image config whose digest is ",
                got.empty() ? std::string("not known") : got, " for ", read->Body.ConfigDigest});
    read->Found = false;
  } else if (Error err = parseConfigPlatform(answer.Body, &read->Platform); err.failed()) {
    read->Platform = "unknown (its config: " + err.Message + ")";
  }
}

}  // namespace

void RegistryClient::readManifests(std::span<const ManifestAsk> asks,
                                   const ManifestReadOptions& options, const OnRead& onRead) {
  readManifests(
      asks.size(), [asks](std::size_t i) { return asks[i]; }, options, onRead);
}

void RegistryClient::readManifests(std::size_t count, const MakeAsk& makeAsk,
                                   const ManifestReadOptions& options, const OnRead& onRead) {
  // Each manifest's request, then (with Configs) its image's config as
  // soon as the manifest is in; a read waits only for its config.
  struct Batch : HttpBatch {
    RegistryClient& Client;
    std::size_t Count;
    const MakeAsk& Make;
    const ManifestReadOptions& Options;
    const OnRead& Done;
    // Only the asks under way, or waiting for their config, are held.
    struct Sent {
      std::size_t Ask = 0;
      Registry* Of = nullptr;
      bool Config = false;
      ManifestAsk What;
    };
    std::map<std::size_t, Sent> Sending;  // by request, those under way
    std::map<std::size_t, std::pair<ManifestAsk, ManifestRead>> Waiting;  // by ask
    std::deque<std::size_t> Configs;                           // asks whose config is to be read
    std::vector<std::pair<std::size_t, ManifestAsk>> Expired;  // answered 401 to its token
    std::size_t NextAsk = 0;
    std::size_t First;  // the client's count of requests at the batch's start

    Batch(RegistryClient& client, std::size_t count, const MakeAsk& make,
          const ManifestReadOptions& options, const OnRead& onRead)
        : Client(client),
          Count(count),
          Make(make),
          Options(options),
          Done(onRead),
          First(client.sent_) {}

    bool next(HttpRequest* request) override {
      while (!Configs.empty()) {
        const std::size_t ask = Configs.front();
        Configs.pop_front();
        const auto& [it, read] = Waiting[ask];
        Registry* registry = Client.find(it.Domain);
        *request =
            Client.request(it.Domain, it.Repository,
                           concat({"/v2/", it.Repository, "/blobs/", read.Body.ConfigDigest}));
        // A blob may be served from the registry's storage elsewhere.
        request->OtherHostRedirect = true;
        request->MaxBody = kMaxManifestBody;
        Sending[Client.sent_++] = {ask, registry, true, {}};
        return true;
      }
      while (NextAsk < Count) {
        const std::size_t ask = NextAsk++;
        ManifestAsk it = Make(ask);
        Registry* registry = Client.find(it.Domain);
        if (registry == nullptr || registry->Failed) continue;
        *request = Client.request(it.Domain, it.Repository,
                                  concat({"/v2/", it.Repository, "/manifests/", it.Reference}));
        request->Head = Options.Head;
        request->Headers.emplace_back(kManifestAccept);
        Sending[Client.sent_++] = {ask, registry, false, std::move(it)};
        return true;
      }
      return false;
    }

    void answer(std::size_t n, HttpResponse&& response) override {
      const auto sent = Sending.find(First + n);
      Sent what = std::move(sent->second);
      Sending.erase(sent);
      Registry& registry = *what.Of;
      if (what.Config) {
        ManifestRead read = std::move(Waiting[what.Ask].second);
        Waiting.erase(what.Ask);
        judgeConfig(registry.Domain, response, &read);
        Done(what.Ask, std::move(read));
        return;
      }
      ManifestRead read;
      if (!Options.Head) registry.Gets += response.Attempts;
      if (RateLimit budget;
          parseRateLimit(response.RateLimitLimit, response.RateLimitRemaining, &budget) &&
          (!registry.Budgeted || budget.Remaining < registry.Budget.Remaining)) {
        registry.Budgeted = true;
        registry.Budget = budget;
      }
      // A token that expired: renewed once for its repository after the
      // batch, and the ask made again.
      if (response.Status == 401 && registry.Auth == AuthKind::Bearer &&
          !registry.Renewed.contains(what.What.Repository)) {
        Expired.emplace_back(what.Ask, std::move(what.What));
        return;
      }
      if (!response.Failure.empty() || response.Status == 429 || response.Status >= 500) {
        read.Trouble = true;
        Client.trouble(registry, response, First + n, true);
        Done(what.Ask, std::move(read));
        return;
      }
      judgeManifest(registry.Domain, what.What.Reference, Options.Head, response, &read);
      if (Options.Configs && read.Found && read.Body.Kind == ManifestKind::Image &&
          read.Platform.empty() && !registry.Failed) {
        Waiting[what.Ask] = {std::move(what.What), std::move(read)};
        Configs.push_back(what.Ask);
        return;
      }
      Done(what.Ask, std::move(read));
    }
  };
  Batch batch(*this, count, makeAsk, options, onRead);
  transport_.send(batch);
  if (batch.Expired.empty()) return;
  std::map<std::string, std::set<std::string>> expired;
  for (const auto& [ask, it] : batch.Expired) expired[it.Domain].insert(it.Repository);
  for (const auto& [domain, names] : expired) {
    if (Registry* registry = find(domain)) registry->Renewed.insert(names.begin(), names.end());
  }
  login(&expired);
  // Asked again with the new tokens; a registry that refused to renew has
  // failed, and its asks get no call.
  const auto& again = batch.Expired;
  readManifests(
      again.size(), [&again](std::size_t i) { return again[i].second; }, options,
      [&again, &onRead](std::size_t i, ManifestRead&& read) {
        onRead(again[i].first, std::move(read));
      });
}

std::vector<bool> RegistryClient::repositoriesMissing(const std::vector<TagsAsk>& asks) {
  std::vector<bool> missing(asks.size(), false);
  std::vector<HttpRequest> requests;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const Registry* registry = find(asks[i].Domain);
    if (registry == nullptr || registry->Failed) continue;
    HttpRequest request = this->request(asks[i].Domain, asks[i].Repository,
                                        concat({"/v2/", asks[i].Repository, "/tags/list?n=1"}));
    request.Headers = {"Accept: application/json"};
    request.MaxBody = kMaxSmallBody;
    requests.push_back(std::move(request));
    asked.push_back(i);
  }
  sent_ += requests.size();
  const std::vector<HttpResponse> answers = transport_.perform(requests);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    missing[asked[k]] = answers[k].Failure.empty() && answers[k].Status == 404 &&
                        errorCode(answers[k]) == "NAME_UNKNOWN";
  }
  return missing;
}

bool RegistryClient::budget(std::string_view domain, RateLimit* budget) const {
  const Registry* registry = find(domain);
  if (registry == nullptr || !registry->Budgeted || registry->Failed) return false;
  *budget = registry->Budget;
  return true;
}

void RegistryClient::listTags(const std::vector<TagsAsk>& asks, const OnList& onList) {
  // Each repository's first page, then each next page as its page is in.
  struct Batch : HttpBatch {
    RegistryClient& Client;
    const std::vector<TagsAsk>& Asks;
    const OnList& Done;
    struct Paging {
      std::string Url;
      std::size_t Pages = 0;
      std::set<std::string> Seen;
      std::vector<std::string> Tags;
      std::size_t Bytes = 0;  // of the tags read so far
    };
    std::map<std::size_t, Paging> Lists;         // by ask, those being read
    std::map<std::size_t, std::size_t> Sending;  // request -> ask
    std::deque<std::size_t> Next;                // asks with a next page to ask
    std::size_t NextAsk = 0;
    std::size_t First;

    Batch(RegistryClient& client, const std::vector<TagsAsk>& asks, const OnList& onList)
        : Client(client), Asks(asks), Done(onList), First(client.sent_) {}

    bool send(std::size_t ask, HttpRequest* request) {
      const TagsAsk& it = Asks[ask];
      const Registry* registry = Client.find(it.Domain);
      if (registry == nullptr || registry->Failed) {
        Lists.erase(ask);
        return false;
      }
      *request = Client.request(it.Domain, it.Repository, "");
      request->Url = Lists[ask].Url;
      request->Headers = {"Accept: application/json"};
      Sending[Client.sent_++] = ask;
      return true;
    }

    bool next(HttpRequest* request) override {
      while (!Next.empty()) {
        const std::size_t ask = Next.front();
        Next.pop_front();
        if (send(ask, request)) return true;
      }
      while (NextAsk < Asks.size()) {
        const std::size_t ask = NextAsk++;
        const TagsAsk& it = Asks[ask];
        const Registry* registry = Client.find(it.Domain);
        if (registry == nullptr) continue;
        Lists[ask].Url = concat({registry->Base, "/v2/", it.Repository, "/tags/list?n=1000"});
        if (send(ask, request)) return true;
      }
      return false;
    }

    void answer(std::size_t n, HttpResponse&& response) override {
      const auto sent = Sending.find(First + n);
      const std::size_t ask = sent->second;
      Sending.erase(sent);
      Registry& registry = *Client.find(Asks[ask].Domain);
      Paging& page = Lists[ask];
      const auto end = [&](ListingState state, std::string problem) {
        TagListing listing;
        listing.State = state;
        listing.Problem = std::move(problem);
        if (state == ListingState::Listed) listing.Tags = std::move(page.Tags);
        Lists.erase(ask);
        Done(ask, std::move(listing));
      };
      if (!response.Failure.empty() || response.Status == 429 || response.Status >= 500) {
        Client.trouble(registry, response, First + n, false);
        end(ListingState::Trouble, {});
        return;
      }
      if (response.Status != 200) {
        end(ListingState::Refused, answerText(response));
        return;
      }
      const TagListRead read =
          readTagList(response.Body, kMaxSourceTags, kMaxSourceTagBytes, &page.Tags, &page.Bytes);
      if (read == TagListRead::Unreadable) {
        end(ListingState::Unreadable, {});
        return;
      }
      if (read == TagListRead::TooMany) {
        end(ListingState::Partial,
            concat({"more than ", std::to_string(kMaxSourceTags), " tags or ",
                    std::to_string(kMaxSourceTagBytes >> 20), " MiB of them"}));
        return;
      }
      std::string next;
      std::string problem;
      // Relative to where the answer came from: over plain HTTP when the
      // registry speaks no TLS.
      const std::string base = response.Plain ? "http" + registry.Base.substr(5) : registry.Base;
      const bool more = nextPageUrl(base, response.Link, &next, &problem);
      if (!problem.empty()) {
        end(ListingState::Partial, std::move(problem));
        return;
      }
      if (!more) {
        end(ListingState::Listed, {});
        return;
      }
      page.Seen.insert(page.Url);
      if (++page.Pages >= kMaxTagPages || page.Seen.count(next) > 0) {
        end(ListingState::Partial,
            page.Seen.count(next) > 0
                ? std::string("a page links to an earlier one")
                : concat({"more than ", std::to_string(kMaxTagPages), " pages"}));
        return;
      }
      page.Url = std::move(next);
      Next.push_back(ask);
    }
  };
  Batch batch(*this, asks, onList);
  transport_.send(batch);
}

TagListRead readTagList(std::string_view body, std::size_t maxTags, std::size_t maxBytes,
                        std::vector<std::string>* tags, std::size_t* bytes) {
  TagListReader reader(maxTags, maxBytes, tags, bytes);
  const bool done = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  if (reader.result() != TagListRead::Read) return reader.result();
  return done ? TagListRead::Read : TagListRead::Unreadable;
}

bool nextPageUrl(std::string_view base, std::string_view link, std::string* next,
                 std::string* problem) {
  next->clear();
  problem->clear();
  // Links separated by ",", each "<URL>" and its parameters after ";".
  while (!link.empty()) {
    const std::size_t open = link.find('<');
    const std::size_t close = link.find('>', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    const std::string_view url = link.substr(open + 1, close - open - 1);
    std::string_view params = link.substr(close + 1);
    const std::size_t comma = params.find(',');
    link = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    params = params.substr(0, comma);
    std::string lowered;
    for (const char c : params) {
      if (c != ' ' && c != '"')
        lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lowered.find(";rel=next") == std::string::npos) continue;
    // Read by libcurl, relative to the registry, and followed only where
    // libcurl would then connect to the registry itself.
    UrlParts registry;
    UrlParts page;
    if (parseUrl(base, {}, &registry).failed()) return false;
    if (Error err = parseUrl(url, concat({base, "/"}), &page); err.failed()) {
      *problem = concat({"its next page is a URL that ", err.Message});
      return false;
    }
    if (page.Scheme == registry.Scheme && sameHost(page, registry) && page.Host == registry.Host) {
      *next = page.Url;
      return true;
    }
    *problem = "its next page is not on the registry itself";
    return false;
  }
  return false;
}

std::string Challenge::param(std::string_view name) const {
  for (const auto& [key, value] : Params) {
    if (key == name) return value;
  }
  return {};
}

bool parseChallenge(std::string_view header, Challenge* challenge) {
  *challenge = Challenge();
  std::size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  const std::size_t schemeStart = i;
  while (i < header.size() && header[i] != ' ') ++i;
  if (i == schemeStart) return false;
  for (std::size_t k = schemeStart; k < i; ++k) {
    challenge->Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(header[k])));
  }
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    const std::size_t nameStart = i;
    while (i < header.size() && header[i] != '=' && header[i] != ',' && header[i] != ' ') ++i;
    std::string name(header.substr(nameStart, i - nameStart));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (i >= header.size() || header[i] != '=') {
      if (name.empty()) break;
      continue;
    }
    ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      if (i >= header.size()) return false;  // an unterminated quote
      ++i;
    } else {
      while (i < header.size() && header[i] != ',' && header[i] != ' ') value += header[i++];
    }
    challenge->Params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace republish
