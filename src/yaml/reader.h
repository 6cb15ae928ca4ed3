#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace republish {

// Nesting limit for flow collections and, counted apart, block collections.
constexpr int kMaxYamlDepth = 10000;

// The events a document is read as; DocumentEnd closes the first document.
enum class YamlEventKind : unsigned char {
  Scalar,
  Alias,
  SequenceStart,
  SequenceEnd,
  MappingStart,
  MappingEnd,
  DocumentEnd,
};

// One event of the first document. The views point into the reader's current
// event and stay valid until the next call of YamlReader::next.
struct YamlEvent {
  YamlEventKind Kind = YamlEventKind::DocumentEnd;
  // The anchor a node defines, or for an alias the name it refers to.
  std::string_view Anchor;
  // The explicit tag in long form ("tag:yaml.org,2002:str"); empty when none.
  std::string_view Tag;
  // The scalar's text after scalar processing.
  std::string_view Value;
  // Plain scalar without a tag (or with the non-specific tag "!").
  bool PlainImplicit = false;
  // Place of the event's first token (anchor or tag when present): line and
  // column from 1, the column counted in characters.
  std::size_t Line = 1;
  std::size_t Column = 1;
};

// A place in the input, line and column from 1; line 0 stands for none.
struct YamlPlace {
  std::size_t Line = 0;
  std::size_t Column = 0;
};

// What a failed read found, beside the whole message.
struct YamlFailure {
  // The problem text alone ("found character that cannot start any token"),
  // or "out of memory".
  std::string Problem;
  // Where it was found; none for encoding problems and running out of memory.
  YamlPlace At;
  // What the reader was doing ("while scanning a quoted scalar") and where
  // that began, when it says.
  std::string Context;
  YamlPlace ContextAt;
  bool OutOfMemory = false;
};

// Pulls the events of the first YAML 1.1 document out of a byte buffer that
// must outlive the reader. Stream and document boundaries are handled here;
// nothing after the end of the first document is parsed unless asked for
// with nextDocument.
class YamlReader {
 public:
  explicit YamlReader(std::string_view data);
  ~YamlReader();
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // Fills *event with the next node event. At the end of the first document,
  // and for a stream without documents, gives an event of kind DocumentEnd
  // (again on every later call). On a syntax, encoding, version or depth
  // problem returns the whole "yaml: ..." text, and failure() tells its
  // parts; the reader is then spent and returns the same text again.
  Error next(YamlEvent* event);
  // The same as next, for a caller that reads many events: true when
  // *event was filled, false on a failure, whose message error() holds.
  // Inline for the events most documents are made of, scalars and the ends
  // of collections; the rest is translated out of line.
  bool read(YamlEvent* event) {
    if (!streaming_) [[unlikely]] {
      return readOutside(event);
    }
    yaml_event_delete(&event_);
    if (yaml_parser_parse(&yaml_, &event_) == 0) [[unlikely]] {
      return failParse();
    }
    return give(event);
  }
  const Error& error() const;

  // One of libyaml's texts (NUL-terminated, or null for none) as a view.
  static std::string_view textOf(const yaml_char_t* text) {
    if (text == nullptr) return {};
    const char* chars = reinterpret_cast<const char*>(text);
    return std::string_view(chars, std::strlen(chars));
  }

  // The parts of the failure next returned; empty before any.
  const YamlFailure& failure() const;

  // Where the event next last gave ends, as libyaml marks it: just past a
  // scalar, an alias or a flow collection's closing bracket. A block
  // collection's end is marked where the next token starts, at its own start.
  YamlPlace endOfEvent() const { return {event_.end_mark.line + 1, event_.end_mark.column + 1}; }
  YamlPlace startOfEvent() const {
    return {event_.start_mark.line + 1, event_.start_mark.column + 1};
  }

  // After next has given DocumentEnd: reads the one event that follows the
  // first document and returns the place where a second document starts, or
  // where the reader failed while looking for one (for an encoding problem,
  // where the scanner stood). None when the stream ends there, also when it
  // ended inside the first document. Call it once.
  YamlPlace nextDocument();

 private:
  struct State;
  // What other does with an event.
  enum class Next : unsigned char { Given, Failed, Skip };

  // Fills *event from the event just parsed.
  bool give(YamlEvent* event) {
    event->Line = event_.start_mark.line + 1;
    event->Column = event_.start_mark.column + 1;
    if (event_.type == YAML_SCALAR_EVENT) {
      const auto& scalar = event_.data.scalar;
      event->Kind = YamlEventKind::Scalar;
      event->Anchor = textOf(scalar.anchor);
      event->Tag = textOf(scalar.tag);
      event->Value = std::string_view(reinterpret_cast<const char*>(scalar.value), scalar.length);
      event->PlainImplicit = scalar.plain_implicit != 0;
      return true;
    }
    if (event_.type == YAML_SEQUENCE_END_EVENT || event_.type == YAML_MAPPING_END_EVENT) {
      // A flow collection never holds a block one, so the innermost open
      // collection is a flow one whenever any is open.
      if (flowDepth_ > 0) {
        --flowDepth_;
      } else {
        --blockDepth_;
      }
      event->Kind = event_.type == YAML_SEQUENCE_END_EVENT ? YamlEventKind::SequenceEnd
                                                           : YamlEventKind::MappingEnd;
      event->Anchor = {};
      event->Tag = {};
      event->Value = {};
      event->PlainImplicit = false;
      return true;
    }
    return giveOther(event);
  }

  bool giveOther(YamlEvent* event);
  Next other(YamlEvent* event);
  bool readOutside(YamlEvent* event);
  bool start();
  bool finish(YamlEvent* event, bool documentEnded);
  static bool ended(YamlEvent* event);
  Error fail(YamlFailure failure);
  YamlFailure parserFailure() const;
  bool failParse();
  bool failAt(std::string problem, const yaml_mark_t& mark);
  bool failDepth(const yaml_mark_t& mark);

  yaml_parser_t yaml_;
  // Always either zeroed or a parsed event: libyaml zeroes it when parsing
  // starts and again when giving it back.
  yaml_event_t event_;
  // Started, and neither failed nor finished: the events' own path needs no
  // other check.
  bool streaming_ = false;
  int flowDepth_ = 0;
  int blockDepth_ = 0;
  // What the events' path does not look at.
  std::unique_ptr<State> state_;
};

}  // namespace republish
