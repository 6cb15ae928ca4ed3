#pragma once

// A shared library that the registry client loads on first use rather than
// links, so that a program that never asks a registry never loads it.

#include <string>
#include <utility>

namespace republish {

// A library opened with dlopen (RTLD_LAZY | RTLD_LOCAL) and never closed.
// Lazily: libcurl has already loaded libcrypto, and binding every one of
// its thousands of symbols at once cost a --remote of 500 tags a third of
// its time; the functions the client calls are found by dlsym in any case.
// Why() is empty while the library is usable; otherwise it says why not.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname);

  const std::string& why() const { return why_; }

  // Sets *function to the symbol name, typed as the caller's header types
  // it. Once a symbol is missing, this and every later call fail, and why()
  // names the first missing one.
  template <typename Function>
  bool find(const char* name, Function* function) {
    void* symbol = lookUp(name);
    if (symbol == nullptr) return false;
    *function = reinterpret_cast<Function>(symbol);
    return true;
  }

  // Marks the library unusable for the reason given, as after a failed
  // start of it.
  void fail(std::string why) { why_ = std::move(why); }

 private:
  void* lookUp(const char* name);

  const char* soname_;
  void* handle_ = nullptr;
  std::string why_;
};

}  // namespace republish
