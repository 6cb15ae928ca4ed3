// The registries asked for real: the transport over libcurl and the
// credential lookup through the Docker client's configuration, put together
// for checkRemote.

#include "remote/remote_ask.h"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "registry/ref.h"

namespace republish {

void withRealRegistries(
    const RegistryAsk& ask,
    const std::function<void(HttpTransport& transport, const CredentialLookup& credentials)>& use) {
  const std::chrono::milliseconds timeout = std::chrono::seconds(ask.TimeoutSeconds);
  HttpLimits limits;
  limits.Timeout = timeout;
  limits.RetryBudget = std::chrono::seconds(ask.RetryBudgetSeconds);
  CurlTransport transport(
      limits, [&ask](std::string_view domain) { return usesPlainHttp(domain, ask.InsecureHosts); },
      certsDirRoot(::getenv("REPUBLISH_CERTS_D")));
  const std::string configPath = dockerConfigPath(::getenv("DOCKER_CONFIG"), ::getenv("HOME"));
  const CredentialLookup credentials = [&configPath, timeout](std::string_view domain,
                                                              Credential* credential) {
    return lookupCredential(configPath, domain, timeout, credential);
  };
  use(transport, credentials);
}

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RegistryAsk& ask, bool stale,
                           const std::vector<ImageTrack>* tracks,
                           std::vector<bool> tracksUnusable) {
  RemoteOptions options;
  options.Stale = stale;
  options.InsecureHosts = ask.InsecureHosts;
  options.Tracks = tracks;
  options.TracksUnusable = std::move(tracksUnusable);
  // Whether each target will keep its source's digest, as a note: the
  // run's client inherits this environment, and with it whether its
  // default attestations are left out.
  options.Predict = true;
  options.NoDefaultAttestations = turnsAttestationsOff(::getenv("BUILDX_NO_DEFAULT_ATTESTATIONS"));
  RemoteReport report;
  withRealRegistries(ask, [&](HttpTransport& transport, const CredentialLookup& credentials) {
    report = checkRemote(config, details, options, transport, credentials);
  });
  return report;
}

}  // namespace republish
