// The track rules read from the list, the tags each selects from its
// source's, and the list patched with them as a unified diff.

#include "remote/new_tags.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "list/emit.h"
#include "list/semver.h"

namespace republish {

namespace {

constexpr std::string_view kBadTrack = "bad-track";
constexpr std::string_view kNewTags = "new-tags";
// Lines of context around each change of a diff.
constexpr std::size_t kContext = 3;

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

// One line of the list and its line break ("" for a last line without).
struct Line {
  std::string_view Text;
  std::string_view Break;
};

std::vector<Line> linesOf(std::string_view source) {
  std::vector<Line> lines;
  while (!source.empty()) {
    const std::size_t end = source.find('\n');
    Line line;
    if (end == std::string_view::npos) {
      line.Text = source;
      source = {};
    } else {
      line.Text = source.substr(0, end);
      line.Break = "\n";
      source.remove_prefix(end + 1);
      if (line.Text.ends_with('\r')) {
        line.Text.remove_suffix(1);
        line.Break = "\r\n";
      }
    }
    lines.push_back(line);
  }
  return lines;
}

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

// A platform as the last entry writes its own: plain where a plain scalar
// stays the same text, else in the entry's quotes.
std::string platformText(std::string_view platform, char quote) {
  const bool plainSafe = !platform.empty() && platform.find('/') != std::string_view::npos &&
                         std::all_of(platform.begin(), platform.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
                                  c == '-';
                         });
  if (quote == '\'' && platform.find('\'') == std::string_view::npos) {
    return concat({"'", platform, "'"});
  }
  if (quote != '"' && plainSafe) return std::string(platform);
  return quotedScalar(platform);
}

// A tag, always quoted so that 1.20 stays 1.20.
std::string tagText(std::string_view tag, char quote) {
  if (quote == '\'' && tag.find('\'') == std::string_view::npos) return concat({"'", tag, "'"});
  return quotedScalar(tag);
}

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

// The change that adds an image's new tags, or false with *why.
bool changeFor(const std::vector<Line>& lines, const ImageMarks& marks, const NewTags& added,
               Change* change, std::string* why) {
  if (marks.TagItems.empty() || charAt(lines, marks.Tags) != '-') {
    *why = "its tags are not a block list of \"- \" entries of its own";
    return false;
  }
  const TagMarks& lastTag = marks.TagItems.back();
  const Mark entry = lastTag.Record;
  if (entry.Line < marks.Tags.Line || entry.Line > lines.size()) {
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
  // The entry's last line: the lines after it indented deeper than its
  // "-" belong to it.
  std::size_t end = entry.Line;  // one past the entry's last line, from 1
  for (std::size_t k = entry.Line; k < lines.size(); ++k) {
    const std::string_view text = lines[k].Text;
    if (blank(text)) continue;
    if (indentOf(text) <= dash) break;
    end = k + 1;
  }
  std::string_view lineBreak = lines[entry.Line - 1].Break;
  if (lineBreak.empty()) lineBreak = entry.Line > 1 ? lines[entry.Line - 2].Break : "\n";
  const std::string keyIndent(keyAt, ' ');
  const char tagQuote = charAt(lines, lastTag.Tag);
  const char platformQuote =
      lastTag.PlatformItems.empty() ? '\0' : charAt(lines, lastTag.PlatformItems[0]);
  const bool blockPlatforms = charAt(lines, lastTag.Platforms) == '-';
  std::vector<std::string> platforms;
  for (const std::string& platform : added.Platforms) {
    platforms.push_back(platformText(platform, platformQuote));
  }
  std::vector<std::string> entries;
  for (const std::string& tag : added.Tags) {
    entries.push_back(concat({prefix, "tag: ", tagText(tag, tagQuote), lineBreak}));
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
  change->Start = end;
  change->Count = 0;
  change->Lines = std::move(entries);
  if (end == lines.size() && lines.back().Break.empty()) {
    // The last line has no line break: it gets one, and the last added line
    // goes without, as the list's last line did.
    change->Start = end - 1;
    change->Count = 1;
    change->Lines.insert(change->Lines.begin(), concat({lines.back().Text, lineBreak}));
    std::string& final = change->Lines.back();
    final.resize(final.size() - lineBreak.size());
  }
  return true;
}

}  // namespace

std::vector<Finding> trackFindings(const std::vector<ImageTrack>& tracks) {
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
    } patterns[] = {{rule.HasMatch, &rule.Match, rule.MatchAt, "match"},
                    {rule.HasExclude, &rule.Exclude, rule.ExcludeAt, "exclude"}};
    for (const auto& pattern : patterns) {
      if (!pattern.Has) continue;
      const auto re = compile(*pattern.Pattern);
      if (re->ok()) continue;
      findings.push_back({Severity::Error, pattern.At,
                          concat({"track's \"", pattern.Key,
                                  "\" is not a regular expression (RE2 syntax): ", re->error()}),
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
                                       const Image& image) {
  const auto match = rule.HasMatch ? compile(rule.Match) : nullptr;
  const auto exclude = rule.HasExclude ? compile(rule.Exclude) : nullptr;
  std::vector<std::pair<Version, std::string>> versions;
  std::vector<std::string> others;
  std::set<std::string> seen;
  for (const std::string& tag : available) {
    if (!seen.insert(tag).second) continue;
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

std::string newTagsDiff(std::string_view path, std::string_view source, const Config& config,
                        const ConfigMarks& marks, const std::vector<NewTags>& added,
                        std::vector<Finding>* skipped) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::vector<Line> lines = linesOf(source);
  std::vector<Change> changes;
  for (const NewTags& image : added) {
    if (image.Tags.empty() || image.Image >= marks.ImageItems.size()) continue;
    const ImageMarks& imageMarks = marks.ImageItems[image.Image];
    Change change;
    std::string why;
    if (!changeFor(lines, imageMarks, image, &change, &why)) {
      skipped->push_back({Severity::Warning, imageMarks.Track,
                          concat({config.Images[image.Image].Name,
                                  ": the new tags are left out of the diff: ", why}),
                          kNewTags});
      continue;
    }
    changes.push_back(std::move(change));
  }
  return unifiedDiff(path, lines, std::move(changes));
}

std::string newTagsText(std::string_view name, const std::vector<std::string>& tags) {
  if (tags.empty()) return concat({name, ": no new tags"});
  std::string out = concat(
      {name, ": ", std::to_string(tags.size()), tags.size() == 1 ? " new tag" : " new tags"});
  for (std::size_t k = 0; k < tags.size(); ++k) out += concat({k == 0 ? ": " : ", ", tags[k]});
  return out;
}

}  // namespace republish
