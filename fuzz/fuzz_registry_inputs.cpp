// Feeds arbitrary bytes to the readers of what a registry's operator and a
// registry send besides manifests: a certs.d CA file's PEM blocks, the
// RateLimit headers and a token server's answer. Besides the sanitizers'
// checks, what they give must hold together: each PEM block read reads back
// as itself, a budget's numbers fit the 18 digits allowed, a token is
// printable without blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/auth.h"
#include "registry/certs_dir.h"
#include "registry/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& block : republish::pemCertificates(text)) {
    const auto again = republish::pemCertificates(block);
    if (again.size() != 1 || again.front() != block) std::abort();
  }
  const std::size_t cut = text.find('\n');
  const std::string_view limit = text.substr(0, cut);
  const std::string_view remaining = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  republish::RateLimit budget;
  if (republish::parseRateLimit(limit, remaining, &budget)) {
    constexpr unsigned long long kMax = 999999999999999999ULL;
    if (budget.Limit > kMax || budget.Remaining > kMax || budget.WindowSeconds > kMax) std::abort();
  }
  for (const char c : republish::tokenOfAnswer(text)) {
    if (c <= ' ' || c >= 127) std::abort();
  }
  return 0;
}
