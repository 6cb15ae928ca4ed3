#pragma once

// HTTP for the registry client: batches of requests sent at most a few at
// once, each request made only as it is sent and each answer handed over
// as it ends, with time-outs, "429 Too Many Requests" retried after
// Retry-After a bounded number of times, bounded bodies, and redirects
// followed only where they are safe. Nothing here shows an Authorization
// header.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "registry/certs_dir.h"

namespace republish {

struct CurlLibrary;

constexpr std::size_t kMaxManifestBody = std::size_t{4} << 20;

struct HttpRequest {
  bool Head = false;  // HEAD instead of GET
  std::string Url;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Authorization;         // the header's value, or empty
  // When not empty, sent with POST as application/x-www-form-urlencoded.
  std::string PostForm;
  std::size_t MaxBody = kMaxManifestBody;
  // A blob may be served from the registry's storage on another host, over
  // HTTPS; no other request is redirected to another host.
  bool OtherHostRedirect = false;
  // The registry the request is for: once one of its requests has timed
  // out, or its waits after 429 have come to HttpLimits::RetryBudget, no
  // more of its requests are sent. Empty for none.
  std::string Group;
};

struct HttpResponse {
  // Empty when an answer came; otherwise why none did ("connection refused",
  // "timed out", "a redirect to http://... is not followed").
  std::string Failure;
  long Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Digest;           // Docker-Content-Digest
  std::string WwwAuthenticate;  // the first challenge header
  std::string RetryAfter;
  std::size_t Attempts = 0;  // requests sent for it, retries included
  bool NotSent = false;      // its registry had stopped answering; Failure says why
  std::string Link;          // the first Link header, for a page of a list
  // Why TLS with the registry failed (its certificate does not verify, the
  // handshake does not complete, its directory of certificates cannot be
  // used); Failure says so too. No credential was sent.
  std::string TlsFailure;
  bool Plain = false;  // answered over plain HTTP, after HTTPS found no TLS there
  // RateLimit-Limit and RateLimit-Remaining, as sent ("100;w=21600").
  std::string RateLimitLimit;
  std::string RateLimitRemaining;
};

// The requests of one batch, made only as they are about to be sent, and
// their answers, handed over as each ends: a batch of any length holds only
// the requests under way, and an answer may lead to more requests (the
// next page of a list, an image's config) in the same batch.
class HttpBatch {
 public:
  virtual ~HttpBatch() = default;
  // The next request to send, in *request; false when there is none now
  // (one may follow an answer still to come).
  virtual bool next(HttpRequest* request) = 0;
  // The answer to the request that next() made as the batch's n-th (from
  // 0), in the order they end.
  virtual void answer(std::size_t n, HttpResponse&& response) = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends a batch until it has no more requests and every answer is in.
  virtual void send(HttpBatch& batch) = 0;
  // One response per request, in their order: for a few small answers.
  std::vector<HttpResponse> perform(const std::vector<HttpRequest>& requests);
};

struct HttpLimits {
  long Parallel = 8;
  std::chrono::milliseconds Timeout{30000};  // a whole request, its body included
  int Retries = 3;                           // after a 429
  std::chrono::milliseconds MaxRetryAfter{60000};
  // The longest a registry's requests wait after 429s, from its first one.
  std::chrono::milliseconds RetryBudget{120000};
  int MaxRedirects = 5;
};

// Whether a host may be spoken to over plain HTTP (see usesPlainHttp).
using PlainHttpHosts = std::function<bool(std::string_view domain)>;

// On libcurl, which the first transport made loads. Every https:// URL is
// asked over TLS, verified against the system's store and the registry's
// own CAs (certs_dir.h under certsRoot), with its client certificate when
// it has one. A host that may be spoken to over plain HTTP is still asked
// over HTTPS first; only when its TLS handshake does not complete and the
// same request over plain HTTP gets an answer that is not a 400 (what a TLS
// server answers to plain HTTP) are it and the host's later requests sent
// over plain HTTP. The first plain request carries no credential.
class CurlTransport : public HttpTransport {
 public:
  CurlTransport(HttpLimits limits, PlainHttpHosts plainHttp, std::string certsRoot);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  void send(HttpBatch& batch) override;

 private:
  HttpLimits limits_;
  PlainHttpHosts plainHttp_;
  std::string unusable_;  // why libcurl cannot be loaded
  const CurlLibrary* curl_;
  void* multi_ = nullptr;  // libcurl's multi handle, made at the first batch
  struct Group {
    std::string Stopped;  // why nothing more is sent to it; empty while it answers
    bool Waited = false;  // a 429 has been waited for
    std::chrono::steady_clock::time_point WaitEnd;
  };
  std::map<std::string, Group> groups_;  // by HttpRequest::Group
  std::string certsRoot_;
  struct Host {
    bool Read = false;  // Certs has been read
    RegistryCerts Certs;
    enum class Scheme : unsigned char { Unknown, Tls, Plain } Speaks = Scheme::Unknown;
  };
  std::map<std::string, Host> hosts_;  // by domain ("host[:port]")
};

// A registry's pull budget from RateLimit-Limit and RateLimit-Remaining
// ("100;w=21600": a quota, then parameters, the window w in seconds).
struct RateLimit {
  unsigned long long Limit = 0;
  unsigned long long Remaining = 0;
  unsigned long long WindowSeconds = 0;  // 0 when not given
};

// Reads the two headers; false unless both are there and each starts with a
// decimal quota of at most 18 digits, followed by nothing or by
// ";"-separated parameters (a w= that is not such a number is passed over).
bool parseRateLimit(std::string_view limit, std::string_view remaining, RateLimit* out);

// Whether a libcurl result is a failure of TLS itself (a certificate that
// does not verify, a handshake that does not complete, a client
// certificate or CA file that cannot be used), not of the connection.
bool isTlsFailure(int curlCode);

// How long a Retry-After value (seconds, or an HTTP date) asks to wait from
// now, at least zero; fallback when it cannot be read.
std::chrono::milliseconds retryDelay(std::string_view value, std::chrono::milliseconds fallback);

// Whether a redirect from `from` to location (resolved against it, and read
// by libcurl's URL API) is followed: to HTTPS on the same host (any host
// when otherHost), or to plain HTTP on the same host when that host is a
// plain-HTTP one; never to a URL with user-info. *next is then the URL to
// ask; otherwise *reason says why not.
bool redirectAllowed(std::string_view from, std::string_view location, bool otherHost,
                     const PlainHttpHosts& plainHttp, std::string* next, std::string* reason);

}  // namespace republish
