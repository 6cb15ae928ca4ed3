#pragma once

// The registries asked for real: libcurl for the requests and the Docker
// client's configuration for the credentials.

#include <chrono>

#include "image_list.h"
#include "remote_check.h"

namespace republish {

RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RemoteOptions& options, std::chrono::milliseconds timeout);

}  // namespace republish
