#include "yaml_reader.h"

#include <cstring>
#include <string>
#include <utility>

namespace republish {

namespace {

std::string_view textOf(const yaml_char_t* text) {
  if (text == nullptr) return {};
  const char* chars = reinterpret_cast<const char*>(text);
  return std::string_view(chars, std::strlen(chars));
}

std::string_view textOf(const yaml_char_t* text, std::size_t length) {
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), length);
}

}  // namespace

YamlReader::YamlReader(std::string_view data) {
  std::memset(&event_, 0, sizeof event_);
  if (yaml_parser_initialize(&parser_) == 0) {
    // Only an allocation can fail here; report it on the first pull.
    failure_ = Error("yaml: out of memory");
    return;
  }
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size());
}

YamlReader::~YamlReader() {
  if (haveEvent_) yaml_event_delete(&event_);
  yaml_parser_delete(&parser_);
}

Error YamlReader::problemAt(const yaml_mark_t& mark, std::string_view problem) const {
  std::string message = "yaml: ";
  if (mark.line > 0) {
    message += "line ";
    message += std::to_string(mark.line + 1);
    message += ": ";
  }
  message += problem;
  return Error(std::move(message));
}

Error YamlReader::parserError() const {
  if (parser_.error == YAML_MEMORY_ERROR) return Error("yaml: out of memory");
  std::string_view problem = parser_.problem != nullptr ? std::string_view(parser_.problem)
                                                        : "unknown problem parsing YAML content";
  // Encoding problems are reported without a position.
  if (parser_.error == YAML_READER_ERROR) return Error("yaml: " + std::string(problem));
  return problemAt(parser_.problem_mark, problem);
}

bool YamlReader::fail(Error failure, Error* error) {
  failure_ = std::move(failure);
  *error = failure_;
  return false;
}

bool YamlReader::next(YamlEvent* event, Error* error) {
  if (failure_.failed()) {
    *error = failure_;
    return false;
  }
  event->Kind = YamlEventKind::DocumentEnd;
  event->Anchor = {};
  event->Tag = {};
  event->Value = {};
  event->PlainImplicit = false;
  event->QuotedImplicit = false;
  event->Flow = false;
  if (finished_) return true;
  for (;;) {
    if (haveEvent_) {
      yaml_event_delete(&event_);
      haveEvent_ = false;
    }
    if (yaml_parser_parse(&parser_, &event_) == 0) return fail(parserError(), error);
    haveEvent_ = true;
    const yaml_event_t& e = event_;
    event->Line = e.start_mark.line + 1;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
        continue;
      case YAML_DOCUMENT_START_EVENT: {
        const yaml_version_directive_t* version = e.data.document_start.version_directive;
        if (version != nullptr && (version->major != 1 || version->minor != 1)) {
          return fail(problemAt(e.start_mark, "found incompatible YAML document"), error);
        }
        continue;
      }
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        finished_ = true;
        event->Kind = YamlEventKind::DocumentEnd;
        return true;
      case YAML_ALIAS_EVENT:
        event->Kind = YamlEventKind::Alias;
        event->Anchor = textOf(e.data.alias.anchor);
        return true;
      case YAML_SCALAR_EVENT:
        event->Kind = YamlEventKind::Scalar;
        event->Anchor = textOf(e.data.scalar.anchor);
        event->Tag = textOf(e.data.scalar.tag);
        event->Value = textOf(e.data.scalar.value, e.data.scalar.length);
        event->PlainImplicit = e.data.scalar.plain_implicit != 0;
        event->QuotedImplicit = e.data.scalar.quoted_implicit != 0;
        return true;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        event->Kind = sequence ? YamlEventKind::SequenceStart : YamlEventKind::MappingStart;
        event->Anchor =
            textOf(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        event->Tag = textOf(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        event->Flow = sequence ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                               : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        // Stopping at the first level too deep also keeps the scanner's cost
        // bounded: its work per token grows with the number of open levels.
        int& depth = event->Flow ? flowDepth_ : blockDepth_;
        if (++depth > kMaxYamlDepth) {
          return fail(
              problemAt(e.start_mark, "exceeded max depth of " + std::to_string(kMaxYamlDepth)),
              error);
        }
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // A flow collection never holds a block one, so the innermost open
        // collection is a flow one whenever any is open.
        if (flowDepth_ > 0) {
          --flowDepth_;
        } else {
          --blockDepth_;
        }
        event->Kind = e.type == YAML_SEQUENCE_END_EVENT ? YamlEventKind::SequenceEnd
                                                        : YamlEventKind::MappingEnd;
        return true;
    }
  }
}

}  // namespace republish
