#pragma once

// The registries asked for real: libcurl for the requests and the Docker
// client's configuration for the credentials. timeout bounds each request
// and each credential helper; retryBudget the waits after 429 of each
// registry.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "list/image_list.h"
#include "remote/remote_check.h"

namespace republish {

// Calls ask with libcurl's transport and the Docker client's credentials.
void withRealRegistries(
    const std::vector<std::string>& insecureHosts, std::chrono::milliseconds timeout,
    std::chrono::milliseconds retryBudget,
    const std::function<void(HttpTransport& transport, const CredentialLookup& credentials)>& ask);

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RemoteOptions& options, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds retryBudget);

}  // namespace republish
