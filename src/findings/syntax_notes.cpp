// The notes after a failed decode's errors: the common causes found in the
// list's lines (tabs, "key:value", an unquoted ": " or " #", an open quote).

#include "findings/syntax_notes.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "base/text.h"

namespace republish {

namespace {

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
  const std::size_t end = std::min(rest.find_first_of(",]}"), rest.find(" #"));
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
  // Written into *text in place, so that a text kept from one note to the
  // next keeps its buffer.
  if (type == "[]string") {
    text->assign("a list is wanted here: write [").append(value).push_back(']');
  } else if (type == "main.Tag" || type == "[]main.Tag") {
    text->assign("each tag is a mapping: - tag: ").append(value);
  } else if (type == "main.Image" || type == "[]main.Image") {
    text->assign("each image is a mapping: - name: ").append(value);
  } else {
    return false;
  }
  *noteAt = item.At;
  return true;
}

}  // namespace

void forEachDecodeError(std::string_view source, const DecodeDetails& details,
                        const Error& decodeError, const std::function<void(const Finding&)>& take) {
  const DecodeFailure& failure = details.Failure;
  Lines lines(source);
  if (failure.Kind == FailureKind::TypeErrors && !failure.TypeErrors.empty()) {
    // One finding and one note, refilled for each error, so that their
    // texts' buffers serve them all.
    Finding error{Severity::Error, {}, {}, {}};
    Finding note{Severity::Note, {}, {}, {}};
    for (const TypeErrorItem& item : failure.TypeErrors) {
      error.At = item.At;
      error.Text.assign(item.Text);
      take(error);
      if (typeErrorNote(lines, item.At, &note.At, &note.Text) ||
          listFixNote(lines, item, &note.At, &note.Text)) {
        take(note);
      }
    }
    return;
  }
  const Mark at = failure.Kind == FailureKind::None ? Mark{} : failure.At;
  take({Severity::Error, at, decodeError.Message, {}});
  if (failure.Kind != FailureKind::Syntax) return;
  Finding note{Severity::Note, {}, {}, {}};
  if (syntaxNote(lines, failure, &note.At, &note.Text)) take(note);
}

void addDecodeErrors(std::string_view source, const DecodeDetails& details,
                     const Error& decodeError, std::vector<Finding>* findings) {
  // One finding per type error and a note for some: room for a note each,
  // so that the list is never copied while it grows (the room no note
  // takes is never touched).
  findings->reserve(findings->size() + 2 * details.Failure.TypeErrors.size() + 2);
  forEachDecodeError(source, details, decodeError,
                     [findings](const Finding& finding) { findings->push_back(finding); });
}

}  // namespace republish
