#include "yaml_reader.h"

#include <yaml.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "yaml_message.h"

namespace republish {

namespace {

constexpr std::string_view kIncompatible = "found incompatible YAML document";

std::string_view textOf(const yaml_char_t* text) {
  if (text == nullptr) return {};
  const char* chars = reinterpret_cast<const char*>(text);
  return std::string_view(chars, std::strlen(chars));
}

std::string_view textOf(const yaml_char_t* text, std::size_t length) {
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), length);
}

YamlPlace placeOf(const yaml_mark_t& mark) { return YamlPlace{mark.line + 1, mark.column + 1}; }

YamlFailure outOfMemory() {
  YamlFailure failure;
  failure.Problem = kYamlOutOfMemory;
  failure.OutOfMemory = true;
  return failure;
}

// libyaml itself accepts the versions 1.1 and 1.2 and refuses every other
// one where it processes the document's directives. A 1.2 document is
// refused the same way: the directives before the first document are
// scanned on their own, as the parser will process them, and the version
// token of 1.2 is refused at its place unless the parser stops before it
// (an earlier scanning problem, a duplicate %YAML or %TAG directive, or a
// version it refuses itself). Returns true with *failure filled when the
// document is refused.
bool refusesVersion(std::string_view data, YamlFailure* failure) {
  // A version directive is written "%YAML" in UTF-8; UTF-16 text hides it.
  bool utf16 = data.substr(0, 2) == "\xff\xfe" || data.substr(0, 2) == "\xfe\xff";
  if (!utf16 && data.find("%YAML") == std::string_view::npos) return false;
  struct Scanner {
    yaml_parser_t Yaml;
    bool Initialized = yaml_parser_initialize(&Yaml) != 0;
    ~Scanner() {
      if (Initialized) yaml_parser_delete(&Yaml);
    }
  } scanner;
  if (!scanner.Initialized) {
    *failure = outOfMemory();
    return true;
  }
  yaml_parser_set_input_string(&scanner.Yaml, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size());
  bool refused = false;
  bool version = false;
  std::vector<std::string> handles;
  for (bool more = true; more;) {
    yaml_token_t token;
    if (yaml_parser_scan(&scanner.Yaml, &token) == 0) break;
    switch (token.type) {
      case YAML_STREAM_START_TOKEN:
        break;
      case YAML_VERSION_DIRECTIVE_TOKEN: {
        int major = token.data.version_directive.major;
        int minor = token.data.version_directive.minor;
        if (version || major != 1 || (minor != 1 && minor != 2)) {
          more = false;
        } else if (minor == 2) {
          failure->Problem = kIncompatible;
          failure->At = placeOf(token.start_mark);
          refused = true;
          more = false;
        }
        version = true;
        break;
      }
      case YAML_TAG_DIRECTIVE_TOKEN: {
        std::string_view handle = textOf(token.data.tag_directive.handle);
        for (const std::string& seen : handles) {
          if (seen == handle) more = false;
        }
        // Kept in a copy: the token goes before the next one is scanned.
        try {
          handles.emplace_back(handle);
        } catch (...) {
          yaml_token_delete(&token);
          throw;
        }
        break;
      }
      default:
        more = false;
        break;
    }
    yaml_token_delete(&token);
  }
  return refused;
}

}  // namespace

struct YamlReader::Parser {
  std::string_view Data;
  yaml_parser_t Yaml;
  yaml_event_t Event;
  bool Initialized = false;
  bool Started = false;
  // Started, and neither failed nor finished: the events' own path needs
  // no other check.
  bool Streaming = false;
  // The first document has ended with its end event (not with the stream).
  bool DocumentEnded = false;
  bool Finished = false;
  Error Failed;
  YamlFailure Failure;
  int FlowDepth = 0;
  int BlockDepth = 0;

  Error fail(YamlFailure failure) {
    Streaming = false;
    Failure = std::move(failure);
    Failed = Error(yamlMessageAt(Failure.At.Line, Failure.Problem));
    return Failed;
  }

  // The failure of the last yaml_parser_parse.
  YamlFailure parserFailure() const {
    if (Yaml.error == YAML_MEMORY_ERROR) return outOfMemory();
    YamlFailure failure;
    failure.Problem =
        Yaml.problem != nullptr ? Yaml.problem : "unknown problem parsing YAML content";
    // Encoding problems are reported without a position.
    if (Yaml.error != YAML_READER_ERROR) failure.At = placeOf(Yaml.problem_mark);
    if (Yaml.context != nullptr) {
      failure.Context = Yaml.context;
      failure.ContextAt = placeOf(Yaml.context_mark);
    }
    return failure;
  }

  // Event is always either zeroed or a parsed event: libyaml zeroes it
  // when parsing starts and again when giving it back.
  void dropEvent() { yaml_event_delete(&Event); }

  // The failures found between events, out of the way of the events'
  // own path: each returns false.
  [[gnu::noinline]] bool failParse() {
    fail(parserFailure());
    return false;
  }
  [[gnu::noinline]] bool failAt(std::string problem, const yaml_mark_t& mark) {
    YamlFailure failure;
    failure.Problem = std::move(problem);
    failure.At = placeOf(mark);
    fail(std::move(failure));
    return false;
  }
  [[gnu::noinline]] bool failDepth(const yaml_mark_t& mark) {
    return failAt("exceeded max depth of " + std::to_string(kMaxYamlDepth), mark);
  }

  // What other does with an event.
  enum class Next : unsigned char { Given, Failed, Skip };
  // The events other than scalars and collections: an alias is given, the
  // starts of the stream and the document are skipped, an end finishes.
  [[gnu::noinline]] Next other(YamlEvent* event) {
    const yaml_event_t& e = Event;
    switch (e.type) {
      case YAML_ALIAS_EVENT:
        event->Kind = YamlEventKind::Alias;
        event->Anchor = textOf(e.data.alias.anchor);
        event->Tag = {};
        event->Value = {};
        event->PlainImplicit = false;
        return Next::Given;
      case YAML_DOCUMENT_START_EVENT: {
        // 1.2 was refused before parsing; libyaml refuses the rest itself.
        const yaml_version_directive_t* version = e.data.document_start.version_directive;
        if (version != nullptr && (version->major != 1 || version->minor != 1)) {
          failAt(std::string(kIncompatible), e.start_mark);
          return Next::Failed;
        }
        return Next::Skip;
      }
      case YAML_DOCUMENT_END_EVENT:
        finish(event, true);
        return Next::Given;
      case YAML_STREAM_END_EVENT:
      case YAML_NO_EVENT:
        finish(event, false);
        return Next::Given;
      default:
        // The start of the stream; scalars and collections do not come here.
        return Next::Skip;
    }
  }

  // Before the first event: a version libyaml would let through is refused.
  [[gnu::noinline]] bool start() {
    Started = true;
    YamlFailure refusal;
    if (!refusesVersion(Data, &refusal)) {
      Streaming = true;
      return true;
    }
    fail(std::move(refusal));
    return false;
  }
  // The end of the first document (or of the stream) has been read.
  [[gnu::noinline]] bool finish(YamlEvent* event, bool documentEnded) {
    DocumentEnded = documentEnded;
    Finished = true;
    Streaming = false;
    return ended(event);
  }
  static bool ended(YamlEvent* event) {
    event->Kind = YamlEventKind::DocumentEnd;
    event->Anchor = {};
    event->Tag = {};
    event->Value = {};
    event->PlainImplicit = false;
    return true;
  }
  // A read outside the events' path: before the first event, after a
  // failure or after the end.
  [[gnu::noinline]] bool readOutside(YamlReader* reader, YamlEvent* event) {
    if (Failed.failed()) return false;
    if (Finished) return ended(event);
    if (!start()) return false;
    return reader->read(event);
  }
};

YamlReader::YamlReader(std::string_view data) : parser_(std::make_unique<Parser>()) {
  Parser& p = *parser_;
  p.Data = data;
  std::memset(&p.Event, 0, sizeof p.Event);
  if (yaml_parser_initialize(&p.Yaml) == 0) {
    // Only an allocation can fail here; report it on the first pull.
    p.fail(outOfMemory());
    return;
  }
  p.Initialized = true;
  yaml_parser_set_input_string(&p.Yaml, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size());
}

YamlReader::~YamlReader() {
  parser_->dropEvent();
  if (parser_->Initialized) yaml_parser_delete(&parser_->Yaml);
}

const YamlFailure& YamlReader::failure() const { return parser_->Failure; }

Error YamlReader::next(YamlEvent* event) { return read(event) ? Error() : parser_->Failed; }

const Error& YamlReader::error() const { return parser_->Failed; }

bool YamlReader::read(YamlEvent* event) {
  Parser& p = *parser_;
  if (!p.Streaming) [[unlikely]] {
    return p.readOutside(this, event);
  }
  for (;;) {
    p.dropEvent();
    if (yaml_parser_parse(&p.Yaml, &p.Event) == 0) [[unlikely]] {
      return p.failParse();
    }
    const yaml_event_t& e = p.Event;
    event->Line = e.start_mark.line + 1;
    event->Column = e.start_mark.column + 1;
    // The kinds in the order of how often they come: scalars, the ends and
    // the starts of collections, then the rest.
    if (e.type == YAML_SCALAR_EVENT) {
      event->Kind = YamlEventKind::Scalar;
      event->Anchor = textOf(e.data.scalar.anchor);
      event->Tag = textOf(e.data.scalar.tag);
      event->Value = textOf(e.data.scalar.value, e.data.scalar.length);
      event->PlainImplicit = e.data.scalar.plain_implicit != 0;
      return true;
    }
    if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
      // A flow collection never holds a block one, so the innermost open
      // collection is a flow one whenever any is open.
      if (p.FlowDepth > 0) {
        --p.FlowDepth;
      } else {
        --p.BlockDepth;
      }
      event->Kind = e.type == YAML_SEQUENCE_END_EVENT ? YamlEventKind::SequenceEnd
                                                      : YamlEventKind::MappingEnd;
      event->Anchor = {};
      event->Tag = {};
      event->Value = {};
      event->PlainImplicit = false;
      return true;
    }
    if (e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) {
      bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
      event->Kind = sequence ? YamlEventKind::SequenceStart : YamlEventKind::MappingStart;
      event->Anchor = textOf(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
      event->Tag = textOf(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
      event->Value = {};
      event->PlainImplicit = false;
      bool flow = sequence ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                           : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      // Stopping at the first level too deep also keeps the scanner's cost
      // bounded: its work per token grows with the number of open levels.
      int& depth = flow ? p.FlowDepth : p.BlockDepth;
      if (++depth > kMaxYamlDepth) [[unlikely]] {
        return p.failDepth(e.start_mark);
      }
      return true;
    }
    Parser::Next next = p.other(event);
    if (next != Parser::Next::Skip) return next == Parser::Next::Given;
  }
}

YamlPlace YamlReader::nextDocument() {
  Parser& p = *parser_;
  if (!p.DocumentEnded || p.Failed.failed()) return {};
  p.DocumentEnded = false;
  p.dropEvent();
  if (yaml_parser_parse(&p.Yaml, &p.Event) == 0) {
    YamlFailure failure = p.parserFailure();
    return failure.At.Line != 0 ? failure.At : placeOf(p.Yaml.mark);
  }
  if (p.Event.type != YAML_DOCUMENT_START_EVENT) return {};
  return placeOf(p.Event.start_mark);
}

}  // namespace republish
