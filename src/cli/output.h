#pragma once

// What the checker's jobs write: text to a descriptor in large writes, the
// usage errors, and the documents for machines, to standard output or to
// the --output file.

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/verdict_format.h"

namespace republish {

constexpr std::size_t kFlushSize = std::size_t{64} * 1024;

// Everything written to a descriptor, in large writes; write errors end
// nothing, as the status is what callers act on.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void add(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushSize) flush();
  }
  // Text that `write` appends to the buffer itself, with no string between.
  template <typename Write>
  void addBy(Write write) {
    write(&buffer_);
    if (buffer_.size() >= kFlushSize) flush();
  }
  void flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t written = ::write(fd_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::string buffer_;
};

// Writes text to standard output whole, retrying short writes.
void writeStandardOutput(std::string_view text);

// A usage error: "republish-check: <message>" and the usage of line's verb,
// or the whole usage, on standard error; returns 2.
int usageError(const CommandLine& line, std::string_view message);

// A document for a machine: to standard output, or to the --output file.
// Returns status, or 2 when the file cannot be written.
int deliver(const CommandLine& line, const std::string& document, int status);

// Judged logs as the format asks, command being "log" or "run". Each log's
// metrics are labelled by --label, else by its directory, which stays from
// day to day; logs given from one directory each by its own path instead,
// so that no two logs share a series.
int deliverLogs(const CommandLine& line, std::string_view command, std::vector<LogVerdict> verdicts,
                int status);

}  // namespace republish
