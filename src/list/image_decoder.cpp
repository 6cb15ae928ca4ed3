#include "list/image_decoder.h"

#include <array>
#include <cstddef>
#include <new>
#include <utility>
#include <variant>

#include "list/decode_failures.h"
#include "list/image_schema.h"
#include "yaml/alias_budget.h"
#include "yaml/kept_events.h"
#include "yaml/message.h"
#include "yaml/reader.h"
#include "yaml/scalar.h"

// Only nodes that carry an anchor a later alias may name (and the items of a
// merge list, which apply last to first) are kept, so that an alias can
// replay them. The rare document in which an alias is decoded while the node
// it names is still open is decoded again from the start with every event
// kept; the same machine then runs over the kept events only.
//
// Failures follow the order of a reader that parses the whole first document
// before decoding it (see DecodeFailures), so after a decoding failure the
// rest of the document is still parsed.

namespace republish {

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

constexpr std::string_view kExcessiveAliasing = "document contains excessive aliasing";
constexpr std::string_view kMergeNeedsMaps =
    "map merge requires map or sequence of maps as the value";

Mark markOf(const YamlEvent& node) { return Mark{node.Line, node.Column}; }
Mark markOf(const YamlPlace& place) { return Mark{place.Line, place.Column}; }

// How a node reaches its destination: assigned to a field (or the root),
// appended to a list, or merged into the enclosing record, alone or as an
// item of a merge list.
enum class Role : unsigned char { Assign, Append, Merge, MergeItem };

enum class State : unsigned char {
  // Decoding each event as it is read (the streaming pass).
  Live,
  // Keeping every event, to decode them when the document has been read.
  Keeping,
  // Decoding the kept events of the whole document.
  Replaying,
  // A decoding failure is recorded; the rest of the document is only parsed.
  Parsing,
  // The streaming pass met an alias inside the node it names.
  GaveUp,
};

enum class RecordPhase : unsigned char { Key, AliasedKey, Value };
enum class MergePhase : unsigned char { Collecting, Ready, Applying };

struct RootFrame {
  ValuePlace Place;
  bool Done = false;
};

struct RecordFrame {
  ValueKind Record = ValueKind::Config;
  RecordKind Owner = RecordKind::Config;
  RecordPhase Phase = RecordPhase::Key;
  // Value phase: the row the key matched (null: the value is skipped), or a
  // merge.
  const SchemaRow* Row = nullptr;
  bool Merge = false;
  // Value phase: the field of a text row, found with the key; null for the
  // other rows.
  TextPlace Text;
  ValuePlace Place;
  // For a checker: where in keysAt_ the places of this mapping's known keys
  // start, and in the value phase of a Skipped row, where its value's place
  // goes.
  std::size_t KeysFrom = 0;
  Mark* SkippedValue = nullptr;
};

struct ListFrame {
  // The list's kind and its items' kind.
  ValueKind List = ValueKind::TextList;
  ValueKind Item = ValueKind::Text;
  ValuePlace Field;
  ValuePlace Items;
};

struct SkipFrame {
  // Collections open in the skipped node.
  std::size_t Open = 1;
};

struct MergeFrame {
  ValueKind Record = ValueKind::Config;
  ValuePlace Place;
  MergePhase Phase = MergePhase::Collecting;
  // The kept sequence of mappings, its first item in the machine's merge
  // items, and one past the next item to apply.
  std::size_t Sequence = kNotKept;
  std::size_t First = 0;
  std::size_t Next = 0;
  // Where the kept events start that were kept only for this merge.
  std::size_t Release = kNotKept;
};

using Frame = std::variant<RootFrame, RecordFrame, ListFrame, SkipFrame, MergeFrame>;

// A replay of kept events, Pos up to End.
struct Cursor {
  std::size_t Pos = 0;
  std::size_t End = 0;
  // The alias node being expanded, when this replays an alias.
  std::size_t AliasNode = kNotKept;
  bool Alias = false;
};

}  // namespace

class ImageDecoder::Machine {
 public:
  Machine(std::string_view data, Config* config, DecodeDetails* details, Pass pass)
      : reader_(data),
        kept_(data),
        config_(config),
        details_(details),
        state_(pass == Pass::Streaming ? State::Live : State::Keeping),
        direct_(pass == Pass::Streaming),
        budget_(data.size()),
        failures_(details != nullptr ? &details->Failure : nullptr) {
    frames_.reserve(64);
  }

  Error run();
  bool gaveUp() const { return state_ == State::GaveUp; }

 private:
  bool decoding() const { return state_ == State::Live || state_ == State::Replaying; }
  // An event was kept: the events after it may belong to a kept collection.
  void noteKept() { direct_ = state_ == State::Live && !kept_.inOpenCollection(); }
  Error readFailure();
  bool admit(KeptNode* node);
  bool replayPending() const {
    if (!cursors_.empty()) return true;
    if (frames_.empty()) return false;
    const auto* merge = std::get_if<MergeFrame>(&frames_.back());
    return merge != nullptr && merge->Phase == MergePhase::Ready;
  }
  bool drainReplay();
  void popCursor();

  bool consumePlain(const KeptNode& node);
  void consume(KeptNode& node);
  void consumeOther(KeptNode& node);
  void consumeElsewhere(KeptNode& node);
  bool mergeValue(KeptNode& node, ValueKind kind, Role role, const ValuePlace& place);
  void dispatch(KeptNode& node, ValueKind kind, Role role, const ValuePlace& place);
  void key(KeptNode& node);
  void plainKey(RecordFrame& frame, const KeptNode& node);
  void settleKey(RecordFrame& frame, const KeptNode& node, std::string_view text, bool null);
  void detailKey(RecordFrame& frame, const KeptNode& node, std::string_view text);
  void noteKey(RecordFrame& frame, Mark at);
  void plainText(RecordFrame& frame, const KeptNode& node);
  void plainItem(const ListPlace<std::string>& items, const KeptNode& node);
  void scalar(const KeptNode& node, ValueKind kind, Role role, const ValuePlace& place);
  void sequence(const KeptNode& node, ValueKind kind, Role role, const ValuePlace& place);
  void mapping(const KeptNode& node, ValueKind kind, Role role, const ValuePlace& place);
  void openList(const KeptNode& node, ValueKind kind, const ValuePlace& field);
  void openRecord(ValueKind kind, const ValuePlace& place);
  void expand(const KeptNode& node);
  void skip(const KeptNode& node);
  void nodeDone();
  void startMergeList(KeptNode& node, ValueKind kind, const ValuePlace& place);
  void collectMergeItems(MergeFrame& frame);
  void advanceMerge();

  // The text of a scalar and whether it is null; false after failing. An
  // untagged scalar, the common case, is resolved in place.
  bool resolveScalar(const KeptNode& node, std::string_view* text, bool* null) {
    *text = node.Value;
    *null = false;
    if (!node.Tag.empty()) return resolveTagged(node, text, null);
    // Only short texts can be null forms; skip the call for the rest.
    *null = plainNull(node);
    return true;
  }
  static bool plainNull(const KeptNode& node) {
    return node.PlainImplicit && node.Value.size() <= 4 && isNullForm(node.Value);
  }
  bool resolveTagged(const KeptNode& node, std::string_view* text, bool* null);
  bool step();
  void fail(std::string_view problem, Mark at);
  void typeError(const KeptNode& node, ValueKind kind);

  YamlReader reader_;
  KeptEvents kept_;
  Config* config_;
  DecodeDetails* details_;
  State state_;
  // Live, and no kept collection is open: an event without anchor or alias
  // is decoded at once and kept nowhere.
  bool direct_;

  std::vector<Frame> frames_;
  // For a checker: per open record frame, the place of each known key met
  // so far in its mapping, by the key's row in the schema (line 0: not met
  // yet).
  std::vector<Mark> keysAt_;
  std::vector<Cursor> cursors_;
  std::vector<std::size_t> mergeItems_;
  ListStage stage_;
  AliasBudget budget_;

  std::string binary_;
  std::string item_;
  DecodeFailures failures_;
};

Error ImageDecoder::Machine::run() {
  ConfigMarks* marks = details_ != nullptr ? &details_->Marks : nullptr;
  frames_.emplace_back(RootFrame{configPlace(config_, marks)});
  KeptNode node;
  for (;;) {
    if (state_ == State::Live && replayPending() && !drainReplay() && gaveUp()) return Error();
    if (!reader_.read(&node)) [[unlikely]] {
      return readFailure();
    }
    if (node.Kind == YamlEventKind::DocumentEnd) break;
    // Most events: no alias can need them, so they are decoded at once and
    // kept nowhere. Such an event never leaves a replay pending (only an
    // alias and the end of a kept merge list do), so they are read on here.
    // An alias always names an anchor, so an event without one is no alias.
    while (direct_ && node.Anchor.empty()) {
      if (!consumePlain(node)) {
        node.Kept = kNotKept;
        node.Target = kNotKept;
        consumeOther(node);
      }
      if (!direct_) [[unlikely]] {
        if (gaveUp()) return Error();
      }
      if (!reader_.read(&node)) [[unlikely]] {
        return readFailure();
      }
      if (node.Kind == YamlEventKind::DocumentEnd) break;
    }
    if (node.Kind == YamlEventKind::DocumentEnd) break;
    if (!admit(&node)) {
      std::string problem = "unknown anchor '" + std::string(node.Anchor) + "' referenced";
      return failures_.parseFailure(Error(yamlMessage(problem)), FailureKind::Other, problem,
                                    markOf(node));
    }
    if (state_ == State::Live) {
      consume(node);
      if (gaveUp()) return Error();
    }
    if (!node.Anchor.empty() && node.Kind != YamlEventKind::Alias &&
        kept_.mayBeAliased(node.Anchor)) {
      kept_.nameAnchor(node.Anchor, node.Kept);
    }
  }
  if (details_ != nullptr) details_->SecondDocument = markOf(reader_.nextDocument());
  if (state_ == State::Keeping) {
    state_ = State::Replaying;
    if (kept_.size() != 0) {
      cursors_.push_back(Cursor{0, kept_.size(), kNotKept, false});
      drainReplay();
    }
  }
  return failures_.result();
}

// The reader failed: its failure is the result.
Error ImageDecoder::Machine::readFailure() {
  const YamlFailure& failure = reader_.failure();
  if (details_ != nullptr && !failure.OutOfMemory) {
    details_->Failure.Context = failure.Context;
    details_->Failure.ContextAt = markOf(failure.ContextAt);
  }
  return failures_.parseFailure(reader_.error(),
                                failure.OutOfMemory ? FailureKind::Other : FailureKind::Syntax,
                                failure.Problem, markOf(failure.At));
}

// Checks a live event's alias and keeps the event when it is needed later.
// False for an alias to a name no anchor has had yet.
bool ImageDecoder::Machine::admit(KeptNode* node) {
  node->Kept = kNotKept;
  node->Target = kNotKept;
  if (node->Kind == YamlEventKind::Alias) {
    node->Value = node->Anchor;
    if (!kept_.findAnchor(node->Anchor, &node->Target)) return false;
  }
  if (state_ == State::Parsing) return true;
  bool keep;
  if (isEnd(node->Kind)) {
    keep = kept_.inOpenCollection();
  } else {
    keep = state_ == State::Keeping || kept_.inOpenCollection() ||
           (!node->Anchor.empty() && node->Kind != YamlEventKind::Alias &&
            kept_.mayBeAliased(node->Anchor));
  }
  if (keep) {
    node->Kept = kept_.keep(*node);
    noteKept();
  }
  return true;
}

// Runs the machine over replayed events until no replay is pending. Returns
// false when decoding stopped (a failure, or giving up).
bool ImageDecoder::Machine::drainReplay() {
  for (;;) {
    if (!decoding()) return false;
    while (!cursors_.empty() && cursors_.back().Pos == cursors_.back().End) popCursor();
    if (!frames_.empty()) {
      auto* merge = std::get_if<MergeFrame>(&frames_.back());
      if (merge != nullptr && merge->Phase == MergePhase::Ready) {
        advanceMerge();
        continue;
      }
    }
    if (cursors_.empty()) return true;
    KeptNode node = kept_.replay(cursors_.back().Pos++);
    if (node.Kind == YamlEventKind::Scalar && !budget_.text(node.Value.size())) {
      fail(kExcessiveAliasing, Mark());
      continue;
    }
    consume(node);
  }
}

void ImageDecoder::Machine::popCursor() {
  const Cursor& cursor = cursors_.back();
  if (cursor.Alias) {
    budget_.leaveAlias();
    if (cursor.AliasNode != kNotKept) kept_.setExpanding(cursor.AliasNode, false);
  }
  cursors_.pop_back();
}

// The events most of a list is made of: an untagged key, an untagged text
// for a text field or a list of texts, the end of a record or a list.
// Decodes them in the caller's loop and returns true; false for the rest,
// which consume takes.
inline bool ImageDecoder::Machine::consumePlain(const KeptNode& node) {
  Frame& frame = frames_.back();
  // Scalars first, the most common events.
  if (node.Kind == YamlEventKind::Scalar) {
    if (!node.Tag.empty()) return false;
    if (auto* record = std::get_if<RecordFrame>(&frame)) {
      if (record->Phase == RecordPhase::Key) {
        plainKey(*record, node);
        return true;
      }
      if (record->Text.Value == nullptr) return false;
      plainText(*record, node);
      return true;
    }
    if (auto* list = std::get_if<ListFrame>(&frame)) {
      if (const auto* texts = std::get_if<ListPlace<std::string>>(&list->Items)) {
        plainItem(*texts, node);
        return true;
      }
    }
    return false;
  }
  if (node.Kind == YamlEventKind::MappingEnd) {
    auto* record = std::get_if<RecordFrame>(&frame);
    if (record == nullptr) return false;
    if (details_ != nullptr) keysAt_.resize(record->KeysFrom);
    frames_.pop_back();
    nodeDone();
    return true;
  }
  if (node.Kind == YamlEventKind::SequenceEnd) {
    auto* list = std::get_if<ListFrame>(&frame);
    if (list == nullptr) return false;
    finishList(list->Field, &stage_);
    frames_.pop_back();
    nodeDone();
    return true;
  }
  return false;
}

void ImageDecoder::Machine::consume(KeptNode& node) {
  if (!consumePlain(node)) consumeOther(node);
}

// The events consumePlain leaves.
void ImageDecoder::Machine::consumeOther(KeptNode& node) {
  Frame& frame = frames_.back();
  if (auto* record = std::get_if<RecordFrame>(&frame)) {
    if (record->Phase != RecordPhase::Value) {
      key(node);
      return;
    }
    if (record->Merge) {
      ValueKind kind = record->Record;
      ValuePlace place = record->Place;
      dispatch(node, kind, Role::Merge, place);
    } else if (record->Row == nullptr) {
      if (record->SkippedValue != nullptr) *record->SkippedValue = markOf(node);
      skip(node);
    } else {
      const SchemaRow& row = *record->Row;
      // A list for a list field, the common case of dispatch and sequence.
      if (node.Kind == YamlEventKind::SequenceStart && isList(row.Value)) {
        if (step()) openList(node, row.Value, fieldPlace(row, record->Place));
        return;
      }
      dispatch(node, row.Value, Role::Assign, fieldPlace(row, record->Place));
    }
    return;
  }
  if (auto* list = std::get_if<ListFrame>(&frame)) {
    ValuePlace items = list->Items;
    // A record for a list of records, the common case of dispatch and
    // mapping.
    if (node.Kind == YamlEventKind::MappingStart && isRecord(list->Item)) {
      if (step()) openRecord(list->Item, appendRecord(items, markOf(node)));
      return;
    }
    dispatch(node, list->Item, Role::Append, items);
    return;
  }
  consumeElsewhere(node);
}

// The frames that see few events: a skipped node, the root, a merge list.
void ImageDecoder::Machine::consumeElsewhere(KeptNode& node) {
  Frame& frame = frames_.back();
  if (auto* skipping = std::get_if<SkipFrame>(&frame)) {
    if (isStart(node.Kind)) {
      ++skipping->Open;
    } else if (isEnd(node.Kind) && --skipping->Open == 0) {
      frames_.pop_back();
      nodeDone();
    }
    return;
  }
  if (auto* root = std::get_if<RootFrame>(&frame)) {
    if (root->Done) return;
    budget_.countStep();  // the document itself
    ValuePlace place = root->Place;
    dispatch(node, ValueKind::Config, Role::Assign, place);
    return;
  }
  auto& merge = std::get<MergeFrame>(frame);
  ValueKind kind = merge.Record;
  ValuePlace place = merge.Place;
  dispatch(node, kind, Role::MergeItem, place);
}

void ImageDecoder::Machine::dispatch(KeptNode& node, ValueKind kind, Role role,
                                     const ValuePlace& place) {
  if ((role == Role::Merge || role == Role::MergeItem) && !mergeValue(node, kind, role, place)) {
    return;
  }
  if (!step()) return;
  switch (node.Kind) {
    case YamlEventKind::Alias:
      expand(node);
      return;
    case YamlEventKind::Scalar:
      scalar(node, kind, role, place);
      return;
    case YamlEventKind::SequenceStart:
      sequence(node, kind, role, place);
      return;
    case YamlEventKind::MappingStart:
      mapping(node, kind, role, place);
      return;
    default:
      return;
  }
}

// Checks the value of a merge, and starts a merge list; true when the value
// is decoded as a node of its own.
bool ImageDecoder::Machine::mergeValue(KeptNode& node, ValueKind kind, Role role,
                                       const ValuePlace& place) {
  bool allowed = false;
  if (node.Kind == YamlEventKind::MappingStart) {
    allowed = true;
  } else if (node.Kind == YamlEventKind::Alias) {
    allowed = node.Target != kNotKept && kept_.kind(node.Target) == YamlEventKind::MappingStart;
  } else if (node.Kind == YamlEventKind::SequenceStart && role == Role::Merge) {
    startMergeList(node, kind, place);
    return false;
  }
  if (!allowed) fail(kMergeNeedsMaps, markOf(node));
  return allowed;
}

void ImageDecoder::Machine::key(KeptNode& node) {
  auto& frame = std::get<RecordFrame>(frames_.back());
  if (frame.Phase == RecordPhase::Key && node.Kind == YamlEventKind::Scalar && node.Value == "<<" &&
      ((node.Tag.empty() && node.PlainImplicit) || node.Tag == kMergeTag)) {
    frame.Phase = RecordPhase::Value;
    frame.Merge = true;
    return;
  }
  if (!step()) return;
  switch (node.Kind) {
    case YamlEventKind::Alias:
      // The named node is the key; a "<<" reached this way is no merge.
      frame.Phase = RecordPhase::AliasedKey;
      expand(node);
      return;
    case YamlEventKind::Scalar: {
      std::string_view text;
      bool null = false;
      if (!resolveScalar(node, &text, &null)) return;
      settleKey(frame, node, text, null);
      return;
    }
    default:
      typeError(node, ValueKind::Text);
      skip(node);
      return;
  }
}

// What key does with an untagged scalar in the key phase, without its
// other cases.
inline void ImageDecoder::Machine::plainKey(RecordFrame& frame, const KeptNode& node) {
  if (node.PlainImplicit && node.Value == "<<") {
    frame.Phase = RecordPhase::Value;
    frame.Merge = true;
    return;
  }
  if (!step()) return;
  settleKey(frame, node, node.Value, plainNull(node));
}

// A key's text is known: finds its row and, for a text row, its field.
inline void ImageDecoder::Machine::settleKey(RecordFrame& frame, const KeptNode& node,
                                             std::string_view text, bool null) {
  frame.Row = null ? nullptr : findKey(frame.Owner, text);
  frame.Phase = RecordPhase::Value;
  if (frame.Row != nullptr && frame.Row->Value == ValueKind::Text) {
    frame.Text = textPlace(*frame.Row, frame.Place);
  }
  if (details_ != nullptr) detailKey(frame, node, text);
  // A Skipped row's value is skipped as an unknown key's is.
  if (frame.Row != nullptr && frame.Row->Value == ValueKind::Skipped) frame.Row = nullptr;
}

// For a checker: lists an unknown key, or notes a known one.
void ImageDecoder::Machine::detailKey(RecordFrame& frame, const KeptNode& node,
                                      std::string_view text) {
  if (frame.Row == nullptr) {
    details_->UnknownKeys.push_back(
        UnknownKey{recordName(frame.Owner), std::string(text), markOf(node)});
  } else {
    noteKey(frame, markOf(node));
    if (frame.Row->Value == ValueKind::Skipped) {
      frame.SkippedValue = skippedPlace(*frame.Row, frame.Place, markOf(node));
    }
  }
}

// What dispatch and scalar do with an untagged scalar for a text field.
inline void ImageDecoder::Machine::plainText(RecordFrame& frame, const KeptNode& node) {
  if (!step()) return;
  assignText(frame.Text, plainNull(node) ? std::string_view() : node.Value, markOf(node));
  frame.Phase = RecordPhase::Key;
  frame.Row = nullptr;
  frame.Merge = false;
  frame.Text = TextPlace();
}

// What dispatch and scalar do with an untagged scalar in a list of texts.
inline void ImageDecoder::Machine::plainItem(const ListPlace<std::string>& items,
                                             const KeptNode& node) {
  if (!step()) return;
  appendText(items, plainNull(node) ? std::string_view() : node.Value, markOf(node));
}

// Keeps the place of a known key, or lists it as given again.
void ImageDecoder::Machine::noteKey(RecordFrame& frame, Mark at) {
  const auto row = static_cast<std::size_t>(frame.Row - imageListSchema().data());
  Mark& first = keysAt_[frame.KeysFrom + row];
  if (first.Line == 0) {
    first = at;
    return;
  }
  details_->DuplicateKeys.push_back(
      DuplicateKey{recordName(frame.Owner), frame.Row->Key, at, first});
}

void ImageDecoder::Machine::scalar(const KeptNode& node, ValueKind kind, Role role,
                                   const ValuePlace& place) {
  std::string_view text;
  bool null = false;
  if (!resolveScalar(node, &text, &null)) return;
  if (null) text = {};
  if (kind == ValueKind::Text) {
    if (role == Role::Append) {
      appendText(place, text, markOf(node));
    } else {
      assignText(place, text, markOf(node));
    }
  } else if (!null) {
    typeError(node, kind);
  } else if (role == Role::Append) {
    appendRecord(place, markOf(node));
  } else {
    assignNull(place, markOf(node));
  }
  nodeDone();
}

void ImageDecoder::Machine::sequence(const KeptNode& node, ValueKind kind, Role role,
                                     const ValuePlace& place) {
  if (role == Role::Assign && isList(kind)) {
    openList(node, kind, place);
    return;
  }
  typeError(node, kind);
  skip(node);
}

void ImageDecoder::Machine::mapping(const KeptNode& node, ValueKind kind, Role role,
                                    const ValuePlace& place) {
  if (!isRecord(kind)) {
    typeError(node, kind);
    skip(node);
    return;
  }
  if (role == Role::Append) {
    openRecord(kind, appendRecord(place, markOf(node)));
    return;
  }
  if (role == Role::Assign) markValue(place, markOf(node));
  openRecord(kind, place);
}

// Starts the list a list field gets.
void ImageDecoder::Machine::openList(const KeptNode& node, ValueKind kind,
                                     const ValuePlace& field) {
  ValuePlace items = startList(field, &stage_, markOf(node));
  ValuePlace into = field;
  auto& list = std::get<ListFrame>(frames_.emplace_back(std::in_place_type<ListFrame>));
  list.List = kind;
  list.Item = itemOf(kind);
  list.Field = into;
  list.Items = items;
}

// Starts decoding a mapping into the record at place (which must not be
// in frames_).
void ImageDecoder::Machine::openRecord(ValueKind kind, const ValuePlace& place) {
  auto& record = std::get<RecordFrame>(frames_.emplace_back(std::in_place_type<RecordFrame>));
  record.Record = kind;
  record.Owner = recordOf(kind);
  record.Place = place;
  if (details_ != nullptr) {
    record.KeysFrom = keysAt_.size();
    keysAt_.resize(keysAt_.size() + kSchemaRows);
  }
}

void ImageDecoder::Machine::expand(const KeptNode& node) {
  if (node.Kept != kNotKept && kept_.expanding(node.Kept)) {
    fail("anchor '" + std::string(node.Value) + "' value contains itself", markOf(node));
    return;
  }
  if (kept_.isOpen(node.Target)) {
    // The alias stands inside the node it names: decode again from the
    // start with the whole document kept.
    state_ = State::GaveUp;
    direct_ = false;
    return;
  }
  if (node.Kept != kNotKept) kept_.setExpanding(node.Kept, true);
  cursors_.push_back(Cursor{node.Target, kept_.end(node.Target), node.Kept, true});
  budget_.enterAlias();
}

void ImageDecoder::Machine::skip(const KeptNode& node) {
  // A node passed over through an alias (a skipped key's value that is an
  // alias, or one replayed) costs the alias budget its bytes, as it would
  // replayed: a rule shared by many images is paid for by each.
  const std::size_t named = node.Kind == YamlEventKind::Alias     ? node.Target
                            : node.Replayed && isStart(node.Kind) ? node.Kept
                                                                  : kNotKept;
  if (named != kNotKept && !budget_.passed(kept_.bytesOf(named))) {
    fail(kExcessiveAliasing, Mark());
    return;
  }
  if (isStart(node.Kind)) {
    if (!node.Replayed) {
      frames_.emplace_back(SkipFrame{});
      return;
    }
    cursors_.back().Pos = kept_.end(node.Kept);
  }
  nodeDone();
}

// Moves the top frame past the node it was waiting for.
void ImageDecoder::Machine::nodeDone() {
  Frame& frame = frames_.back();
  if (auto* record = std::get_if<RecordFrame>(&frame)) {
    if (record->Phase == RecordPhase::Value) {
      record->Phase = RecordPhase::Key;
    } else {
      record->Phase = RecordPhase::Value;
    }
    record->Row = nullptr;
    record->Merge = false;
    record->Text = TextPlace();
    record->SkippedValue = nullptr;
  } else if (auto* root = std::get_if<RootFrame>(&frame)) {
    root->Done = true;
  } else if (auto* merge = std::get_if<MergeFrame>(&frame)) {
    if (merge->Phase == MergePhase::Collecting) collectMergeItems(*merge);
    merge->Phase = MergePhase::Ready;
  }
}

void ImageDecoder::Machine::startMergeList(KeptNode& node, ValueKind kind,
                                           const ValuePlace& place) {
  MergeFrame merge;
  merge.Record = kind;
  merge.Place = place;
  if (node.Replayed) {
    merge.Sequence = node.Kept;
    collectMergeItems(merge);
    merge.Phase = MergePhase::Ready;
    frames_.emplace_back(merge);
    cursors_.back().Pos = kept_.end(node.Kept);
    return;
  }
  // A live list is kept first: its items apply from the last to the first.
  if (node.Kept == kNotKept) {
    node.Kept = kept_.keep(node);
    noteKept();
    merge.Release = node.Kept;
  }
  merge.Sequence = node.Kept;
  frames_.emplace_back(merge);
  frames_.emplace_back(SkipFrame{});
}

void ImageDecoder::Machine::collectMergeItems(MergeFrame& frame) {
  frame.First = mergeItems_.size();
  std::size_t end = kept_.end(frame.Sequence) - 1;
  for (std::size_t i = frame.Sequence + 1; i < end; i = kept_.end(i)) mergeItems_.push_back(i);
  frame.Next = mergeItems_.size();
}

void ImageDecoder::Machine::advanceMerge() {
  auto& frame = std::get<MergeFrame>(frames_.back());
  if (frame.Next == frame.First) {
    mergeItems_.resize(frame.First);
    // Kept only for this merge and named by no anchor: give it back.
    if (frame.Release != kNotKept) kept_.dropFrom(frame.Release);
    frames_.pop_back();
    nodeDone();
    return;
  }
  std::size_t item = mergeItems_[--frame.Next];
  frame.Phase = MergePhase::Applying;
  cursors_.push_back(Cursor{item, kept_.end(item), kNotKept, false});
}

bool ImageDecoder::Machine::resolveTagged(const KeptNode& node, std::string_view* text,
                                          bool* null) {
  Error check = checkExplicitTag(node.Tag, node.Value);
  if (check.failed()) {
    fail(yamlProblem(check.Message), markOf(node));
    return false;
  }
  if (node.Tag == kBinaryTag) {
    binary_.clear();
    if (!decodeBase64(node.Value, &binary_)) {
      fail("!!binary value contains invalid base64 data", markOf(node));
      return false;
    }
    *text = binary_;
  } else if (node.Tag == kNullTag) {
    *null = true;
  }
  return true;
}

// Counts one decoding step; false (after failing) when aliases have taken
// too large a share of the work.
inline bool ImageDecoder::Machine::step() {
  if (budget_.step()) return true;
  fail(kExcessiveAliasing, Mark());
  return false;
}

void ImageDecoder::Machine::fail(std::string_view problem, Mark at) {
  failures_.decodeFailure(problem, at);
  // Later events are only parsed; the kept nodes are not needed any more.
  state_ = State::Parsing;
  direct_ = false;
  frames_.clear();
  keysAt_.clear();
  cursors_.clear();
}

void ImageDecoder::Machine::typeError(const KeptNode& node, ValueKind kind) {
  item_.clear();
  appendLinePart(&item_, node.Line);
  item_ += "cannot unmarshal ";
  if (!node.Tag.empty()) {
    item_ += shortTag(node.Tag);
  } else if (node.Kind == YamlEventKind::SequenceStart) {
    item_ += "!!seq";
  } else if (node.Kind == YamlEventKind::MappingStart) {
    item_ += "!!map";
  } else if (!node.PlainImplicit) {
    item_ += "!!str";
  } else {
    item_ += resolvePlain(node.Value);
  }
  if (node.Kind == YamlEventKind::Scalar) {
    item_ += " `";
    if (node.Value.size() <= 10) {
      item_ += node.Value;
    } else {
      item_ += node.Value.substr(0, 7);
      item_ += "...";
    }
    item_ += '`';
  }
  item_ += " into ";
  item_ += typeName(kind);
  failures_.typeError(item_, markOf(node));
}

ImageDecoder::ImageDecoder(std::string_view data, Config* config, DecodeDetails* details, Pass pass)
    : machine_(std::make_unique<Machine>(data, config, details, pass)) {}

ImageDecoder::~ImageDecoder() = default;

Error ImageDecoder::run() { return machine_->run(); }

bool ImageDecoder::gaveUp() const { return machine_->gaveUp(); }

Error decodeImageList(std::string_view data, Config* config, DecodeDetails* details) {
  try {
    {
      ImageDecoder streaming(data, config, details, ImageDecoder::Pass::Streaming);
      Error result = streaming.run();
      if (!streaming.gaveUp()) return result;
    }
    *config = Config();
    if (details != nullptr) *details = DecodeDetails();
    ImageDecoder keeping(data, config, details, ImageDecoder::Pass::KeepingAll);
    return keeping.run();
  } catch (const std::bad_alloc&) {
    // The decoder's memory is given back by now; what was decoded goes too,
    // so that the message itself can be made.
    *config = Config();
    if (details != nullptr) {
      *details = DecodeDetails();
      details->Failure.Kind = FailureKind::Other;
      details->Failure.Problem = kYamlOutOfMemory;
    }
    return Error(yamlMessage(kYamlOutOfMemory));
  }
}

std::string failureMessage(const DecodeFailure& failure) {
  switch (failure.Kind) {
    case FailureKind::None:
      return "";
    case FailureKind::Syntax:
      return yamlMessageAt(failure.At.Line, failure.Problem);
    case FailureKind::TypeErrors: {
      std::string out(kTypeErrorsHeading);
      for (const TypeErrorItem& item : failure.TypeErrors) appendTypeErrorItem(&out, item.Text);
      return out;
    }
    case FailureKind::Other:
      return yamlMessage(failure.Problem);
  }
  return "";
}

}  // namespace republish
