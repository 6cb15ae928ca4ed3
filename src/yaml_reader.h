#pragma once

#include <yaml.h>

#include <cstddef>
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
  // Quoted or block scalar without a tag.
  bool QuotedImplicit = false;
  // Collection written in flow style.
  bool Flow = false;
  // 1-based line of the event's first token (anchor or tag when present).
  std::size_t Line = 1;
};

// Pulls the events of the first YAML 1.1 document out of a byte buffer that
// must outlive the reader. Stream and document boundaries are handled here;
// nothing after the end of the first document is ever parsed.
class YamlReader {
 public:
  explicit YamlReader(std::string_view data);
  ~YamlReader();
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // Fills *event with the next node event. At the end of the first document,
  // and for a stream without documents, returns an event of kind DocumentEnd
  // (again on every later call). On a syntax, encoding, version or depth
  // problem returns false with the whole "yaml: ..." text in *error; the
  // reader is then spent.
  bool next(YamlEvent* event, Error* error);

 private:
  bool fail(Error failure, Error* error);
  Error parserError() const;
  Error problemAt(const yaml_mark_t& mark, std::string_view problem) const;

  yaml_parser_t parser_;
  yaml_event_t event_;
  bool haveEvent_ = false;
  bool finished_ = false;
  Error failure_;
  int flowDepth_ = 0;
  int blockDepth_ = 0;
};

}  // namespace republish
