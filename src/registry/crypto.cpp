#include "registry/crypto.h"

#include "registry/shared_library.h"

namespace republish {

namespace {

// The soname of OpenSSL 3's libcrypto.
constexpr const char* kCryptoSoname = "libcrypto.so.3";

struct Loaded {
  CryptoLibrary Library{};
  std::string Why;  // empty when the library is usable
};

Loaded load() {
  Loaded loaded;
  SharedLibrary library(kCryptoSoname);
  CryptoLibrary& c = loaded.Library;
  // OpenSSL 3 initialises itself at its first call; nothing to start here.
  (void)(library.find("EVP_Digest", &c.Digest) && library.find("EVP_sha256", &c.Sha256) &&
         library.find("EVP_sha512", &c.Sha512));
  loaded.Why = library.why();
  return loaded;
}

}  // namespace

const CryptoLibrary* cryptoLibrary(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.Why.empty()) {
    *why = loaded.Why;
    return nullptr;
  }
  return &loaded.Library;
}

}  // namespace republish
