#include "yaml/kept_events.h"

namespace republish {

KeptEvents::KeptEvents(std::string_view data) { collectAliasNames(data); }

// An alias is the character "*" and a name of ASCII letters, digits, "-"
// and "_" written as such, so every name an alias can use stands in the
// bytes after a "*". Anchors no alias can name need neither be kept nor
// looked up. The bytes of UTF-16 text do not show the names this way.
void KeptEvents::collectAliasNames(std::string_view data) {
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

std::size_t KeptEvents::keep(const KeptNode& node) {
  Event kept;
  kept.Kind = node.Kind;
  kept.Line = node.Line;
  kept.Column = node.Column;
  kept.PlainImplicit = node.PlainImplicit;
  kept.Text = text_.size();
  kept.ValueSize = node.Value.size();
  kept.TagSize = node.Tag.size();
  text_.append(node.Value);
  text_.append(node.Tag);
  if (node.Kind == YamlEventKind::Alias) kept.Link = node.Target;
  std::size_t index = events_.size();
  events_.push_back(kept);
  if (isStart(node.Kind)) {
    open_.push_back(index);
  } else if (isEnd(node.Kind)) {
    events_[open_.back()].Link = index;
    open_.pop_back();
  }
  return index;
}

void KeptEvents::nameAnchor(std::string_view name, std::size_t index) {
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    anchors_.emplace(std::string(name), index);
  } else {
    it->second = index;
  }
  if (index != kNotKept && index + 1 > anchorsEnd_) anchorsEnd_ = index + 1;
}

bool KeptEvents::findAnchor(std::string_view name, std::size_t* index) const {
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return false;
  *index = it->second;
  return true;
}

KeptNode KeptEvents::replay(std::size_t index) const {
  const Event& kept = events_[index];
  KeptNode node;
  node.Kind = kept.Kind;
  node.Value = std::string_view(text_.data() + kept.Text, kept.ValueSize);
  node.Tag = std::string_view(text_.data() + kept.Text + kept.ValueSize, kept.TagSize);
  node.PlainImplicit = kept.PlainImplicit;
  node.Line = kept.Line;
  node.Column = kept.Column;
  node.Kept = index;
  if (kept.Kind == YamlEventKind::Alias) node.Target = kept.Link;
  node.Replayed = true;
  return node;
}

void KeptEvents::dropFrom(std::size_t index) {
  if (index >= events_.size() || anchorsEnd_ > index) return;
  text_.resize(events_[index].Text);
  events_.resize(index);
}

}  // namespace republish
