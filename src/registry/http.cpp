#include "registry/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "base/text.h"
#include "registry/curl.h"
#include "registry/url.h"

namespace republish {

namespace {

using Clock = std::chrono::steady_clock;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct Transfer {
  std::size_t Index = 0;
  HttpRequest Request;
  std::string Url;
  int Redirects = 0;
  int Retries = 0;
  Clock::time_point NotBefore;
  CURL* Easy = nullptr;
  curl_slist* Headers = nullptr;
  bool TooBig = false;
  bool InFinalHeaders = false;
  HttpResponse Response;
  std::string Location;
  char ErrorText[CURL_ERROR_SIZE] = {};
  std::size_t MaxBody = 0;
  std::string Domain;        // of Url, for the host's TLS state
  bool Probing = false;      // over HTTPS to a host that may turn out plain
  std::string TlsError;      // the HTTPS attempt's failure, once it fell back
  bool FellBack = false;     // now over plain HTTP after that failure
  bool OutOfMemory = false;  // in a callback, where no exception may leave
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->Response.Body.size() + n > transfer->MaxBody) {
    transfer->TooBig = true;
    return 0;
  }
  // No exception may cross libcurl's C frames: running out of memory stops
  // the transfer, and perform throws it again once libcurl has returned.
  try {
    transfer->Response.Body.append(data, n);
  } catch (const std::bad_alloc&) {
    transfer->OutOfMemory = true;
    return 0;
  }
  return n;
}

std::size_t readHeaderLine(char* data, std::size_t size, std::size_t count, void* user);

std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    return readHeaderLine(data, size, count, user);
  } catch (const std::bad_alloc&) {
    static_cast<Transfer*>(user)->OutOfMemory = true;
    return 0;
  }
}

std::size_t readHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each answer's headers, those of a 100 Continue too, start afresh.
    HttpResponse& response = transfer->Response;
    response.ContentType.clear();
    response.Digest.clear();
    response.WwwAuthenticate.clear();
    response.RetryAfter.clear();
    response.Link.clear();
    response.RateLimitLimit.clear();
    response.RateLimitRemaining.clear();
    transfer->Location.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = lowered(trimmed(line.substr(0, colon)));
  const std::string value(trimmed(line.substr(colon + 1)));
  HttpResponse& response = transfer->Response;
  if (name == "content-type") {
    response.ContentType = value;
  } else if (name == "docker-content-digest") {
    response.Digest = value;
  } else if (name == "www-authenticate" && response.WwwAuthenticate.empty()) {
    response.WwwAuthenticate = value;
  } else if (name == "retry-after") {
    response.RetryAfter = value;
  } else if (name == "link" && response.Link.empty()) {
    response.Link = value;
  } else if (name == "ratelimit-limit") {
    response.RateLimitLimit = value;
  } else if (name == "ratelimit-remaining") {
    response.RateLimitRemaining = value;
  } else if (name == "location") {
    transfer->Location = value;
  }
  return n;
}

}  // namespace

std::chrono::milliseconds retryDelay(std::string_view value, std::chrono::milliseconds fallback) {
  value = trimmed(value);
  if (value.empty()) return fallback;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::milliseconds::max();
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  std::string why;
  const CurlLibrary* library = curlLibrary(&why);
  if (library == nullptr) return fallback;
  const CurlLibrary& curl = *library;
  const std::string date(value);
  const time_t when = curl.Getdate(date.c_str(), nullptr);
  if (when < 0) return fallback;
  const time_t now = ::time(nullptr);
  return std::chrono::seconds(when > now ? when - now : 0);
}

bool redirectAllowed(std::string_view from, std::string_view location, bool otherHost,
                     const PlainHttpHosts& plainHttp, std::string* next, std::string* reason) {
  next->clear();
  UrlParts source;
  UrlParts target;
  if (Error err = parseUrl(from, {}, &source); err.failed()) {
    *reason = concat({"a redirect from a URL that ", err.Message, " is not followed"});
    return false;
  }
  if (Error err = parseUrl(location, from, &target); err.failed()) {
    *reason = concat({"a redirect to a URL that ", err.Message, " is not followed"});
    return false;
  }
  const bool same = sameHost(source, target);
  const std::string domain = target.domain();
  const bool https = target.Scheme == "https";
  const bool http = target.Scheme == "http";
  if ((https && (same || otherHost)) || (http && same && plainHttp(domain))) {
    *next = target.Url;
    return true;
  }
  *reason = concat({"a redirect to ", target.Scheme, "://", domain, " is not followed"});
  if (https || (http && plainHttp(domain))) {
    *reason += " (another host)";
  } else if (http) {
    *reason += " (plain HTTP)";
  }
  return false;
}

namespace {

// A decimal number of 1 to 18 digits at the start of text, the rest in *rest.
bool leadingNumber(std::string_view text, unsigned long long* value, std::string_view* rest) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0 || n > 18) return false;
  *value = std::stoull(std::string(text.substr(0, n)));
  *rest = text.substr(n);
  return true;
}

// One header's quota and its window, when it has one.
bool quotaOf(std::string_view text, unsigned long long* quota, unsigned long long* window) {
  text = trimmed(text);
  std::string_view rest;
  if (!leadingNumber(text, quota, &rest)) return false;
  rest = trimmed(rest);
  if (rest.empty()) return true;
  if (rest.front() != ';') return false;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    const std::size_t end = rest.find(';');
    std::string_view param = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (param.size() > 2 && (param[0] == 'w' || param[0] == 'W') && param[1] == '=') {
      unsigned long long w = 0;
      std::string_view after;
      if (leadingNumber(param.substr(2), &w, &after) && after.empty()) *window = w;
    }
  }
  return true;
}

}  // namespace

bool parseRateLimit(std::string_view limit, std::string_view remaining, RateLimit* out) {
  RateLimit got;
  unsigned long long ignored = 0;
  if (!quotaOf(limit, &got.Limit, &got.WindowSeconds) ||
      !quotaOf(remaining, &got.Remaining, &ignored)) {
    return false;
  }
  *out = got;
  return true;
}

bool isTlsFailure(int curlCode) {
  switch (curlCode) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

CurlTransport::CurlTransport(HttpLimits limits, PlainHttpHosts plainHttp, std::string certsRoot)
    : limits_(limits),
      plainHttp_(std::move(plainHttp)),
      curl_(curlLibrary(&unusable_)),
      certsRoot_(std::move(certsRoot)) {}

CurlTransport::~CurlTransport() {
  if (multi_ != nullptr) curl_->MultiCleanup(multi_);
}

std::vector<HttpResponse> HttpTransport::perform(const std::vector<HttpRequest>& requests) {
  struct All : HttpBatch {
    const std::vector<HttpRequest>& Requests;
    std::vector<HttpResponse> Responses;
    std::size_t Made = 0;
    explicit All(const std::vector<HttpRequest>& requests)
        : Requests(requests), Responses(requests.size()) {}
    bool next(HttpRequest* request) override {
      if (Made >= Requests.size()) return false;
      *request = Requests[Made++];
      return true;
    }
    void answer(std::size_t n, HttpResponse&& response) override {
      Responses[n] = std::move(response);
    }
  };
  All all(requests);
  send(all);
  return std::move(all.Responses);
}

void CurlTransport::send(HttpBatch& batch) {
  if (curl_ == nullptr) {
    HttpRequest request;
    for (std::size_t n = 0; batch.next(&request); ++n) {
      HttpResponse response;
      response.Failure = "libcurl cannot be loaded: " + unusable_;
      batch.answer(n, std::move(response));
    }
    return;
  }
  const CurlLibrary& curl = *curl_;
  const auto stop = [this](const std::string& name, std::string why) {
    if (name.empty()) return;
    Group& group = groups_[name];
    if (group.Stopped.empty()) group.Stopped = std::move(why);
  };
  // One multi handle for the transport's life keeps its connections open
  // from one batch to the next.
  if (multi_ == nullptr) {
    multi_ = curl.MultiInit();
    if (multi_ == nullptr) {
      HttpRequest request;
      for (std::size_t n = 0; batch.next(&request); ++n) {
        HttpResponse response;
        response.Failure = "libcurl cannot start";
        batch.answer(n, std::move(response));
      }
      return;
    }
    curl.MultiSetopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, limits_.Parallel);
  }
  CURLM* const multi = multi_;
  // Only the transfers made and not yet answered are held: those under
  // way, and those waiting to be sent again (after a 429 or a redirect).
  std::map<std::size_t, std::unique_ptr<Transfer>> transfers;
  std::deque<Transfer*> pending;
  std::size_t made = 0;
  bool more = true;  // whether the batch may have another request now
  const auto done = [&](Transfer* transfer) {
    curl.SlistFreeAll(transfer->Headers);
    transfer->Headers = nullptr;
    const std::size_t n = transfer->Index;
    HttpResponse response = std::move(transfer->Response);
    transfers.erase(n);
    more = true;
    batch.answer(n, std::move(response));
  };
  long running = 0;
  // Readies a transfer about to start: the URL its host is spoken to over,
  // and the host's certificates. False, with the response's failure set,
  // when the host's certificates cannot be used; nothing is then sent.
  const auto prepare = [&](Transfer* transfer) {
    UrlParts parts;
    transfer->Domain.clear();
    transfer->Probing = false;
    if (parseUrl(transfer->Url, {}, &parts).failed() || parts.Scheme != "https") return true;
    transfer->Domain = parts.domain();
    transfer->Url = parts.Url;  // "https://..." as libcurl writes it back
    Host& host = hosts_[transfer->Domain];
    if (!host.Read) {
      host.Certs = readCertsDir(certsRoot_, transfer->Domain);
      host.Read = true;
    }
    if (!host.Certs.Problem.empty()) {
      transfer->Response.Failure = host.Certs.Problem;
      transfer->Response.TlsFailure = host.Certs.Problem;
      return false;
    }
    if (host.Speaks == Host::Scheme::Plain) {
      // "https" as libcurl writes it back, made "http".
      transfer->Url = "http" + transfer->Url.substr(5);
    } else if (host.Speaks == Host::Scheme::Unknown) {
      transfer->Probing = plainHttp_(transfer->Domain);
    }
    return true;
  };
  const auto start = [&](Transfer* transfer) {
    const HttpRequest& request = transfer->Request;
    const std::size_t attempts = transfer->Response.Attempts + 1;
    transfer->Response = HttpResponse();
    transfer->Response.Attempts = attempts;
    transfer->TooBig = false;
    transfer->ErrorText[0] = '\0';
    CURL* easy = curl.EasyInit();
    transfer->Easy = easy;
    curl.SlistFreeAll(transfer->Headers);
    transfer->Headers = nullptr;
    for (const std::string& header : request.Headers) {
      transfer->Headers = curl.SlistAppend(transfer->Headers, header.c_str());
    }
    // The credential goes only to the host it was meant for, and never on
    // the plain request that follows a failed handshake.
    const bool redirected = transfer->Redirects > 0 || transfer->FellBack;
    if (!request.Authorization.empty() && !redirected) {
      const std::string header = "Authorization: " + request.Authorization;
      transfer->Headers = curl.SlistAppend(transfer->Headers, header.c_str());
    }
    curl.EasySetopt(easy, CURLOPT_URL, transfer->Url.c_str());
    curl.EasySetopt(easy, CURLOPT_HTTPHEADER, transfer->Headers);
    curl.EasySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.EasySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl.EasySetopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.EasySetopt(easy, CURLOPT_NOBODY, request.Head ? 1L : 0L);
    if (!request.PostForm.empty() && !redirected) {
      curl.EasySetopt(easy, CURLOPT_COPYPOSTFIELDS, request.PostForm.c_str());
    }
    curl.EasySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.Timeout.count()));
    curl.EasySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(std::min<long>(limits_.Timeout.count(), 10000)));
    curl.EasySetopt(easy, CURLOPT_USERAGENT, "republish-check");
    curl.EasySetopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    curl.EasySetopt(easy, CURLOPT_WRITEDATA, transfer);
    curl.EasySetopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
    curl.EasySetopt(easy, CURLOPT_HEADERDATA, transfer);
    curl.EasySetopt(easy, CURLOPT_ERRORBUFFER, transfer->ErrorText);
    curl.EasySetopt(easy, CURLOPT_PRIVATE, transfer);
    curl.EasySetopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxBody));
    // Verified, always; the system's store stays, the registry's own CAs
    // are added to it.
    curl.EasySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.EasySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const auto host = hosts_.find(transfer->Domain);
        !transfer->FellBack && host != hosts_.end()) {
      const RegistryCerts& certs = host->second.Certs;
      if (!certs.CaPem.empty()) {
        curl_blob blob{const_cast<char*>(certs.CaPem.data()), certs.CaPem.size(), CURL_BLOB_COPY};
        curl.EasySetopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      }
      if (!certs.ClientCert.empty()) {
        curl.EasySetopt(easy, CURLOPT_SSLCERT, certs.ClientCert.c_str());
        curl.EasySetopt(easy, CURLOPT_SSLKEY, certs.ClientKey.c_str());
      }
    }
    curl.MultiAddHandle(multi, easy);
    ++running;
  };
  // What to do with a transfer that ended: answered, or back in the queue.
  const auto finish = [&](Transfer* transfer, CURLcode code) {
    if (transfer->OutOfMemory) throw std::bad_alloc();
    const HttpRequest& request = transfer->Request;
    CURL* easy = transfer->Easy;
    curl.MultiRemoveHandle(multi, easy);
    --running;
    HttpResponse& response = transfer->Response;
    if (code == CURLE_OK) {
      curl.EasyGetinfo(easy, CURLINFO_RESPONSE_CODE, &response.Status);
    }
    curl.EasyCleanup(easy);
    transfer->Easy = nullptr;
    const std::string errorText = transfer->ErrorText[0] != '\0'
                                      ? std::string(transfer->ErrorText)
                                      : std::string(curl.EasyStrerror(code));
    if (transfer->Probing && code == CURLE_SSL_CONNECT_ERROR) {
      // No TLS handshake: perhaps no TLS there at all. The same request
      // over plain HTTP tells.
      transfer->Probing = false;
      transfer->FellBack = true;
      transfer->TlsError = errorText;
      transfer->Url = "http" + transfer->Url.substr(5);
      transfer->NotBefore = Clock::now();
      pending.push_back(transfer);
      return;
    }
    if (transfer->FellBack && transfer->Redirects == 0) {
      if (code == CURLE_OK && response.Status != 400) {
        hosts_[transfer->Domain].Speaks = Host::Scheme::Plain;
        transfer->FellBack = false;  // its later tries carry the credential
      } else {
        // A TLS server answers plain HTTP with 400: the handshake's failure
        // is what counts.
        const std::size_t attempts = response.Attempts;
        response = HttpResponse();
        response.Attempts = attempts;
        response.Failure = "TLS handshake failed: " + transfer->TlsError;
        response.TlsFailure = response.Failure;
        done(transfer);
        return;
      }
    } else if (code == CURLE_OK && !transfer->Domain.empty() && transfer->Redirects == 0) {
      Host& host = hosts_[transfer->Domain];
      if (host.Speaks == Host::Scheme::Unknown) host.Speaks = Host::Scheme::Tls;
    }
    response.Plain = transfer->Url.starts_with("http:");
    if (code != CURLE_OK && isTlsFailure(code)) {
      response.Failure = errorText;
      response.TlsFailure = errorText;
      response.Body.clear();
      done(transfer);
      return;
    }
    if (code != CURLE_OK) {
      if (code == CURLE_OPERATION_TIMEDOUT) stop(request.Group, "an earlier request timed out");
      if (transfer->TooBig || code == CURLE_FILESIZE_EXCEEDED) {
        response.Failure = concat(
            {"an answer larger than ", std::to_string(request.MaxBody >> 10), " KiB was not read"});
      } else {
        response.Failure = transfer->ErrorText[0] != '\0' ? std::string(transfer->ErrorText)
                                                          : std::string(curl.EasyStrerror(code));
      }
      response.Body.clear();
      done(transfer);
      return;
    }
    if (response.Status == 429 && transfer->Retries < limits_.Retries) {
      const auto fallback = std::chrono::milliseconds(1000 << transfer->Retries);
      const auto wait = retryDelay(response.RetryAfter, fallback);
      if (wait > limits_.MaxRetryAfter) {
        done(transfer);
        return;
      }
      // The waits of one registry end together at its budget's end.
      const Clock::time_point now = Clock::now();
      Group& group = groups_[request.Group];
      if (!group.Waited) {
        group.Waited = true;
        group.WaitEnd = now + limits_.RetryBudget;
      }
      if (request.Group.empty() || wait <= group.WaitEnd - now) {
        ++transfer->Retries;
        transfer->NotBefore = now + wait;
        pending.push_back(transfer);
        return;
      }
      stop(request.Group, concat({"its waits after 429 came to the retry budget of ",
                                  std::to_string(limits_.RetryBudget.count() / 1000), " s"}));
      done(transfer);
      return;
    }
    if (response.Status >= 300 && response.Status < 400 && !transfer->Location.empty()) {
      std::string next;
      std::string reason;
      if (transfer->Redirects >= limits_.MaxRedirects) {
        response.Failure = "too many redirects";
      } else if (!redirectAllowed(transfer->Url, transfer->Location, request.OtherHostRedirect,
                                  plainHttp_, &next, &reason)) {
        response.Failure = reason;
      } else {
        ++transfer->Redirects;
        transfer->Url = next;
        transfer->NotBefore = Clock::now();
        pending.push_back(transfer);
        return;
      }
      response.Body.clear();
    }
    done(transfer);
  };
  // Whether nothing more is asked of a transfer's registry, as it stopped
  // answering; it is then answered so.
  const auto refused = [&](Transfer* transfer) {
    const std::string& groupName = transfer->Request.Group;
    const auto group = groups_.find(groupName);
    if (groupName.empty() || group == groups_.end() || group->second.Stopped.empty()) {
      return false;
    }
    transfer->Response.Failure = group->second.Stopped;
    transfer->Response.NotSent = true;
    transfer->Response.Status = 0;
    transfer->Response.Body.clear();
    done(transfer);
    return true;
  };
  while (true) {
    const Clock::time_point now = Clock::now();
    Clock::time_point nextReady = Clock::time_point::max();
    for (std::size_t n = pending.size(); n > 0 && running < limits_.Parallel; --n) {
      Transfer* transfer = pending.front();
      pending.pop_front();
      if (refused(transfer)) continue;
      if (transfer->NotBefore <= now) {
        if (transfer->Redirects == 0 && !transfer->FellBack && !prepare(transfer)) {
          done(transfer);
          continue;
        }
        start(transfer);
      } else {
        nextReady = std::min(nextReady, transfer->NotBefore);
        pending.push_back(transfer);
      }
    }
    for (std::size_t n = pending.size(); n > 0; --n) {
      nextReady = std::min(nextReady, pending[pending.size() - n]->NotBefore);
    }
    while (more && running < limits_.Parallel) {
      auto transfer = std::make_unique<Transfer>();
      if (!batch.next(&transfer->Request)) {
        more = false;
        break;
      }
      transfer->Index = made++;
      transfer->Url = transfer->Request.Url;
      transfer->MaxBody = transfer->Request.MaxBody;
      Transfer* const fresh = transfer.get();
      transfers.emplace(fresh->Index, std::move(transfer));
      if (refused(fresh)) continue;
      if (!prepare(fresh)) {
        done(fresh);
        continue;
      }
      start(fresh);
    }
    if (running == 0) {
      if (pending.empty() && !more) break;
      if (!pending.empty() && nextReady != Clock::time_point::max()) {
        std::this_thread::sleep_until(nextReady);
      }
      continue;
    }
    int stillRunning = 0;
    curl.MultiPerform(multi, &stillRunning);
    // Waiting only while every transfer is under way: one that has just
    // ended leaves no socket to wake the wait, which would then sleep its
    // whole time with the answer in hand.
    if (stillRunning >= running) {
      int waitMs = 1000;
      if (nextReady != Clock::time_point::max()) {
        const auto until =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextReady - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long>(until, 0, 1000));
      }
      curl.MultiPoll(multi, nullptr, 0, waitMs, nullptr);
      curl.MultiPerform(multi, &stillRunning);
    }
    int left = 0;
    while (CURLMsg* message = curl.MultiInfoRead(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl.EasyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      finish(transfer, message->data.result);
    }
  }
}

}  // namespace republish
