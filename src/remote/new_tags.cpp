// The track rules read from the list, the tags each selects from its
// source's, and the list patched with them as a unified diff.

#include "remote/new_tags.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "list/emit.h"
#include "list/image_decoder.h"
#include "list/reference_grammar.h"
#include "list/semver.h"
#include "yaml/reader.h"

namespace republish {

namespace {

constexpr std::string_view kBadTrack = "bad-track";
constexpr std::string_view kNewTags = "new-tags";
// Lines of context around each change of a diff.
constexpr std::size_t kContext = 3;

// The tags a note names; past them, how many more there are.
constexpr std::size_t kShownTags = 32;

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

// One line of the list, its line break ("" for a last line without) and
// where it starts.
struct Line {
  std::string_view Text;
  std::string_view Break;
  std::size_t Offset = 0;
};

// The lines as patch and git apply read them: each ended by a line feed,
// a CR before it taken as part of the break.
std::vector<Line> patchLinesOf(std::string_view source) {
  std::vector<Line> lines;
  std::size_t offset = 0;
  while (offset < source.size()) {
    const std::string_view rest = source.substr(offset);
    const std::size_t end = rest.find('\n');
    Line line;
    line.Offset = offset;
    if (end == std::string_view::npos) {
      line.Text = rest;
      offset = source.size();
    } else {
      line.Text = rest.substr(0, end);
      line.Break = rest.substr(end, 1);
      offset += end + 1;
      if (line.Text.ends_with('\r')) {
        line.Text.remove_suffix(1);
        line.Break = rest.substr(end - 1, 2);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// The width of the line break libyaml reads at the start of rest: a line
// feed, CR LF, a lone CR, NEL, LS or PS; 0 for none.
std::size_t yamlBreakAt(std::string_view rest) {
  switch (rest[0]) {
    case '\n':
      return 1;
    case '\r':
      return rest.size() > 1 && rest[1] == '\n' ? 2 : 1;
    case '\xC2':
      return rest.starts_with("\xC2\x85") ? 2 : 0;
    case '\xE2':
      return rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ? 3 : 0;
    default:
      return 0;
  }
}

// The lines as libyaml counts them, which the marks are in.
std::vector<Line> yamlLinesOf(std::string_view source) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < source.size();) {
    const std::size_t width = yamlBreakAt(source.substr(at));
    if (width == 0) {
      ++at;
      continue;
    }
    lines.push_back({source.substr(start, at - start), source.substr(at, width), start});
    at += width;
    start = at;
  }
  if (start < source.size()) lines.push_back({source.substr(start), {}, start});
  return lines;
}

bool isPatchBreak(std::string_view lineBreak) { return lineBreak == "\n" || lineBreak == "\r\n"; }

// The byte offset in a line of a column counted in characters from 1.
std::size_t byteOf(std::string_view line, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t k = 1; k < column && at < line.size(); ++k) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

char charAt(const std::vector<Line>& lines, const Mark& mark) {
  if (mark.Line == 0 || mark.Line > lines.size()) return '\0';
  const std::string_view text = lines[mark.Line - 1].Text;
  const std::size_t at = byteOf(text, mark.Column);
  return at < text.size() ? text[at] : '\0';
}

std::size_t indentOf(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? text.size() : first;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Blank, or a comment after blanks.
bool blankOrComment(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  return first == std::string_view::npos || text[first] == '#';
}

bool before(const Mark& a, const Mark& b) {
  return a.Line < b.Line || (a.Line == b.Line && a.Column < b.Column);
}

// The last item of a block sequence: where it starts, its kind, and where
// its content ends (past its last scalar, alias or flow bracket).
struct LastItem {
  Mark Start;
  YamlEventKind Kind = YamlEventKind::Scalar;
  Mark End;
};

// The last item of each sequence that starts at one of the places wanted,
// read as libyaml reads the list.
std::map<std::pair<std::size_t, std::size_t>, LastItem> lastItemsOf(
    std::string_view source, const std::set<std::pair<std::size_t, std::size_t>>& wanted) {
  struct Open {
    bool Wanted = false;
    std::pair<std::size_t, std::size_t> Place;
    LastItem Item;
  };
  std::map<std::pair<std::size_t, std::size_t>, LastItem> found;
  std::vector<Open> open;
  std::vector<std::size_t> wantedOpen;  // indexes into open
  const auto reach = [&open, &wantedOpen](const Mark& end) {
    if (wantedOpen.empty()) return;
    LastItem& item = open[wantedOpen.back()].Item;
    if (before(item.End, end)) item.End = end;
  };
  YamlReader reader(source);
  YamlEvent event;
  while (reader.read(&event) && event.Kind != YamlEventKind::DocumentEnd) {
    const YamlPlace start = reader.startOfEvent();
    const YamlPlace end = reader.endOfEvent();
    // Zero-width events (a block collection's start or end, an empty
    // scalar) hold no content of their own.
    const bool wide = start.Line != end.Line || start.Column != end.Column;
    const Mark endMark{end.Line, end.Column};
    if (event.Kind == YamlEventKind::SequenceEnd || event.Kind == YamlEventKind::MappingEnd) {
      if (open.empty()) continue;
      Open done = std::move(open.back());
      open.pop_back();
      if (done.Wanted) {
        wantedOpen.pop_back();
        found.emplace(done.Place, done.Item);
        reach(done.Item.End);
      }
      if (wide) reach(endMark);
      continue;
    }
    const Mark at{event.Line, event.Column};
    if (!open.empty() && open.back().Wanted) open.back().Item = {at, event.Kind, {}};
    if (wide) reach(endMark);
    if (event.Kind == YamlEventKind::SequenceStart || event.Kind == YamlEventKind::MappingStart) {
      Open opened;
      opened.Place = {at.Line, at.Column};
      opened.Wanted = event.Kind == YamlEventKind::SequenceStart &&
                      wanted.count(opened.Place) > 0 && found.count(opened.Place) == 0;
      if (opened.Wanted) wantedOpen.push_back(open.size());
      open.push_back(std::move(opened));
    }
  }
  return found;
}

// A platform as the last entry writes its own: plain, or in the entry's
// single quotes, where a plain scalar stays the same text; else
// double-quoted, every character that could end it or break its line
// escaped.
std::string platformText(std::string_view platform, char quote) {
  const bool plainSafe = !platform.empty() && platform.find('/') != std::string_view::npos &&
                         std::all_of(platform.begin(), platform.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
                                  c == '-';
                         });
  if (quote == '\'' && plainSafe) return concat({"'", platform, "'"});
  if (quote != '"' && plainSafe) return std::string(platform);
  return quotedScalar(platform);
}

// A tag, whatever the entry's style, double-quoted (so that 1.20 stays
// 1.20) with every character that could end it or break its line escaped.
std::string tagText(std::string_view tag) { return quotedScalar(tag); }

// A change of the old lines: Count lines from Start replaced by Lines
// (each with its break; the last may have none).
struct Change {
  std::size_t Start = 0;
  std::size_t Count = 0;
  std::vector<std::string> Lines;
};

void appendDiffLine(std::string* out, char sign, std::string_view line) {
  out->push_back(sign);
  out->append(line);
  if (!line.ends_with('\n')) out->append("\n\\ No newline at end of file\n");
}

std::string unifiedDiff(std::string_view path, const std::vector<Line>& lines,
                        std::vector<Change> changes) {
  if (changes.empty()) return {};
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.Start < b.Start; });
  std::string out = concat({"--- a/", path, "\n+++ b/", path, "\n"});
  const auto oldLine = [&lines](std::size_t k) { return concat({lines[k].Text, lines[k].Break}); };
  long delta = 0;
  for (std::size_t first = 0; first < changes.size();) {
    std::size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].Start <= changes[last].Start + changes[last].Count + 2 * kContext) {
      ++last;
    }
    const std::size_t from = changes[first].Start > kContext ? changes[first].Start - kContext : 0;
    const std::size_t to =
        std::min(lines.size(), changes[last].Start + changes[last].Count + kContext);
    std::string body;
    std::size_t oldCount = 0;
    std::size_t newCount = 0;
    std::size_t k = from;
    for (std::size_t c = first; c <= last; ++c) {
      for (; k < changes[c].Start; ++k, ++oldCount, ++newCount)
        appendDiffLine(&body, ' ', oldLine(k));
      for (std::size_t r = 0; r < changes[c].Count; ++r, ++k, ++oldCount) {
        appendDiffLine(&body, '-', oldLine(k));
      }
      for (const std::string& added : changes[c].Lines) {
        appendDiffLine(&body, '+', added);
        ++newCount;
      }
    }
    for (; k < to; ++k, ++oldCount, ++newCount) appendDiffLine(&body, ' ', oldLine(k));
    const long newStart = static_cast<long>(from) + 1 + delta;
    out += concat({"@@ -", std::to_string(from + 1), ",", std::to_string(oldCount), " +",
                   std::to_string(newStart), ",", std::to_string(newCount), " @@\n"});
    out += body;
    delta += static_cast<long>(newCount) - static_cast<long>(oldCount);
    first = last + 1;
  }
  return out;
}

// The list read both ways: as libyaml counts its lines (the marks) and as
// patch does (the diff), with the last item of each image's tags.
struct ListLines {
  std::vector<Line> Yaml;
  std::vector<Line> Patch;
  std::map<std::pair<std::size_t, std::size_t>, LastItem> LastItems;
};

// The change that adds an image's new tags, or false with *why.
bool changeFor(const ListLines& list, const ImageMarks& marks, const NewTags& added, Change* change,
               std::string* why) {
  const std::vector<Line>& lines = list.Yaml;
  if (marks.TagItems.empty() || charAt(lines, marks.Tags) != '-') {
    *why = "its tags are not a block list of \"- \" entries of its own";
    return false;
  }
  const TagMarks& lastTag = marks.TagItems.back();
  const Mark entry = lastTag.Record;
  const auto last = list.LastItems.find({marks.Tags.Line, marks.Tags.Column});
  if (entry.Line < marks.Tags.Line || entry.Line > lines.size() || last == list.LastItems.end() ||
      last->second.Kind != YamlEventKind::MappingStart || !(last->second.Start == entry) ||
      last->second.End.Line == 0) {
    *why = "its last tag entry is not in its own list";
    return false;
  }
  const std::string_view entryLine = lines[entry.Line - 1].Text;
  const std::size_t keyAt = byteOf(entryLine, entry.Column);
  const std::string_view prefix = entryLine.substr(0, keyAt);
  const std::size_t dash = indentOf(prefix);
  if (dash != marks.Tags.Column - 1 || dash >= prefix.size() || prefix[dash] != '-' ||
      !blank(prefix.substr(dash + 1)) || prefix.size() == dash + 1) {
    *why = "its last tag entry does not start on its \"- \" line";
    return false;
  }
  // The entry ends where libyaml read its last scalar, alias or bracket;
  // what follows on that line may only be a comment, and the comments
  // after it indented deeper than its "-" go with it.
  const Mark ends = last->second.End;
  if (ends.Line > lines.size() || !blankOrComment(lines[ends.Line - 1].Text.substr(
                                      byteOf(lines[ends.Line - 1].Text, ends.Column)))) {
    *why = "its last tag entry is followed by more on its last line";
    return false;
  }
  std::size_t end = ends.Line;  // one past the entry's last line, from 1
  for (std::size_t k = ends.Line; k < lines.size(); ++k) {
    const std::string_view text = lines[k].Text;
    // A comment that libyaml reads on a line of its own inside a line of
    // the diff goes with the entry too, whatever its indentation.
    const bool insideLine = !isPatchBreak(lines[k - 1].Break);
    if (blank(text) && !insideLine) continue;
    if ((indentOf(text) <= dash && !insideLine) || !blankOrComment(text)) break;
    end = k + 1;
  }
  // New lines go in at the start of a line as libyaml and patch both read
  // it: after a line feed, not a break that patch reads inside a line.
  const std::string_view endBreak = lines[end - 1].Break;
  const bool atEnd = end == lines.size() && endBreak.empty();
  if (!atEnd && !isPatchBreak(endBreak)) {
    *why = "its last tag entry ends on a line break other than LF or CR LF";
    return false;
  }
  const std::vector<Line>& patchLines = list.Patch;
  std::size_t start = patchLines.size();
  if (end < lines.size()) {
    const std::size_t offset = lines[end].Offset;
    const auto at =
        std::lower_bound(patchLines.begin(), patchLines.end(), offset,
                         [](const Line& line, std::size_t value) { return line.Offset < value; });
    if (at == patchLines.end() || at->Offset != offset) {
      *why = "its last tag entry ends inside a line";
      return false;
    }
    start = static_cast<std::size_t>(at - patchLines.begin());
  }
  std::string_view lineBreak = endBreak;
  if (atEnd) lineBreak = patchLines.size() > 1 ? patchLines[patchLines.size() - 2].Break : "\n";
  const std::string keyIndent(keyAt, ' ');
  const char platformQuote =
      lastTag.PlatformItems.empty() ? '\0' : charAt(lines, lastTag.PlatformItems[0]);
  const bool blockPlatforms = charAt(lines, lastTag.Platforms) == '-';
  std::vector<std::string> platforms;
  for (const std::string& platform : added.Platforms) {
    platforms.push_back(platformText(platform, platformQuote));
  }
  std::vector<std::string> entries;
  for (const std::string& tag : added.Tags) {
    entries.push_back(concat({prefix, "tag: ", tagText(tag), lineBreak}));
    if (blockPlatforms) {
      entries.push_back(concat({keyIndent, "platforms:", lineBreak}));
      const std::string itemIndent(lastTag.Platforms.Column - 1, ' ');
      for (const std::string& platform : platforms) {
        entries.push_back(concat({itemIndent, "- ", platform, lineBreak}));
      }
    } else {
      std::string flow = keyIndent + "platforms: [";
      for (std::size_t p = 0; p < platforms.size(); ++p) {
        flow += concat({p == 0 ? "" : ", ", platforms[p]});
      }
      entries.push_back(concat({flow, "]", lineBreak}));
    }
  }
  change->Start = start;
  change->Count = 0;
  change->Lines = std::move(entries);
  if (atEnd) {
    // The last line has no line break: it gets one, and the last added line
    // goes without, as the list's last line did.
    change->Start = patchLines.size() - 1;
    change->Count = 1;
    change->Lines.insert(change->Lines.begin(), concat({patchLines.back().Text, lineBreak}));
    std::string& final = change->Lines.back();
    final.resize(final.size() - lineBreak.size());
  }
  return true;
}

// Reads an unsigned decimal number, no sign, no leading zero.
bool readNumber(std::string_view* text, std::size_t* number) {
  std::size_t digits = 0;
  *number = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') {
    if (digits == 18) return false;
    *number = *number * 10 + static_cast<std::size_t>((*text)[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && (*text)[0] == '0')) return false;
  text->remove_prefix(digits);
  return true;
}

bool readPrefix(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// "@@ -A,B +C,D @@".
bool readHunkHeader(std::string_view line, std::size_t numbers[4]) {
  return readPrefix(&line, "@@ -") && readNumber(&line, &numbers[0]) && readPrefix(&line, ",") &&
         readNumber(&line, &numbers[1]) && readPrefix(&line, " +") &&
         readNumber(&line, &numbers[2]) && readPrefix(&line, ",") &&
         readNumber(&line, &numbers[3]) && line == " @@";
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

}  // namespace

bool applyNewTagsDiff(std::string_view source, std::string_view path, std::string_view diff,
                      std::string* out) {
  out->clear();
  const std::vector<Line> lines = patchLinesOf(source);
  // Every line of the diff ends in a line feed.
  const auto take = [&diff](std::string_view* line) {
    const std::size_t end = diff.find('\n');
    if (end == std::string_view::npos) return false;
    *line = diff.substr(0, end);
    diff.remove_prefix(end + 1);
    return true;
  };
  const auto noNewline = [&diff] {
    if (!diff.starts_with(kNoNewline) || diff.substr(kNoNewline.size(), 1) != "\n") return false;
    diff.remove_prefix(kNoNewline.size() + 1);
    return true;
  };
  std::string_view line;
  if (!take(&line) || line != concat({"--- a/", path}) || !take(&line) ||
      line != concat({"+++ b/", path}) || diff.empty()) {
    return false;
  }
  std::size_t next = 0;  // the first old line not yet copied
  bool ended = false;    // a line was added without a line break: nothing may follow
  while (!diff.empty()) {
    std::size_t numbers[4];
    if (ended || !take(&line) || !readHunkHeader(line, numbers)) return false;
    const std::size_t oldCount = numbers[1];
    const std::size_t newCount = numbers[3];
    const std::size_t from = oldCount == 0 ? numbers[0] : numbers[0] - 1;
    if ((oldCount > 0 && numbers[0] == 0) || from < next || from > lines.size() ||
        oldCount > lines.size() - from) {
      return false;
    }
    for (; next < from; ++next) out->append(concat({lines[next].Text, lines[next].Break}));
    // The new file's line count so far tells where the hunk starts there.
    const std::size_t newLines =
        static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n'));
    if (numbers[2] != (newCount == 0 ? newLines : newLines + 1)) return false;
    std::size_t oldSeen = 0;
    std::size_t newSeen = 0;
    while (oldSeen < oldCount || newSeen < newCount) {
      if (!take(&line) || line.empty()) return false;
      const char sign = line[0];
      std::string text = concat({line.substr(1), "\n"});
      const bool last = noNewline();
      if (last) text.pop_back();
      if (sign == ' ' || sign == '-') {
        if (oldSeen == oldCount || (sign == ' ' && newSeen == newCount)) return false;
        const Line& old = lines[next];
        if (text != concat({old.Text, old.Break})) return false;
        ++next;
        ++oldSeen;
        if (sign == ' ') {
          out->append(text);
          ++newSeen;
        }
      } else if (sign == '+') {
        if (newSeen == newCount || ended) return false;
        out->append(text);
        ++newSeen;
        ended = last;
      } else {
        return false;
      }
    }
    if (ended && next != lines.size()) return false;
  }
  for (; next < lines.size(); ++next) out->append(concat({lines[next].Text, lines[next].Break}));
  return true;
}

namespace {

bool sameRules(const std::vector<ImageTrack>& a, const std::vector<ImageTrack>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const TrackRule& x = a[k].Rule;
    const TrackRule& y = b[k].Rule;
    if (a[k].Image != b[k].Image || a[k].Present != b[k].Present ||
        a[k].Problems.size() != b[k].Problems.size() || x.HasMatch != y.HasMatch ||
        x.Match != y.Match || x.HasSemver != y.HasSemver || x.Semver != y.Semver ||
        x.HasExclude != y.HasExclude || x.Exclude != y.Exclude || x.Latest != y.Latest ||
        x.Platforms != y.Platforms) {
      return false;
    }
    for (std::size_t p = 0; p < a[k].Problems.size(); ++p) {
      if (a[k].Problems[p].Text != b[k].Problems[p].Text) return false;
    }
  }
  return true;
}

// What the list reads as, beside its records: what a check and the run
// warn about, and its rules.
struct ListReading {
  std::vector<std::pair<std::string_view, std::string>> Unknown;
  std::vector<std::pair<std::string_view, std::string_view>> Duplicate;
  bool SecondDocument = false;
  std::vector<ImageTrack> Tracks;
};

ListReading readingOf(std::string_view source, const DecodeDetails& details) {
  ListReading reading;
  for (const UnknownKey& key : details.UnknownKeys)
    reading.Unknown.emplace_back(key.Record, key.Key);
  for (const DuplicateKey& key : details.DuplicateKeys) {
    reading.Duplicate.emplace_back(key.Record, key.Key);
  }
  reading.SecondDocument = details.SecondDocument.Line != 0;
  reading.Tracks = readTrackRules(source, details.Marks);
  return reading;
}

// Whether the diff, applied to the list's bytes as patch would apply it,
// gives a list that decodes to the old records with exactly the new tags
// of `added` after each image's last tag, and reads otherwise as before.
bool provesDiff(std::string_view path, std::string_view source, const Config& config,
                const ListReading& before, const std::vector<const NewTags*>& added,
                std::string_view diff) {
  std::string patched;
  if (!applyNewTagsDiff(source, path, diff, &patched) || patched.size() > kMaxImageListBytes) {
    return false;
  }
  Config expected = config;
  for (const NewTags* image : added) {
    TextList platforms;
    for (const std::string& platform : image->Platforms) platforms.add(platform);
    for (const std::string& tag : image->Tags) {
      expected.Images[image->Image].Tags.push_back({tag, platforms});
    }
  }
  Config got;
  DecodeDetails details;
  if (decodeImageList(patched, &got, &details).failed() || !(got == expected)) return false;
  const ListReading after = readingOf(patched, details);
  return after.Unknown == before.Unknown && after.Duplicate == before.Duplicate &&
         after.SecondDocument == before.SecondDocument && sameRules(after.Tracks, before.Tracks);
}

}  // namespace

TrackPatterns::TrackPatterns() = default;
TrackPatterns::~TrackPatterns() = default;

const RE2& TrackPatterns::compiled(const std::string& pattern) {
  auto found = compiled_.find(pattern);
  if (found == compiled_.end()) found = compiled_.emplace(pattern, compile(pattern)).first;
  return *found->second;
}

bool TrackPatterns::usable(const ImageTrack& track) {
  if (!track.Present || !track.Problems.empty()) return false;
  const TrackRule& rule = track.Rule;
  return (!rule.HasMatch || compiled(rule.Match).ok()) &&
         (!rule.HasExclude || compiled(rule.Exclude).ok());
}

std::vector<Finding> trackFindings(const std::vector<ImageTrack>& tracks, TrackPatterns* patterns) {
  TrackPatterns own;
  if (patterns == nullptr) patterns = &own;
  std::vector<Finding> findings;
  for (const ImageTrack& track : tracks) {
    for (const TrackProblem& problem : track.Problems) {
      findings.push_back({Severity::Error, problem.At, problem.Text, kBadTrack});
    }
    const TrackRule& rule = track.Rule;
    const struct {
      bool Has;
      const std::string* Pattern;
      Mark At;
      std::string_view Key;
    } patternsOfRule[] = {{rule.HasMatch, &rule.Match, rule.MatchAt, "match"},
                          {rule.HasExclude, &rule.Exclude, rule.ExcludeAt, "exclude"}};
    for (const auto& pattern : patternsOfRule) {
      if (!pattern.Has) continue;
      const RE2& re = patterns->compiled(*pattern.Pattern);
      if (re.ok()) continue;
      findings.push_back({Severity::Error, pattern.At,
                          concat({"track's \"", pattern.Key,
                                  "\" is not a regular expression (RE2 syntax): ", re.error()}),
                          kBadTrack});
    }
  }
  // Images that share a rule through an alias or a merge get each of its
  // findings once.
  std::set<std::tuple<std::size_t, std::size_t, std::string>> seen;
  std::erase_if(findings, [&seen](const Finding& finding) {
    return !seen.emplace(finding.At.Line, finding.At.Column, finding.Text).second;
  });
  return findings;
}

std::vector<std::string> selectNewTags(const TrackRule& rule,
                                       const std::vector<std::string>& available,
                                       const Image& image, TrackPatterns* patterns,
                                       std::size_t* invalid) {
  TrackPatterns own;
  if (patterns == nullptr) patterns = &own;
  const RE2* match = rule.HasMatch ? &patterns->compiled(rule.Match) : nullptr;
  const RE2* exclude = rule.HasExclude ? &patterns->compiled(rule.Exclude) : nullptr;
  if (invalid != nullptr) *invalid = 0;
  // A rule whose pattern cannot be read selects nothing.
  if ((match != nullptr && !match->ok()) || (exclude != nullptr && !exclude->ok())) return {};
  std::vector<std::pair<Version, std::string>> versions;
  std::vector<std::string> others;
  std::set<std::string_view> seen;
  for (const std::string& tag : available) {
    if (!seen.insert(tag).second) continue;
    // Only a tag the registry could hold is proposed: anything else, a
    // line break or a quote among its bytes, is no tag of an image.
    if (!isValidTag(tag)) {
      if (invalid != nullptr) ++*invalid;
      continue;
    }
    if (match != nullptr && !RE2::FullMatch(tag, *match)) continue;
    if (exclude != nullptr && RE2::PartialMatch(tag, *exclude)) continue;
    Version version;
    const bool isVersion = parseVersion(tag, &version);
    if (rule.HasSemver && !(isVersion && rule.Range.contains(version))) continue;
    if (isVersion) {
      versions.emplace_back(std::move(version), tag);
    } else if (rule.Latest == 0) {
      others.push_back(tag);
    }
  }
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    const int order = compareVersions(a.first, b.first);
    return order != 0 ? order < 0 : a.second < b.second;
  });
  if (rule.Latest > 0 && versions.size() > rule.Latest) {
    versions.erase(versions.begin(), versions.end() - static_cast<std::ptrdiff_t>(rule.Latest));
  }
  std::sort(others.begin(), others.end());
  std::set<std::string_view> listed;
  for (const Tag& tag : image.Tags) listed.insert(tag.Tag);
  std::vector<std::string> out;
  for (auto& [version, tag] : versions) {
    if (listed.count(tag) == 0) out.push_back(std::move(tag));
  }
  for (std::string& tag : others) {
    if (listed.count(tag) == 0) out.push_back(std::move(tag));
  }
  return out;
}

std::string invalidTagsText(std::string_view name, std::size_t count) {
  return concat({name, ": ", std::to_string(count),
                 count == 1 ? " tag of the source is" : " tags of the source are",
                 " not valid tags ([A-Za-z0-9_][A-Za-z0-9._-]{0,127}) and left out"});
}

std::string newTagsDiff(std::string_view path, std::string_view source, const Config& config,
                        const DecodeDetails& details, const std::vector<NewTags>& added,
                        std::vector<Finding>* skipped) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.starts_with('/')) path.remove_prefix(1);
  const ConfigMarks& marks = details.Marks;
  const auto skip = [&](const NewTags& image, std::string_view why) {
    skipped->push_back({Severity::Warning, marks.ImageItems[image.Image].Track,
                        concat({config.Images[image.Image].Name,
                                ": the new tags are left out of the diff: ", why}),
                        kNewTags});
  };
  ListLines list;
  std::set<std::pair<std::size_t, std::size_t>> wanted;
  for (const NewTags& image : added) {
    if (image.Tags.empty() || image.Image >= marks.ImageItems.size()) continue;
    const Mark tags = marks.ImageItems[image.Image].Tags;
    wanted.emplace(tags.Line, tags.Column);
  }
  if (wanted.empty()) return {};
  list.Yaml = yamlLinesOf(source);
  list.Patch = patchLinesOf(source);
  list.LastItems = lastItemsOf(source, wanted);
  std::vector<std::pair<const NewTags*, Change>> changes;
  for (const NewTags& image : added) {
    if (image.Tags.empty() || image.Image >= marks.ImageItems.size()) continue;
    Change change;
    std::string why;
    if (!changeFor(list, marks.ImageItems[image.Image], image, &change, &why)) {
      skip(image, why);
      continue;
    }
    changes.emplace_back(&image, std::move(change));
  }
  if (changes.empty()) return {};
  // The diff is printed only once it is proven: applied to the list's
  // bytes here and decoded, it gives the old records plus exactly the new
  // tags. When the whole does not, each image's part is proven alone, and
  // the images whose part is not are left out.
  const ListReading reading = readingOf(source, details);
  const auto diffOf = [&](const std::vector<std::pair<const NewTags*, Change>>& parts,
                          std::vector<const NewTags*>* images) {
    std::vector<Change> only;
    images->clear();
    for (const auto& [image, change] : parts) {
      only.push_back(change);
      images->push_back(image);
    }
    return unifiedDiff(path, list.Patch, std::move(only));
  };
  std::vector<const NewTags*> images;
  std::string diff = diffOf(changes, &images);
  if (provesDiff(path, source, config, reading, images, diff)) return diff;
  constexpr std::string_view kUnproven =
      "the list with them does not read as its records plus exactly the new tags";
  std::vector<std::pair<const NewTags*, Change>> proven;
  for (auto& part : changes) {
    std::vector<std::pair<const NewTags*, Change>> alone = {part};
    const std::string one = diffOf(alone, &images);
    if (provesDiff(path, source, config, reading, images, one)) {
      proven.push_back(std::move(part));
    } else {
      skip(*part.first, kUnproven);
    }
  }
  if (proven.empty()) return {};
  diff = diffOf(proven, &images);
  if (provesDiff(path, source, config, reading, images, diff)) return diff;
  for (const auto& part : proven) skip(*part.first, kUnproven);
  return {};
}

std::string newTagsText(std::string_view name, const std::vector<std::string>& tags) {
  if (tags.empty()) return concat({name, ": no new tags"});
  std::string out = concat(
      {name, ": ", std::to_string(tags.size()), tags.size() == 1 ? " new tag" : " new tags"});
  for (std::size_t k = 0; k < tags.size() && k < kShownTags; ++k) {
    out += concat({k == 0 ? ": " : ", ", tags[k]});
  }
  if (tags.size() > kShownTags) {
    out += concat({" and ", std::to_string(tags.size() - kShownTags), " more"});
  }
  return out;
}

}  // namespace republish
