#include "registry/digest.h"

#include <algorithm>

#include "base/text.h"
#include "registry/crypto.h"

namespace republish {

bool isDigest(std::string_view text) {
  std::size_t length = 0;
  if (text.starts_with("sha256:")) {
    length = 64;
  } else if (text.starts_with("sha512:")) {
    length = 128;
  } else {
    return false;
  }
  const std::string_view encoded = text.substr(7);
  return encoded.size() == length && std::all_of(encoded.begin(), encoded.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool canCheckDigests(std::string* why) { return cryptoLibrary(why) != nullptr; }

Error digestOf(std::string_view body, std::string_view like, std::string* digest) {
  digest->clear();
  std::string why;
  const CryptoLibrary* crypto = cryptoLibrary(&why);
  if (crypto == nullptr) return Error("libcrypto cannot be loaded: " + why);
  const bool sha512 = like.starts_with("sha512:");
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (crypto->Digest(body.data(), body.size(), hash, &size,
                     sha512 ? crypto->Sha512() : crypto->Sha256(), nullptr) != 1) {
    return Error("libcrypto cannot hash");
  }
  *digest = sha512 ? "sha512:" : "sha256:";
  for (unsigned int i = 0; i < size; ++i) appendHex(digest, hash[i], false);
  return {};
}

}  // namespace republish
