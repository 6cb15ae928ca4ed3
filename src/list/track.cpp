#include "list/track.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/text.h"
#include "yaml/reader.h"
#include "yaml/scalar.h"

namespace republish {

namespace {

constexpr std::string_view kKeys = "match, semver, exclude, latest and platforms";

// A node of the document, built only for anchored nodes and the wanted
// values; an alias shares the node it names.
struct Node {
  YamlEventKind Kind = YamlEventKind::Scalar;
  std::string Text;
  bool Null = false;  // a plain, untagged null form
  Mark At;
  // A sequence's items, or a mapping's keys and values in turn.
  std::vector<std::shared_ptr<const Node>> Items;
};
using NodeRef = std::shared_ptr<const Node>;

bool samePlace(const Mark& a, const Mark& b) { return a.Line == b.Line && a.Column == b.Column; }
bool before(const Mark& a, const Mark& b) {
  return a.Line < b.Line || (a.Line == b.Line && a.Column < b.Column);
}

// Reads the document once, building the nodes at the wanted places (sorted
// in document order) and those the nodes' aliases name.
class NodeCollector {
 public:
  NodeCollector(std::string_view source, std::vector<Mark> wanted)
      : reader_(source), wanted_(std::move(wanted)) {}

  // The node at each wanted place, or null where there is none.
  std::map<std::pair<std::size_t, std::size_t>, NodeRef> run() {
    YamlEvent event;
    while (!reader_.next(&event).failed() && event.Kind != YamlEventKind::DocumentEnd) {
      take(event);
    }
    return std::move(found_);
  }

 private:
  struct Open {
    std::shared_ptr<struct Node> Built;
    std::string Anchor;
    bool Wanted = false;
  };

  bool isWanted(const Mark& at) {
    while (next_ < wanted_.size() && before(wanted_[next_], at)) ++next_;
    if (next_ >= wanted_.size() || !samePlace(wanted_[next_], at)) return false;
    // Only the first node at a place is the value; a node that starts where
    // an empty value was found is not.
    while (next_ < wanted_.size() && samePlace(wanted_[next_], at)) ++next_;
    return true;
  }

  void finish(const NodeRef& node, std::string_view anchor, bool wanted) {
    if (!anchor.empty()) anchors_[std::string(anchor)] = node;
    if (wanted) found_.emplace(std::make_pair(node->At.Line, node->At.Column), node);
    if (!open_.empty()) open_.back().Built->Items.push_back(node);
  }

  void take(const YamlEvent& event) {
    const Mark at{event.Line, event.Column};
    const bool building = !open_.empty();
    if (event.Kind == YamlEventKind::SequenceEnd || event.Kind == YamlEventKind::MappingEnd) {
      // Inside a built node every collection is built.
      if (!building) return;
      Open done = std::move(open_.back());
      open_.pop_back();
      finish(done.Built, done.Anchor, done.Wanted);
      return;
    }
    const bool wanted = isWanted(at);
    if (event.Kind == YamlEventKind::Alias) {
      if (!building && !wanted) return;
      const auto named = anchors_.find(std::string(event.Anchor));
      NodeRef node = named != anchors_.end() ? named->second : nullptr;
      if (node == nullptr) {
        auto missing = std::make_shared<Node>();
        missing->Null = true;
        missing->At = at;
        node = missing;
      }
      if (wanted) found_.emplace(std::make_pair(at.Line, at.Column), node);
      if (building) open_.back().Built->Items.push_back(node);
      return;
    }
    const bool keep = building || wanted || !event.Anchor.empty();
    if (event.Kind == YamlEventKind::Scalar) {
      if (!keep) return;
      auto node = std::make_shared<Node>();
      node->Text = std::string(event.Value);
      node->Null = event.Tag.empty() && event.PlainImplicit && isNullForm(event.Value);
      node->At = at;
      finish(node, event.Anchor, wanted);
      return;
    }
    if (!keep) return;
    auto node = std::make_shared<Node>();
    node->Kind = event.Kind;
    node->At = at;
    open_.push_back({node, std::string(event.Anchor), wanted});
  }

  YamlReader reader_;
  std::vector<Mark> wanted_;
  std::size_t next_ = 0;
  std::vector<Open> open_;
  std::map<std::string, NodeRef> anchors_;
  std::map<std::pair<std::size_t, std::size_t>, NodeRef> found_;
};

std::string quoted(std::string_view text) { return concat({"\"", text, "\""}); }

// A text value of the rule; false (with a problem) when it is not a text.
bool textOf(const Node& value, std::string_view key, std::string* text,
            std::vector<TrackProblem>* problems) {
  if (value.Kind != YamlEventKind::Scalar) {
    problems->push_back({value.At, concat({"track's ", quoted(key), " must be a text"})});
    return false;
  }
  *text = value.Text;
  return true;
}

// A pattern of the rule: a text of at most kMaxTrackPattern bytes.
bool patternOf(const Node& value, std::string_view key, std::string* text,
               std::vector<TrackProblem>* problems) {
  if (value.Kind == YamlEventKind::Scalar && value.Text.size() > kMaxTrackPattern) {
    problems->push_back({value.At, concat({"track's ", quoted(key), " is longer than ",
                                           std::to_string(kMaxTrackPattern), " bytes"})});
    return false;
  }
  return textOf(value, key, text, problems);
}

void readLatest(const Node& value, TrackRule* rule, std::vector<TrackProblem>* problems) {
  rule->LatestAt = value.At;
  const bool digits = value.Kind == YamlEventKind::Scalar && !value.Text.empty() &&
                      value.Text.size() <= 9 &&
                      value.Text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) rule->Latest = std::stoul(value.Text);
  if (!digits || rule->Latest == 0) {
    rule->Latest = 0;
    const std::string shown =
        value.Kind == YamlEventKind::Scalar ? concat({", not ", quoted(value.Text)}) : "";
    problems->push_back(
        {value.At, concat({"track's \"latest\" must be a whole number above 0", shown})});
  }
}

void readPlatforms(const Node& value, TrackRule* rule, std::vector<TrackProblem>* problems) {
  rule->PlatformsAt = value.At;
  if (value.Kind != YamlEventKind::SequenceStart) {
    problems->push_back({value.At, "track's \"platforms\" must be a list of platforms"});
    return;
  }
  for (const NodeRef& item : value.Items) {
    if (item->Kind != YamlEventKind::Scalar || item->Null || item->Text.empty()) {
      problems->push_back({item->At, "track's \"platforms\" must be a list of platforms"});
      rule->Platforms.clear();
      return;
    }
    rule->Platforms.push_back(item->Text);
  }
  if (rule->Platforms.empty()) {
    problems->push_back({value.At, "track's \"platforms\" is empty"});
  }
}

void readRule(const Node& node, ImageTrack* track) {
  std::vector<TrackProblem>& problems = track->Problems;
  TrackRule& rule = track->Rule;
  if (node.Null) return;
  track->Present = true;
  if (node.Kind != YamlEventKind::MappingStart) {
    problems.push_back({node.At, concat({"track must be a mapping of ", kKeys})});
    return;
  }
  bool platforms = false;
  for (std::size_t i = 0; i + 1 < node.Items.size(); i += 2) {
    const Node& key = *node.Items[i];
    const Node& value = *node.Items[i + 1];
    const std::string_view name =
        key.Kind == YamlEventKind::Scalar ? std::string_view(key.Text) : std::string_view();
    if (value.Null && name != "platforms") continue;
    if (name == "match") {
      rule.MatchAt = value.At;
      rule.HasMatch = patternOf(value, name, &rule.Match, &problems);
    } else if (name == "semver") {
      rule.SemverAt = value.At;
      rule.HasSemver = textOf(value, name, &rule.Semver, &problems);
      std::string problem;
      if (rule.HasSemver && !VersionRange::parse(rule.Semver, &rule.Range, &problem)) {
        problems.push_back({value.At, concat({"track's \"semver\" is not a range: ", problem})});
        rule.HasSemver = false;
      }
    } else if (name == "exclude") {
      rule.ExcludeAt = value.At;
      rule.HasExclude = patternOf(value, name, &rule.Exclude, &problems);
    } else if (name == "latest") {
      readLatest(value, &rule, &problems);
    } else if (name == "platforms") {
      platforms = true;
      rule.Platforms.clear();
      if (value.Null) {
        platforms = false;
        continue;
      }
      readPlatforms(value, &rule, &problems);
    } else {
      problems.push_back(
          {key.At, concat({"unknown key ", quoted(key.Text), " in track; it takes ", kKeys})});
    }
  }
  if (!platforms) {
    problems.push_back({rule.At, "track has no \"platforms\", the platforms of each new tag"});
  }
}

}  // namespace

std::vector<ImageTrack> readTrackRules(std::string_view source, const ConfigMarks& marks) {
  std::vector<ImageTrack> tracks;
  std::vector<Mark> wanted;
  for (std::size_t i = 0; i < marks.ImageItems.size(); ++i) {
    const ImageMarks& image = marks.ImageItems[i];
    if (image.Track.Line == 0) continue;
    ImageTrack& track = tracks.emplace_back();
    track.Image = i;
    track.Rule.At = image.Track;
    wanted.push_back(image.TrackValue);
  }
  if (tracks.empty()) return tracks;
  std::vector<Mark> sorted = wanted;
  std::sort(sorted.begin(), sorted.end(), before);
  const auto nodes = NodeCollector(source, sorted).run();
  // A rule that images share (an alias, a merge) is read once.
  std::map<const Node*, std::size_t> read;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto found = nodes.find(std::make_pair(wanted[k].Line, wanted[k].Column));
    if (found == nodes.end()) continue;  // an empty value
    const auto [first, fresh] = read.emplace(found->second.get(), k);
    if (fresh) {
      readRule(*found->second, &tracks[k]);
      continue;
    }
    const ImageTrack& same = tracks[first->second];
    const Mark at = tracks[k].Rule.At;
    tracks[k].Present = same.Present;
    tracks[k].Rule = same.Rule;
    tracks[k].Rule.At = at;
    tracks[k].Problems = same.Problems;
    // A problem of the rule as a whole stands at each image's own key.
    for (TrackProblem& problem : tracks[k].Problems) {
      if (problem.At == same.Rule.At) problem.At = at;
    }
  }
  return tracks;
}

}  // namespace republish
