#include "check.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_ops.h"
#include "image_schema.h"
#include "tag_step.h"
#include "text.h"

namespace republish {

namespace {

constexpr std::string_view kWarningNames[] = {
    "unknown-key",
    "target-empty",
    "target-trailing-slash",
    "from-has-tag",
    "from-has-digest",
    "empty-name",
    "empty-tag",
    "bad-tag",
    "bad-name",
    "duplicate-tag",
    "no-platforms",
    "bad-platform",
    "duplicate-platform",
    "missing-dockerfile-dir",
    "refused-path",
    "second-document",
    "duplicate-key",
};
static_assert(std::size(kWarningNames) == static_cast<std::size_t>(Warning::DuplicateKey) + 1);

// --- places ---------------------------------------------------------------

bool hasPlace(const Mark& mark) { return mark.Line > 0; }

Mark either(const Mark& first, const Mark& second) { return hasPlace(first) ? first : second; }

template <typename T>
const T* itemAt(const std::vector<T>& items, std::size_t index) {
  return index < items.size() ? &items[index] : nullptr;
}

// The lines of a list, their starts found once and only as far as asked
// for, so that a list with many findings is not scanned again for each.
class Lines {
 public:
  explicit Lines(std::string_view source) : source_(source), starts_{0} {}

  // The text of line `line` (counted from 1) without its line break; empty
  // past the end. Lines end at LF; a CR before it is dropped.
  std::string_view text(std::size_t line) {
    while (starts_.size() < line && !complete_) {
      const std::size_t end = source_.find('\n', starts_.back());
      if (end == std::string_view::npos) {
        complete_ = true;
      } else {
        starts_.push_back(end + 1);
      }
    }
    if (line == 0 || line > starts_.size()) return {};
    std::string_view text = source_.substr(starts_[line - 1]);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
  }

 private:
  std::string_view source_;
  // The offset of each line's first byte, line 1 first.
  std::vector<std::size_t> starts_;
  bool complete_ = false;
};

// The column, counted in characters from 1, of byte offset `offset`.
std::size_t columnOf(std::string_view line, std::size_t offset) {
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// --- notes on syntax errors -----------------------------------------------

// The offset just past the indentation and any "- " or "? " indicators.
std::size_t contentStart(std::string_view line) {
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i + 1 < line.size() && (line[i] == '-' || line[i] == '?') &&
        (line[i + 1] == ' ' || line[i + 1] == '\t')) {
      ++i;
      continue;
    }
    return i;
  }
}

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The offset of the ": " (or ":" at the end) after a plain key at the start
// of the content, or npos.
std::size_t keySeparator(std::string_view line) {
  std::size_t i = contentStart(line);
  const std::size_t keyStart = i;
  while (i < line.size() && isKeyChar(line[i])) ++i;
  if (i == keyStart || i >= line.size() || line[i] != ':') return std::string_view::npos;
  if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t') {
    return std::string_view::npos;
  }
  return i;
}

bool startsQuotedOrStructured(std::string_view value) {
  return !value.empty() && (value[0] == '"' || value[0] == '\'' || value[0] == '[' ||
                            value[0] == '{' || value[0] == '|' || value[0] == '>' ||
                            value[0] == '&' || value[0] == '*' || value[0] == '!');
}

struct Note {
  std::size_t Offset = 0;
  std::string Text;
};

// A tab in the indentation, or right after "- " or "? ".
bool tabNote(std::string_view line, Note* note) {
  const std::size_t end = contentStart(line);
  const std::size_t tab = line.substr(0, end).find('\t');
  if (tab == std::string_view::npos) return false;
  *note = {tab, "a tab indents this line, and YAML indents with spaces only"};
  return true;
}

// "key:value": a plain key glued to its value, which makes one text of both.
bool missingSpaceNote(std::string_view line, Note* note) {
  std::size_t i = contentStart(line);
  const std::size_t keyStart = i;
  while (i < line.size() && isKeyChar(line[i])) ++i;
  if (i == keyStart || i + 1 >= line.size() || line[i] != ':') return false;
  const char next = line[i + 1];
  if (next == ' ' || next == '\t' || next == ':' || next == '/') return false;
  *note = {i, concat({"\"", line.substr(keyStart),
                      "\" is one text: a key needs a space after its \":\""})};
  return true;
}

// The plain value after "key: " on this line, and its offset.
bool plainValue(std::string_view line, std::string_view* value, std::size_t* offset) {
  const std::size_t separator = keySeparator(line);
  if (separator == std::string_view::npos) return false;
  std::size_t i = separator + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  *value = line.substr(i);
  *offset = i;
  return !value->empty() && !startsQuotedOrStructured(*value);
}

// An unquoted ": " inside a value.
bool colonInValueNote(std::string_view line, Note* note) {
  std::string_view value;
  std::size_t offset = 0;
  if (!plainValue(line, &value, &offset)) return false;
  const std::size_t colon = value.find(": ");
  if (colon == std::string_view::npos) return false;
  *note = {offset + colon,
           "this value holds \": \", which starts a mapping: put the value in quotes"};
  return true;
}

// An unquoted " #" after something on the line: the rest is a comment.
bool hashInValueNote(std::string_view line, Note* note) {
  const std::size_t start = contentStart(line);
  const std::size_t hash = line.find(" #", start);
  if (hash == std::string_view::npos || hash <= start) return false;
  const std::string_view before = line.substr(start, hash - start);
  if (before.find_first_of("\"'") != std::string_view::npos) return false;
  *note = {hash + 1,
           "\" #\" starts a comment, so the rest of this line is not part of the value: put the "
           "value in quotes"};
  return true;
}

// The note for a syntax error found at `at`: the line itself first, then the
// line before, since the reader can stop a line after the actual fault.
bool syntaxNote(Lines& lines, const DecodeFailure& failure, Mark* at, std::string* text) {
  if (!hasPlace(failure.At)) return false;
  // A quote left open takes the rest of the list into its text, and the
  // reader stops far from the fault: the note goes to the opening quote.
  if (failure.Context == "while scanning a quoted scalar" && hasPlace(failure.ContextAt)) {
    *at = failure.ContextAt;
    *text = "this quote is not closed, so the text runs on from here";
    return true;
  }
  using Rule = bool (*)(std::string_view, Note*);
  const bool mappingValues = failure.Problem == "mapping values are not allowed in this context";
  const Rule rules[] = {tabNote, mappingValues ? colonInValueNote : missingSpaceNote,
                        mappingValues ? missingSpaceNote : colonInValueNote, hashInValueNote};
  for (Rule rule : rules) {
    for (std::size_t back = 0; back < 2 && back < failure.At.Line; ++back) {
      const std::size_t line = failure.At.Line - back;
      const std::string_view lineText = lines.text(line);
      Note note;
      if (rule(lineText, &note)) {
        *at = {line, columnOf(lineText, note.Offset)};
        *text = std::move(note.Text);
        return true;
      }
    }
  }
  return false;
}

// The note for a type error at `at`: a text that starts there and reads
// "key:value", which the reader took for one scalar where a record was due.
bool typeErrorNote(Lines& lines, const Mark& at, Mark* noteAt, std::string* text) {
  if (!hasPlace(at)) return false;
  const std::string_view lineText = lines.text(at.Line);
  if (columnOf(lineText, contentStart(lineText)) != at.Column) return false;
  Note note;
  if (!missingSpaceNote(lineText, &note)) return false;
  *noteAt = {at.Line, columnOf(lineText, note.Offset)};
  *text = std::move(note.Text);
  return true;
}

// The byte offset of column `column` (counted in characters from 1).
std::size_t offsetOfColumn(std::string_view line, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t seen = 1; at < line.size(); ++at) {
    if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && seen++ == column) return at;
  }
  return at;
}

// The scalar that starts at `offset` as written: a quoted one through its
// closing quote, a plain one up to a flow indicator or a comment.
std::string_view scalarAt(std::string_view line, std::size_t offset) {
  const std::string_view rest = line.substr(std::min(offset, line.size()));
  if (rest.empty()) return rest;
  if (rest[0] == '"' || rest[0] == '\'') {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[0] == '"' && rest[i] == '\\') {
        ++i;
      } else if (rest[i] == rest[0]) {
        return rest.substr(0, i + 1);
      }
    }
    return {};
  }
  std::size_t end = std::min(rest.find_first_of(",]}"), rest.find(" #"));
  std::string_view text = rest.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The note for a type error where a single text stands in place of a list
// or a record: the fix, written with that very text.
bool listFixNote(Lines& lines, const TypeErrorItem& item, Mark* noteAt, std::string* text) {
  if (!hasPlace(item.At) || item.Text.find('`') == std::string::npos) return false;
  const std::size_t into = item.Text.rfind(" into ");
  if (into == std::string::npos) return false;
  const std::string_view type = std::string_view(item.Text).substr(into + 6);
  const std::string_view lineText = lines.text(item.At.Line);
  const std::string_view value = scalarAt(lineText, offsetOfColumn(lineText, item.At.Column));
  // A node with an anchor or a tag may be decoded elsewhere too, through an
  // alias: no fix is given for it.
  if (value.empty() || value[0] == '&' || value[0] == '!' || value[0] == '*') return false;
  if (type == "[]string") {
    *text = concat({"a list is wanted here: write [", value, "]"});
  } else if (type == "main.Tag" || type == "[]main.Tag") {
    *text = concat({"each tag is a mapping: - tag: ", value});
  } else if (type == "main.Image" || type == "[]main.Image") {
    *text = concat({"each image is a mapping: - name: ", value});
  } else {
    return false;
  }
  *noteAt = item.At;
  return true;
}

void addDecodeErrors(std::string_view source, const DecodeDetails& details,
                     const Error& decodeError, std::vector<Finding>* findings) {
  const DecodeFailure& failure = details.Failure;
  Lines lines(source);
  if (failure.Kind == FailureKind::TypeErrors && !failure.TypeErrors.empty()) {
    for (const TypeErrorItem& item : failure.TypeErrors) {
      findings->push_back({Severity::Error, item.At, item.Text, {}});
      Finding note{Severity::Note, {}, {}, {}};
      if (typeErrorNote(lines, item.At, &note.At, &note.Text) ||
          listFixNote(lines, item, &note.At, &note.Text)) {
        findings->push_back(std::move(note));
      }
    }
    return;
  }
  const Mark at = failure.Kind == FailureKind::None ? Mark{} : failure.At;
  findings->push_back({Severity::Error, at, decodeError.Message, {}});
  if (failure.Kind != FailureKind::Syntax) return;
  Finding note{Severity::Note, {}, {}, {}};
  if (syntaxNote(lines, failure, &note.At, &note.Text)) findings->push_back(std::move(note));
}

// --- unknown keys ---------------------------------------------------------

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The optimal string alignment distance (insertions, deletions,
// substitutions and swaps of neighbours each count one), or 3 when the
// lengths alone put it above two.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // So a key of any length costs no more than a short one.
  if (n > m + 2 || m > n + 2) return 3;
  std::vector<std::size_t> d((n + 1) * (m + 1));
  auto at = [m, &d](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, at(i - 2, j - 2) + 1);
      }
      at(i, j) = best;
    }
  }
  return at(n, m);
}

std::string_view placeOf(std::string_view record) {
  if (record == "Config") return "the top level";
  if (record == "Image") return "an image";
  return "a tag";
}

// The suggestion for an unknown key: a key of the same record that differs
// only in case or by at most two edits (the nearest, the earliest of equals),
// else a key of another record that differs at most in case.
std::string suggestion(const UnknownKey& unknown) {
  const std::string key = lowered(unknown.Key);
  const SchemaRow* best = nullptr;
  std::size_t bestDistance = 3;
  for (const SchemaRow& row : imageListSchema()) {
    if (recordName(row.Record) != unknown.Record) continue;
    const std::size_t distance = key == row.Key ? 0 : editDistance(key, row.Key);
    if (distance < bestDistance && distance < row.Key.size()) {
      best = &row;
      bestDistance = distance;
    }
  }
  if (best != nullptr) return concat({"; did you mean \"", best->Key, "\"?"});
  for (const SchemaRow& row : imageListSchema()) {
    if (key == row.Key) {
      return concat({"; did you mean \"", row.Key, "\" in ", placeOf(recordName(row.Record)), "?"});
    }
  }
  return {};
}

void addUnknownKeys(const DecodeDetails& details, std::vector<Finding>* findings) {
  std::set<std::tuple<std::string_view, std::string, std::size_t, std::size_t>> seen;
  for (const UnknownKey& unknown : details.UnknownKeys) {
    // A key reached again through an alias stands at the same place.
    if (!seen.emplace(unknown.Record, unknown.Key, unknown.At.Line, unknown.At.Column).second) {
      continue;
    }
    findings->push_back({Severity::Warning, unknown.At,
                         concat({"unknown key \"", unknown.Key, "\" in ", placeOf(unknown.Record),
                                 " is ignored by the run", suggestion(unknown)}),
                         warningName(Warning::UnknownKey)});
  }
}

// A key given twice in one mapping: the run decodes the later value and
// drops the earlier one without a word.
void addDuplicateKeys(const DecodeDetails& details, std::vector<Finding>* findings) {
  std::set<std::tuple<std::size_t, std::size_t>> seen;
  for (const DuplicateKey& duplicate : details.DuplicateKeys) {
    // A key reached again through an alias stands at the same place.
    if (!seen.emplace(duplicate.At.Line, duplicate.At.Column).second) continue;
    findings->push_back(
        {Severity::Warning, duplicate.At,
         concat({"key \"", duplicate.Key, "\" is given again in ", placeOf(duplicate.Record),
                 " (first on line ", std::to_string(duplicate.First.Line),
                 "), and the run takes this value and drops the first"}),
         warningName(Warning::DuplicateKey)});
  }
}

// --- values ---------------------------------------------------------------

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One path component of a repository name: lower-case letters and digits,
// separated by ".", "_", "__" or any number of "-".
bool isNameComponent(std::string_view part) {
  std::size_t i = 0;
  const std::size_t n = part.size();
  for (;;) {
    const std::size_t start = i;
    while (i < n && isLowerAlnum(part[i])) ++i;
    if (i == start) return false;
    if (i == n) return true;
    if (part[i] == '.') {
      ++i;
    } else if (part[i] == '_') {
      ++i;
      if (i < n && part[i] == '_') ++i;
    } else if (part[i] == '-') {
      while (i < n && part[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

bool isRepositoryPath(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (!isNameComponent(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
bool isValidTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128 || tag[0] == '.' || tag[0] == '-') return false;
  return std::all_of(tag.begin(), tag.end(), isTagChar);
}

bool isPlatformPart(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return isLowerAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

// os/arch or os/arch/variant.
bool isPlatform(std::string_view platform) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = platform.find('/', start);
    if (!isPlatformPart(platform.substr(start, slash - start))) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts == 2 || parts == 3;
}

// The directory part of a cleaned relative path, or empty for none.
std::string_view directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string lineText(std::size_t line) { return std::to_string(line); }

// A name, by the number all images of that name share, and a tag viewed in
// the Config: a tag's key costs the tag's length, whatever the name's.
struct NameTag {
  std::size_t Name;
  std::string_view Tag;

  bool operator==(const NameTag&) const = default;
};

struct NameTagHash {
  std::size_t operator()(const NameTag& key) const {
    return key.Name * 31 + std::hash<std::string_view>{}(key.Tag);
  }
};

// What a tag's checks need of its image, worked out once per image so that
// a tag's checks cost the tag's length, not the name's.
struct ImageFacts {
  std::size_t NameId = 0;
  // The Dockerfile path of the image's tags less the tag itself: a tag
  // without "/" ends the path's last element, which is never "." or ".."
  // since it holds the ":", so its path is this followed by the tag.
  std::string PathStart;
  // Whether the run refuses such a path: the refusals test how the path
  // starts and its ".." elements, and a tag after the ":" changes nothing of
  // that unless it holds a NUL.
  bool Refused = false;
  bool NameHasSlash = false;
  // Whether the directory of such a path has been looked up.
  bool DirectoryLookedUp = false;
};

// Whether items[index] equals an earlier item. Short lists are compared
// directly; long ones through *seen, which holds the earlier items.
bool seenBefore(const TextList& items, TextList::Iterator item,
                std::unordered_set<std::string_view>* seen) {
  constexpr std::size_t kDirectUpTo = 16;
  if (items.size() <= kDirectUpTo) return std::find(items.begin(), item, *item) != item;
  return !seen->insert(*item).second;
}

class Walk {
 public:
  Walk(const Config& config, const DecodeDetails& details, const DirectoryProbe& isDirectory,
       std::vector<Finding>* findings)
      : config_(config), details_(details), isDirectory_(isDirectory), findings_(findings) {}

  void run() {
    const ConfigMarks& marks = details_.Marks;
    std::size_t tags = 0;
    for (const Image& image : config_.Images) tags += image.Tags.size();
    const bool anyTag = tags > 0;
    firstLineOf_.reserve(tags);
    const Mark targetAt = either(marks.Target, marks.Record);
    if (anyTag && config_.Target.empty()) {
      warn(targetAt, "target is empty, so every image is pushed to \"/<name>:<tag>\"",
           Warning::TargetEmpty);
    } else if (anyTag && config_.Target.back() == '/') {
      warn(targetAt,
           concat({"target \"", config_.Target, "\" ends in \"/\", so every image is pushed to \"",
                   config_.Target, "/<name>:<tag>\""}),
           Warning::TargetTrailingSlash);
    }

    for (std::size_t i = 0; i < config_.Images.size(); ++i) {
      const Image& image = config_.Images[i];
      const ImageMarks* imageMarks = itemAt(marks.ImageItems, i);
      const Mark imageAt = imageMarks != nullptr ? imageMarks->Record : Mark{};
      checkImage(image, imageMarks, imageAt);
      ImageFacts facts = imageFacts(image);
      for (std::size_t j = 0; j < image.Tags.size(); ++j) {
        const TagMarks* tagMarks =
            imageMarks != nullptr ? itemAt(imageMarks->TagItems, j) : nullptr;
        checkTag(image, facts, image.Tags[j], tagMarks, imageAt);
      }
    }
    if (hasPlace(details_.SecondDocument)) {
      warn(details_.SecondDocument,
           "a second document starts here, and the run reads only the first one",
           Warning::SecondDocument);
    }
  }

 private:
  void warn(const Mark& at, std::string text, Warning warning) {
    findings_->push_back({Severity::Warning, at, std::move(text), warningName(warning)});
  }

  void checkImage(const Image& image, const ImageMarks* marks, const Mark& imageAt) {
    const Mark nameAt = either(marks != nullptr ? marks->Name : Mark{}, imageAt);
    if (image.Name.empty()) {
      warn(nameAt, "image has an empty name", Warning::EmptyName);
    } else if (!isRepositoryPath(image.Name)) {
      warn(nameAt,
           concat({"name \"", image.Name,
                   "\" is not a repository path: lower-case letters and digits, with \".\", "
                   "\"_\", \"__\" or \"-\" inside and \"/\" between parts"}),
           Warning::BadName);
    }
    if (image.From.empty()) return;
    const Mark fromAt = either(marks != nullptr ? marks->From : Mark{}, imageAt);
    const std::string_view tag =
        image.Tags.empty() ? std::string_view("<tag>") : std::string_view(image.Tags[0].Tag);
    std::string from = dockerfileContent(image.From, tag);
    from.pop_back();
    if (image.From.find('@') != std::string::npos) {
      warn(fromAt,
           concat({"from \"", image.From, "\" has a digest, and the run adds a tag to it: \"", from,
                   "\""}),
           Warning::FromHasDigest);
    } else if (image.From.substr(image.From.rfind('/') + 1).find(':') != std::string::npos) {
      warn(
          fromAt,
          concat({"from \"", image.From, "\" has a tag, and the run adds another: \"", from, "\""}),
          Warning::FromHasTag);
    }
  }

  ImageFacts imageFacts(const Image& image) {
    ImageFacts facts;
    facts.NameId = nameIds_.emplace(image.Name, nameIds_.size()).first->second;
    facts.PathStart = dockerfilePath(image.Name, "");
    facts.Refused = checkDockerfilePath(image.Name, "", facts.PathStart).failed();
    facts.NameHasSlash = image.Name.find('/') != std::string::npos;
    return facts;
  }

  void checkTag(const Image& image, ImageFacts& facts, const Tag& tag, const TagMarks* marks,
                const Mark& imageAt) {
    const Mark recordAt = either(marks != nullptr ? marks->Record : Mark{}, imageAt);
    const Mark tagAt = either(marks != nullptr ? marks->Tag : Mark{}, recordAt);
    if (tag.Tag.empty()) {
      warn(tagAt,
           concat({"tag is empty, so the run pushes \"",
                   targetReference(config_.Target, image.Name, tag.Tag), "\""}),
           Warning::EmptyTag);
    } else if (!isValidTag(tag.Tag)) {
      warn(tagAt,
           concat({"tag \"", tag.Tag,
                   "\" is not an image tag: up to 128 letters, digits, \"_\", \".\" and \"-\", "
                   "not starting with \".\" or \"-\""}),
           Warning::BadTag);
    }
    const auto [first, isNew] = firstLineOf_.emplace(NameTag{facts.NameId, tag.Tag}, tagAt.Line);
    if (!isNew) {
      std::string text = concat({"\"", image.Name, ":", tag.Tag, "\" is listed again"});
      if (first->second > 0) text += concat({" (first on line ", lineText(first->second), ")"});
      text += ": its later push replaces the earlier one";
      warn(tagAt, std::move(text), Warning::DuplicateTag);
    }

    const Mark platformsAt = either(marks != nullptr ? marks->Platforms : Mark{}, recordAt);
    if (tag.Platforms.empty()) {
      warn(platformsAt,
           concat({"\"", image.Name, ":", tag.Tag, "\" has no platforms, so the run passes none"}),
           Warning::NoPlatforms);
    }
    std::unordered_set<std::string_view> platformsSeen;
    std::size_t k = 0;
    for (auto item = tag.Platforms.begin(); item != tag.Platforms.end(); ++item, ++k) {
      const std::string_view platform = *item;
      const bool marked = marks != nullptr && k < marks->PlatformItems.size();
      const Mark at = either(marked ? marks->PlatformItems[k] : Mark{}, platformsAt);
      if (!isPlatform(platform)) {
        warn(at, concat({"platform \"", platform, "\" is not os/arch or os/arch/variant"}),
             Warning::BadPlatform);
      }
      if (seenBefore(tag.Platforms, item, &platformsSeen)) {
        warn(at,
             concat({"platform \"", platform, "\" is listed twice for \"", image.Name, ":", tag.Tag,
                     "\""}),
             Warning::DuplicatePlatform);
      }
    }

    if (tag.Tag.find('/') != std::string::npos || facts.Refused || holdsNul(tag.Tag)) {
      checkPath(image, tag, dockerfilePath(image.Name, tag.Tag), tagAt);
      return;
    }
    // The tags of an image without "/" in its tag share a directory.
    if (!facts.NameHasSlash || facts.DirectoryLookedUp) return;
    facts.DirectoryLookedUp = true;
    checkDirectory(directoryOf(facts.PathStart), facts.PathStart, tag.Tag, tagAt);
  }

  void checkPath(const Image& image, const Tag& tag, const std::string& path, const Mark& tagAt) {
    const Error refusal = checkDockerfilePath(image.Name, tag.Tag, path);
    if (refusal.failed()) {
      warn(tagAt,
           concat({"the run refuses this tag: \"",
                   errorTextForGenerate(image.Name, tag.Tag, refusal), "\""}),
           Warning::RefusedPath);
      return;
    }
    if (image.Name.find('/') == std::string::npos) return;
    checkDirectory(directoryOf(path), path, {}, tagAt);
  }

  // The directory of a tag's Dockerfile path, which is pathStart followed by
  // pathEnd. Each directory is looked up once and, when missing, warned
  // about once.
  void checkDirectory(std::string_view dir, std::string_view pathStart, std::string_view pathEnd,
                      const Mark& tagAt) {
    if (dir.empty()) return;
    const auto [known, isFirst] = directoryExists_.emplace(std::string(dir), false);
    if (!isFirst) return;
    known->second = isDirectory_(known->first);
    if (!known->second) {
      warn(tagAt,
           concat({"directory \"", dir,
                   "\" does not exist beside the list, so the run cannot write \"", pathStart,
                   pathEnd, "\""}),
           Warning::MissingDockerfileDir);
    }
  }

  const Config& config_;
  const DecodeDetails& details_;
  const DirectoryProbe& isDirectory_;
  std::vector<Finding>* findings_;
  // A number for each name; each name:tag's first line; the directories
  // for names with "/".
  std::unordered_map<std::string_view, std::size_t> nameIds_;
  std::unordered_map<NameTag, std::size_t, NameTagHash> firstLineOf_;
  std::unordered_map<std::string, bool> directoryExists_;
};

bool inFileOrder(const Finding& a, const Finding& b) {
  return std::tie(a.At.Line, a.At.Column) < std::tie(b.At.Line, b.At.Column);
}

}  // namespace

std::vector<Finding> checkImageList(std::string_view source, const Config& config,
                                    const DecodeDetails& details, const Error& decodeError,
                                    const DirectoryProbe& isDirectory) {
  std::vector<Finding> findings;
  if (decodeError.failed()) {
    addDecodeErrors(source, details, decodeError, &findings);
    return findings;
  }
  addUnknownKeys(details, &findings);
  addDuplicateKeys(details, &findings);
  Walk(config, details, isDirectory, &findings).run();
  std::stable_sort(findings.begin(), findings.end(), inFileOrder);
  return findings;
}

std::string_view warningName(Warning warning) {
  return kWarningNames[static_cast<std::size_t>(warning)];
}

std::span<const std::string_view> warningNames() { return kWarningNames; }

std::string formatFinding(std::string_view file, const Finding& finding) {
  std::string out(file);
  if (hasPlace(finding.At)) {
    out += concat({":", std::to_string(finding.At.Line), ":", std::to_string(finding.At.Column)});
  }
  switch (finding.Level) {
    case Severity::Error:
      out += ": error: ";
      break;
    case Severity::Warning:
      out += ": warning: ";
      break;
    case Severity::Note:
      out += ": note: ";
      break;
  }
  out += finding.Text;
  if (!finding.Name.empty()) out += concat({" [", finding.Name, "]"});
  // A finding is one line, shown as it is written.
  return escapeControls(out);
}

}  // namespace republish
