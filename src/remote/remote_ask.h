#pragma once

// The registries asked for real: libcurl for the requests and the Docker
// client's configuration for the credentials, as the command line's
// RegistryAsk says: its timeout bounds each request and each credential
// helper, its retry budget the waits after 429 of each registry.

#include <functional>
#include <string>
#include <vector>

#include "list/image_list.h"
#include "list/track.h"
#include "remote/remote_check.h"

namespace republish {

// What the command line asks of the way registries are spoken to; it is
// part of the command line's record, and reaches the questions as it is.
struct RegistryAsk {
  std::vector<std::string> InsecureHosts;  // HOST[:PORT] spoken to over plain HTTP too
  long TimeoutSeconds = 30;
  long RetryBudgetSeconds = 120;
};

// Calls use with libcurl's transport and the Docker client's credentials,
// as ask says.
void withRealRegistries(
    const RegistryAsk& ask,
    const std::function<void(HttpTransport& transport, const CredentialLookup& credentials)>& use);

// Asks about the list's sources, with stale its targets too, or with
// tracks the tags of the sources of those rules instead (but of those that
// tracksUnusable marks, by rule, as unable to select).
RemoteReport askRegistries(const Config& config, const DecodeDetails& details,
                           const RegistryAsk& ask, bool stale,
                           const std::vector<ImageTrack>* tracks = nullptr,
                           std::vector<bool> tracksUnusable = {});

}  // namespace republish
