// The registries asked for real: the transport over libcurl and the
// credential lookup through the Docker client's configuration, put together
// for checkRemote.

#include "remote/remote_ask.h"

#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "registry/ref.h"

namespace republish {

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RegistryAsk& ask, bool stale,
                           const std::vector<ImageTrack>* tracks,
                           std::vector<bool> tracksUnusable) {
  const std::chrono::milliseconds timeout = std::chrono::seconds(ask.TimeoutSeconds);
  HttpLimits limits;
  limits.Timeout = timeout;
  limits.RetryBudget = std::chrono::seconds(ask.RetryBudgetSeconds);
  RemoteOptions options;
  options.Stale = stale;
  options.InsecureHosts = ask.InsecureHosts;
  options.Tracks = tracks;
  options.TracksUnusable = std::move(tracksUnusable);
  CurlTransport transport(
      limits, [&ask](std::string_view domain) { return usesPlainHttp(domain, ask.InsecureHosts); },
      certsDirRoot(::getenv("REPUBLISH_CERTS_D")));
  const std::string configPath = dockerConfigPath(::getenv("DOCKER_CONFIG"), ::getenv("HOME"));
  const CredentialLookup credentials = [&configPath, timeout](std::string_view domain,
                                                              Credential* credential) {
    return lookupCredential(configPath, domain, timeout, credential);
  };
  return checkRemote(config, details, options, transport, credentials);
}

}  // namespace republish
