#include "registry/crypto.h"

#include <dlfcn.h>

namespace republish {

namespace {

// The soname of OpenSSL 3's libcrypto.
constexpr const char* kCryptoSoname = "libcrypto.so.3";

struct Loaded {
  CryptoLibrary Library{};
  std::string Why;  // empty when the library is usable
};

template <typename Function>
bool find(void* handle, const char* name, Function* function, std::string* why) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    *why = std::string(kCryptoSoname) + " has no " + name;
    return false;
  }
  *function = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  void* handle = ::dlopen(kCryptoSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    loaded.Why = error != nullptr ? error : kCryptoSoname;
    return loaded;
  }
  CryptoLibrary& c = loaded.Library;
  std::string* why = &loaded.Why;
  // OpenSSL 3 initialises itself at its first call; nothing to start here.
  (void)(find(handle, "EVP_Digest", &c.Digest, why) && find(handle, "EVP_sha256", &c.Sha256, why) &&
         find(handle, "EVP_sha512", &c.Sha512, why));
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
