// Feeds arbitrary bytes to the build log's judge. Besides the sanitizers'
// checks, the judgement must not depend on how the log is cut into chunks,
// the error lines it passes on must be lines of the log, whole, and the
// build lines it keeps for --verify must be the log's lines of their
// numbers, named against a list or not, one verdict a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "list/image_decoder.h"
#include "log/judge.h"
#include "run/pushed_tags.h"

namespace {

struct Judged {
  bool HasRun = false;
  republish::LogReport Report;
  std::string Errors;
};

Judged judge(std::string_view log, std::size_t chunkSize, bool followers = false) {
  Judged out;
  out.Report.KeepPushed = true;
  out.HasRun = republish::judgeLogText(
      log, chunkSize, [&out](std::string_view piece) { out.Errors += piece; }, &out.Report,
      followers);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a chunk size; the rest is the log.
  const std::size_t chunkSize = 1 + data[0] % 64;
  std::string_view log(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Judged whole = judge(log, log.size() + 1);
  // Small chunks, and chunks about as long as the judge's pieces of a line.
  for (const std::size_t pieceSize :
       {chunkSize, republish::LineSplitter::kMaxPiece - 33 + chunkSize}) {
    const Judged chunked = judge(log, pieceSize);
    if (whole.HasRun != chunked.HasRun || whole.Errors != chunked.Errors ||
        !(whole.Report.Summary == chunked.Report.Summary) ||
        whole.Report.StartedAt != chunked.Report.StartedAt ||
        whole.Report.EarlierRuns != chunked.Report.EarlierRuns ||
        whole.Report.Pushed != chunked.Report.Pushed) {
      std::abort();
    }
  }
  if (!whole.HasRun) {
    if (!whole.Errors.empty()) std::abort();
    return 0;
  }
  // Every error line passed on stands in the log, at a line's start, and
  // ends with a line feed.
  const std::string_view errors = whole.Errors;
  if (!errors.empty() && errors.back() != '\n') std::abort();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < errors.size();) {
    const std::size_t end = errors.find('\n', at);
    const std::string_view line = errors.substr(at, end - at);
    const std::size_t found = log.find(line);
    if (found == std::string_view::npos ||
        (found > 0 && log[found - 1] != '\n' && log.find("\n" + std::string(line)) == log.npos)) {
      std::abort();
    }
    if (line.empty() || line[0] != ' ') ++lines;
    at = end + 1;
  }
  if (lines != whole.Report.Summary.ErrorLines) std::abort();
  // With an error line's followers: the same judgement, however the log is
  // cut, and every line passed on a line of the log.
  const Judged followed = judge(log, log.size() + 1, true);
  const Judged followedChunked = judge(log, chunkSize, true);
  if (!(followed.Report.Summary == whole.Report.Summary) ||
      followed.Errors != followedChunked.Errors || followed.Errors.size() < errors.size() ||
      (!followed.Errors.empty() && followed.Errors.back() != '\n')) {
    std::abort();
  }
  for (std::size_t at = 0; at < followed.Errors.size();) {
    const std::size_t end = followed.Errors.find('\n', at);
    if (log.find(std::string_view(followed.Errors).substr(at, end - at)) == log.npos) std::abort();
    at = end + 1;
  }
  // Each kept build line is the log's line of its number (or, come in
  // pieces, kept by its number alone), and the run counts it as built.
  if (whole.Report.Pushed.size() != whole.Report.Summary.TagsBuilt) std::abort();
  std::size_t number = 1;
  std::size_t offset = 0;
  for (const republish::PushedLine& pushed : whole.Report.Pushed) {
    while (number < pushed.Line && offset < log.size()) {
      const std::size_t end = log.find('\n', offset);
      if (end == std::string_view::npos) std::abort();
      offset = end + 1;
      ++number;
    }
    const std::string_view line = log.substr(offset, log.find('\n', offset) - offset);
    if (number != pushed.Line || (!pushed.Text.empty() && line != pushed.Text)) std::abort();
  }
  static const republish::Config list = [] {
    republish::Config config;
    (void)republish::decodeImageList(
        "target: r.example/m\nimages:\n  - name: a\n    tags:\n"
        "      - {tag: \"1\", platforms: [linux/amd64]}\n      - {tag: \"1\", platforms: []}\n",
        &config);
    return config;
  }();
  const std::vector<republish::PushedTag> named =
      republish::findPushedTags(list, whole.Report.Pushed);
  if (named.size() != whole.Report.Pushed.size()) std::abort();
  for (std::size_t k = 0; k < named.size(); ++k) {
    if (named[k].Line != whole.Report.Pushed[k].Line ||
        named[k].InList != named[k].Problem.empty()) {
      std::abort();
    }
  }
  return 0;
}
