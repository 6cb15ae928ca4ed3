#pragma once

// OpenSSL's libcrypto, loaded the first time a registry's content is
// checked against its digest: only --remote reads such content, and
// libcrypto is on every machine that has libcurl.
#include <openssl/evp.h>

#include <string>

namespace republish {

// The functions of libcrypto that the digest check calls.
struct CryptoLibrary {
  decltype(&EVP_Digest) Digest;
  decltype(&EVP_sha256) Sha256;
  decltype(&EVP_sha512) Sha512;
};

// The library, loaded once for the whole process; nullptr when it cannot
// be, with *why saying what the loader said.
const CryptoLibrary* cryptoLibrary(std::string* why);

}  // namespace republish
