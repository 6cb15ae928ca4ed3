#pragma once

// The errors of a failed decode, each followed, where a common cause of it
// shows in the list's lines, by a note naming that cause: a tab in the
// indentation, "key:value" without a blank, an unquoted ": " or " #" in a
// value.

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/finding.h"
#include "list/image_list.h"

namespace republish {

// Adds the errors of a decode of `source` that failed with decodeError and
// details: one per type error, in the decode's order, else the one failure.
void addDecodeErrors(std::string_view source, const DecodeDetails& details,
                     const Error& decodeError, std::vector<Finding>* findings);

// The same findings, each handed to `take` in turn instead of kept (a
// finding handed over lives only for the call).
void forEachDecodeError(std::string_view source, const DecodeDetails& details,
                        const Error& decodeError, const std::function<void(const Finding&)>& take);

}  // namespace republish
