#pragma once

// The checker's verdicts in forms a machine reads: one JSON document (its
// schema is schema/verdict.schema.json) for every kind of check, and the
// Prometheus text exposition format, as node_exporter's textfile collector
// reads it, for judged runs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "findings/check.h"
#include "list/image_list.h"
#include "log/judge.h"
#include "remote/read_back.h"
#include "remote/remote_check.h"

namespace republish {

enum class ErrorKind : unsigned char { Generate, Build, Delete, List, Other };
constexpr std::size_t kErrorKinds = 5;

// "generate", "build", "delete", "list", "other".
std::string_view errorKindName(ErrorKind kind);

// The kind of a log's error line from its text ("<timestamp> | Error building
// image ...").
ErrorKind errorKindOf(std::string_view line);

// One judged log, as --log and --run see it.
struct LogVerdict {
  std::string File;
  // What its metrics are labelled by ("run"): --label, else the log's
  // directory, which stays from day to day as the log's name does not.
  std::string Run;
  int Status = 0;
  bool Judged = false;  // Report holds a run
  std::string Problem;  // why the log was not (wholly) judged
  std::string Ended;    // --run: how the run's process ended, when not well
  LogReport Report;
  std::vector<std::string> ErrorLines;  // the first kKeptErrorLines, whole
  std::size_t ErrorLinesLeftOut = 0;
  std::size_t ErrorsByKind[kErrorKinds] = {};
  // --run --only-stale: the tags found current and left out of the run
  // (when nothing was stale, nothing ran and Judged is false).
  bool OnlyStale = false;
  std::size_t TagsCurrent = 0;
  // --run --only-stale: when it started asking the registries, in seconds
  // since the epoch; the start of a night that ran nothing.
  double AskedAt = 0;
  // --verify: every pushed tag read back, in the log's order, and what was
  // found (with the log's lines as places).
  bool Verify = false;
  std::vector<VerifiedTag> Verified;
  std::vector<Finding> VerifyFindings;
  std::vector<std::pair<std::string, std::size_t>> ManifestGets;
};

// How many of a verdict's read-back tags are proven, and how many not.
std::size_t tagsVerified(const LogVerdict& verdict);
std::size_t tagsUnverified(const LogVerdict& verdict);

// Takes a log's error lines as a LogSink delivers them (in pieces, a block
// of type errors with its continuation lines) and keeps and counts them.
class ErrorLineCollector {
 public:
  static constexpr std::size_t kKeptErrorLines = 1000;
  static constexpr std::size_t kKeptLineBytes = std::size_t{64} * 1024;

  explicit ErrorLineCollector(LogVerdict* verdict) : verdict_(verdict) {}
  void feed(std::string_view piece);

 private:
  void endLine();

  LogVerdict* verdict_;
  std::string line_;  // the line being received, up to kKeptLineBytes
  bool sawLine_ = false;
};

// Seconds since the epoch of a log timestamp ("2026-12-20T14:03:11+01:00",
// "...Z", with or without a fraction).
bool parseTimestamp(std::string_view text, double* seconds);

// Seconds in a duration's text form ("59.087140982s", "1h2m3.5s", "750ms",
// "0s").
bool parseDuration(std::string_view text, double* seconds);

// What a check, a remote check or a plan found.
struct CheckVerdict {
  std::string Command;  // "check", "plan", "remote", "stale"
  std::string File;
  int Status = 0;
  std::vector<Finding> Findings;
  const Config* Plan = nullptr;  // the plan's list, for "plan"
  int ListDir = -1;              // the list's directory, for the plan's refusals
  bool Remote = false;
  bool Stale = false;
  // With Stale, in the list's shape (of Plan's, or Tags').
  std::vector<std::vector<TagFreshness>> Targets;
  const Config* Tags = nullptr;  // the list the targets belong to
  std::vector<std::pair<std::string, std::size_t>> ManifestGets;
  // With --new-tags: each image with a rule whose source's tags were
  // listed, and its new tags.
  bool NewTags = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> Added;
};

std::string checkJson(const CheckVerdict& verdict);
// command is "log" or "run".
std::string logJson(std::string_view command, const std::vector<LogVerdict>& logs, int status);
std::string logMetrics(const std::vector<LogVerdict>& logs, int status);

// Writes text to path through a temporary file in the same directory,
// renamed over path once complete, so that a reader sees the old file or
// the new one, never a part. The file is readable by all (mode 0644,
// whatever the umask): it is a document for a collector that runs as
// another user, and the directory it is put in decides who reaches it.
// Only a regular file is replaced: anything else at path is refused with
// "<path>: not a regular file" and left as it is (renameOverRegularFileAt).
// Fails with "<op> <path>: ...".
Error writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace republish
