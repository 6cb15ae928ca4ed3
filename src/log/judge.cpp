#include "log/judge.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "base/file_ops.h"
#include "base/text.h"
#include "list/tag_step.h"
#include "log/build_log.h"
#include "yaml/message.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace republish {

namespace {

// Enough of a build line's end to hold " | Duration: " and any duration.
constexpr std::size_t kTailSize = 96;
constexpr std::size_t kReadSize = std::size_t{256} * 1024;
// The read buffer starts on a page: on some processors the kernel copies a
// file's pages several times slower into a buffer 8 or 16 bytes off a cache
// line, where the heap puts a plain allocation.
constexpr std::size_t kReadAlign = 4096;
struct alignas(kReadAlign) ReadBuffer {
  char Bytes[kReadSize];
};

// Keeps the last `size` bytes of the text appended so far.
void keepTail(std::string* tail, std::string_view more, std::size_t size) {
  if (more.size() >= size) {
    tail->assign(more.substr(more.size() - size));
    return;
  }
  tail->append(more);
  if (tail->size() > size) tail->erase(0, tail->size() - size);
}

bool endsWithDuration(std::string_view line) {
  const std::size_t at = line.rfind(kDurationField);
  return at != std::string_view::npos && isDuration(line.substr(at + kDurationField.size()));
}

// The longest of the fields counted.
constexpr std::size_t kLongestField = kPushedField.size();

// Calls visit(bar) for each "|" of [from, end), in order, until it returns
// false. The bytes from begin on may be read.
template <typename Visit>
void visitBars(const char* const begin, const char* from, const char* const end, Visit&& visit) {
#if defined(__SSE2__)
  // A line's bars lie a few dozen bytes apart: sixty-four bytes are looked
  // at in one step, then sixteen, which leaves few branches to guess.
  constexpr std::ptrdiff_t kBlock = sizeof(__m128i);
  constexpr std::ptrdiff_t kGroup = 4 * kBlock;
  const __m128i bars = _mm_set1_epi8('|');
  const auto barsIn = [&bars](const char* block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, bars))));
  };
  const auto visitAll = [&visit](const char* at, std::uint64_t found) {
    for (; found != 0; found &= found - 1) {
      if (!visit(at + std::countr_zero(found))) return false;
    }
    return true;
  };
  for (; end - from >= kGroup; from += kGroup) {
    const std::uint64_t found = barsIn(from) | barsIn(from + kBlock) << kBlock |
                                barsIn(from + 2 * kBlock) << 2 * kBlock |
                                barsIn(from + 3 * kBlock) << 3 * kBlock;
    if (!visitAll(from, found)) return;
  }
  for (; end - from >= kBlock; from += kBlock) {
    if (!visitAll(from, barsIn(from))) return;
  }
  // The last bytes: the block that ends with them, without those before.
  if (from < end && end - begin >= kBlock) {
    const char* const last = end - kBlock;
    visitAll(from, barsIn(last) >> (from - last));
    return;
  }
#endif
  while (from < end) {
    from = static_cast<const char*>(std::memchr(from, '|', static_cast<std::size_t>(end - from)));
    if (from == nullptr || !visit(from)) return;
    ++from;
  }
}

// Adds to the counts the fields of text that start before `before` and end
// after `after`; returns where the last duration field counted starts, or
// npos. Hops from one "|" to the next.
std::size_t countFields(std::string_view text, std::size_t before, std::size_t after,
                        BuildLineFields::Counts* counts) {
  // The names counted differ from their fourth byte on.
  static_assert(kImageField[3] == 'I' && kPushedField[3] == 'P' && kDurationField[3] == 'D');
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t lastDuration = std::string_view::npos;
  if (text.empty()) return lastDuration;
  visitBars(begin, begin + 1, end, [&](const char* bar) {
    if (bar[-1] != ' ') return true;
    const std::size_t start = static_cast<std::size_t>(bar - 1 - begin);
    if (start >= before) return false;
    if (end - bar < 3) return true;  // too short for any name
    const std::string_view field = text.substr(start);
    const auto ends = [&](std::string_view name) {
      return field.starts_with(name) && start + name.size() > after;
    };
    switch (bar[2]) {
      case 'I':
        if (ends(kImageField)) ++counts->Images;
        break;
      case 'P':
        if (ends(kPushedField)) ++counts->Pushed;
        break;
      case 'D':
        if (ends(kDurationField)) {
          ++counts->Durations;
          lastDuration = start;
        }
        break;
      default:
        break;
    }
    return true;
  });
  return lastDuration;
}

// Whether an error line, from the message in its first piece, stands for a
// tag: its Dockerfile or its build failed, or the line that stands for one
// that could not be formed.
bool errorCountsATag(std::string_view message) {
  return message.starts_with(kGenerateErrorPrefix) || message.starts_with(kBuildErrorPrefix) ||
         message == kLostLineMessage;
}

}  // namespace

// --- BuildLineFields ----------------------------------------------------------

void BuildLineFields::reset() {
  counts_ = {};
  tail_.clear();
  onePiece_ = false;
}

void BuildLineFields::add(std::string_view piece) {
  // A field that reaches into this piece from the last one: the previous
  // piece's last bytes, the tail, joined to this one's first.
  const std::size_t held = std::min(tail_.size(), kLongestField - 1);
  const std::size_t reach = std::min(piece.size(), kLongestField - 1);
  char seam[2 * kLongestField];
  std::memcpy(seam, tail_.data() + tail_.size() - held, held);
  std::memcpy(seam + held, piece.data(), reach);
  countFields(std::string_view(seam, held + reach), held, held, &counts_);
  // The fields wholly inside this piece.
  countFields(piece, piece.size(), 0, &counts_);
  // countFields of the piece counts only fields that end inside it: those
  // that start in it and end in the next piece are counted with the next
  // piece's seam.
  keepTail(&tail_, piece, kTailSize);
}

void BuildLineFields::addLine(std::string_view line) {
  const std::size_t duration = countFields(line, line.size(), 0, &counts_);
  // As whole() finds it in the tail, when it is the only one.
  onePiece_ = true;
  durationLast_ = counts_.Durations == 1 && line.size() - duration <= kTailSize &&
                  isDuration(line.substr(duration + kDurationField.size()));
}

bool BuildLineFields::whole() const {
  return counts_.Images == 1 && counts_.Pushed == 1 && counts_.Durations == 1 &&
         (onePiece_ ? durationLast_ : endsWithDuration(tail_));
}

// --- LineSplitter -----------------------------------------------------------

LineSplitter::LineSplitter(Handler handler) : handler_(std::move(handler)) {
  carry_.reserve(kMaxPiece);
}

void LineSplitter::deliver(std::string_view piece, bool last) {
  handler_(piece, !inLine_, last);
  inLine_ = !last;
}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    const bool last = found != nullptr;
    const std::size_t end =
        last ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data())
             : chunk.size();
    const std::string_view part = chunk.substr(0, end);
    if (inLine_) {
      deliver(part, last);
    } else if (carry_.empty() && (last || part.size() > kMaxPiece) && part.size() <= kMaxPiece) {
      // A whole line, straight from the chunk.
      deliver(part, true);
    } else if (carry_.empty() && part.size() > kMaxPiece) {
      // A long line's first kMaxPiece bytes, straight from the chunk.
      deliver(part.substr(0, kMaxPiece), false);
      deliver(part.substr(kMaxPiece), last);
    } else {
      // A first piece is gathered until the line ends or goes on past
      // kMaxPiece bytes, so that it arrives the same however the stream is
      // cut: whole, or as the line's first kMaxPiece bytes and not last.
      const std::size_t take = std::min(kMaxPiece - carry_.size(), part.size());
      carry_.append(part.substr(0, take));
      const std::string_view rest = part.substr(take);
      if (last || !rest.empty()) {
        deliver(carry_, last && rest.empty());
        carry_.clear();
        if (!rest.empty()) deliver(rest, last);
      }
    }
    offset_ += part.size();
    chunk.remove_prefix(part.size());
    if (last) {
      offset_ += 1;
      chunk.remove_prefix(1);
      lineOffset_ = offset_;
    }
  }
}

void LineSplitter::finish() {
  if (!carry_.empty() || inLine_) deliver(carry_, true);
  carry_.clear();
  inLine_ = false;
}

// --- LastRunFinder ------------------------------------------------------------

LastRunFinder::LastRunFinder(std::uint64_t firstFrom, const std::vector<EndedStart>* ended)
    : splitter_(
          [this](std::string_view piece, bool first, bool last) { line(piece, first, last); }),
      firstFrom_(firstFrom),
      ended_(ended) {}

bool LastRunFinder::hasEnded(std::uint64_t offset, std::string_view startedAt) const {
  if (ended_ == nullptr) return false;
  return std::any_of(ended_->begin(), ended_->end(), [&](const EndedStart& start) {
    return start.Offset == offset && start.StartedAt == startedAt;
  });
}

void LastRunFinder::line(std::string_view piece, bool first, bool last) {
  if (!first) return;
  ++lines_;
  // Looking for the first run from an offset on, the lines after its start
  // line are its own.
  if (found_ && lastStart_ >= firstFrom_) return;
  if (piece.starts_with(kStartLinePrefix) && last &&
      isTimestamp(piece.substr(kStartLinePrefix.size()))) {
    earlierRuns_ = unconfirmed_;
    earlierStartedAt_ = firstUnconfirmedAt_;
    endedRuns_ = endedSince_;
    found_ = true;
    lastStart_ = splitter_.lineOffset();
    lastStartLine_ = lines_;
    startedAt_.assign(piece.substr(kStartLinePrefix.size()));
    // A run known to have ended writes nothing more: no later run's lines
    // can be its own.
    if (hasEnded(lastStart_, startedAt_)) {
      endedSince_.push_back(startedAt_);
    } else if (unconfirmed_++ == 0) {
      firstUnconfirmedAt_ = startedAt_;
    }
  } else if (piece.starts_with(kCompletedLinePrefix) && last &&
             isTimestamp(piece.substr(kCompletedLinePrefix.size()))) {
    unconfirmed_ = 0;
    endedSince_.clear();
  }
}

// --- RunJudge ---------------------------------------------------------------

RunJudge::RunJudge(LogSink sink, bool followers)
    : sink_(std::move(sink)),
      splitter_(
          [this](std::string_view piece, bool first, bool last) { line(piece, first, last); }),
      followers_(followers) {}

RunJudge::LineKind RunJudge::classify(std::string_view text, std::size_t stamp, bool whole) const {
  if (stamp > 0 && text.substr(stamp).starts_with(kFieldSeparator)) {
    return text.substr(stamp).starts_with(kImageField) ? LineKind::Build : LineKind::Error;
  }
  if (inTypeErrors_ && isTypeErrorItem(text)) return LineKind::Continuation;
  if (!whole) return LineKind::Foreign;
  if (text.starts_with(kStartLinePrefix) && isTimestamp(text.substr(kStartLinePrefix.size()))) {
    return LineKind::Start;
  }
  if (text.starts_with(kCompletedLinePrefix) &&
      isTimestamp(text.substr(kCompletedLinePrefix.size()))) {
    return LineKind::CompletedAt;
  }
  if (text.starts_with(kImagesLinePrefix) && isCount(text.substr(kImagesLinePrefix.size()))) {
    return LineKind::TotalImages;
  }
  if (text.starts_with(kTagsLinePrefix) && isCount(text.substr(kTagsLinePrefix.size()))) {
    return LineKind::TotalTags;
  }
  if (text.starts_with(kTimeLinePrefix) && isDuration(text.substr(kTimeLinePrefix.size()))) {
    return LineKind::TotalTime;
  }
  return LineKind::Foreign;
}

void RunJudge::line(std::string_view piece, bool first, bool last) {
  if (first) {
    const std::size_t stamp = timestampAt(piece);
    kind_ = classify(piece, stamp, last);
    fields_.reset();
    lineEnd_.clear();
    countsATag_ = false;
    ++lineNumber_;
    pushedWhole_ = first && last;
    if (pushed_ != nullptr && kind_ == LineKind::Build) {
      pushedText_.assign(pushedWhole_ ? piece : std::string_view());
    }
    if (kind_ == LineKind::Error) {
      const std::string_view message = piece.substr(stamp + kFieldSeparator.size());
      countsATag_ = errorCountsATag(message);
      if (message.starts_with(kReadListErrorPrefix) || message.starts_with(kParseListErrorPrefix)) {
        summary_.StoppedBy.assign(message.substr(0, kStoppedByMax));
      }
    }
  }
  switch (kind_) {
    case LineKind::Error:
    case LineKind::Continuation:
      sink_(piece);
      keepTail(&lineEnd_, piece, kTypeErrorsHeading.size());
      break;
    case LineKind::Foreign:
      if (followers_ && afterError_) sink_(piece);
      break;
    case LineKind::Build:
      if (first && last) {
        fields_.addLine(piece);
      } else {
        fields_.add(piece);
      }
      break;
    default:
      break;
  }
  if (last) endLine(piece);
}

void RunJudge::endLine(std::string_view piece) {
  const bool wasTypeErrors = inTypeErrors_;
  inTypeErrors_ = false;
  const bool wasAfterError = afterError_;
  afterError_ = kind_ == LineKind::Error || kind_ == LineKind::Continuation;
  switch (kind_) {
    case LineKind::Start:
      // The first line is the run's own start line; another one can only
      // come from a run that began after the first pass.
      if (sawStart_) {
        ++summary_.NotUnderstood;
        ++summary_.LaterStarts;
      }
      sawStart_ = true;
      break;
    case LineKind::CompletedAt:
      ++summary_.CompletionBlocks;
      summary_.CompletedAt.assign(piece.substr(kCompletedLinePrefix.size()));
      break;
    case LineKind::TotalImages:
      summary_.TotalImages.assign(piece.substr(kImagesLinePrefix.size()));
      break;
    case LineKind::TotalTags:
      summary_.TotalTags.assign(piece.substr(kTagsLinePrefix.size()));
      break;
    case LineKind::TotalTime:
      summary_.TotalTime.assign(piece.substr(kTimeLinePrefix.size()));
      break;
    case LineKind::Build:
      // Exactly one of each field, the duration last, however long the
      // line: a line torn by a short write and glued to the next one shows
      // two.
      if (fields_.whole()) {
        ++summary_.TagsBuilt;
        if (pushed_ != nullptr) {
          pushed_->push_back({lineNumber_, pushedWhole_ ? pushedText_ : std::string()});
        }
      } else {
        ++summary_.NotUnderstood;
      }
      break;
    case LineKind::Error:
      ++summary_.ErrorLines;
      if (countsATag_) ++summary_.TagErrorLines;
      sink_("\n");
      inTypeErrors_ = lineEnd_ == kTypeErrorsHeading;
      break;
    case LineKind::Continuation:
      sink_("\n");
      inTypeErrors_ = wasTypeErrors;
      break;
    case LineKind::Foreign:
      ++summary_.NotUnderstood;
      afterError_ = wasAfterError;
      if (followers_ && afterError_) sink_("\n");
      break;
  }
}

// --- reports ----------------------------------------------------------------

std::uint64_t tagsWithoutLine(const LogReport& report) {
  const RunSummary& s = report.Summary;
  // The lines of overlapping runs cannot be told apart, so neither can
  // their tags.
  if (report.EarlierRuns > 0 || s.CompletionBlocks == 0) return 0;
  std::uint64_t processed = 0;
  const char* const end = s.TotalTags.data() + s.TotalTags.size();
  if (std::from_chars(s.TotalTags.data(), end, processed).ptr != end) return 0;
  const std::uint64_t lines = s.TagsBuilt + s.TagErrorLines;
  return processed > lines ? processed - lines : 0;
}

bool runSucceeded(const LogReport& report) {
  // Every run that may still have been going when this one started may
  // have written one of the completion blocks.
  const std::size_t needed = report.EarlierRuns + 1;
  return report.Summary.CompletionBlocks >= needed && report.Summary.ErrorLines == 0 &&
         report.Summary.NotUnderstood == 0 && tagsWithoutLine(report) == 0;
}

std::string formatRunSummary(const LogReport& report) {
  const RunSummary& s = report.Summary;
  std::string out;
  if (s.CompletionBlocks == 0 && !s.StoppedBy.empty()) {
    out += concat({"Run stopped: ", s.StoppedBy, "\n"});
  } else if (s.CompletionBlocks == 0) {
    out +=
        "Run not completed: no completion block (cut short by a signal or a crash, or still "
        "running)\n";
  } else {
    out += concat({"Run completed at: ", s.CompletedAt, "\n"});
    if (!s.TotalImages.empty()) out += concat({kImagesLinePrefix, s.TotalImages, "\n"});
    if (!s.TotalTags.empty()) out += concat({kTagsLinePrefix, s.TotalTags, "\n"});
    if (!s.TotalTime.empty()) out += concat({kTimeLinePrefix, s.TotalTime, "\n"});
  }
  out += concat({"Tags built: ", std::to_string(s.TagsBuilt), "\n"});
  out += concat({"Error lines: ", std::to_string(s.ErrorLines), "\n"});
  if (const std::uint64_t missing = tagsWithoutLine(report); missing > 0) {
    out += concat({"Tags without a line: ", std::to_string(missing), "\n"});
  }
  if (s.NotUnderstood > 0) {
    out +=
        concat({"Lines not understood: ", std::to_string(s.NotUnderstood), " (torn or foreign)\n"});
  }
  for (const std::string& ended : report.EndedRuns) {
    out +=
        concat({"Earlier run: the run started at ", ended, " ended without a completion block\n"});
  }
  constexpr std::string_view kOverlapped =
      " had no completion block when this run started, and the lines of runs that overlap "
      "cannot be told apart\n";
  if (report.EarlierRuns == 1) {
    out += concat({"Overlapping runs: the run started at ", report.EarlierStartedAt, kOverlapped});
    if (s.CompletionBlocks == 1) {
      out += "Completion not certain: the one completion block may be the earlier run's\n";
    }
  } else if (report.EarlierRuns > 1) {
    const std::string runs = std::to_string(report.EarlierRuns);
    out += concat({"Overlapping runs: the ", runs, " runs started from ", report.EarlierStartedAt,
                   " on", kOverlapped});
    if (s.CompletionBlocks == 1) {
      out += "Completion not certain: the one completion block may be an earlier run's\n";
    } else if (s.CompletionBlocks > 1 && s.CompletionBlocks <= report.EarlierRuns) {
      out += concat({"Completion not certain: the ", std::to_string(s.CompletionBlocks),
                     " completion blocks may be the earlier runs'\n"});
    }
  }
  return out;
}

bool judgeLogText(std::string_view log, std::size_t chunkSize, const LogSink& sink,
                  LogReport* report, bool followers) {
  chunkSize = std::max<std::size_t>(chunkSize, 1);
  LastRunFinder finder;
  for (std::size_t at = 0; at < log.size(); at += chunkSize) finder.feed(log.substr(at, chunkSize));
  finder.finish();
  if (!finder.found()) return false;
  report->StartedAt = finder.startedAt();
  report->StartOffset = finder.lastStartOffset();
  report->EarlierRuns = finder.earlierRuns();
  report->EarlierStartedAt = finder.earlierStartedAt();
  report->EndedRuns = finder.endedRuns();
  RunJudge judge(sink, followers);
  report->Pushed.clear();
  if (report->KeepPushed) judge.keepPushed(&report->Pushed, finder.lastStartLine());
  const std::string_view run = log.substr(finder.lastStartOffset());
  for (std::size_t at = 0; at < run.size(); at += chunkSize) judge.feed(run.substr(at, chunkSize));
  judge.finish();
  report->Summary = judge.summary();
  return true;
}

namespace {

// Reads [from, end) of fd in chunks, handing each to feed. Fails with the
// read error.
template <typename Feed>
Error readRange(int fd, const std::string& path, std::uint64_t from, std::uint64_t end,
                ReadBuffer* buffer, Feed&& feed) {
  std::uint64_t at = from;
  while (at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, end - at));
    const ssize_t got = ::pread(fd, buffer->Bytes, want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (got == 0) break;  // the file shrank while being read
    feed(std::string_view(buffer->Bytes, static_cast<std::size_t>(got)));
    at += static_cast<std::uint64_t>(got);
  }
  return Error();
}

}  // namespace

Error judgeLogFile(const std::string& path, const LogSink& header, const LogSink& sink,
                   LogReport* report, bool* noRun, bool followers) {
  return judgeLogFileFrom(path, LastRunFinder::kLastRun, header, sink, report, noRun, followers);
}

Error judgeLogFileFrom(const std::string& path, std::uint64_t from, const LogSink& header,
                       const LogSink& sink, LogReport* report, bool* noRun, bool followers) {
  *noRun = false;
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; reads of a regular file do not block either way.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return pathError("open", path, errno);
  return judgeLogDescriptorFrom(fd.get(), path, from, nullptr, header, sink, report, noRun,
                                followers);
}

Error judgeLogDescriptorFrom(int fd, const std::string& path, std::uint64_t from,
                             const std::vector<EndedStart>* ended, const LogSink& header,
                             const LogSink& sink, LogReport* report, bool* noRun, bool followers) {
  *noRun = false;
  struct stat info;
  if (::fstat(fd, &info) != 0) return pathError("read", path, errno);
  if (S_ISDIR(info.st_mode)) return pathError("read", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Error(concat({path, ": not a regular file"}));
  // Both passes see the file as it was when the first one began, even while
  // a run goes on appending to it.
  const std::uint64_t end = static_cast<std::uint64_t>(info.st_size);
  const auto buffer = std::make_unique_for_overwrite<ReadBuffer>();

  LastRunFinder finder(from, ended);
  Error err = readRange(fd, path, 0, end, buffer.get(),
                        [&finder](std::string_view chunk) { finder.feed(chunk); });
  if (err.failed()) return err;
  finder.finish();
  if (!finder.found() || (from != LastRunFinder::kLastRun && finder.lastStartOffset() < from)) {
    *noRun = true;
    return Error(concat({path, ": holds no run"}));
  }
  report->StartedAt = finder.startedAt();
  report->StartOffset = finder.lastStartOffset();
  report->EarlierRuns = finder.earlierRuns();
  report->EarlierStartedAt = finder.earlierStartedAt();
  report->EndedRuns = finder.endedRuns();
  header(concat({"Run started at: ", report->StartedAt, "\n"}));

  RunJudge judge(sink, followers);
  report->Pushed.clear();
  if (report->KeepPushed) judge.keepPushed(&report->Pushed, finder.lastStartLine());
  err = readRange(fd, path, finder.lastStartOffset(), end, buffer.get(),
                  [&judge](std::string_view chunk) { judge.feed(chunk); });
  if (err.failed()) return err;
  judge.finish();
  report->Summary = judge.summary();
  return Error();
}

}  // namespace republish
