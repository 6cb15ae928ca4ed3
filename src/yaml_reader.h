#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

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
  bool read(YamlEvent* event);
  const Error& error() const;

  // The parts of the failure next returned; empty before any.
  const YamlFailure& failure() const;

  // After next has given DocumentEnd: reads the one event that follows the
  // first document and returns the place where a second document starts, or
  // where the reader failed while looking for one (for an encoding problem,
  // where the scanner stood). None when the stream ends there, also when it
  // ended inside the first document. Call it once.
  YamlPlace nextDocument();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace republish
