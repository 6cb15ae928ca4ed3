#pragma once

// Content digests as registries name content: "algorithm:encoded", and the
// check that a body is what its digest says.

#include <string>
#include <string_view>

#include "base/error.h"

namespace republish {

// Whether text is a digest this client can check: "sha256:" and 64
// lower-case hexadecimal digits, or "sha512:" and 128. Only such a digest
// goes into a URL.
bool isDigest(std::string_view text);

// The digest of body under the algorithm of like (a digest as isDigest
// takes it), in the same form. Fails when libcrypto cannot be loaded.
Error digestOf(std::string_view body, std::string_view like, std::string* digest);

// Whether OpenSSL's libcrypto can be loaded; *why says why not.
bool canCheckDigests(std::string* why);

}  // namespace republish
