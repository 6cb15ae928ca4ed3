#pragma once

// Judges one run in a build log: the lines from its start line on, the run
// being the log's last or, for a run judged as it ends, the first that
// started past a given size of the log. The log is read as a stream in two
// passes (one to find the run's start line, one over the run), each in
// memory that does not grow with the log or its lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace republish {

// Receives pieces of the log's error lines, in order; every error line
// arrives whole, with its continuation lines and its line feed.
using LogSink = std::function<void(std::string_view piece)>;

// Splits a stream of chunks into lines. A line reaches the handler in one
// piece when it fits in kMaxPiece bytes, otherwise in pieces of which the
// first holds its first kMaxPiece bytes. handler(piece, first, last).
class LineSplitter {
 public:
  static constexpr std::size_t kMaxPiece = std::size_t{64} * 1024;
  using Handler = std::function<void(std::string_view piece, bool first, bool last)>;

  explicit LineSplitter(Handler handler);
  // The next bytes of the stream.
  void feed(std::string_view chunk);
  // The end of the stream: a last line without a line feed is delivered.
  void finish();
  // The stream offset at which the line now being delivered starts.
  std::uint64_t lineOffset() const { return lineOffset_; }

 private:
  void deliver(std::string_view piece, bool last);

  Handler handler_;
  std::string carry_;
  bool inLine_ = false;  // a piece of the current line went out already
  std::uint64_t offset_ = 0;
  std::uint64_t lineOffset_ = 0;
};

// The start line of a run that is known to have ended: where it begins in
// its log, and its timestamp. A run that ended without a completion block
// cannot have written one of a later run's.
struct EndedStart {
  std::uint64_t Offset = 0;
  std::string StartedAt;
};

// The first pass: where the last run starts, or, given an offset, the
// first run that starts there or later.
class LastRunFinder {
 public:
  static constexpr std::uint64_t kLastRun = UINT64_MAX;
  // ended: start lines of runs known to have ended, or nullptr; it must
  // outlive the finder.
  explicit LastRunFinder(std::uint64_t firstFrom = kLastRun,
                         const std::vector<EndedStart>* ended = nullptr);
  void feed(std::string_view chunk) { splitter_.feed(chunk); }
  void finish() { splitter_.finish(); }

  bool found() const { return found_; }
  std::uint64_t lastStartOffset() const { return lastStart_; }
  // The last start line's timestamp.
  const std::string& startedAt() const { return startedAt_; }
  // The number of the last start line in the log, the first being 1.
  std::uint64_t lastStartLine() const { return lastStartLine_; }
  // How many runs started since the last completion block before the last
  // start line (each of them may still have been running then), and when
  // the first of them started. Runs known to have ended are not among
  // them.
  std::size_t earlierRuns() const { return earlierRuns_; }
  const std::string& earlierStartedAt() const { return earlierStartedAt_; }
  // When the runs known to have ended, without a completion block since,
  // started, in the log's order.
  const std::vector<std::string>& endedRuns() const { return endedRuns_; }

 private:
  void line(std::string_view piece, bool first, bool last);
  bool hasEnded(std::uint64_t offset, std::string_view startedAt) const;

  LineSplitter splitter_;
  std::uint64_t firstFrom_;
  const std::vector<EndedStart>* ended_;
  bool found_ = false;
  std::size_t unconfirmed_ = 0;  // runs started since the last completion block
  std::size_t earlierRuns_ = 0;
  std::uint64_t lastStart_ = 0;
  std::uint64_t lines_ = 0;
  std::uint64_t lastStartLine_ = 0;
  std::string startedAt_;
  std::string firstUnconfirmedAt_;
  std::string earlierStartedAt_;
  std::vector<std::string> endedSince_;  // ended runs since the last completion block
  std::vector<std::string> endedRuns_;
};

constexpr std::size_t kStoppedByMax = 512;

// What the lines of the last run say.
struct RunSummary {
  std::size_t CompletionBlocks = 0;
  // From the last completion block seen: its four values as written.
  std::string CompletedAt;
  std::string TotalImages;
  std::string TotalTags;
  std::string TotalTime;
  std::size_t TagsBuilt = 0;
  std::size_t ErrorLines = 0;
  // Lines of no known shape: torn by a short write, or written by something
  // else.
  std::size_t NotUnderstood = 0;
  // The error lines that stand for a tag: its Dockerfile or its build
  // failed, or its line could not be formed.
  std::size_t TagErrorLines = 0;
  // The message of the last error line that ends a run before its tags (the
  // list could not be read or decoded): its first line, at most
  // kStoppedByMax bytes of it.
  std::string StoppedBy;
  // Start lines after the run's own: runs that began while it went on.
  std::size_t LaterStarts = 0;

  bool operator==(const RunSummary&) const = default;
};

// The fields of a build line that arrives in pieces, counted wherever the
// pieces cut it, so that a line is judged the same whatever its length.
class BuildLineFields {
 public:
  struct Counts {
    int Images = 0;
    int Pushed = 0;
    int Durations = 0;
  };

  void reset();
  void add(std::string_view piece);
  // After reset, a line that arrives in one piece: judged where it lies,
  // none of it kept.
  void addLine(std::string_view line);
  // Each field once, the line ending in the duration.
  bool whole() const;

 private:
  Counts counts_;
  std::string tail_;           // the line's last bytes
  bool onePiece_ = false;      // addLine judged the line
  bool durationLast_ = false;  // then: the line ends in its one duration
};

// A build line of a run, kept for reading its target back: its number in
// the log and its text, empty when it came in pieces (longer than
// LineSplitter::kMaxPiece).
struct PushedLine {
  std::uint64_t Line = 0;
  std::string Text;

  bool operator==(const PushedLine&) const = default;
};

// The second pass, over the lines from the last start line on.
class RunJudge {
 public:
  // followers: the lines of no known shape that follow an error line reach
  // sink too, as further lines of it (a name, tag or platform holding a
  // line break, written as it was), while still counted as not understood.
  explicit RunJudge(LogSink sink, bool followers = false);
  // Keeps the run's whole build lines in *pushed, numbered from firstLine
  // (the start line's number).
  void keepPushed(std::vector<PushedLine>* pushed, std::uint64_t firstLine) {
    pushed_ = pushed;
    lineNumber_ = firstLine - 1;
  }
  void feed(std::string_view chunk) { splitter_.feed(chunk); }
  void finish() { splitter_.finish(); }
  const RunSummary& summary() const { return summary_; }

 private:
  enum class LineKind : unsigned char {
    Start,
    CompletedAt,
    TotalImages,
    TotalTags,
    TotalTime,
    Build,
    Error,
    Continuation,
    Foreign
  };
  void line(std::string_view piece, bool first, bool last);
  // stamp: timestampAt(firstPiece).
  LineKind classify(std::string_view firstPiece, std::size_t stamp, bool whole) const;
  void endLine(std::string_view piece);

  LogSink sink_;
  LineSplitter splitter_;
  RunSummary summary_;
  LineKind kind_ = LineKind::Foreign;
  bool inTypeErrors_ = false;  // the last line was part of a block of type errors
  bool sawStart_ = false;
  bool countsATag_ = false;  // the error line stands for a tag
  bool followers_ = false;
  bool afterError_ = false;  // the lines since the last error line are of no known shape
  BuildLineFields fields_;
  std::vector<PushedLine>* pushed_ = nullptr;
  std::uint64_t lineNumber_ = 0;
  std::string pushedText_;
  bool pushedWhole_ = false;
  std::string lineEnd_;  // the last bytes of an error line, to see a block of type errors
};

// The report of a log's last run.
struct LogReport {
  std::string StartedAt;
  std::uint64_t StartOffset = 0;  // where its start line begins in the log
  // Runs that had no completion block when this one started, and when the
  // first of them started; their lines may be mixed with this run's.
  std::size_t EarlierRuns = 0;
  std::string EarlierStartedAt;
  // Runs known to have ended without a completion block since: when each
  // started. They take no part in the verdict.
  std::vector<std::string> EndedRuns;
  RunSummary Summary;
  // Set before judging, to have the run's build lines kept in Pushed (which
  // grows with the run's tags; judging alone keeps no line).
  bool KeepPushed = false;
  std::vector<PushedLine> Pushed;
};

// How many more tags the completion block counts than the run has build
// lines and error lines for; 0 when that cannot be told (no completion
// block, or overlapping runs).
std::uint64_t tagsWithoutLine(const LogReport& report);

// Whether the report shows a run that surely completed without an error
// line: a completion block of its own, no error line, no line not
// understood, and a line for every tag it counts.
bool runSucceeded(const LogReport& report);

// The lines that follow the error lines: completion, totals, counts and what
// could not be told; each ends with a line feed.
std::string formatRunSummary(const LogReport& report);

// Judges the log in memory, in chunks of chunkSize bytes (tests and
// fuzzing). Returns false when it holds no run. With followers, sink gets
// an error line's followers too (RunJudge).
bool judgeLogText(std::string_view log, std::size_t chunkSize, const LogSink& sink,
                  LogReport* report, bool followers = false);

// Judges the log file at path; header receives "Run started at: ..." before
// any error line reaches sink. Fails with "open <path>: ...", "read <path>:
// ...", or "<path>: holds no run" with *noRun set.
// With followers, sink gets an error line's followers too (RunJudge).
Error judgeLogFile(const std::string& path, const LogSink& header, const LogSink& sink,
                   LogReport* report, bool* noRun, bool followers = false);

// judgeLogFile for the first run whose start line begins at byte from or
// later: the run that started after the file was from bytes long.
Error judgeLogFileFrom(const std::string& path, std::uint64_t from, const LogSink& header,
                       const LogSink& sink, LogReport* report, bool* noRun, bool followers = false);

// judgeLogFileFrom for the log open at fd, named path in the messages, with
// the start lines of runs known to have ended (or nullptr).
Error judgeLogDescriptorFrom(int fd, const std::string& path, std::uint64_t from,
                             const std::vector<EndedStart>* ended, const LogSink& header,
                             const LogSink& sink, LogReport* report, bool* noRun,
                             bool followers = false);

}  // namespace republish
