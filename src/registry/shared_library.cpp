#include "registry/shared_library.h"

#include <dlfcn.h>

namespace republish {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* error = ::dlerror();
    why_ = error != nullptr ? error : soname;
  }
}

void* SharedLibrary::lookUp(const char* name) {
  if (!why_.empty()) return nullptr;
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) why_ = std::string(soname_) + " has no " + name;
  return symbol;
}

}  // namespace republish
