#include "remote/remote_check.h"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "list/tag_step.h"
#include "registry/digest.h"
#include "registry/manifest.h"
#include "registry/ref.h"
#include "registry/url.h"

namespace republish {

namespace {

constexpr std::size_t kMaxSmallBody = std::size_t{1} << 20;

enum class AuthKind : unsigned char { None, Basic, Bearer };

struct Registry {
  std::string Domain;
  std::string Base;  // "https://registry-1.docker.io"
  bool Failed = false;
  AuthKind Auth = AuthKind::None;
  std::string Realm;
  std::string Service;
  Credential Login;
  bool LoginRead = false;
  std::map<std::string, std::string> Tokens;  // repository -> Authorization value
  std::set<std::string> Renewed;              // repositories whose token was renewed
  bool Budgeted = false;                      // it sent RateLimit headers
  RateLimit Budget;                           // the least remaining of them
  std::size_t Gets = 0;
  // Requests after the challenge that got no usable answer.
  std::size_t TroubleCount = 0;
  std::string Trouble;
  // Requests not sent, as it had stopped answering (timed out, or its
  // waits after 429 had come to the retry budget).
  std::size_t NotSentCount = 0;
  std::string NotSentWhy;
};

// A manifest fetched (or not) from one registry.
struct Fetched {
  bool Done = false;
  bool Found = false;
  bool Trouble = false;     // counted against the registry, no verdict of its own
  std::string Problem;      // why it is not found: the registry's answer
  bool Unreadable = false;  // found, but its body cannot be read
  Manifest Body;
  std::string Digest;
  std::string Platform;  // an image's, from its config
  // When its content (or an image's config) is not what its digest says:
  // what the registry sent, for a registry-content finding. It is then not
  // Found, and no verdict rests on it.
  std::string Content;
};

struct TagWork {
  std::size_t ImageIndex = 0;
  std::size_t TagIndex = 0;
  bool SourceValid = false;
  ImageRef Source;
  bool TargetValid = false;
  ImageRef Target;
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

// "HTTP 404 MANIFEST_UNKNOWN" from an answer and its error body, or the
// status alone.
std::string answerText(const HttpResponse& response) {
  std::string text = concat({"HTTP ", std::to_string(response.Status)});
  const auto json =
      nlohmann::json::parse(response.Body.begin(), response.Body.end(), nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    const auto errors = json.find("errors");
    if (errors != json.end() && errors->is_array() && !errors->empty()) {
      const auto& first = errors->front();
      const auto code = first.is_object() ? first.find("code") : first.end();
      if (first.is_object() && code != first.end() && code->is_string() &&
          isErrorCode(code->get_ref<const std::string&>())) {
        text += concat({" ", code->get_ref<const std::string&>()});
      }
    }
  }
  return text;
}

// The items joined by ", "; past the 16th, only how many more there are.
std::string joinList(const std::vector<std::string>& items) {
  constexpr std::size_t kShown = 16;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (!out.empty()) out += ", ";
    out += items[i];
  }
  if (items.size() > kShown) {
    out += concat({" and ", std::to_string(items.size() - kShown), " more"});
  }
  return out;
}

class RemoteCheck {
 public:
  RemoteCheck(const Config& config, const DecodeDetails& details, const RemoteOptions& options,
              HttpTransport& transport, const CredentialLookup& credentials)
      : config_(config),
        details_(details),
        options_(options),
        transport_(transport),
        credentials_(credentials) {}

  RemoteReport run();

 private:
  Mark tagMark(std::size_t image, std::size_t tag) const;
  Mark platformMark(std::size_t image, std::size_t tag, std::size_t platform) const;
  Registry& registryOf(const std::string& domain) { return *registries_.at(domain); }
  void registryError(Registry& registry, std::string_view name, std::string text);
  void collect();
  void collectTracked();
  void addRegistry(const std::string& domain);
  void listTags();
  void challenge();
  // Logs in to every registry that asks for it; with only, fetches new
  // tokens for those repositories alone (a renewal).
  void login(const std::map<std::string, std::set<std::string>>* only = nullptr);
  // Sends requests, each for (registry, repository) of repositories; one
  // whose Bearer token has expired (401) gets a new token, once per
  // repository, and is sent again with it.
  std::vector<HttpResponse> performRenewing(
      std::vector<HttpRequest> requests,
      const std::vector<std::pair<Registry*, std::string>>& repositories);
  HttpRequest manifestRequest(Registry& registry, const std::string& repository,
                              const std::string& reference, bool head) const;
  HttpRequest blobRequest(Registry& registry, const std::string& repository,
                          const std::string& digest) const;
  // Fetches the manifests keyed "domain/repository@reference" not yet done.
  void fetchManifests(const std::vector<std::pair<ImageRef, std::string>>& wanted, bool head,
                      std::map<std::string, Fetched>* into);
  void fetchConfigs(std::map<std::string, Fetched>* manifests,
                    const std::vector<std::pair<ImageRef, std::string>>& keys);
  void judgeSources();
  void judgeTargets();
  // Of each source registry that said what its pull budget is, what remains
  // against the manifest pulls a run makes of it: BuildKit resolves each
  // tag's index, then each platform's image.
  void notePullBudgets();
  // Warns of each target repository that the registry says is not there.
  void findMissingRepositories(const std::map<std::string, Fetched>& heads);
  // The layers of one platform of a fetched manifest, or nullptr when not
  // known (yet); *childKey names the child to fetch.
  const std::vector<std::string>* layersFor(const ImageRef& ref, const Fetched& top,
                                            const std::string& platform, std::string* childKey,
                                            std::string* childDigest);
  std::vector<std::string> platformsOf(const Fetched& fetched) const;
  // Gives work item w a registry-content finding for what fetched holds
  // (once per text); whether it holds one.
  bool contentFinding(std::size_t w, const ImageRef& ref, const Fetched& fetched);

  static std::string key(const ImageRef& ref, std::string_view reference) {
    return concat({ref.Domain, "/", ref.Repository, "@", reference});
  }

  const Config& config_;
  const DecodeDetails& details_;
  const RemoteOptions& options_;
  HttpTransport& transport_;
  const CredentialLookup& credentials_;
  std::map<std::string, std::unique_ptr<Registry>> registries_;
  std::vector<TagWork> work_;
  std::map<std::string, Fetched> manifests_;  // sources, targets and children
  std::map<std::string, std::string> targetDigests_;
  std::vector<Finding> registryFindings_;
  std::vector<std::vector<Finding>> tagFindings_;  // by work item
  RemoteReport report_;
};

Mark RemoteCheck::tagMark(std::size_t image, std::size_t tag) const {
  const auto& images = details_.Marks.ImageItems;
  if (image >= images.size() || tag >= images[image].TagItems.size()) return {};
  const TagMarks& marks = images[image].TagItems[tag];
  return marks.Tag.Line > 0 ? marks.Tag : marks.Record;
}

Mark RemoteCheck::platformMark(std::size_t image, std::size_t tag, std::size_t platform) const {
  const auto& images = details_.Marks.ImageItems;
  if (image >= images.size() || tag >= images[image].TagItems.size()) return {};
  const TagMarks& marks = images[image].TagItems[tag];
  if (platform < marks.PlatformItems.size() && marks.PlatformItems[platform].Line > 0) {
    return marks.PlatformItems[platform];
  }
  return tagMark(image, tag);
}

void RemoteCheck::registryError(Registry& registry, std::string_view name, std::string text) {
  if (registry.Failed) return;
  registry.Failed = true;
  registryFindings_.push_back({Severity::Error, {}, std::move(text), name});
}

void RemoteCheck::collect() {
  for (std::size_t i = 0; i < config_.Images.size(); ++i) {
    const Image& image = config_.Images[i];
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      TagWork item;
      item.ImageIndex = i;
      item.TagIndex = j;
      const std::string& tag = image.Tags[j].Tag;
      std::vector<Finding> findings;
      Error err = parseImageRef(concat({sourceOf(image), ":", tag}), &item.Source);
      item.SourceValid = !err.failed();
      if (err.failed()) {
        findings.push_back({Severity::Error, tagMark(i, j),
                            concat({"the source cannot be asked for: ", err.Message}),
                            "bad-reference"});
      }
      if (options_.Stale) {
        err = parseImageRef(targetReference(config_.Target, image.Name, tag), &item.Target);
        item.TargetValid = !err.failed();
        if (err.failed()) {
          findings.push_back({Severity::Error, tagMark(i, j),
                              concat({"the target cannot be asked for: ", err.Message}),
                              "bad-reference"});
        }
      }
      for (const ImageRef* ref : {&item.Source, &item.Target}) addRegistry(ref->Domain);
      work_.push_back(std::move(item));
      tagFindings_.push_back(std::move(findings));
    }
  }
}

void RemoteCheck::addRegistry(const std::string& domain) {
  if (domain.empty() || registries_.count(domain) > 0) return;
  auto registry = std::make_unique<Registry>();
  registry->Domain = domain;
  // HTTPS first, everywhere; the transport falls back to plain HTTP where
  // that is allowed and the registry speaks no TLS.
  registry->Base = concat({"https://", registryEndpoint(domain)});
  registries_.emplace(domain, std::move(registry));
}

void RemoteCheck::collectTracked() {
  const std::vector<ImageTrack>& tracks = *options_.Tracks;
  report_.Listed.assign(tracks.size(), false);
  report_.SourceTags.resize(tracks.size());
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const ImageTrack& track = tracks[k];
    if (!track.Present || !track.Problems.empty()) continue;
    const Image& image = config_.Images[track.Image];
    TagWork item;
    item.ImageIndex = track.Image;
    item.TagIndex = k;
    std::vector<Finding> findings;
    // Any valid tag will do: only the repository is asked for.
    const Error err = parseImageRef(concat({sourceOf(image), ":latest"}), &item.Source);
    item.SourceValid = !err.failed();
    if (err.failed()) {
      findings.push_back({Severity::Error, track.Rule.At,
                          concat({"the source cannot be asked for: ", err.Message}),
                          "bad-reference"});
    }
    addRegistry(item.Source.Domain);
    work_.push_back(std::move(item));
    tagFindings_.push_back(std::move(findings));
  }
}

void RemoteCheck::listTags() {
  struct Paging {
    std::size_t Work = 0;
    std::string Url;
    std::size_t Pages = 0;
    std::set<std::string> Seen;
  };
  std::vector<Paging> paging;
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const TagWork& item = work_[w];
    if (!item.SourceValid) continue;
    const Registry& registry = registryOf(item.Source.Domain);
    Paging page;
    page.Work = w;
    page.Url = concat({registry.Base, "/v2/", item.Source.Repository, "/tags/list?n=1000"});
    paging.push_back(std::move(page));
  }
  std::vector<std::vector<std::string>> tags(work_.size());
  while (!paging.empty()) {
    std::vector<HttpRequest> requests;
    std::vector<Paging> asked;
    std::vector<std::pair<Registry*, std::string>> scopes;
    for (Paging& page : paging) {
      const TagWork& item = work_[page.Work];
      Registry& registry = registryOf(item.Source.Domain);
      if (registry.Failed) continue;
      HttpRequest request = manifestRequest(registry, item.Source.Repository, "", false);
      request.Url = page.Url;
      request.Headers = {"Accept: application/json"};
      requests.push_back(std::move(request));
      scopes.emplace_back(&registry, item.Source.Repository);
      asked.push_back(std::move(page));
    }
    paging.clear();
    const std::vector<HttpResponse> answers = performRenewing(std::move(requests), scopes);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      Paging& page = asked[i];
      const TagWork& item = work_[page.Work];
      Registry& registry = registryOf(item.Source.Domain);
      const HttpResponse& answer = answers[i];
      const Mark at = (*options_.Tracks)[item.TagIndex].Rule.At;
      const std::string source = sourceOf(config_.Images[item.ImageIndex]);
      std::vector<Finding>& findings = tagFindings_[page.Work];
      if (!answer.Failure.empty() || answer.Status == 429 || answer.Status >= 500) {
        if (registry.TroubleCount++ == 0) {
          registry.Trouble = answer.Failure.empty() ? answerText(answer) : answer.Failure;
        }
        continue;
      }
      if (answer.Status != 200) {
        findings.push_back(
            {Severity::Error, at,
             concat({"the tags of ", source, " cannot be listed: ", answerText(answer)}),
             "source-missing"});
        continue;
      }
      const auto json =
          nlohmann::json::parse(answer.Body.begin(), answer.Body.end(), nullptr, false);
      const auto list = json.is_object() ? json.find("tags") : json.end();
      const bool readable =
          json.is_object() &&
          (list == json.end() || list->is_null() ||
           (list->is_array() && std::all_of(list->begin(), list->end(),
                                            [](const auto& tag) { return tag.is_string(); })));
      if (!readable) {
        findings.push_back({Severity::Error, at,
                            concat({item.Source.Domain, " answered for the tags of ", source,
                                    " with a list that cannot be read"}),
                            "bad-manifest"});
        continue;
      }
      if (list != json.end() && list->is_array()) {
        for (const auto& tag : *list) tags[page.Work].push_back(tag.get<std::string>());
      }
      std::string next;
      std::string problem;
      // Relative to where the answer came from: over plain HTTP when the
      // registry speaks no TLS.
      const std::string base = answer.Plain ? "http" + registry.Base.substr(5) : registry.Base;
      const bool more = nextPageUrl(base, answer.Link, &next, &problem);
      if (!problem.empty()) {
        findings.push_back({Severity::Error, at,
                            concat({"the tags of ", source, " cannot be listed whole: ", problem}),
                            "source-missing"});
        continue;
      }
      if (!more) {
        report_.Listed[item.TagIndex] = true;
        report_.SourceTags[item.TagIndex] = std::move(tags[page.Work]);
        continue;
      }
      page.Seen.insert(page.Url);
      if (++page.Pages >= kMaxTagPages || page.Seen.count(next) > 0) {
        findings.push_back(
            {Severity::Error, at,
             concat({"the tags of ", source, " cannot be listed whole: ",
                     page.Seen.count(next) > 0
                         ? "a page links to an earlier one"
                         : concat({"more than ", std::to_string(kMaxTagPages), " pages"})}),
             "source-missing"});
        continue;
      }
      page.Url = std::move(next);
      paging.push_back(std::move(page));
    }
  }
}

void RemoteCheck::challenge() {
  std::vector<HttpRequest> requests;
  std::vector<Registry*> asked;
  std::string noDigests;
  const bool digests = canCheckDigests(&noDigests);
  for (auto& [domain, registry] : registries_) {
    // Nothing a registry sends is believed unless its digest can be checked.
    if (!digests) {
      registryError(*registry, "registry-unreachable",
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
  const std::vector<HttpResponse> answers = transport_.perform(requests);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Registry& registry = *asked[i];
    const HttpResponse& answer = answers[i];
    if (!answer.TlsFailure.empty()) {
      registryError(registry, "registry-tls",
                    concat({registry.Domain, " is refused over TLS: ", answer.TlsFailure}));
      continue;
    }
    if (!answer.Failure.empty()) {
      registryError(registry, "registry-unreachable",
                    concat({registry.Domain, " cannot be reached: ", answer.Failure}));
      continue;
    }
    if (answer.Status == 200) continue;
    if (answer.Status != 401) {
      registryError(registry, "registry-unreachable",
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
      registryError(registry, "registry-auth",
                    concat({registry.Domain,
                            " asks for authentication (HTTP 401) without a challenge that "
                            "names a token realm or Basic authentication"}));
    }
  }
}

std::vector<HttpResponse> RemoteCheck::performRenewing(
    std::vector<HttpRequest> requests,
    const std::vector<std::pair<Registry*, std::string>>& repositories) {
  std::vector<HttpResponse> answers = transport_.perform(requests);
  std::map<std::string, std::set<std::string>> expired;
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Registry& registry = *repositories[i].first;
    const std::string& repository = repositories[i].second;
    if (answers[i].Status != 401 || registry.Auth != AuthKind::Bearer || registry.Failed ||
        registry.Renewed.contains(repository)) {
      continue;
    }
    expired[registry.Domain].insert(repository);
    again.push_back(i);
  }
  if (again.empty()) return answers;
  for (const auto& [domain, names] : expired) {
    registryOf(domain).Renewed.insert(names.begin(), names.end());
  }
  login(&expired);
  std::vector<HttpRequest> resent;
  std::vector<std::size_t> where;
  for (const std::size_t i : again) {
    Registry& registry = *repositories[i].first;
    if (registry.Failed) continue;  // the renewal was refused: its finding says so
    HttpRequest request = requests[i];
    request.Authorization = registry.Tokens[repositories[i].second];
    resent.push_back(std::move(request));
    where.push_back(i);
  }
  std::vector<HttpResponse> second = transport_.perform(resent);
  for (std::size_t k = 0; k < where.size(); ++k) {
    second[k].Attempts += answers[where[k]].Attempts;
    answers[where[k]] = std::move(second[k]);
  }
  return answers;
}

void RemoteCheck::login(const std::map<std::string, std::set<std::string>>* only) {
  std::vector<HttpRequest> requests;
  std::vector<std::pair<Registry*, std::string>> asked;  // registry, repository ("" for Basic)
  std::map<std::string, std::set<std::string>> repositories;
  if (only != nullptr) {
    repositories = *only;
  } else {
    for (const TagWork& item : work_) {
      if (item.SourceValid) repositories[item.Source.Domain].insert(item.Source.Repository);
      if (item.TargetValid) repositories[item.Target.Domain].insert(item.Target.Repository);
    }
  }
  const bool renewal = only != nullptr;
  for (auto& [domain, registry] : registries_) {
    if (registry->Failed || registry->Auth == AuthKind::None) continue;
    if (renewal && (registry->Auth != AuthKind::Bearer || !repositories.contains(domain))) continue;
    if (registry->LoginRead) {
      // Read once, at the first login.
    } else if (Error err = credentials_(domain, &registry->Login); err.failed()) {
      registryError(
          *registry, "registry-auth",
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
        registryError(*registry, "registry-auth",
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
      registryError(*registry, "registry-auth",
                    concat({domain, "'s token realm is a URL that ", err.Message,
                            ", which is not followed"}));
      continue;
    }
    if (!(realmUrl.Scheme == "https" ||
          (realmUrl.Scheme == "http" &&
           usesPlainHttp(realmUrl.domain(), options_.InsecureHosts)))) {
      registryError(*registry, "registry-auth",
                    concat({domain,
                            "'s token realm is not an HTTPS URL (plain HTTP only on loopback "
                            "and --insecure-registry hosts)"}));
      continue;
    }
    const std::string& realm = realmUrl.Url;
    for (const std::string& repository : repositories[domain]) {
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
  const std::vector<HttpResponse> answers = transport_.perform(requests);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Registry& registry = *asked[i].first;
    const HttpResponse& answer = answers[i];
    const bool basic = registry.Auth == AuthKind::Basic;
    const std::string what = basic ? "" : " token server";
    if (!answer.TlsFailure.empty()) {
      registryError(registry, "registry-tls",
                    concat({registry.Domain, "'s", basic ? " login" : " token server",
                            " is refused over TLS: ", answer.TlsFailure}));
      continue;
    }
    if (!answer.Failure.empty()) {
      registryError(registry, "registry-auth",
                    concat({registry.Domain, "'s", what.empty() ? " login" : what,
                            " cannot be reached: ", answer.Failure}));
      continue;
    }
    if (answer.Status == 401 || answer.Status == 403) {
      registryError(
          registry, "registry-auth",
          concat({registry.Domain,
                  registry.Login.empty() ? " refused an anonymous" : " refused the Docker client's",
                  basic ? " login" : (renewal ? " renewal of an expired token" : " token request"),
                  " (", answerText(answer), ")"}));
      continue;
    }
    if (answer.Status != 200) {
      registryError(registry, "registry-auth",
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
      registryError(registry, "registry-auth",
                    concat({registry.Domain, "'s token server gave no usable token"}));
      continue;
    }
    registry.Tokens[asked[i].second] = "Bearer " + token;
  }
}

HttpRequest RemoteCheck::manifestRequest(Registry& registry, const std::string& repository,
                                         const std::string& reference, bool head) const {
  HttpRequest request;
  request.Group = registry.Domain;
  request.Head = head;
  request.Url = concat({registry.Base, "/v2/", repository, "/manifests/", reference});
  request.Headers.emplace_back(kManifestAccept);
  if (registry.Auth == AuthKind::Basic) {
    request.Authorization = registry.Tokens[""];
  } else if (registry.Auth == AuthKind::Bearer) {
    request.Authorization = registry.Tokens[repository];
  }
  return request;
}

HttpRequest RemoteCheck::blobRequest(Registry& registry, const std::string& repository,
                                     const std::string& digest) const {
  HttpRequest request = manifestRequest(registry, repository, digest, false);
  request.Url = concat({registry.Base, "/v2/", repository, "/blobs/", digest});
  request.Headers.clear();
  request.OtherHostRedirect = true;
  return request;
}

void RemoteCheck::fetchManifests(const std::vector<std::pair<ImageRef, std::string>>& wanted,
                                 bool head, std::map<std::string, Fetched>* into) {
  std::vector<HttpRequest> requests;
  std::vector<std::pair<Registry*, std::string>> asked;
  std::vector<std::pair<Registry*, std::string>> scopes;
  std::set<std::string> seen;
  for (const auto& [ref, reference] : wanted) {
    const std::string name = key(ref, reference);
    Registry& registry = registryOf(ref.Domain);
    if (registry.Failed || (*into)[name].Done || !seen.insert(name).second) continue;
    requests.push_back(manifestRequest(registry, ref.Repository, reference, head));
    asked.emplace_back(&registry, name);
    scopes.emplace_back(&registry, ref.Repository);
  }
  const std::vector<HttpResponse> answers = performRenewing(std::move(requests), scopes);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Registry& registry = *asked[i].first;
    Fetched& fetched = (*into)[asked[i].second];
    const HttpResponse& answer = answers[i];
    fetched.Done = true;
    if (!head) registry.Gets += answer.Attempts;
    if (RateLimit budget;
        parseRateLimit(answer.RateLimitLimit, answer.RateLimitRemaining, &budget) &&
        (!registry.Budgeted || budget.Remaining < registry.Budget.Remaining)) {
      registry.Budgeted = true;
      registry.Budget = budget;
    }
    if (!answer.Failure.empty() || answer.Status == 429 || answer.Status >= 500) {
      fetched.Trouble = true;
      if (answer.NotSent) {
        if (registry.NotSentCount++ == 0) registry.NotSentWhy = answer.Failure;
      } else if (registry.TroubleCount++ == 0) {
        registry.Trouble = answer.Failure.empty() ? answerText(answer) : answer.Failure;
      }
      continue;
    }
    if (answer.Status != 200) {
      fetched.Problem = answerText(answer);
      continue;
    }
    // A digest is believed only in the OCI form, and only once the content
    // it names has been hashed: asked for by it, or named by the answer.
    const bool byDigest = isDigest(asked[i].second.substr(asked[i].second.rfind('@') + 1));
    const std::string expected =
        byDigest ? asked[i].second.substr(asked[i].second.rfind('@') + 1) : answer.Digest;
    if (!answer.Digest.empty() && !isDigest(answer.Digest)) {
      fetched.Content = concat(
          {registry.Domain, " named a Docker-Content-Digest that is not a sha256 or sha512 one"});
      if (head || !byDigest) continue;
    }
    fetched.Digest = answer.Digest;
    if (head) {
      fetched.Found = true;
      continue;
    }
    if (!expected.empty() && isDigest(expected)) {
      std::string got;
      if (Error err = digestOf(answer.Body, expected, &got); err.failed()) {
        fetched.Content = concat({registry.Domain, "'s content cannot be checked: ", err.Message});
        continue;
      }
      if (got != expected) {
        fetched.Content =
            concat({registry.Domain, " sent content whose digest is ", got, " for ", expected});
        continue;
      }
      fetched.Content.clear();
    }
    if (Error err = parseManifest(answer.Body, answer.ContentType, &fetched.Body); err.failed()) {
      fetched.Problem = err.Message;
      fetched.Unreadable = true;
      continue;
    }
    fetched.Found = true;
  }
}

void RemoteCheck::fetchConfigs(std::map<std::string, Fetched>* manifests,
                               const std::vector<std::pair<ImageRef, std::string>>& keys) {
  std::vector<HttpRequest> requests;
  std::vector<Fetched*> asked;
  std::vector<std::string> domains;
  std::vector<std::pair<Registry*, std::string>> scopes;
  std::set<std::string> seen;
  for (const auto& [ref, reference] : keys) {
    const std::string name = key(ref, reference);
    auto found = manifests->find(name);
    if (found == manifests->end() || !found->second.Found ||
        found->second.Body.Kind != ManifestKind::Image || !found->second.Platform.empty() ||
        !seen.insert(name).second) {
      continue;
    }
    Registry& registry = registryOf(ref.Domain);
    if (registry.Failed) continue;
    HttpRequest request = blobRequest(registry, ref.Repository, found->second.Body.ConfigDigest);
    request.MaxBody = kMaxManifestBody;
    requests.push_back(std::move(request));
    asked.push_back(&found->second);
    domains.push_back(ref.Domain);
    scopes.emplace_back(&registry, ref.Repository);
  }
  const std::vector<HttpResponse> answers = performRenewing(std::move(requests), scopes);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const HttpResponse& answer = answers[i];
    Fetched& fetched = *asked[i];
    if (!answer.Failure.empty()) {
      fetched.Platform = "unknown (its config: " + answer.Failure + ")";
    } else if (answer.Status != 200) {
      fetched.Platform = "unknown (its config: " + answerText(answer) + ")";
    } else if (std::string got; digestOf(answer.Body, fetched.Body.ConfigDigest, &got).failed() ||
                                got != fetched.Body.ConfigDigest) {
      fetched.Content = concat({domains[i], " sent an image config whose digest is ",
                                got.empty() ? std::string("not known") : got, " for ",
                                fetched.Body.ConfigDigest});
      fetched.Found = false;
    } else if (Error err = parseConfigPlatform(answer.Body, &fetched.Platform); err.failed()) {
      fetched.Platform = "unknown (its config: " + err.Message + ")";
    }
  }
}

std::vector<std::string> RemoteCheck::platformsOf(const Fetched& fetched) const {
  std::vector<std::string> platforms;
  if (fetched.Body.Kind == ManifestKind::Image) {
    platforms.push_back(fetched.Platform);
    return platforms;
  }
  // In the index's order, each once: a set of those seen keeps it linear.
  std::unordered_set<std::string_view> seen;
  for (const IndexEntry& entry : fetched.Body.Entries) {
    if (entry.Attestation || entry.Platform.empty()) continue;
    if (seen.insert(entry.Platform).second) platforms.push_back(entry.Platform);
  }
  return platforms;
}

bool RemoteCheck::contentFinding(std::size_t w, const ImageRef& ref, const Fetched& fetched) {
  if (fetched.Content.empty()) return false;
  const TagWork& item = work_[w];
  std::string text = concat({refText(ref), ": ", fetched.Content});
  std::vector<Finding>& findings = tagFindings_[w];
  const bool given = std::any_of(findings.begin(), findings.end(),
                                 [&text](const Finding& finding) { return finding.Text == text; });
  if (!given) {
    findings.push_back({Severity::Error, tagMark(item.ImageIndex, item.TagIndex), std::move(text),
                        "registry-content"});
  }
  return true;
}

void RemoteCheck::judgeSources() {
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const TagWork& item = work_[w];
    if (!item.SourceValid || registryOf(item.Source.Domain).Failed) continue;
    const Image& image = config_.Images[item.ImageIndex];
    const Tag& tag = image.Tags[item.TagIndex];
    const Fetched& fetched = manifests_[key(item.Source, item.Source.Tag)];
    if (fetched.Trouble || contentFinding(w, item.Source, fetched)) continue;
    const std::string source = concat({sourceOf(image), ":", tag.Tag});
    std::vector<Finding>& findings = tagFindings_[w];
    if (fetched.Unreadable) {
      findings.push_back({Severity::Error, tagMark(item.ImageIndex, item.TagIndex),
                          concat({item.Source.Domain, " answered for ", source,
                                  " with a manifest that cannot be read: ", fetched.Problem}),
                          "bad-manifest"});
      continue;
    }
    if (!fetched.Found) {
      findings.push_back(
          {Severity::Error, tagMark(item.ImageIndex, item.TagIndex),
           concat({source, " is not in ", item.Source.Domain, ": ", fetched.Problem}),
           "source-missing"});
      continue;
    }
    const std::vector<std::string> has = platformsOf(fetched);
    const bool single = fetched.Body.Kind == ManifestKind::Image;
    std::vector<std::string> asked;
    for (std::string_view platform : tag.Platforms) asked.push_back(normalizePlatform(platform));
    const bool ownAsked = single && std::find(asked.begin(), asked.end(), has[0]) != asked.end();
    if (single && ownAsked && asked.size() > 1) {
      std::vector<std::string> others;
      for (const std::string& platform : asked) {
        if (platform != has[0]) others.push_back(platform);
      }
      findings.push_back(
          {Severity::Warning, tagMark(item.ImageIndex, item.TagIndex),
           concat({source, " is a single ", has[0], " image, not an index: buildx labels its ",
                   has[0], " layers as ", joinList(others), " too, which may not run there"}),
           "single-platform"});
      continue;
    }
    auto platform = tag.Platforms.begin();
    for (std::size_t k = 0; k < asked.size(); ++k, ++platform) {
      if (std::find(has.begin(), has.end(), asked[k]) != has.end()) continue;
      findings.push_back({Severity::Error, platformMark(item.ImageIndex, item.TagIndex, k),
                          concat({source, " has no ", *platform, " (it has ",
                                  has.empty() ? std::string("no platform") : joinList(has), ")"}),
                          "platform-missing"});
    }
  }
}

const std::vector<std::string>* RemoteCheck::layersFor(const ImageRef& ref, const Fetched& top,
                                                       const std::string& platform,
                                                       std::string* childKey,
                                                       std::string* childDigest) {
  childKey->clear();
  childDigest->clear();
  if (top.Body.Kind == ManifestKind::Image) return &top.Body.Layers;
  for (const IndexEntry& entry : top.Body.Entries) {
    if (entry.Attestation || entry.Platform != platform) continue;
    *childDigest = entry.Digest;
    *childKey = key(ref, entry.Digest);
    const auto found = manifests_.find(*childKey);
    if (found == manifests_.end() || !found->second.Found ||
        found->second.Body.Kind != ManifestKind::Image) {
      return nullptr;
    }
    return &found->second.Body.Layers;
  }
  return nullptr;
}

void RemoteCheck::findMissingRepositories(const std::map<std::string, Fetched>& heads) {
  // A HEAD carries no error code: the repository's tag list tells a
  // repository that is not there (NAME_UNKNOWN) from a tag that is not.
  std::vector<HttpRequest> requests;
  std::vector<std::pair<Registry*, std::string>> scopes;
  std::vector<std::size_t> firstWork;
  std::set<std::string> seen;
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const TagWork& item = work_[w];
    if (!item.TargetValid) continue;
    const auto head = heads.find(key(item.Target, item.Target.Tag));
    if (head == heads.end() || head->second.Found || head->second.Trouble ||
        head->second.Problem.rfind("HTTP 404", 0) != 0) {
      continue;
    }
    Registry& registry = registryOf(item.Target.Domain);
    if (registry.Failed || !seen.insert(key(item.Target, "")).second) continue;
    HttpRequest request = manifestRequest(registry, item.Target.Repository, "", false);
    request.Url = concat({registry.Base, "/v2/", item.Target.Repository, "/tags/list?n=1"});
    request.Headers = {"Accept: application/json"};
    request.MaxBody = kMaxSmallBody;
    requests.push_back(std::move(request));
    scopes.emplace_back(&registry, item.Target.Repository);
    firstWork.push_back(w);
  }
  const std::vector<HttpResponse> answers = performRenewing(std::move(requests), scopes);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const HttpResponse& answer = answers[i];
    if (!answer.Failure.empty() || answer.Status != 404) continue;
    const std::string text = answerText(answer);
    if (text != "HTTP 404 NAME_UNKNOWN") continue;
    const TagWork& item = work_[firstWork[i]];
    tagFindings_[firstWork[i]].push_back(
        {Severity::Warning, tagMark(item.ImageIndex, item.TagIndex),
         concat({item.Target.Domain, "/", item.Target.Repository, " is not a repository of ",
                 item.Target.Domain, " (", text,
                 "): a run's push must create it, which some registries do not do"}),
         "target-repository-missing"});
  }
}

void RemoteCheck::notePullBudgets() {
  std::map<std::string, unsigned long long> pulls;
  for (const TagWork& item : work_) {
    if (!item.SourceValid) continue;
    const Tag& tag = config_.Images[item.ImageIndex].Tags[item.TagIndex];
    pulls[item.Source.Domain] += 1 + tag.Platforms.size();
  }
  for (const auto& [domain, count] : pulls) {
    const Registry& registry = registryOf(domain);
    if (!registry.Budgeted || registry.Failed) continue;
    const RateLimit& budget = registry.Budget;
    std::string text = concat({domain, " has ", std::to_string(budget.Remaining), " of ",
                               std::to_string(budget.Limit), " manifest pulls left"});
    if (budget.WindowSeconds > 0) {
      text += concat({" per ", std::to_string(budget.WindowSeconds), " s"});
    }
    text += concat({"; a run pulls ", std::to_string(count), " manifests from it"});
    const bool over = count > budget.Remaining;
    if (over) text += ", more than are left";
    registryFindings_.push_back(
        {over ? Severity::Warning : Severity::Note, {}, std::move(text), "pull-budget"});
  }
}

void RemoteCheck::judgeTargets() {
  report_.Targets.resize(config_.Images.size());
  for (std::size_t i = 0; i < config_.Images.size(); ++i) {
    report_.Targets[i].resize(config_.Images[i].Tags.size());
  }
  // Which targets are there: a HEAD is enough, and costs no pull.
  std::vector<std::pair<ImageRef, std::string>> targets;
  for (const TagWork& item : work_) {
    if (item.TargetValid) targets.emplace_back(item.Target, item.Target.Tag);
  }
  std::map<std::string, Fetched> heads;
  fetchManifests(targets, true, &heads);
  findMissingRepositories(heads);
  // Each target there, by its digest. One whose digest is its source's
  // holds the source's very manifest, read already: it costs no GET.
  std::vector<std::pair<ImageRef, std::string>> byDigest;
  for (const TagWork& item : work_) {
    if (!item.TargetValid) continue;
    const Fetched& head = heads[key(item.Target, item.Target.Tag)];
    if (!head.Found) continue;
    const std::string reference = head.Digest.empty() ? item.Target.Tag : head.Digest;
    targetDigests_[key(item.Target, item.Target.Tag)] = reference;
    if (item.SourceValid && !head.Digest.empty()) {
      const auto source = manifests_.find(key(item.Source, item.Source.Tag));
      if (source != manifests_.end() && source->second.Found &&
          source->second.Digest == head.Digest) {
        manifests_.try_emplace(key(item.Target, reference), source->second);
        continue;
      }
    }
    byDigest.emplace_back(item.Target, reference);
  }
  fetchManifests(byDigest, false, &manifests_);
  fetchConfigs(&manifests_, byDigest);
  // The platform images whose layers are compared, where the digests differ.
  std::vector<std::pair<ImageRef, std::string>> children;
  for (const TagWork& item : work_) {
    if (!item.TargetValid || !item.SourceValid) continue;
    const auto digest = targetDigests_.find(key(item.Target, item.Target.Tag));
    if (digest == targetDigests_.end()) continue;
    const Fetched& target = manifests_[key(item.Target, digest->second)];
    const Fetched& source = manifests_[key(item.Source, item.Source.Tag)];
    if (!target.Found || !source.Found) continue;
    const Tag& tag = config_.Images[item.ImageIndex].Tags[item.TagIndex];
    for (std::string_view platform : tag.Platforms) {
      const std::string wanted = normalizePlatform(platform);
      std::string sourceKey;
      std::string sourceDigest;
      std::string targetKey;
      std::string targetDigest;
      const auto* sourceLayers = layersFor(item.Source, source, wanted, &sourceKey, &sourceDigest);
      const auto* targetLayers = layersFor(item.Target, target, wanted, &targetKey, &targetDigest);
      // The same platform image on both sides needs no comparing.
      if (!sourceDigest.empty() && sourceDigest == targetDigest) continue;
      if (sourceLayers == nullptr && !sourceKey.empty()) {
        children.emplace_back(item.Source, sourceDigest);
      }
      if (targetLayers == nullptr && !targetKey.empty()) {
        children.emplace_back(item.Target, targetDigest);
      }
    }
  }
  fetchManifests(children, false, &manifests_);

  const TagFreshness unverified = {Freshness::Unknown,
                                   "a registry sent content that does not match its digest"};
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const TagWork& item = work_[w];
    TagFreshness& verdict = report_.Targets[item.ImageIndex][item.TagIndex];
    const Tag& tag = config_.Images[item.ImageIndex].Tags[item.TagIndex];
    if (!item.TargetValid) {
      verdict = {Freshness::Unknown, "the target is not a valid reference"};
      continue;
    }
    if (registryOf(item.Target.Domain).Failed) {
      verdict = {Freshness::Unknown, concat({item.Target.Domain, " cannot be asked"})};
      continue;
    }
    const Fetched& head = heads[key(item.Target, item.Target.Tag)];
    if (head.Trouble) {
      verdict = {Freshness::Unknown, "the target's registry gave no answer"};
      continue;
    }
    if (contentFinding(w, item.Target, head)) {
      verdict = unverified;
      continue;
    }
    if (!head.Found) {
      verdict = {Freshness::Stale, "missing"};
      continue;
    }
    const Fetched& target =
        manifests_[key(item.Target, targetDigests_[key(item.Target, item.Target.Tag)])];
    if (contentFinding(w, item.Target, target)) {
      verdict = unverified;
      continue;
    }
    if (!target.Found) {
      verdict = {Freshness::Unknown, "the target cannot be read"};
      continue;
    }
    std::vector<std::string> asked;
    for (std::string_view platform : tag.Platforms) asked.push_back(normalizePlatform(platform));
    std::vector<std::string> has = platformsOf(target);
    std::vector<std::string> askedSorted = asked;
    std::sort(askedSorted.begin(), askedSorted.end());
    askedSorted.erase(std::unique(askedSorted.begin(), askedSorted.end()), askedSorted.end());
    std::vector<std::string> hasSorted = has;
    std::sort(hasSorted.begin(), hasSorted.end());
    if (askedSorted != hasSorted) {
      verdict = {Freshness::Stale, concat({"platforms differ (it has ", joinList(hasSorted), ")"})};
      continue;
    }
    if (!item.SourceValid || registryOf(item.Source.Domain).Failed) {
      verdict = {Freshness::Unknown, "the source cannot be asked"};
      continue;
    }
    const Fetched& source = manifests_[key(item.Source, item.Source.Tag)];
    if (contentFinding(w, item.Source, source)) {
      verdict = unverified;
      continue;
    }
    if (!source.Found) {
      verdict = {Freshness::Unknown, "the source cannot be read"};
      continue;
    }
    std::vector<std::string> differ;
    bool unknown = false;
    bool unverifiedChild = false;
    for (const std::string& platform : askedSorted) {
      std::string sourceKey;
      std::string sourceDigest;
      std::string targetKey;
      std::string targetDigest;
      const auto* sourceLayers =
          layersFor(item.Source, source, platform, &sourceKey, &sourceDigest);
      const auto* targetLayers =
          layersFor(item.Target, target, platform, &targetKey, &targetDigest);
      if (!sourceDigest.empty() && sourceDigest == targetDigest) continue;
      if (source.Body.Kind == ManifestKind::Index && sourceDigest.empty()) {
        unknown = true;  // the source has no such platform
        continue;
      }
      if (sourceLayers == nullptr || targetLayers == nullptr) {
        // A platform image that is not what its digest says.
        for (const auto& [ref, childKey] :
             {std::pair(&item.Source, &sourceKey), std::pair(&item.Target, &targetKey)}) {
          const auto child = childKey->empty() ? manifests_.end() : manifests_.find(*childKey);
          if (child != manifests_.end() && contentFinding(w, *ref, child->second)) {
            unverifiedChild = true;
          }
        }
        unknown = true;
        continue;
      }
      if (*sourceLayers != *targetLayers) differ.push_back(platform);
    }
    if (unverifiedChild) {
      verdict = unverified;
    } else if (!differ.empty()) {
      verdict = {Freshness::Stale, concat({"layers differ (", joinList(differ), ")"})};
    } else if (unknown) {
      verdict = {Freshness::Unknown, "a platform image cannot be read"};
    } else {
      verdict = {Freshness::Current, {}};
    }
  }
}

RemoteReport RemoteCheck::run() {
  if (options_.Tracks != nullptr) {
    collectTracked();
  } else {
    collect();
  }
  challenge();
  login();
  if (options_.Tracks != nullptr) {
    listTags();
  } else {
    std::vector<std::pair<ImageRef, std::string>> sources;
    for (const TagWork& item : work_) {
      if (item.SourceValid) sources.emplace_back(item.Source, item.Source.Tag);
    }
    fetchManifests(sources, false, &manifests_);
    fetchConfigs(&manifests_, sources);
    if (options_.Stale) judgeTargets();
  }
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
      registryError(*registry, "registry-unreachable", std::move(text));
    }
  }
  if (options_.Tracks == nullptr) judgeSources();
  // With the track rules the items are rules, not tags a run pulls.
  if (options_.Tracks == nullptr) notePullBudgets();
  report_.Findings = std::move(registryFindings_);
  for (std::vector<Finding>& findings : tagFindings_) {
    for (Finding& finding : findings) report_.Findings.push_back(std::move(finding));
  }
  for (auto& [domain, registry] : registries_) {
    if (registry->Gets > 0) report_.ManifestGets.emplace_back(domain, registry->Gets);
  }
  return std::move(report_);
}

}  // namespace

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

std::string freshnessText(const TagFreshness& freshness) {
  switch (freshness.State) {
    case Freshness::Current:
      return "current";
    case Freshness::Stale:
      return "stale: " + freshness.Reason;
    case Freshness::Unknown:
      break;
  }
  return "unknown: " + freshness.Reason;
}

std::string manifestGetsText(const std::vector<std::pair<std::string, std::size_t>>& gets) {
  std::string out = "manifest GETs by registry:";
  if (gets.empty()) return out + " none";
  bool first = true;
  for (const auto& [domain, count] : gets) {
    out += concat({first ? " " : ", ", domain, " ", std::to_string(count)});
    first = false;
  }
  return out;
}

RemoteReport checkRemote(const Config& config, const DecodeDetails& details,
                         const RemoteOptions& options, HttpTransport& transport,
                         const CredentialLookup& credentials) {
  RemoteCheck check(config, details, options, transport, credentials);
  return check.run();
}

}  // namespace republish
