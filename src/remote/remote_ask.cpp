#include "remote/remote_ask.h"

#include <stdlib.h>

#include <map>
#include <string>

#include "registry/ref.h"

namespace republish {

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RemoteOptions& options, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds retryBudget) {
  HttpLimits limits;
  limits.Timeout = timeout;
  limits.RetryBudget = retryBudget;
  CurlTransport transport(
      limits,
      [&options](std::string_view domain) { return usesPlainHttp(domain, options.InsecureHosts); },
      certsDirRoot(::getenv("REPUBLISH_CERTS_D")));
  const std::string configPath = dockerConfigPath(::getenv("DOCKER_CONFIG"), ::getenv("HOME"));
  const CredentialLookup credentials = [&configPath, timeout](std::string_view domain,
                                                              Credential* credential) {
    return lookupCredential(configPath, domain, timeout, credential);
  };
  return checkRemote(config, details, options, transport, credentials);
}

}  // namespace republish
