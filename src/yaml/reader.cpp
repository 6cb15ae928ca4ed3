#include "yaml/reader.h"

#include <yaml.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "yaml/message.h"

namespace republish {

namespace {

constexpr std::string_view kIncompatible = "found incompatible YAML document";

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
        std::string_view handle = YamlReader::textOf(token.data.tag_directive.handle);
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

struct YamlReader::State {
  std::string_view Data;
  bool Initialized = false;
  bool Started = false;
  // The first document has ended with its end event (not with the stream).
  bool DocumentEnded = false;
  bool Finished = false;
  Error Failed;
  YamlFailure Failure;
};

Error YamlReader::fail(YamlFailure failure) {
  streaming_ = false;
  state_->Failure = std::move(failure);
  state_->Failed = Error(yamlMessageAt(state_->Failure.At.Line, state_->Failure.Problem));
  return state_->Failed;
}

// The failure of the last yaml_parser_parse.
YamlFailure YamlReader::parserFailure() const {
  if (yaml_.error == YAML_MEMORY_ERROR) return outOfMemory();
  YamlFailure failure;
  failure.Problem =
      yaml_.problem != nullptr ? yaml_.problem : "unknown problem parsing YAML content";
  // Encoding problems are reported without a position.
  if (yaml_.error != YAML_READER_ERROR) failure.At = placeOf(yaml_.problem_mark);
  if (yaml_.context != nullptr) {
    failure.Context = yaml_.context;
    failure.ContextAt = placeOf(yaml_.context_mark);
  }
  return failure;
}

// The failures found between events, out of the way of the events' own
// path: each returns false.
[[gnu::noinline]] bool YamlReader::failParse() {
  fail(parserFailure());
  return false;
}

[[gnu::noinline]] bool YamlReader::failAt(std::string problem, const yaml_mark_t& mark) {
  YamlFailure failure;
  failure.Problem = std::move(problem);
  failure.At = placeOf(mark);
  fail(std::move(failure));
  return false;
}

[[gnu::noinline]] bool YamlReader::failDepth(const yaml_mark_t& mark) {
  return failAt("exceeded max depth of " + std::to_string(kMaxYamlDepth), mark);
}

// The events other than scalars and collections: an alias is given, the
// starts of the stream and the document are skipped, an end finishes.
YamlReader::Next YamlReader::other(YamlEvent* event) {
  const yaml_event_t& e = event_;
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
bool YamlReader::start() {
  state_->Started = true;
  YamlFailure refusal;
  if (!refusesVersion(state_->Data, &refusal)) {
    streaming_ = true;
    return true;
  }
  fail(std::move(refusal));
  return false;
}

// The end of the first document (or of the stream) has been read.
bool YamlReader::finish(YamlEvent* event, bool documentEnded) {
  state_->DocumentEnded = documentEnded;
  state_->Finished = true;
  streaming_ = false;
  return ended(event);
}

bool YamlReader::ended(YamlEvent* event) {
  event->Kind = YamlEventKind::DocumentEnd;
  event->Anchor = {};
  event->Tag = {};
  event->Value = {};
  event->PlainImplicit = false;
  return true;
}

// A read outside the events' path: before the first event, after a failure
// or after the end.
[[gnu::noinline]] bool YamlReader::readOutside(YamlEvent* event) {
  if (state_->Failed.failed()) return false;
  if (state_->Finished) return ended(event);
  if (!start()) return false;
  return read(event);
}

// The parsed event is neither a scalar nor the end of a collection: the
// starts of collections, then the rest. An event that is no node is
// skipped for the one after it.
[[gnu::noinline]] bool YamlReader::giveOther(YamlEvent* event) {
  const yaml_event_t& e = event_;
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
    int& depth = flow ? flowDepth_ : blockDepth_;
    if (++depth > kMaxYamlDepth) [[unlikely]] {
      return failDepth(e.start_mark);
    }
    return true;
  }
  Next next = other(event);
  if (next != Next::Skip) return next == Next::Given;
  yaml_event_delete(&event_);
  if (yaml_parser_parse(&yaml_, &event_) == 0) return failParse();
  return give(event);
}

YamlReader::YamlReader(std::string_view data) : state_(std::make_unique<State>()) {
  state_->Data = data;
  std::memset(&event_, 0, sizeof event_);
  if (yaml_parser_initialize(&yaml_) == 0) {
    // Only an allocation can fail here; report it on the first pull.
    fail(outOfMemory());
    return;
  }
  state_->Initialized = true;
  yaml_parser_set_input_string(&yaml_, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size());
}

YamlReader::~YamlReader() {
  yaml_event_delete(&event_);
  if (state_->Initialized) yaml_parser_delete(&yaml_);
}

const YamlFailure& YamlReader::failure() const { return state_->Failure; }

Error YamlReader::next(YamlEvent* event) { return read(event) ? Error() : state_->Failed; }

const Error& YamlReader::error() const { return state_->Failed; }

YamlPlace YamlReader::nextDocument() {
  if (!state_->DocumentEnded || state_->Failed.failed()) return {};
  state_->DocumentEnded = false;
  yaml_event_delete(&event_);
  if (yaml_parser_parse(&yaml_, &event_) == 0) {
    YamlFailure failure = parserFailure();
    return failure.At.Line != 0 ? failure.At : placeOf(yaml_.mark);
  }
  if (event_.type != YAML_DOCUMENT_START_EVENT) return {};
  return placeOf(event_.start_mark);
}

}  // namespace republish
