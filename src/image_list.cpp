#include "image_list.h"

#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "yaml_reader.h"
#include "yaml_scalar.h"

// The decoder fills the records straight from the reader's events, keyed on
// the destination type, without building a tree of the document. Only nodes
// that carry an anchor (and the items of a merge list, which apply last to
// first) are kept, as flat events with their text in one buffer, so that an
// alias can replay them later. The rare document in which an alias is decoded
// while the node it names is still open is decoded again from the start with
// every event kept; the same machine then runs over the kept events only.
//
// Failures follow the order of a reader that parses the whole first document
// before decoding it: a syntax problem or an unknown anchor anywhere in the
// document wins over a failure found while decoding, which wins over type
// errors. So after a decoding failure the rest of the document is still
// parsed, and the failure is reported only if the document parses to its end.

namespace republish {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

constexpr std::string_view kMergeNeedsMaps =
    "yaml: map merge requires map or sequence of maps as the value";

// What a node is decoded into.
enum class Kind : unsigned char {
  Text,
  Platforms,
  Tags,
  Images,
  TagRecord,
  ImageRecord,
  ConfigRecord
};

// How a node reaches its destination: assigned to a field (or the root),
// appended to a list, or merged into the enclosing record.
enum class Role : unsigned char { Assign, Append, Merge, MergeItem };

enum class Field : unsigned char { None, Merge, Target, Images, Name, From, Tags, Tag, Platforms };

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "string";
    case Kind::Platforms:
      return "[]string";
    case Kind::Tags:
      return "[]main.Tag";
    case Kind::Images:
      return "[]main.Image";
    case Kind::TagRecord:
      return "main.Tag";
    case Kind::ImageRecord:
      return "main.Image";
    case Kind::ConfigRecord:
      return "main.Config";
  }
  return "";
}

bool isRecord(Kind kind) {
  return kind == Kind::TagRecord || kind == Kind::ImageRecord || kind == Kind::ConfigRecord;
}

bool isStart(YamlEventKind kind) {
  return kind == YamlEventKind::SequenceStart || kind == YamlEventKind::MappingStart;
}

bool isEnd(YamlEventKind kind) {
  return kind == YamlEventKind::SequenceEnd || kind == YamlEventKind::MappingEnd;
}

Field matchField(Kind record, std::string_view key) {
  switch (record) {
    case Kind::ConfigRecord:
      if (key == "target") return Field::Target;
      if (key == "images") return Field::Images;
      break;
    case Kind::ImageRecord:
      if (key == "name") return Field::Name;
      if (key == "from") return Field::From;
      if (key == "tags") return Field::Tags;
      break;
    case Kind::TagRecord:
      if (key == "tag") return Field::Tag;
      if (key == "platforms") return Field::Platforms;
      break;
    default:
      break;
  }
  return Field::None;
}

// True when `aliasSteps` of `steps` decoding steps is too large a share:
// above 0.99 up to 400000 steps, above 0.10 from 4000000 on, and in between
// above a share that falls linearly from one to the other.
bool excessiveAliasing(std::size_t aliasSteps, std::size_t steps) {
  if (aliasSteps <= 100 || steps <= 1000) return false;
  double share = static_cast<double>(aliasSteps) / static_cast<double>(steps);
  double allowed = 0.99;
  if (steps >= 4000000) {
    allowed = 0.10;
  } else if (steps > 400000) {
    allowed = 0.99 - 0.89 * (static_cast<double>(steps) - 400000.0) / 3600000.0;
  }
  return share > allowed;
}

// A kept event. Its value and then its tag stand at Text in Decoder::text_.
struct StoredNode {
  std::size_t Text = 0;
  std::size_t ValueSize = 0;
  std::size_t TagSize = 0;
  std::size_t Line = 0;
  // Collection start: index of its end event (kNone while still open).
  // Alias: index of the node it names.
  std::size_t Link = kNone;
  YamlEventKind Kind = YamlEventKind::Scalar;
  bool PlainImplicit = false;
  // Alias: being expanded right now.
  bool Expanding = false;
};

// An event as the decoding machine sees it, live or replayed.
// The reader fills a live one in place. For an alias, Value holds the name
// as well; a replayed node has no Anchor.
struct Node : YamlEvent {
  // Index of the kept copy, or kNone.
  std::size_t Stored = kNone;
  // Alias: the kept node it names.
  std::size_t Target = kNone;
  bool Replayed = false;
};

struct Frame {
  enum class Type : unsigned char { Root, Record, List, Skip, MergeList };
  Type type = Type::Root;
  // Record and merge list: the record's kind. List: the item kind.
  Kind kind = Kind::ConfigRecord;
  unsigned char phase = 0;
  Field field = Field::None;
  void* object = nullptr;
  // Skip: open collections. Merge list: one past the next item to apply.
  std::size_t count = 0;
  // Merge list: first item in Decoder::mergeItems_, the kept sequence, and
  // the kept size to return to when it was kept only for this merge.
  std::size_t first = 0;
  std::size_t node = kNone;
  std::size_t release = kNone;
};

// Record phases.
constexpr unsigned char kKey = 0;
constexpr unsigned char kAliasedKey = 1;
constexpr unsigned char kValue = 2;
// Merge list phases.
constexpr unsigned char kCollecting = 0;
constexpr unsigned char kReady = 1;
constexpr unsigned char kApplying = 2;

// Lets the anchor table be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

struct Cursor {
  std::size_t Pos = 0;
  std::size_t End = 0;
  // The alias node being expanded, when this replays an alias.
  std::size_t AliasNode = kNone;
  bool Alias = false;
};

class Decoder {
 public:
  enum class Outcome { Done, Restart };

  // With keepAll the whole document is kept first and decoded afterwards.
  Decoder(std::string_view data, Config* config, bool keepAll)
      : reader_(data), config_(config), live_(!keepAll), keepAll_(keepAll) {
    frames_.reserve(64);
    collectAliasNames(data);
  }

  Outcome run(Error* result);

 private:
  bool admit(Node* node, Error* result);
  std::size_t store(const Node& node);
  void collectAliasNames(std::string_view data);
  bool mayBeAliased(std::string_view anchor) const {
    return everyName_ || aliasNames_.count(anchor) != 0;
  }
  void registerAnchor(std::string_view name, std::size_t index);
  Node replay(std::size_t index) const;
  bool drainReplay();
  bool replayPending() const {
    return !cursors_.empty() ||
           (frames_.back().type == Frame::Type::MergeList && frames_.back().phase == kReady);
  }

  void consume(Node& node);
  void dispatch(Node& node, Kind kind, Role role, void* object);
  void key(Node& node);
  void scalar(const Node& node, Kind kind, Role role, void* object);
  void sequence(const Node& node, Kind kind, Role role, void* object);
  void mapping(const Node& node, Kind kind, Role role, void* object);
  void finishList(const Frame& frame);
  void expand(const Node& node);
  void skip(const Node& node);
  void nodeDone();
  void startMergeList(Node& node, Kind kind, void* object);
  void collectMergeItems(Frame& frame);
  void advanceMerge();
  void popCursor();

  bool resolveScalar(const Node& node, std::string_view* text, bool* null);
  bool step();
  void fail(std::string message);
  void typeError(const Node& node, Kind kind);

  YamlReader reader_;
  Config* config_;
  // Live events drive the machine (false: decode from the kept events after
  // the document has been parsed).
  bool live_;
  bool keepAll_;
  bool decoding_ = true;
  bool storing_ = true;
  bool restart_ = false;

  std::vector<StoredNode> store_;
  std::string text_;
  // Kept collections whose end has not been seen yet.
  std::vector<std::size_t> open_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> anchors_;
  // Names written after a "*" somewhere in the bytes (views into them).
  std::unordered_set<std::string_view> aliasNames_;
  bool everyName_ = false;
  // One past the highest kept index any anchor has named.
  std::size_t anchorsEnd_ = 0;

  std::vector<Frame> frames_;
  std::vector<Cursor> cursors_;
  std::vector<std::size_t> mergeItems_;
  // Items of the open tag list and platform list. Lists of one kind never
  // nest, so one of each is enough; a finished list moves into its field
  // at its exact size.
  std::vector<struct Tag> tagItems_;
  std::vector<std::string> platformItems_;

  std::size_t allSteps_ = 0;
  std::size_t aliasSteps_ = 0;
  std::size_t aliasDepth_ = 0;

  std::string binary_;
  Error failure_;
  std::string typeErrors_;
};

Decoder::Outcome Decoder::run(Error* result) {
  Frame root;
  root.type = Frame::Type::Root;
  root.object = config_;
  frames_.push_back(root);
  Node node;
  for (;;) {
    if (live_ && decoding_ && replayPending() && !drainReplay() && restart_) {
      return Outcome::Restart;
    }
    if (!reader_.next(&node, result)) return Outcome::Done;
    if (node.Kind == YamlEventKind::DocumentEnd) break;
    if (!admit(&node, result)) return Outcome::Done;
    if (live_ && decoding_) {
      consume(node);
      if (restart_) return Outcome::Restart;
    }
    if (!node.Anchor.empty() && node.Kind != YamlEventKind::Alias && mayBeAliased(node.Anchor)) {
      registerAnchor(node.Anchor, node.Stored);
    }
  }
  if (!live_ && !store_.empty()) {
    cursors_.push_back(Cursor{0, store_.size(), kNone, false});
    drainReplay();
  }
  if (failure_.failed()) {
    *result = failure_;
  } else if (!typeErrors_.empty()) {
    *result = Error("yaml: unmarshal errors:" + typeErrors_);
  }
  return Outcome::Done;
}

// Checks a live event's alias and keeps the event when it is needed later.
bool Decoder::admit(Node* node, Error* result) {
  node->Stored = kNone;
  node->Target = kNone;
  if (node->Kind == YamlEventKind::Alias) {
    node->Value = node->Anchor;
    auto it = anchors_.find(node->Anchor);
    if (it == anchors_.end()) {
      *result = Error("yaml: unknown anchor '" + std::string(node->Anchor) + "' referenced");
      return false;
    }
    node->Target = it->second;
  }
  if (!storing_) return true;
  bool keep;
  if (isEnd(node->Kind)) {
    keep = !open_.empty();
  } else {
    keep =
        keepAll_ || !open_.empty() ||
        (!node->Anchor.empty() && node->Kind != YamlEventKind::Alias && mayBeAliased(node->Anchor));
  }
  if (keep) node->Stored = store(*node);
  return true;
}

std::size_t Decoder::store(const Node& node) {
  StoredNode kept;
  kept.Kind = node.Kind;
  kept.Line = node.Line;
  kept.PlainImplicit = node.PlainImplicit;
  kept.Text = text_.size();
  kept.ValueSize = node.Value.size();
  kept.TagSize = node.Tag.size();
  text_.append(node.Value);
  text_.append(node.Tag);
  if (node.Kind == YamlEventKind::Alias) kept.Link = node.Target;
  std::size_t index = store_.size();
  store_.push_back(kept);
  if (isStart(node.Kind)) {
    open_.push_back(index);
  } else if (isEnd(node.Kind)) {
    store_[open_.back()].Link = index;
    open_.pop_back();
  }
  return index;
}

// An alias is the character "*" and a name of ASCII letters, digits, "-"
// and "_" written as such, so every name an alias can use stands in the
// bytes after a "*". Anchors no alias can name need neither be kept nor
// looked up. The bytes of UTF-16 text do not show the names this way.
void Decoder::collectAliasNames(std::string_view data) {
  if (data.substr(0, 2) == "\xff\xfe" || data.substr(0, 2) == "\xfe\xff") {
    everyName_ = true;
    return;
  }
  auto isNameChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  };
  for (std::size_t star = data.find('*'); star != std::string_view::npos;
       star = data.find('*', star + 1)) {
    std::size_t end = star + 1;
    while (end < data.size() && isNameChar(data[end])) ++end;
    if (end > star + 1) aliasNames_.insert(data.substr(star + 1, end - star - 1));
  }
}

void Decoder::registerAnchor(std::string_view name, std::size_t index) {
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    anchors_.emplace(std::string(name), index);
  } else {
    it->second = index;
  }
  if (index != kNone && index + 1 > anchorsEnd_) anchorsEnd_ = index + 1;
}

Node Decoder::replay(std::size_t index) const {
  const StoredNode& kept = store_[index];
  Node node;
  node.Kind = kept.Kind;
  node.Value = std::string_view(text_.data() + kept.Text, kept.ValueSize);
  node.Tag = std::string_view(text_.data() + kept.Text + kept.ValueSize, kept.TagSize);
  node.PlainImplicit = kept.PlainImplicit;
  node.Line = kept.Line;
  node.Stored = index;
  if (kept.Kind == YamlEventKind::Alias) node.Target = kept.Link;
  node.Replayed = true;
  return node;
}

// Runs the machine over replayed events until no replay is pending. Returns
// false when decoding stopped (a failure, or a restart).
bool Decoder::drainReplay() {
  for (;;) {
    if (!decoding_) return false;
    while (!cursors_.empty() && cursors_.back().Pos == cursors_.back().End) popCursor();
    if (!frames_.empty() && frames_.back().type == Frame::Type::MergeList &&
        frames_.back().phase == kReady) {
      advanceMerge();
      continue;
    }
    if (cursors_.empty()) return true;
    Node node = replay(cursors_.back().Pos++);
    consume(node);
  }
}

void Decoder::popCursor() {
  const Cursor& cursor = cursors_.back();
  if (cursor.Alias) {
    --aliasDepth_;
    if (cursor.AliasNode != kNone) store_[cursor.AliasNode].Expanding = false;
  }
  cursors_.pop_back();
}

void Decoder::consume(Node& node) {
  Frame& frame = frames_.back();
  switch (frame.type) {
    case Frame::Type::Skip:
      if (isStart(node.Kind)) {
        ++frame.count;
      } else if (isEnd(node.Kind) && --frame.count == 0) {
        frames_.pop_back();
        nodeDone();
      }
      return;
    case Frame::Type::Root:
      if (frame.phase != 0) return;
      ++allSteps_;  // the document itself
      dispatch(node, Kind::ConfigRecord, Role::Assign, frame.object);
      return;
    case Frame::Type::Record: {
      if (node.Kind == YamlEventKind::MappingEnd) {
        frames_.pop_back();
        nodeDone();
        return;
      }
      if (frame.phase != kValue) {
        key(node);
        return;
      }
      void* object = frame.object;
      switch (frame.field) {
        case Field::None:
          skip(node);
          return;
        case Field::Merge:
          dispatch(node, frame.kind, Role::Merge, object);
          return;
        case Field::Target:
          dispatch(node, Kind::Text, Role::Assign, &static_cast<Config*>(object)->Target);
          return;
        case Field::Images:
          dispatch(node, Kind::Images, Role::Assign, &static_cast<Config*>(object)->Images);
          return;
        case Field::Name:
          dispatch(node, Kind::Text, Role::Assign, &static_cast<Image*>(object)->Name);
          return;
        case Field::From:
          dispatch(node, Kind::Text, Role::Assign, &static_cast<Image*>(object)->From);
          return;
        case Field::Tags:
          dispatch(node, Kind::Tags, Role::Assign, &static_cast<Image*>(object)->Tags);
          return;
        case Field::Tag:
          dispatch(node, Kind::Text, Role::Assign, &static_cast<struct Tag*>(object)->Tag);
          return;
        case Field::Platforms:
          dispatch(node, Kind::Platforms, Role::Assign,
                   &static_cast<struct Tag*>(object)->Platforms);
          return;
      }
      return;
    }
    case Frame::Type::List:
      if (node.Kind == YamlEventKind::SequenceEnd) {
        finishList(frame);
        frames_.pop_back();
        nodeDone();
        return;
      }
      switch (frame.kind) {
        case Kind::Text:
          dispatch(node, Kind::Text, Role::Append, &platformItems_);
          return;
        case Kind::TagRecord:
          dispatch(node, Kind::TagRecord, Role::Append, &tagItems_);
          return;
        default:
          dispatch(node, frame.kind, Role::Append, frame.object);
          return;
      }
    case Frame::Type::MergeList:
      dispatch(node, frame.kind, Role::MergeItem, frame.object);
      return;
  }
}

void Decoder::dispatch(Node& node, Kind kind, Role role, void* object) {
  if (role == Role::Merge || role == Role::MergeItem) {
    bool allowed = false;
    if (node.Kind == YamlEventKind::MappingStart) {
      allowed = true;
    } else if (node.Kind == YamlEventKind::Alias) {
      allowed = node.Target != kNone && store_[node.Target].Kind == YamlEventKind::MappingStart;
    } else if (node.Kind == YamlEventKind::SequenceStart && role == Role::Merge) {
      startMergeList(node, kind, object);
      return;
    }
    if (!allowed) {
      fail(std::string(kMergeNeedsMaps));
      return;
    }
  }
  if (!step()) return;
  switch (node.Kind) {
    case YamlEventKind::Alias:
      expand(node);
      return;
    case YamlEventKind::Scalar:
      scalar(node, kind, role, object);
      return;
    case YamlEventKind::SequenceStart:
      sequence(node, kind, role, object);
      return;
    case YamlEventKind::MappingStart:
      mapping(node, kind, role, object);
      return;
    default:
      return;
  }
}

void Decoder::key(Node& node) {
  Frame& frame = frames_.back();
  if (frame.phase == kKey && node.Kind == YamlEventKind::Scalar && node.Value == "<<" &&
      ((node.Tag.empty() && node.PlainImplicit) || node.Tag == kMergeTag)) {
    frame.phase = kValue;
    frame.field = Field::Merge;
    return;
  }
  if (!step()) return;
  switch (node.Kind) {
    case YamlEventKind::Alias:
      // The named node is the key; a "<<" reached this way is no merge.
      frame.phase = kAliasedKey;
      expand(node);
      return;
    case YamlEventKind::Scalar: {
      std::string_view text;
      bool null = false;
      if (!resolveScalar(node, &text, &null)) return;
      frame.field = null ? Field::None : matchField(frame.kind, text);
      frame.phase = kValue;
      return;
    }
    default:
      typeError(node, Kind::Text);
      skip(node);
      return;
  }
}

void Decoder::scalar(const Node& node, Kind kind, Role role, void* object) {
  std::string_view text;
  bool null = false;
  if (!resolveScalar(node, &text, &null)) return;
  if (null) text = {};
  if (kind == Kind::Text) {
    if (role == Role::Append) {
      static_cast<std::vector<std::string>*>(object)->emplace_back(text);
    } else {
      static_cast<std::string*>(object)->assign(text);
    }
  } else if (!null) {
    typeError(node, kind);
  } else if (role == Role::Append) {
    if (kind == Kind::TagRecord) {
      static_cast<std::vector<struct Tag>*>(object)->emplace_back();
    } else {
      static_cast<std::vector<Image>*>(object)->emplace_back();
    }
  } else {
    switch (kind) {
      case Kind::Platforms:
        static_cast<std::vector<std::string>*>(object)->clear();
        break;
      case Kind::Tags:
        static_cast<std::vector<struct Tag>*>(object)->clear();
        break;
      case Kind::Images:
        static_cast<std::vector<Image>*>(object)->clear();
        break;
      case Kind::ConfigRecord:
        *static_cast<Config*>(object) = Config();
        break;
      default:
        break;
    }
  }
  nodeDone();
}

void Decoder::sequence(const Node& node, Kind kind, Role role, void* object) {
  if (role == Role::Assign &&
      (kind == Kind::Platforms || kind == Kind::Tags || kind == Kind::Images)) {
    Frame list;
    list.type = Frame::Type::List;
    list.object = object;
    switch (kind) {
      case Kind::Platforms:
        platformItems_.clear();
        list.kind = Kind::Text;
        break;
      case Kind::Tags:
        tagItems_.clear();
        list.kind = Kind::TagRecord;
        break;
      default:
        static_cast<std::vector<Image>*>(object)->clear();
        list.kind = Kind::ImageRecord;
        break;
    }
    frames_.push_back(list);
    return;
  }
  typeError(node, kind);
  skip(node);
}

void Decoder::mapping(const Node& node, Kind kind, Role role, void* object) {
  if (!isRecord(kind)) {
    typeError(node, kind);
    skip(node);
    return;
  }
  Frame record;
  record.type = Frame::Type::Record;
  record.kind = kind;
  record.object = object;
  if (role == Role::Append) {
    if (kind == Kind::TagRecord) {
      record.object = &static_cast<std::vector<struct Tag>*>(object)->emplace_back();
    } else {
      record.object = &static_cast<std::vector<Image>*>(object)->emplace_back();
    }
  }
  frames_.push_back(record);
}

void Decoder::finishList(const Frame& frame) {
  switch (frame.kind) {
    case Kind::Text: {
      auto* field = static_cast<std::vector<std::string>*>(frame.object);
      field->assign(std::make_move_iterator(platformItems_.begin()),
                    std::make_move_iterator(platformItems_.end()));
      platformItems_.clear();
      return;
    }
    case Kind::TagRecord: {
      auto* field = static_cast<std::vector<struct Tag>*>(frame.object);
      field->assign(std::make_move_iterator(tagItems_.begin()),
                    std::make_move_iterator(tagItems_.end()));
      tagItems_.clear();
      return;
    }
    default:
      return;
  }
}

void Decoder::expand(const Node& node) {
  if (node.Stored != kNone && store_[node.Stored].Expanding) {
    fail("yaml: anchor '" + std::string(node.Value) + "' value contains itself");
    return;
  }
  const StoredNode& target = store_[node.Target];
  std::size_t end = node.Target + 1;
  if (isStart(target.Kind)) {
    if (target.Link == kNone) {
      // The alias stands inside the node it names: decode again from the
      // start with the whole document kept.
      restart_ = true;
      decoding_ = false;
      return;
    }
    end = target.Link + 1;
  }
  if (node.Stored != kNone) store_[node.Stored].Expanding = true;
  cursors_.push_back(Cursor{node.Target, end, node.Stored, true});
  ++aliasDepth_;
}

void Decoder::skip(const Node& node) {
  if (isStart(node.Kind)) {
    if (node.Replayed) {
      cursors_.back().Pos = store_[node.Stored].Link + 1;
    } else {
      Frame skipping;
      skipping.type = Frame::Type::Skip;
      skipping.count = 1;
      frames_.push_back(skipping);
      return;
    }
  }
  nodeDone();
}

// Moves the top frame past the node it was waiting for.
void Decoder::nodeDone() {
  Frame& frame = frames_.back();
  switch (frame.type) {
    case Frame::Type::Root:
      frame.phase = 1;
      return;
    case Frame::Type::Record:
      if (frame.phase == kValue) {
        frame.phase = kKey;
      } else {
        frame.phase = kValue;
        frame.field = Field::None;
      }
      return;
    case Frame::Type::MergeList:
      if (frame.phase == kCollecting) collectMergeItems(frame);
      frame.phase = kReady;
      return;
    default:
      return;
  }
}

void Decoder::startMergeList(Node& node, Kind kind, void* object) {
  Frame merge;
  merge.type = Frame::Type::MergeList;
  merge.kind = kind;
  merge.object = object;
  if (node.Replayed) {
    merge.node = node.Stored;
    frames_.push_back(merge);
    collectMergeItems(frames_.back());
    frames_.back().phase = kReady;
    cursors_.back().Pos = store_[node.Stored].Link + 1;
    return;
  }
  // A live list is kept first: its items apply from the last to the first.
  if (node.Stored == kNone) {
    node.Stored = store(node);
    merge.release = node.Stored;
  }
  merge.node = node.Stored;
  merge.phase = kCollecting;
  frames_.push_back(merge);
  Frame skipping;
  skipping.type = Frame::Type::Skip;
  skipping.count = 1;
  frames_.push_back(skipping);
}

void Decoder::collectMergeItems(Frame& frame) {
  frame.first = mergeItems_.size();
  std::size_t end = store_[frame.node].Link;
  for (std::size_t i = frame.node + 1; i < end;) {
    mergeItems_.push_back(i);
    i = isStart(store_[i].Kind) ? store_[i].Link + 1 : i + 1;
  }
  frame.count = mergeItems_.size();
}

void Decoder::advanceMerge() {
  Frame& frame = frames_.back();
  if (frame.count == frame.first) {
    mergeItems_.resize(frame.first);
    if (frame.release != kNone && anchorsEnd_ <= frame.release) {
      // Kept only for this merge and named by no anchor: give it back.
      text_.resize(store_[frame.release].Text);
      store_.resize(frame.release);
    }
    frames_.pop_back();
    nodeDone();
    return;
  }
  std::size_t item = mergeItems_[--frame.count];
  frame.phase = kApplying;
  std::size_t end = isStart(store_[item].Kind) ? store_[item].Link + 1 : item + 1;
  cursors_.push_back(Cursor{item, end, kNone, false});
}

bool Decoder::resolveScalar(const Node& node, std::string_view* text, bool* null) {
  *text = node.Value;
  *null = false;
  if (node.Tag.empty()) {
    // Only short texts can be null forms; skip the call for the rest.
    if (node.PlainImplicit && node.Value.size() <= 4) *null = isNullForm(node.Value);
    return true;
  }
  Error check = checkExplicitTag(node.Tag, node.Value);
  if (check.failed()) {
    fail(std::move(check.Message));
    return false;
  }
  if (node.Tag == kBinaryTag) {
    binary_.clear();
    if (!decodeBase64(node.Value, &binary_)) {
      fail("yaml: !!binary value contains invalid base64 data");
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
inline bool Decoder::step() {
  ++allSteps_;
  if (aliasDepth_ > 0) ++aliasSteps_;
  // The share cannot exceed any allowed share while the alias steps stay
  // below a tenth of all steps; that is the common case, so test it first.
  if (aliasSteps_ * 10 <= allSteps_ || !excessiveAliasing(aliasSteps_, allSteps_)) return true;
  fail("yaml: document contains excessive aliasing");
  return false;
}

void Decoder::fail(std::string message) {
  if (!failure_.failed()) failure_ = Error(std::move(message));
  decoding_ = false;
  // Later events are only parsed; the kept nodes are not needed any more.
  storing_ = false;
  frames_.clear();
  cursors_.clear();
}

void Decoder::typeError(const Node& node, Kind kind) {
  typeErrors_ += "\n  line ";
  typeErrors_ += std::to_string(node.Line);
  typeErrors_ += ": cannot unmarshal ";
  if (!node.Tag.empty()) {
    typeErrors_ += shortTag(node.Tag);
  } else if (node.Kind == YamlEventKind::SequenceStart) {
    typeErrors_ += "!!seq";
  } else if (node.Kind == YamlEventKind::MappingStart) {
    typeErrors_ += "!!map";
  } else if (!node.PlainImplicit) {
    typeErrors_ += "!!str";
  } else {
    typeErrors_ += resolvePlain(node.Value);
  }
  if (node.Kind == YamlEventKind::Scalar) {
    typeErrors_ += " `";
    if (node.Value.size() <= 10) {
      typeErrors_ += node.Value;
    } else {
      typeErrors_ += node.Value.substr(0, 7);
      typeErrors_ += "...";
    }
    typeErrors_ += '`';
  }
  typeErrors_ += " into ";
  typeErrors_ += typeName(kind);
}

}  // namespace

Error decodeImageList(std::string_view data, Config* config, DecodeDetails* /*details*/) {
  Error result;
  {
    Decoder fast(data, config, false);
    if (fast.run(&result) == Decoder::Outcome::Done) return result;
  }
  *config = Config();
  Decoder full(data, config, true);
  full.run(&result);
  return result;
}

}  // namespace republish
