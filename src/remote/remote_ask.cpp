#include "remote/remote_ask.h"

#include <stdlib.h>

#include <map>
#include <string>

#include "registry/ref.h"

namespace republish {

void withRealRegistries(
    const std::vector<std::string>& insecureHosts, std::chrono::milliseconds timeout,
    std::chrono::milliseconds retryBudget,
    const std::function<void(HttpTransport& transport, const CredentialLookup& credentials)>& ask) {
  HttpLimits limits;
  limits.Timeout = timeout;
  limits.RetryBudget = retryBudget;
  CurlTransport transport(limits, [&insecureHosts](std::string_view domain) {
    return usesPlainHttp(domain, insecureHosts);
  });
  const std::string configPath = dockerConfigPath(::getenv("DOCKER_CONFIG"), ::getenv("HOME"));
  const CredentialLookup credentials = [&configPath, timeout](std::string_view domain,
                                                              Credential* credential) {
    return lookupCredential(configPath, domain, timeout, credential);
  };
  ask(transport, credentials);
}

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RemoteOptions& options, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds retryBudget) {
  RemoteReport report;
  withRealRegistries(options.InsecureHosts, timeout, retryBudget,
                     [&](HttpTransport& transport, const CredentialLookup& credentials) {
                       report = checkRemote(config, details, options, transport, credentials);
                     });
  return report;
}

}  // namespace republish
