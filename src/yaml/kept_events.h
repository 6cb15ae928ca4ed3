#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "yaml/reader.h"

namespace republish {

// No kept event.
constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);

// An event as a decoder sees it, read live or replayed from the kept ones.
// For an alias, Value holds the name as well; a replayed node has no Anchor.
struct KeptNode : YamlEvent {
  // Index of the kept copy, or kNotKept.
  std::size_t Kept = kNotKept;
  // Alias: the kept node it names.
  std::size_t Target = kNotKept;
  bool Replayed = false;
};

inline bool isStart(YamlEventKind kind) {
  return kind == YamlEventKind::SequenceStart || kind == YamlEventKind::MappingStart;
}

inline bool isEnd(YamlEventKind kind) {
  return kind == YamlEventKind::SequenceEnd || kind == YamlEventKind::MappingEnd;
}

// The events of a document kept so that aliases can replay them: flat, with
// their texts in one buffer, each collection linked to its end; the anchor
// table naming them; and the names aliases can use at all, gathered from the
// bytes up front so that other anchors need not be kept. Knows nothing of
// what the events are decoded into.
class KeptEvents {
 public:
  // data is the whole input; the alias names are views into it.
  explicit KeptEvents(std::string_view data);

  // Whether an alias can name this anchor.
  bool mayBeAliased(std::string_view anchor) const {
    return everyName_ || aliasNames_.count(anchor) != 0;
  }

  // Keeps an event (its kind, texts, place, and for an alias its target)
  // and returns its index. A collection's start stays open until its end
  // is kept.
  std::size_t keep(const KeptNode& node);
  // Whether a kept collection is open, so that the next event belongs to it.
  bool inOpenCollection() const { return !open_.empty(); }
  std::size_t size() const { return events_.size(); }

  // Names the kept event at index (kNotKept: an event not kept) by an anchor;
  // a later anchor of the same name replaces an earlier one.
  void nameAnchor(std::string_view name, std::size_t index);
  // The kept event an anchor names: kNotKept for one not kept, and false
  // when no anchor of that name came before.
  bool findAnchor(std::string_view name, std::size_t* index) const;

  // The kept event at index as a node, its views pointing into the kept text.
  KeptNode replay(std::size_t index) const;
  YamlEventKind kind(std::size_t index) const { return events_[index].Kind; }
  // One past the kept node at index, its whole collection for a start.
  std::size_t end(std::size_t index) const {
    return isStart(events_[index].Kind) ? events_[index].Link + 1 : index + 1;
  }
  // The bytes of the texts of the kept node at index, its whole collection
  // for a start; 0 for one still open.
  std::size_t bytesOf(std::size_t index) const {
    if (isOpen(index)) return 0;
    const std::size_t after = end(index);
    return (after < events_.size() ? events_[after].Text : text_.size()) - events_[index].Text;
  }
  // A collection start whose end has not been kept yet.
  bool isOpen(std::size_t index) const {
    return isStart(events_[index].Kind) && events_[index].Link == kNotKept;
  }

  // An alias being expanded right now, to find one inside its own expansion.
  bool expanding(std::size_t index) const { return events_[index].Expanding; }
  void setExpanding(std::size_t index, bool expanding) { events_[index].Expanding = expanding; }

  // Drops the events from index on, when no anchor names any of them.
  void dropFrom(std::size_t index);

 private:
  struct Event {
    // Its value and then its tag stand here in text_.
    std::size_t Text = 0;
    std::size_t ValueSize = 0;
    std::size_t TagSize = 0;
    std::size_t Line = 0;
    std::size_t Column = 0;
    // Collection start: index of its end event (kNotKept while open).
    // Alias: index of the node it names.
    std::size_t Link = kNotKept;
    YamlEventKind Kind = YamlEventKind::Scalar;
    bool PlainImplicit = false;
    bool Expanding = false;
  };

  // Lets the anchor table be searched with a string_view.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  void collectAliasNames(std::string_view data);

  std::vector<Event> events_;
  std::string text_;
  std::vector<std::size_t> open_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> anchors_;
  std::unordered_set<std::string_view> aliasNames_;
  bool everyName_ = false;
  // One past the highest kept index any anchor has named.
  std::size_t anchorsEnd_ = 0;
};

}  // namespace republish
