/*
 * Asks the registries for pushed tags again and judges whether they hold what the list and their
 * sources call for: proven, not proven, or not known. Pushed lines are matched against the list
 * and become items; one check object then sends its requests in batches, each batch chosen from
 * the answers of the one before, into maps that its methods share. The verdicts are drawn from
 * those maps once the client is closed, so judging a tag sends nothing more. Digests of the
 * sources taken as a run starts can be handed in, which lets a source that moved since be told
 * from wrong content. The results are finally split into tags that a rebuild would mend and tags
 * whose state is unknown.
 */
#include "remote/read_back.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "list/tag_step.h"
#include "registry/manifest.h"
#include "registry/ref.h"
#include "remote/remote_ask.h"
#include "run/pushed_tags.h"

namespace republish {

namespace {

// The "@" stands before tags as well as digests, so this is a map key and not a reference to show.
// A manifest read by tag and the same one read by digest have different keys.
std::string key(const ImageRef& ref, std::string_view reference) {
  return concat({ref.Domain, "/", ref.Repository, "@", reference});
}

// (platform, image digest) of a read, each platform once, in its order,
// attestations aside. A single image's platform is its source's where its
// digest is the source's image for it, else its config's.
using Images = std::vector<std::pair<std::string, std::string>>;

// A null source leaves a single image with its own platform. With a source index that lists
// sha256:aa as linux/arm64, a single image of digest sha256:aa is named linux/arm64, whatever its
// own read says.
Images imagesOf(const ManifestRead& read, const ManifestRead* source) {
  Images images;
  if (read.Body.Kind == ManifestKind::Image) {
    std::string platform = read.Platform;
    if (source != nullptr && source->Found) {
      for (const IndexEntry& entry : source->Body.Entries) {
        // The loop does not stop at a match, so where two entries share the digest the last one
        // gives the platform.
        if (!entry.Attestation && entry.Digest == read.Digest) platform = entry.Platform;
      }
      if (source->Body.Kind == ManifestKind::Image && source->Digest == read.Digest) {
        platform = source->Platform;
      }
    }
    images.emplace_back(std::move(platform), read.Digest);
    return images;
  }
  // The views point into read.Body.Entries, which stays unchanged while the set lives.
  std::unordered_set<std::string_view> seen;
  for (const IndexEntry& entry : read.Body.Entries) {
    if (entry.Attestation || entry.Platform.empty()) continue;
    // The first entry of a platform wins; a later entry for the same platform is dropped, digest
    // and all.
    if (seen.insert(entry.Platform).second) images.emplace_back(entry.Platform, entry.Digest);
  }
  return images;
}

// An empty result means that there is no image for the platform, and the callers test for it
// before they compare digests.
std::string digestFor(const Images& images, const std::string& platform) {
  for (const auto& [name, digest] : images) {
    if (name == platform) return digest;
  }
  return {};
}

std::vector<std::string> namesOf(const Images& images) {
  std::vector<std::string> names;
  names.reserve(images.size());
  for (const auto& image : images) names.push_back(image.first);
  return names;
}

std::size_t attestationsOf(const Manifest& manifest) {
  return static_cast<std::size_t>(std::count_if(manifest.Entries.begin(), manifest.Entries.end(),
                                                [](const IndexEntry& e) { return e.Attestation; }));
}

// Takes its argument by value, so the caller's list keeps the order in which messages show it.
std::vector<std::string> sortedCopy(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// A tag to read back: its line, its references and its platforms.
struct Item {
  std::size_t Tag = 0;  // into ReadBack::Tags
  // Also ties findings to the item: contentFinding and run compare it to see what was already said
  // about this line.
  Mark At;
  ImageRef Source;
  ImageRef Target;
  // While this or SourceValid is false, the matching reference is neither asked for nor compared.
  bool TargetValid = false;
  bool SourceValid = false;
  std::vector<std::string> Asked;
};

// Serves one call of run, which opens and closes the client and moves the findings out. The client
// and the start digests are borrowed and must outlive the object.
class ReadBackCheck {
 public:
  ReadBackCheck(std::vector<Item> items, const SourceDigests* atStart, RegistryClient& client)
      : items_(std::move(items)), atStart_(atStart), client_(client) {}

  // Fills each item's proof in *out, with the findings.
  void run(ReadBack* out);

 private:
  void fetch(const std::vector<std::pair<ImageRef, std::string>>& wanted,
             const ManifestReadOptions& how, std::map<std::string, ManifestRead>* into);
  // Null when no start digests were given, the source is not a valid reference, or it has no
  // digest on record. Run and prove both branch on this, and must agree: without a start digest,
  // prove relies on the HEADs that run stored in moved_.
  const std::string* startDigest(const Item& item) const {
    if (atStart_ == nullptr || !item.SourceValid) return nullptr;
    const auto found = atStart_->find(refText(item.Source));
    return found == atStart_->end() ? nullptr : &found->second;
  }
  // The pointer stays good across later fetches, because a std::map does not move its elements on
  // insertion. Null means that nothing was stored under the name.
  const ManifestRead* read(const std::string& name) const {
    const auto found = manifests_.find(name);
    return found == manifests_.end() ? nullptr : &found->second;
  }
  // A registry-content finding for what read holds (once per text);
  // whether it holds one.
  bool contentFinding(const Item& item, const ImageRef& ref, const ManifestRead* read);
  // Needs the maps as run's fetches left them, and may add registry-content findings to findings_.
  void prove(const Item& item, TagProof* proof);

  std::vector<Item> items_;
  const SourceDigests* atStart_;
  RegistryClient& client_;
  std::map<std::string, ManifestRead> manifests_;  // sources, targets, children
  // Kept apart from manifests_ because fetch skips keys that its map already holds: a HEAD stored
  // there would keep the full manifest from being read.
  std::map<std::string, ManifestRead> heads_;      // the targets' tags
  std::map<std::string, ManifestRead> moved_;  // sources' repositories asked for targets' images
  // From the key of a target's tag to the reference its manifest is stored under: the digest, or
  // the tag itself where the HEAD gave no digest.
  std::map<std::string, std::string> targetDigests_;
  std::vector<Finding> findings_;
};

// Adds to *into what it does not hold yet. References on a failed registry are left out and get no
// entry, so the readers of the maps must allow for a missing key.
void ReadBackCheck::fetch(const std::vector<std::pair<ImageRef, std::string>>& wanted,
                          const ManifestReadOptions& how,
                          std::map<std::string, ManifestRead>* into) {
  std::vector<ManifestAsk> asks;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& [ref, reference] : wanted) {
    std::string name = key(ref, reference);
    // Two tags with one source thus cost one request, and a manifest fetched in an earlier batch
    // is not fetched again.
    if (client_.failed(ref.Domain) || into->count(name) > 0 || !seen.insert(name).second) continue;
    asks.push_back({ref.Domain, ref.Repository, reference});
    names.push_back(std::move(name));
  }
  // names runs parallel to asks, so the index alone finds the key. The callback refers to local
  // variables and must not be called after this call returns.
  client_.readManifests(
      asks, how, [&](std::size_t i, ManifestRead&& got) { (*into)[names[i]] = std::move(got); });
}

// Returns true for a repeated text too, since the caller must still stop judging the tag. The HEAD
// and the full read of one target can report the same text, which then gives one finding.
bool ReadBackCheck::contentFinding(const Item& item, const ImageRef& ref, const ManifestRead* got) {
  if (got == nullptr || got->Content.empty()) return false;
  std::string text = concat({refText(ref), ": ", got->Content});
  const bool given = std::any_of(findings_.begin(), findings_.end(), [&](const Finding& finding) {
    return finding.At == item.At && finding.Text == text;
  });
  if (!given) findings_.push_back({Severity::Error, item.At, std::move(text), "registry-content"});
  return true;
}

void ReadBackCheck::run(ReadBack* out) {
  for (const Item& item : items_) {
    // The repositories are named to the client before open, for the targets as well as the
    // sources.
    if (item.SourceValid) client_.use(item.Source.Domain, item.Source.Repository);
    if (item.TargetValid) client_.use(item.Target.Domain, item.Target.Repository);
  }
  client_.open();
  // The sources as they are now, each image's config read for a single one.
  std::vector<std::pair<ImageRef, std::string>> sources;
  for (const Item& item : items_) {
    if (item.SourceValid) sources.emplace_back(item.Source, item.Source.Tag);
  }
  fetch(sources, {.Head = false, .Configs = true}, &manifests_);
  // Whether each target is there, and its digest: a HEAD, which costs no
  // pull. One whose digest is its source's holds the source's very
  // manifest, read already.
  std::vector<std::pair<ImageRef, std::string>> targets;
  for (const Item& item : items_) {
    if (item.TargetValid) targets.emplace_back(item.Target, item.Target.Tag);
  }
  fetch(targets, {.Head = true, .Configs = false}, &heads_);
  std::vector<std::pair<ImageRef, std::string>> byDigest;
  for (const Item& item : items_) {
    if (!item.TargetValid) continue;
    const auto head = heads_.find(key(item.Target, item.Target.Tag));
    // No digest is recorded for such a target; prove finds the cause, missing or unanswered, in
    // heads_ itself.
    if (head == heads_.end() || !head->second.Found) continue;
    // Reading by digest gets the manifest that the HEAD saw, even if the tag is moved in between.
    const std::string reference =
        head->second.Digest.empty() ? item.Target.Tag : head->second.Digest;
    targetDigests_[key(item.Target, item.Target.Tag)] = reference;
    const ManifestRead* source =
        item.SourceValid ? read(key(item.Source, item.Source.Tag)) : nullptr;
    // The empty check keeps a HEAD without a digest from matching a source whose digest is empty
    // too.
    if (source != nullptr && source->Found && !head->second.Digest.empty() &&
        source->Digest == head->second.Digest) {
      // Stored under the target's key, so that prove finds it like a manifest that was fetched.
      // Copying from the map into itself is sound, as the insertion leaves source pointing at its
      // element.
      manifests_.try_emplace(key(item.Target, reference), *source);
      continue;
    }
    byDigest.emplace_back(item.Target, reference);
  }
  // This has to come before the comparison below, which reads the targets' manifests from the same
  // map.
  fetch(byDigest, {.Head = false, .Configs = true}, &manifests_);
  // Where a platform's image differs from the source's: whether the
  // source's repository holds the target's image (a HEAD), and, where the
  // client converted the source's media types, the images of both sides,
  // whose layers are compared.
  std::vector<std::pair<ImageRef, std::string>> sourceHeads;
  std::vector<std::pair<ImageRef, std::string>> children;
  for (const Item& item : items_) {
    if (!item.TargetValid || !item.SourceValid) continue;
    const auto digest = targetDigests_.find(key(item.Target, item.Target.Tag));
    if (digest == targetDigests_.end()) continue;
    const ManifestRead* target = read(key(item.Target, digest->second));
    const ManifestRead* source = read(key(item.Source, item.Source.Tag));
    if (target == nullptr || source == nullptr || !target->Found || !source->Found) continue;
    // Prove computes the same condition; the two must stay alike, or it would look for children or
    // HEADs that were not fetched.
    const bool converted =
        isDockerMediaType(source->Body.MediaType) && !isDockerMediaType(target->Body.MediaType);
    const Images sourceImages = imagesOf(*source, nullptr);
    const Images targetImages = imagesOf(*target, source);
    for (const std::string& platform : item.Asked) {
      const std::string from = digestFor(sourceImages, platform);
      const std::string to = digestFor(targetImages, platform);
      // A platform the target lacks is reported by prove as "other platforms", and equal digests
      // need no further evidence. An empty from goes on: the target has an image there that the
      // source does not list.
      if (to.empty() || from == to) continue;
      if (converted) {
        // A single image's layers are in the manifest already read, so only images under an index
        // have to be fetched.
        if (source->Body.Kind == ManifestKind::Index && !from.empty()) {
          children.emplace_back(item.Source, from);
        }
        if (target->Body.Kind == ManifestKind::Index) children.emplace_back(item.Target, to);
      } else if (startDigest(item) == nullptr) {
        sourceHeads.emplace_back(item.Source, to);
      }
    }
  }
  fetch(sourceHeads, {.Head = true, .Configs = false}, &moved_);
  fetch(children, {.Head = false, .Configs = false}, &manifests_);

  std::vector<Finding> registryFindings;
  // Closed before the verdicts, which ask the client only whether a registry failed.
  for (RegistryFinding& finding : client_.close()) {
    registryFindings.push_back({Severity::Error, {}, std::move(finding.Text), finding.Name});
  }
  for (const Item& item : items_) {
    TagProof& proof = out->Tags[item.Tag].Proof;
    // Must run before the search in findings_ below, because it is what adds the registry-content
    // finding.
    prove(item, &proof);
    if (proof.State == Proof::Proven) continue;
    // Said already, by the registry-content finding.
    if (proof.Reason == "not readable" &&
        std::any_of(findings_.begin(), findings_.end(), [&item](const Finding& finding) {
          return finding.At == item.At && finding.Name == "registry-content";
        })) {
      continue;
    }
    // The name is picked by the reason's exact text. Rewording a reason in prove without changing
    // it here would turn, say, "missing" into target-unreadable; rebuildMends compares the same
    // texts.
    const char* const name = proof.Reason == "missing"                      ? "target-missing"
                             : proof.Reason == "other platforms"            ? "target-platforms"
                             : proof.Reason == "other content"              ? "target-content"
                             : proof.Reason == "source moved since the run" ? "source-moved"
                                                                            : "target-unreadable";
    findings_.push_back({Severity::Error, item.At,
                         concat({out->Tags[item.Tag].Target, ": ", proofText(proof)}), name});
  }
  for (Finding& finding : registryFindings) out->Findings.push_back(std::move(finding));
  std::stable_sort(findings_.begin(), findings_.end(),
                   [](const Finding& a, const Finding& b) { return a.At.Line < b.At.Line; });
  for (Finding& finding : findings_) out->Findings.push_back(std::move(finding));
  out->ManifestGets = client_.manifestGets();
}

// Checks run from the target to the source, then to platforms and content, and the first that
// fails gives the verdict. What was filled in before it, such as digests and DigestChanges, stays
// in the proof.
void ReadBackCheck::prove(const Item& item, TagProof* proof) {
  // Added first, so a tag that cannot be read still lists the platforms asked for, with empty
  // digests.
  for (const std::string& platform : item.Asked) proof->Platforms.push_back({platform, {}, {}});
  const auto unread = [proof](std::string detail) {
    proof->State = Proof::Unknown;
    proof->Reason = "not readable";
    proof->Detail = std::move(detail);
  };
  const auto unproven = [proof](std::string reason, std::string detail) {
    proof->State = Proof::Unproven;
    proof->Reason = std::move(reason);
    proof->Detail = std::move(detail);
  };
  constexpr std::string_view kNotItsDigest =
      "a registry sent content that does not match its digest";
  if (!item.TargetValid) return unread("the target is not a valid reference");
  if (client_.failed(item.Target.Domain)) {
    return unread(concat({item.Target.Domain, " cannot be asked"}));
  }
  const auto head = heads_.find(key(item.Target, item.Target.Tag));
  // No entry means that fetch left the request out or got no answer for it; neither shows that the
  // tag is absent.
  if (head == heads_.end() || head->second.Trouble) {
    return unread("the target's registry gave no answer");
  }
  // Comes before the Found test, so that content with a wrong digest is not reported as a missing
  // tag.
  if (contentFinding(item, item.Target, &head->second)) return unread(std::string(kNotItsDigest));
  if (!head->second.Found) return unproven("missing", head->second.Problem);
  proof->TargetDigest = head->second.Digest;
  // The entry exists by now: run records one for each valid target whose HEAD was found.
  const ManifestRead* target =
      read(key(item.Target, targetDigests_[key(item.Target, item.Target.Tag)]));
  if (contentFinding(item, item.Target, target)) return unread(std::string(kNotItsDigest));
  if (target == nullptr || target->Trouble) return unread("the target's registry gave no answer");
  // The HEAD did find the tag, so a failed read here leaves it unknown and not missing.
  if (!target->Found) return unread(concat({"the target cannot be read: ", target->Problem}));
  if (!item.SourceValid || client_.failed(item.Source.Domain)) {
    return unread("the source cannot be asked");
  }
  const ManifestRead* source = read(key(item.Source, item.Source.Tag));
  if (contentFinding(item, item.Source, source)) return unread(std::string(kNotItsDigest));
  if (source == nullptr || source->Trouble) return unread("the source's registry gave no answer");
  if (!source->Found) {
    return unread(
        concat({"the source ", refText(item.Source), " cannot be read: ", source->Problem}));
  }
  proof->SourceDigest = source->Digest;
  const Images sourceImages = imagesOf(*source, nullptr);
  const Images targetImages = imagesOf(*target, source);
  for (PlatformDigests& platform : proof->Platforms) {
    platform.Source = digestFor(sourceImages, platform.Platform);
    platform.Target = digestFor(targetImages, platform.Platform);
  }
  // What became of the digest, whatever else is found.
  const bool converted =
      isDockerMediaType(source->Body.MediaType) && !isDockerMediaType(target->Body.MediaType);
  // Two empty digests do not count as a kept digest.
  proof->DigestKept = !proof->SourceDigest.empty() && proof->SourceDigest == proof->TargetDigest;
  if (!proof->DigestKept) {
    std::vector<std::string>& changes = proof->DigestChanges;
    if (converted) changes.push_back("media types converted");
    if (source->Body.Kind == ManifestKind::Index && target->Body.Kind == ManifestKind::Image) {
      changes.push_back("one image for an index");
    }
    platformChanges(namesOf(sourceImages), namesOf(targetImages), &changes);
    const std::size_t before = attestationsOf(source->Body);
    const std::size_t after = attestationsOf(target->Body);
    // Only a change between none and some is named: going from 2 attestations to 1 adds neither
    // text.
    if (after > 0 && before == 0) changes.push_back("attestations added");
    if (before > 0 && after == 0) changes.push_back("attestations left out");
    // Gives digestText something to say when the digest differs and none of the checks above saw
    // why.
    if (changes.empty()) changes.push_back("another index");
  }
  const std::vector<std::string> has = namesOf(targetImages);
  // Compared with what the tag asks for, not with the source: a source with amd64, arm64 and s390x
  // is fine for a tag that asks for amd64 and arm64. Order does not count, hence the sorted
  // copies.
  if (sortedCopy(has) != sortedCopy(item.Asked)) {
    return unproven("other platforms",
                    concat({"it has ", has.empty() ? std::string("none") : joinShown(has),
                            ", the tag asks for ", joinShown(item.Asked)}));
  }
  std::vector<std::string> other;
  std::vector<std::string> movedAway;
  std::vector<std::string> notRead;
  // Null when the child manifest was not read or is not an image. For a single image the digest is
  // ignored and the top manifest's own layers are given.
  const auto layers = [this](const ImageRef& ref, const ManifestRead& top,
                             const std::string& digest) -> const std::vector<std::string>* {
    if (top.Body.Kind == ManifestKind::Image) return &top.Body.Layers;
    const ManifestRead* child = read(key(ref, digest));
    if (child == nullptr || !child->Found || child->Body.Kind != ManifestKind::Image) {
      return nullptr;
    }
    return &child->Body.Layers;
  };
  const std::string* before = startDigest(item);
  for (const PlatformDigests& platform : proof->Platforms) {
    // Equal digests mean equal content, so the platform is settled. An empty source digest is
    // excluded, as it means that the source has no such image.
    if (!platform.Source.empty() && platform.Source == platform.Target) continue;
    const std::string pair =
        concat({platform.Platform, " ", platform.Target, ", the source's ",
                platform.Source.empty() ? std::string("none") : platform.Source});
    if (converted) {
      // The client wrote the images anew in OCI's types: the same layers
      // are the same content.
      const auto* from =
          platform.Source.empty() ? nullptr : layers(item.Source, *source, platform.Source);
      const auto* to = layers(item.Target, *target, platform.Target);
      // The lists must agree in length and order as well as in their items.
      if (from != nullptr && to != nullptr && *from == *to) continue;
      // An image that should exist but was not read leaves the platform open. A platform the
      // source does not have at all is a real difference and goes to other.
      if ((from == nullptr && !platform.Source.empty()) || to == nullptr) {
        notRead.push_back(platform.Platform);
      } else {
        other.push_back(concat({pair, " (other layers)"}));
      }
      continue;
    }
    if (before != nullptr) {
      (*before != source->Digest ? movedAway : other).push_back(pair);
      continue;
    }
    // Without a start digest, the source's repository still holding the target's image is taken as
    // the sign that the tag once named it. A request that met trouble leaves the question open.
    const auto held = moved_.find(key(item.Source, platform.Target));
    if (held != moved_.end() && held->second.Found) {
      movedAway.push_back(pair);
    } else if (held != moved_.end() && held->second.Trouble) {
      notRead.push_back(platform.Platform);
    } else {
      other.push_back(pair);
    }
  }
  // The order ranks the results: one platform with other content outweighs others that moved or
  // could not be read, and those unread only count when nothing worse was found.
  if (!other.empty()) return unproven("other content", joinShown(other));
  if (!movedAway.empty()) {
    return unproven(
        "source moved since the run",
        before != nullptr
            ? concat({refText(item.Source), " was ", *before, " as the run started and is ",
                      source->Digest, " now: ", joinShown(movedAway)})
            : concat({refText(item.Source),
                      " now names other images; its repository still holds the target's: ",
                      joinShown(movedAway)}));
  }
  if (!notRead.empty()) {
    return unread(concat({"the images of ", joinShown(notRead), " cannot be compared"}));
  }
  // Reached only when the platforms match and none of them ended up in the three lists.
  proof->State = Proof::Proven;
}

// The pushed tags: each line named against the list, a tag the list does
// not name known not readable at once.
std::vector<Item> itemsOf(const Config* list, const std::string& listProblem,
                          const std::vector<PushedLine>& lines, ReadBack* out) {
  // Adds one entry to out->Tags for each line, in the lines' order, also for lines that yield no
  // item. unprovenTags depends on this to pair the tags with the lines again.
  std::vector<Item> items;
  const std::vector<PushedTag> pushed =
      list == nullptr ? std::vector<PushedTag>() : findPushedTags(*list, lines);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    VerifiedTag tag;
    tag.Line = lines[k].Line;
    const Mark at{static_cast<std::size_t>(lines[k].Line), 1};
    // The null test comes first because pushed is empty without a list and must not be indexed.
    if (list == nullptr || !pushed[k].InList) {
      tag.Proof.Reason = "not readable";
      tag.Proof.Detail = list == nullptr ? listProblem : pushed[k].Problem;
      out->Findings.push_back({Severity::Error, at,
                               concat({"the pushed tag cannot be read back: ", tag.Proof.Detail}),
                               "target-unreadable"});
      out->Tags.push_back(std::move(tag));
      continue;
    }
    const Image& image = list->Images[pushed[k].Image];
    const Tag& listed = image.Tags[pushed[k].Tag];
    tag.Target = targetReference(list->Target, image.Name, listed.Tag);
    tag.Source = concat({sourceOf(image), ":", listed.Tag});
    Item item;
    // Taken before the tag is appended below, so it is the index that the tag will get.
    item.Tag = out->Tags.size();
    item.At = at;
    // A reference that does not parse is no finding here; the item is kept, and prove turns the
    // flag into a "not readable" verdict.
    item.SourceValid = !parseImageRef(tag.Source, &item.Source).failed();
    item.TargetValid = !parseImageRef(tag.Target, &item.Target).failed();
    item.Asked = askedPlatforms(listed);
    items.push_back(std::move(item));
    out->Tags.push_back(std::move(tag));
  }
  return items;
}

ReadBack readBackBy(const Config* list, const std::string& listProblem,
                    const std::vector<PushedLine>& lines, const SourceDigests* atStart,
                    RegistryClient& client) {
  ReadBack out;
  std::vector<Item> items = itemsOf(list, listProblem, lines, &out);
  // Set aside so that run's findings come first; the stable sort below keeps that order among
  // findings of the same line.
  std::vector<Finding> unknown = std::move(out.Findings);
  out.Findings.clear();
  // When no line matched the list, the client is not opened.
  if (!items.empty()) {
    ReadBackCheck check(std::move(items), atStart, client);
    check.run(&out);
  }
  // In the log's order, the registries' own first.
  for (Finding& finding : unknown) out.Findings.push_back(std::move(finding));
  std::stable_sort(out.Findings.begin(), out.Findings.end(),
                   [](const Finding& a, const Finding& b) { return a.At.Line < b.At.Line; });
  return out;
}

}  // namespace

// Reads back through a transport and credentials of the caller's choosing, with a client that
// lives for this call only.
ReadBack readBackWith(const Config* list, const std::string& listProblem,
                      const std::vector<PushedLine>& lines,
                      const std::vector<std::string>& insecureHosts, const SourceDigests* atStart,
                      HttpTransport& transport, const CredentialLookup& credentials) {
  RegistryClient client(transport, credentials, ClientOptions{insecureHosts});
  return readBackBy(list, listProblem, lines, atStart, client);
}

ReadBack readBack(const Config* list, const std::string& listProblem,
                  const std::vector<PushedLine>& lines, const RegistryAsk& ask,
                  const SourceDigests* atStart) {
  ReadBack out;
  withRealRegistries(ask, [&](HttpTransport& transport, const CredentialLookup& credentials) {
    out =
        readBackWith(list, listProblem, lines, ask.InsecureHosts, atStart, transport, credentials);
  });
  return out;
}

// Covers the sources of the whole list, since it takes no pushed lines. A source that cannot be
// parsed, asked or found is simply left out, and startDigest then gives null for it.
SourceDigests readSourceDigests(const Config& list, const RegistryAsk& ask) {
  SourceDigests digests;
  std::vector<ImageRef> sources;
  for (const Image& image : list.Images) {
    for (const Tag& tag : image.Tags) {
      ImageRef ref;
      if (!parseImageRef(concat({sourceOf(image), ":", tag.Tag}), &ref).failed()) {
        sources.push_back(std::move(ref));
      }
    }
  }
  // With nothing to ask, the registries are not set up at all.
  if (sources.empty()) return digests;
  withRealRegistries(ask, [&](HttpTransport& transport, const CredentialLookup& credentials) {
    RegistryClient client(transport, credentials, ClientOptions{ask.InsecureHosts});
    for (const ImageRef& ref : sources) client.use(ref.Domain, ref.Repository);
    client.open();
    std::vector<ManifestAsk> asks;
    std::set<std::string> seen;
    for (const ImageRef& ref : sources) {
      if (client.failed(ref.Domain) || !seen.insert(refText(ref)).second) continue;
      asks.push_back({ref.Domain, ref.Repository, ref.Tag});
    }
    client.readManifests(
        asks, {.Head = true, .Configs = false}, [&](std::size_t i, ManifestRead&& got) {
          if (!got.Found || got.Digest.empty()) return;
          // Has to be spelled as refText spells the source, because startDigest looks it up by
          // that text.
          digests[concat({asks[i].Domain, "/", asks[i].Repository, ":", asks[i].Reference})] =
              std::move(got.Digest);
        });
    client.close();
  });
  return digests;
}

// A tag in an unknown state is not mendable, since nothing shows that its content is wrong.
bool rebuildMends(const TagProof& proof) {
  if (proof.State != Proof::Unproven) return false;
  return proof.Reason == "missing" || proof.Reason == "other platforms" ||
         proof.Reason == "other content" || proof.Reason == "source moved since the run";
}

// The result points into back.Tags, so back must outlive it and keep its tags in place. Mendable
// has the shape of the list: Mendable[i][j] belongs to tag j of image i, and null means that no
// rebuild is called for.
UnprovenTags unprovenTags(const Config& list, const std::vector<PushedLine>& lines,
                          const ReadBack& back) {
  UnprovenTags out;
  out.Mendable.resize(list.Images.size());
  for (std::size_t i = 0; i < list.Images.size(); ++i) {
    out.Mendable[i].assign(list.Images[i].Tags.size(), nullptr);
  }
  const std::vector<PushedTag> pushed = findPushedTags(list, lines);
  for (std::size_t k = 0; k < back.Tags.size(); ++k) {
    const VerifiedTag& tag = back.Tags[k];
    if (tag.Proof.State == Proof::Proven) continue;
    // A tag is named by its line as the read-back named it; a read-back of
    // other lines names none.
    const bool named = pushed.size() == back.Tags.size() && pushed[k].InList;
    if (named && rebuildMends(tag.Proof)) {
      const VerifiedTag*& place = out.Mendable[pushed[k].Image][pushed[k].Tag];
      // If a tag was pushed on several lines, the first mendable one stands for it.
      if (place == nullptr) place = &tag;
      continue;
    }
    // A tag that is not named keeps only its line; the zeros are no real place, and InList being
    // false says so.
    out.Unknown.push_back({&tag, named ? pushed[k] : PushedTag{tag.Line, false, 0, 0, {}}});
  }
  std::erase_if(out.Unknown, [&out](const UnprovenTags::NotKnown& unknown) {
    return unknown.Place.InList && out.Mendable[unknown.Place.Image][unknown.Place.Tag] != nullptr;
  });
  return out;
}

// A tag that is absent reads "not proven: missing", with the registry's detail in brackets if
// there is one.
std::string proofText(const TagProof& proof) {
  if (proof.State == Proof::Proven) return "proven";
  return concat({proof.State == Proof::Unproven ? "not proven: " : "not known: ", proof.Reason,
                 proof.Detail.empty() ? std::string() : concat({" (", proof.Detail, ")"})});
}

// Empty when no target digest was read. A converted tag gives, for example, "new digest sha256:bb
// (the source's is sha256:aa): media types converted".
std::string digestText(const TagProof& proof) {
  if (proof.DigestKept) return concat({"keeps the source's digest ", proof.TargetDigest});
  if (proof.TargetDigest.empty()) return {};
  // The source's digest is still empty when prove stopped before it had read the source.
  return concat({"new digest ", proof.TargetDigest, " (the source's is ",
                 proof.SourceDigest.empty() ? std::string("not known") : proof.SourceDigest,
                 "): ", joinShown(proof.DigestChanges)});
}

}  // namespace republish
