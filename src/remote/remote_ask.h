#pragma once

// The registries asked for real: libcurl for the requests and the Docker
// client's configuration for the credentials. timeout bounds each request
// and each credential helper; retryBudget the waits after 429 of each
// registry.

#include <chrono>

#include "list/image_list.h"
#include "remote/remote_check.h"

namespace republish {

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RemoteOptions& options, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds retryBudget);

}  // namespace republish
