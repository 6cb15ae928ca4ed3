// The questions put to the registries about a list, in batches: each
// registry's challenge and login, then the sources' and targets' manifests,
// judged into findings and the targets' freshness.

#include "remote/remote_check.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "list/tag_step.h"
#include "registry/manifest.h"
#include "registry/ref.h"

namespace republish {

namespace {

// A manifest read (or not), once its read is done.
struct Fetched : ManifestRead {
  // Set in the callback of a read. Looking a key up with [] makes an entry too, so Done is what
  // tells a read from a mere lookup when fetchManifests decides what to skip.
  bool Done = false;
};

// A tag asked about (or, with Tracks, a rule whose source's tags are
// listed). Its references are made when needed from its image's, which are
// the same for all its tags: a long list keeps no copies of them.
struct TagWork {
  // Indexes both config_.Images and repositories_, which are sized alike.
  std::size_t ImageIndex = 0;
  std::size_t TagIndex = 0;  // with Tracks, the rule's
  bool SourceValid = false;
  // Stays false without Stale, as targets are then not parsed at all.
  bool TargetValid = false;
};

// The repositories of an image's source and target, from its first tag
// whose reference is valid.
struct ImageRepositories {
  ImageRef Source;
  ImageRef Target;
};

// Serves one run: the work items are collected first, naming to the client the registries and
// repositories to come, then the client is opened, the questions are put, and the client is closed
// before the findings are gathered. The report is moved out at the end, so an object cannot be run
// twice.
class RemoteCheck {
 public:
  RemoteCheck(const Config& config, const DecodeDetails& details, const RemoteOptions& options,
              RegistryClient& client)
      : config_(config), details_(details), options_(options), client_(client) {}

  RemoteReport run();

 private:
  Mark tagMark(std::size_t image, std::size_t tag) const;
  Mark platformMark(std::size_t image, std::size_t tag, std::size_t platform) const;
  void collect();
  void collectTracked();
  // A work item's references: its source (with Tracks, its tag "latest")
  // and its target.
  ImageRef sourceRef(const TagWork& item) const {
    const ImageRef& repository = repositories_[item.ImageIndex].Source;
    // With Tracks, TagIndex counts rules and must not index the image's Tags, hence the fixed tag.
    return {repository.Domain, repository.Repository,
            options_.Tracks != nullptr ? std::string("latest")
                                       : config_.Images[item.ImageIndex].Tags[item.TagIndex].Tag};
  }
  ImageRef targetRef(const TagWork& item) const {
    const ImageRef& repository = repositories_[item.ImageIndex].Target;
    return {repository.Domain, repository.Repository,
            config_.Images[item.ImageIndex].Tags[item.TagIndex].Tag};
  }
  void use(const ImageRef& ref, bool valid);
  void listTags();
  // Fetches the manifests keyed "domain/repository@reference" not yet done.
  void fetchManifests(const std::vector<std::pair<ImageRef, std::string>>& wanted,
                      const ManifestReadOptions& how, std::map<std::string, Fetched>* into);
  // Each source once, however many tags ask for it, in the list's order.
  void planSources();
  // "domain/repository@tag" of sources_[source].
  std::string sourceKey(std::size_t source) const;
  // Reads sources_[begin, end); each is judged as it arrives, and (with
  // Stale) kept for the targets' judgement.
  void readSources(std::size_t begin, std::size_t end);
  // The findings of work item w's source from what its read gave, in
  // sourceFindings_: kept only if its registry is still asked at the end.
  void judgeSource(std::size_t w, const ManifestRead& fetched);
  // With Predict: the note on whether work item w's target will keep its
  // source's digest, from what the source's read gave.
  void predictDigest(std::size_t w, const ManifestRead& fetched,
                     const std::vector<std::string>& has);
  // The targets of work items [begin, end).
  void judgeTargets(std::size_t begin, std::size_t end);
  // Warns of each target repository of work that the registry says is not
  // there (each once).
  void findMissingRepositories(std::span<const TagWork> work, std::size_t begin,
                               std::map<std::string, Fetched>& heads);
  // Of each source registry that said what its pull budget is, what remains
  // against the manifest pulls a run makes of it: BuildKit resolves each
  // tag's index, then each platform's image.
  void notePullBudgets();
  void judgeInChunks();
  // The layers of one platform of a fetched manifest, or nullptr when not
  // known (yet); *childKey names the child to fetch.
  const std::vector<std::string>* layersFor(const ImageRef& ref, const Fetched& top,
                                            const std::string& platform, std::string* childKey,
                                            std::string* childDigest);
  std::vector<std::string> platformsOf(const ManifestRead& fetched) const;
  // Gives work item w a registry-content finding for what fetched holds
  // (once per text); whether it holds one.
  bool contentFinding(std::size_t w, const ImageRef& ref, const Fetched& fetched);

  // In work items, not sources: 2500 tags are judged as [0, 1000), [1000, 2000) and [2000, 2500).
  static constexpr std::size_t kChunk = 1000;

  // The reference is a tag or a digest. With an empty one the key stands for the repository
  // itself, as in probedRepositories_.
  static std::string key(const ImageRef& ref, std::string_view reference) {
    return concat({ref.Domain, "/", ref.Repository, "@", reference});
  }

  // Held by reference, like the three below: the caller keeps them alive until run returns.
  const Config& config_;
  const DecodeDetails& details_;
  const RemoteOptions& options_;
  RegistryClient& client_;
  // A position here is the work item number w that tagFindings_, sourceFindings_ and sameSource_
  // go by, so the order must not change once collecting is done.
  std::vector<TagWork> work_;
  // The sources to read, each once however many tags ask for it, in the
  // order of the first tag that does: its first and last work items; and
  // by work item, the next with the same source (kNone after the last).
  struct PlannedSource {
    std::size_t First = 0;
    // Also tells judgeInChunks how long the source's manifest must be kept.
    std::size_t Last = 0;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<PlannedSource> sources_;
  // Chains the work items of one source from its First to its Last, so that judging them needs no
  // list per source.
  std::vector<std::size_t> sameSource_;
  // With Stale: sources, targets and children.
  std::map<std::string, Fetched> manifests_;
  // From the key of a target's tag to the reference its manifest is kept under in manifests_: the
  // digest its HEAD gave, or the tag where it gave none. Emptied after each chunk.
  std::map<std::string, std::string> targetDigests_;
  std::vector<ImageRepositories> repositories_;  // by image
  // By work item, those that have any.
  std::map<std::size_t, std::vector<Finding>> tagFindings_;
  // Holds also the repositories known to be there because a tag of theirs was found. It outlives
  // the chunks, so a repository spread over several is asked about once at most.
  std::set<std::string> probedRepositories_;  // target repositories asked whether there
  // Apart from tagFindings_ because they are provisional: a registry may fail after some of its
  // sources were judged, and run then leaves these out.
  std::map<std::size_t, std::vector<Finding>> sourceFindings_;
  RemoteReport report_;
};

// Falls back from the tag's own place to its record's, where a Line of 0 means that no place is
// known. Marks that do not reach this image or tag give an empty mark instead of reading past
// their end.
Mark RemoteCheck::tagMark(std::size_t image, std::size_t tag) const {
  const auto& images = details_.Marks.ImageItems;
  if (image >= images.size() || tag >= images[image].TagItems.size()) return {};
  const TagMarks& marks = images[image].TagItems[tag];
  return marks.Tag.Line > 0 ? marks.Tag : marks.Record;
}

// The platform is counted as written in the tag's Platforms, so a caller must not sort or thin out
// its list before taking an index from it.
Mark RemoteCheck::platformMark(std::size_t image, std::size_t tag, std::size_t platform) const {
  const auto& images = details_.Marks.ImageItems;
  if (image >= images.size() || tag >= images[image].TagItems.size()) return {};
  const TagMarks& marks = images[image].TagItems[tag];
  if (platform < marks.PlatformItems.size() && marks.PlatformItems[platform].Line > 0) {
    return marks.PlatformItems[platform];
  }
  return tagMark(image, tag);
}

// Makes a work item of every tag, even one whose references are invalid: the flags keep it from
// being asked about, and with Stale judgeTargets still gives it a verdict.
void RemoteCheck::collect() {
  std::size_t tags = 0;
  for (const Image& image : config_.Images) tags += image.Tags.size();
  work_.reserve(tags);
  repositories_.resize(config_.Images.size());
  for (std::size_t i = 0; i < config_.Images.size(); ++i) {
    const Image& image = config_.Images[i];
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      TagWork item;
      item.ImageIndex = i;
      item.TagIndex = j;
      const std::string& tag = image.Tags[j].Tag;
      std::vector<Finding> findings;
      ImageRef source;
      ImageRef target;
      // Parsed with its tag although only the repository is kept by image, since one tag of an
      // image may be invalid while the next is fine.
      Error err = parseImageRef(concat({sourceOf(image), ":", tag}), &source);
      item.SourceValid = !err.failed();
      if (err.failed()) {
        findings.push_back({Severity::Error, tagMark(i, j),
                            concat({"the source cannot be asked for: ", err.Message}),
                            "bad-reference"});
      }
      if (options_.Stale) {
        err = parseImageRef(targetReference(config_.Target, image.Name, tag), &target);
        item.TargetValid = !err.failed();
        if (err.failed()) {
          findings.push_back({Severity::Error, tagMark(i, j),
                              concat({"the target cannot be asked for: ", err.Message}),
                              "bad-reference"});
        }
      }
      use(source, item.SourceValid);
      use(target, item.TargetValid);
      ImageRepositories& repositories = repositories_[i];
      // An empty Domain means not yet taken. The first valid reference serves the whole image, as
      // its tags differ in nothing but the tag.
      if (item.SourceValid && repositories.Source.Domain.empty()) repositories.Source = source;
      if (item.TargetValid && repositories.Target.Domain.empty()) repositories.Target = target;
      // The item's number is the size of work_ before it is added, so this has to come before the
      // push_back.
      if (!findings.empty()) tagFindings_[work_.size()] = std::move(findings);
      work_.push_back(item);
    }
  }
}

// A registry that is asked (as its challenge tells whether it can be), and
// the repository its logins are for when the reference is valid.
void RemoteCheck::use(const ImageRef& ref, bool valid) {
  client_.use(ref.Domain);
  if (valid) client_.use(ref.Domain, ref.Repository);
}

// Makes one work item per usable rule instead of one per tag. Rules passed over here get no item
// and no finding, and their place in the report stays as set up below.
void RemoteCheck::collectTracked() {
  const std::vector<ImageTrack>& tracks = *options_.Tracks;
  repositories_.resize(config_.Images.size());
  // Both are sized by rule before anything is asked, so that a rule skipped, refused or cut short
  // reads as not listed, which differs from a rule listed with no tags.
  report_.Listed.assign(tracks.size(), false);
  report_.SourceTags.resize(tracks.size());
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const ImageTrack& track = tracks[k];
    // TracksUnusable may be shorter than the rules, and is empty by default: a rule beyond its end
    // counts as usable.
    if (!track.Present || !track.Problems.empty() ||
        (k < options_.TracksUnusable.size() && options_.TracksUnusable[k])) {
      continue;
    }
    // Used as an index unchecked: a rule that is present and has no problems must name an image of
    // the list.
    const Image& image = config_.Images[track.Image];
    TagWork item;
    item.ImageIndex = track.Image;
    item.TagIndex = k;
    std::vector<Finding> findings;
    // Any valid tag will do: only the repository is asked for.
    ImageRef source;
    const Error err = parseImageRef(concat({sourceOf(image), ":latest"}), &source);
    item.SourceValid = !err.failed();
    if (err.failed()) {
      // There is no tag to point at, so the finding stands at the rule itself.
      findings.push_back({Severity::Error, track.Rule.At,
                          concat({"the source cannot be asked for: ", err.Message}),
                          "bad-reference"});
    }
    use(source, item.SourceValid);
    if (item.SourceValid) repositories_[track.Image].Source = source;
    if (!findings.empty()) tagFindings_[work_.size()] = std::move(findings);
    work_.push_back(item);
  }
}

void RemoteCheck::listTags() {
  std::vector<TagsAsk> asks;
  // Items with an invalid source get no ask, so the two countings drift apart: with items 0, 1 and
  // 2 of which 1 is invalid, askedFor is {0, 2} and the answer to ask 1 belongs to item 2.
  std::vector<std::size_t> askedFor;  // the work item of each ask
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const TagWork& item = work_[w];
    if (!item.SourceValid) continue;
    asks.push_back({sourceRef(item).Domain, sourceRef(item).Repository});
    askedFor.push_back(w);
  }
  client_.listTags(asks, [&](std::size_t i, TagListing&& listing) {
    const std::size_t w = askedFor[i];
    const TagWork& item = work_[w];
    const Mark at = (*options_.Tracks)[item.TagIndex].Rule.At;
    const std::string source = sourceOf(config_.Images[item.ImageIndex]);
    // Makes an entry even where no finding follows. That does no harm, as run adds nothing for an
    // empty one.
    std::vector<Finding>& findings = tagFindings_[w];
    switch (listing.State) {
      case ListingState::Listed:
        report_.Listed[item.TagIndex] = true;
        report_.SourceTags[item.TagIndex] = std::move(listing.Tags);
        break;
      // No finding for the rule: what is wrong with a registry as a whole comes from client_.close
      // in run. Listed stays false.
      case ListingState::Trouble:
        break;
      case ListingState::Refused:
        findings.push_back(
            {Severity::Error, at,
             concat({"the tags of ", source, " cannot be listed: ", listing.Problem}),
             "source-missing"});
        break;
      case ListingState::Unreadable:
        findings.push_back({Severity::Error, at,
                            concat({sourceRef(item).Domain, " answered for the tags of ", source,
                                    " with a list that cannot be read"}),
                            "bad-manifest"});
        break;
      // What did arrive of the list is not handed on, and Listed stays false, so that no rule
      // selects from a part of the tags as if it were the whole.
      case ListingState::Partial:
        findings.push_back(
            {Severity::Error, at,
             concat({"the tags of ", source, " cannot be listed whole: ", listing.Problem}),
             "source-missing"});
        break;
    }
  });
}

void RemoteCheck::fetchManifests(const std::vector<std::pair<ImageRef, std::string>>& wanted,
                                 const ManifestReadOptions& how,
                                 std::map<std::string, Fetched>* into) {
  std::vector<ManifestAsk> asks;
  std::vector<std::string> names;
  // Done is set only when the answers come, after this loop, so it cannot catch a key wanted twice
  // in the same call. This set does.
  std::set<std::string> seen;
  for (const auto& [ref, reference] : wanted) {
    std::string name = key(ref, reference);
    // The order counts: a failed registry is passed over before an entry is made for it, while the
    // lookup of Done leaves an empty entry that the callback fills later.
    if (client_.failed(ref.Domain) || (*into)[name].Done || !seen.insert(name).second) continue;
    asks.push_back({ref.Domain, ref.Repository, reference});
    names.push_back(std::move(name));
  }
  client_.readManifests(asks, how, [&](std::size_t i, ManifestRead&& read) {
    Fetched& fetched = (*into)[names[i]];
    // Assigns the ManifestRead part alone, which is why Done is set separately.
    static_cast<ManifestRead&>(fetched) = std::move(read);
    fetched.Done = true;
  });
}

// Runs after the client is opened, as it leaves out the sources of registries that failed by then.
// A work item left out is in no chain, so judgeSource is not called for it.
void RemoteCheck::planSources() {
  // Each image's source repository by number, the images of one alike.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> numbers;
  std::vector<std::size_t> repositoryOf(repositories_.size());
  for (std::size_t i = 0; i < repositories_.size(); ++i) {
    const ImageRef& source = repositories_[i].Source;
    // The size is taken before the insertion, so a new repository gets the next free number:
    // images from repositories A, B, A are numbered 0, 1, 0. Images without a valid source share
    // the number of the empty pair, which does no harm as their items are skipped below.
    repositoryOf[i] =
        numbers.try_emplace({source.Domain, source.Repository}, numbers.size()).first->second;
  }
  // Small on purpose: a number and a view into the configuration, where a text key would copy
  // domain, repository and tag for each tag of a long list.
  struct Key {
    std::size_t Repository = 0;
    std::string_view Tag;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      // The multiplier is odd, so with a 64-bit size_t different repository numbers give different
      // products. The same tag in many repositories, such as latest, therefore does not fall on
      // one hash.
      return std::hash<std::string_view>()(key.Tag) ^ (key.Repository * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash> byKey;
  sameSource_.assign(work_.size(), kNone);
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const TagWork& item = work_[w];
    if (!item.SourceValid || client_.failed(repositories_[item.ImageIndex].Source.Domain)) {
      continue;
    }
    const Key key{repositoryOf[item.ImageIndex],
                  config_.Images[item.ImageIndex].Tags[item.TagIndex].Tag};
    // The number offered is the place the new source takes by the push_back below. As items are
    // walked in order, sources_ comes out sorted by First, which judgeInChunks relies on.
    const auto [at, added] = byKey.try_emplace(key, sources_.size());
    if (added) {
      sources_.push_back({w, w});
      continue;
    }
    // Appends to the chain. Were items 0, 3 and 7 to share a source, First is 0, Last is 7,
    // sameSource_[0] is 3, sameSource_[3] is 7 and sameSource_[7] stays kNone.
    PlannedSource& source = sources_[at->second];
    sameSource_[source.Last] = w;
    source.Last = w;
  }
}

std::string RemoteCheck::sourceKey(std::size_t source) const {
  // Any work item of the chain would give the same reference. The key must equal the one
  // judgeTargets makes from its own item, or the source would not be found there.
  const ImageRef ref = sourceRef(work_[sources_[source].First]);
  return key(ref, ref.Tag);
}

void RemoteCheck::readSources(std::size_t begin, std::size_t end) {
  ManifestReadOptions how;
  how.Configs = true;
  // Makes each ask from its number when it is called for, so that no list of asks is built for a
  // long range. The number counts from begin.
  const auto ask = [this, begin](std::size_t i) {
    ImageRef ref = sourceRef(work_[sources_[begin + i].First]);
    return ManifestAsk{std::move(ref.Domain), std::move(ref.Repository), std::move(ref.Tag)};
  };
  client_.readManifests(end - begin, ask, how, [&](std::size_t i, ManifestRead&& read) {
    // One read answers for the whole chain, including work items of later chunks. This must come
    // before the move below, which empties the read.
    for (std::size_t w = sources_[begin + i].First; w != kNone; w = sameSource_[w]) {
      judgeSource(w, read);
    }
    // The targets' judgement compares with the source; without it, the
    // source is done with.
    if (!options_.Stale) return;
    Fetched& fetched = manifests_[sourceKey(begin + i)];
    static_cast<ManifestRead&>(fetched) = std::move(read);
    fetched.Done = true;
  });
}

// A single image gives exactly one element, even when its platform is an empty text. judgeSource
// relies on that when it takes has[0].
std::vector<std::string> RemoteCheck::platformsOf(const ManifestRead& fetched) const {
  std::vector<std::string> platforms;
  if (fetched.Body.Kind == ManifestKind::Image) {
    platforms.push_back(fetched.Platform);
    return platforms;
  }
  // In the index's order, each once: a set of those seen keeps it linear.
  std::unordered_set<std::string_view> seen;
  for (const IndexEntry& entry : fetched.Body.Entries) {
    // An attestation is an entry of the index but no image to run, so it does not count as a
    // platform. Neither does an entry that names none.
    if (entry.Attestation || entry.Platform.empty()) continue;
    // The views in seen point into the entries of fetched. Views into platforms would dangle, as
    // its strings move when the vector grows.
    if (seen.insert(entry.Platform).second) platforms.push_back(entry.Platform);
  }
  return platforms;
}

bool RemoteCheck::contentFinding(std::size_t w, const ImageRef& ref, const Fetched& fetched) {
  if (fetched.Content.empty()) return false;
  const TagWork& item = work_[w];
  std::string text = concat({refText(ref), ": ", fetched.Content});
  std::vector<Finding>& findings = tagFindings_[w];
  // The same source or child can be met more than once for one work item, so the text decides
  // whether the finding is new.
  const bool given = std::any_of(findings.begin(), findings.end(),
                                 [&text](const Finding& finding) { return finding.Text == text; });
  if (!given) {
    findings.push_back({Severity::Error, tagMark(item.ImageIndex, item.TagIndex), std::move(text),
                        "registry-content"});
  }
  // True also when the finding was there already: callers take the answer to mean that the content
  // did not hold up, not that something was added.
  return true;
}

// Goes from the least known to the most: no answer, content that did not hold up, a manifest that
// cannot be read, one that is not there, and at last the platforms. Each of the first four ends
// the judgement, as the later steps need a manifest that was found.
void RemoteCheck::judgeSource(std::size_t w, const ManifestRead& fetched) {
  const TagWork& item = work_[w];
  const Image& image = config_.Images[item.ImageIndex];
  const Tag& tag = image.Tags[item.TagIndex];
  // Nothing is said about the tag, as the lack of an answer tells nothing about whether the source
  // exists.
  if (fetched.Trouble) return;
  std::vector<Finding>& findings = sourceFindings_[w];
  if (!fetched.Content.empty()) {
    // Given once: the targets' judgement may give it first.
    findings.push_back({Severity::Error, tagMark(item.ImageIndex, item.TagIndex),
                        concat({refText(sourceRef(item)), ": ", fetched.Content}),
                        "registry-content"});
    return;
  }
  const std::string source = concat({sourceOf(image), ":", tag.Tag});
  if (fetched.Unreadable) {
    findings.push_back({Severity::Error, tagMark(item.ImageIndex, item.TagIndex),
                        concat({sourceRef(item).Domain, " answered for ", source,
                                " with a manifest that cannot be read: ", fetched.Problem}),
                        "bad-manifest"});
    return;
  }
  if (!fetched.Found) {
    findings.push_back(
        {Severity::Error, tagMark(item.ImageIndex, item.TagIndex),
         concat({source, " is not in ", sourceRef(item).Domain, ": ", fetched.Problem}),
         "source-missing"});
    return;
  }
  // Work items that share a source write the same digest under the same reference.
  if (!fetched.Digest.empty()) report_.SourceDigests[refText(sourceRef(item))] = fetched.Digest;
  const std::vector<std::string> has = platformsOf(fetched);
  if (options_.Predict) predictDigest(w, fetched, has);
  const bool single = fetched.Body.Kind == ManifestKind::Image;
  std::vector<std::string> asked;
  // Stays parallel to tag.Platforms, repeats included, as the index k below serves both the marks
  // and the asked platforms. askedPlatforms would drop repeats and shift it.
  for (std::string_view platform : tag.Platforms) asked.push_back(normalizePlatform(platform));
  const bool ownAsked = single && std::find(asked.begin(), asked.end(), has[0]) != asked.end();
  // A source with only a linux/amd64 image, asked for that and for linux/arm64, gets this one
  // warning with linux/arm64 as the other. The return keeps the loop below from also calling
  // linux/arm64 missing.
  if (single && ownAsked && asked.size() > 1) {
    std::vector<std::string> others;
    for (const std::string& platform : asked) {
      if (platform != has[0]) others.push_back(platform);
    }
    findings.push_back(
        {Severity::Warning, tagMark(item.ImageIndex, item.TagIndex),
         concat({source, " is a single ", has[0], " image, not an index: buildx labels its ",
                 has[0], " layers as ", joinShown(others), " too, which may not run there"}),
         "single-platform"});
    return;
  }
  // Walks along with k so that the finding names the platform as the list writes it, while the
  // comparison uses the normalized form.
  auto platform = tag.Platforms.begin();
  for (std::size_t k = 0; k < asked.size(); ++k, ++platform) {
    if (std::find(has.begin(), has.end(), asked[k]) != has.end()) continue;
    findings.push_back({Severity::Error, platformMark(item.ImageIndex, item.TagIndex, k),
                        concat({source, " has no ", *platform, " (it has ",
                                has.empty() ? std::string("no platform") : joinShown(has), ")"}),
                        "platform-missing"});
  }
}

// Gathers the reasons why the pushed manifest would differ from the source's. With no reason found
// the note says that the digest is kept, so a new cause of change has to be added to the list here
// or the note becomes wrong.
void RemoteCheck::predictDigest(std::size_t w, const ManifestRead& fetched,
                                const std::vector<std::string>& has) {
  const TagWork& item = work_[w];
  const Image& image = config_.Images[item.ImageIndex];
  const Tag& tag = image.Tags[item.TagIndex];
  if (fetched.Digest.empty()) return;
  const std::vector<std::string> asked = askedPlatforms(tag);
  // A platform the source lacks fails the run's build: nothing to say.
  if (asked.empty() || std::any_of(asked.begin(), asked.end(), [&has](const std::string& p) {
        return std::find(has.begin(), has.end(), p) == has.end();
      })) {
    return;
  }
  std::vector<std::string> changes;
  if (isDockerMediaType(fetched.Body.MediaType)) changes.push_back("media types converted");
  const bool index = fetched.Body.Kind == ManifestKind::Index;
  if (!index && asked.size() > 1) changes.push_back("an index for one image");
  // One platform without attestations leaves nothing that needs an index. With the default
  // attestations the result remains an index, and the reason given is theirs, further down.
  if (index && asked.size() == 1 && options_.NoDefaultAttestations) {
    changes.push_back("one image for an index");
  }
  platformChanges(has, asked, &changes);
  const bool attested = std::any_of(fetched.Body.Entries.begin(), fetched.Body.Entries.end(),
                                    [](const IndexEntry& entry) { return entry.Attestation; });
  // Added attestations are by themselves a change, so a kept digest is foretold only when they are
  // turned off. An index of linux/amd64 and linux/arm64 without attestations and with no Docker
  // media type, asked for both in that order, then has no changes.
  if (!options_.NoDefaultAttestations) {
    changes.push_back("attestations added, as BUILDX_NO_DEFAULT_ATTESTATIONS is not set");
  } else if (attested) {
    changes.push_back("attestations left out");
  }
  const std::string target = targetReference(config_.Target, image.Name, tag.Tag);
  // Among the source's findings rather than the tag's, so that the note goes too if the source's
  // registry fails later.
  sourceFindings_[w].push_back(
      {Severity::Note, tagMark(item.ImageIndex, item.TagIndex),
       changes.empty() ? concat({target, " will keep the source's digest ", fetched.Digest})
                       : concat({target, " will get a new digest (the source's is ", fetched.Digest,
                                 "): ", joinShown(changes)}),
       "digest"});
}

// Has three outcomes: the layers; nullptr with the child's key and digest set, when the index
// names the platform but its image is not at hand; and nullptr with both empty, when the index has
// no such platform. The pointer leads into top or manifests_ and lasts until judgeInChunks
// replaces that map.
const std::vector<std::string>* RemoteCheck::layersFor(const ImageRef& ref, const Fetched& top,
                                                       const std::string& platform,
                                                       std::string* childKey,
                                                       std::string* childDigest) {
  childKey->clear();
  childDigest->clear();
  // A single image answers for whatever platform is asked, without a comparison. The key and
  // digest stay empty, so callers cannot take two single images for equal by digest and go on to
  // their layers.
  if (top.Body.Kind == ManifestKind::Image) return &top.Body.Layers;
  for (const IndexEntry& entry : top.Body.Entries) {
    if (entry.Attestation || entry.Platform != platform) continue;
    *childDigest = entry.Digest;
    *childKey = key(ref, entry.Digest);
    const auto found = manifests_.find(*childKey);
    // A child that was read but turned out to be another index counts as not known, too.
    if (found == manifests_.end() || !found->second.Found ||
        found->second.Body.Kind != ManifestKind::Image) {
      return nullptr;
    }
    return &found->second.Body.Layers;
  }
  return nullptr;
}

void RemoteCheck::findMissingRepositories(std::span<const TagWork> work, std::size_t begin,
                                          std::map<std::string, Fetched>& heads) {
  // A HEAD carries no error code: the repository's tag list tells a
  // repository that is not there (NAME_UNKNOWN) from a tag that is not.
  std::vector<TagsAsk> asks;
  // By ask, the work item that gets the warning: the first of the repository whose tag was not
  // found. The span starts at begin, so its item k is work_[begin + k].
  std::vector<std::size_t> firstWork;
  // A repository with a tag there is there.
  for (const TagWork& item : work) {
    if (!item.TargetValid) continue;
    const ImageRef target = targetRef(item);
    // A whole pass of its own before the asks: if v1 answers 404 and v2 further down is there, the
    // repository must be known from v2 before v1 is looked at, or it would be asked about
    // needlessly.
    if (heads[key(target, target.Tag)].Found) probedRepositories_.insert(key(target, ""));
  }
  for (std::size_t k = 0; k < work.size(); ++k) {
    const TagWork& item = work[k];
    if (!item.TargetValid) continue;
    const ImageRef target = targetRef(item);
    const Fetched& head = heads[key(target, target.Tag)];
    // Only an answered 404 leaves the question open. A HEAD not done belongs to a registry that
    // was passed over, and other statuses do not say that the tag is absent.
    if (!head.Done || head.Found || head.Trouble || head.Status != 404) continue;
    // Inserted before the answer is known, so that further missing tags of the repository do not
    // ask again, in this chunk or a later one.
    if (!probedRepositories_.insert(key(target, "")).second) continue;
    asks.push_back({target.Domain, target.Repository});
    firstWork.push_back(begin + k);
  }
  if (asks.empty()) return;
  const std::vector<bool> missing = client_.repositoriesMissing(asks);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (!missing[i]) continue;
    const TagWork& item = work_[firstWork[i]];
    tagFindings_[firstWork[i]].push_back(
        {Severity::Warning, tagMark(item.ImageIndex, item.TagIndex),
         concat({asks[i].Domain, "/", asks[i].Repository, " is not a repository of ",
                 asks[i].Domain,
                 " (HTTP 404 NAME_UNKNOWN): a run's push must create it, which some registries "
                 "do not do"}),
         "target-repository-missing"});
  }
}

// The comparison is with what a run would pull, not with what this check has read. Hence the count
// goes by work item and takes no account of sources that several tags share.
void RemoteCheck::notePullBudgets() {
  std::map<std::string, unsigned long long> pulls;
  for (const TagWork& item : work_) {
    if (!item.SourceValid) continue;
    const Tag& tag = config_.Images[item.ImageIndex].Tags[item.TagIndex];
    // Three tags of two platforms each count as 3 * (1 + 2) = 9 pulls.
    pulls[sourceRef(item).Domain] += 1 + tag.Platforms.size();
  }
  for (const auto& [domain, count] : pulls) {
    RateLimit budget;
    if (!client_.budget(domain, &budget)) continue;
    std::string text = concat({domain, " has ", std::to_string(budget.Remaining), " of ",
                               std::to_string(budget.Limit), " manifest pulls left"});
    if (budget.WindowSeconds > 0) {
      text += concat({" per ", std::to_string(budget.WindowSeconds), " s"});
    }
    text += concat({"; a run pulls ", std::to_string(count), " manifests from it"});
    // Strictly more: a run that needs exactly what is left still fits, and gets a note instead of
    // a warning.
    const bool over = count > budget.Remaining;
    if (over) text += ", more than are left";
    report_.Findings.push_back(
        {over ? Severity::Warning : Severity::Note, {}, std::move(text), "pull-budget"});
  }
}

// Needs the sources of these work items in manifests_, so readSources has to go first. Works in
// rounds, each a batch that depends on the one before: the HEADs, the manifests of targets that
// are there, then the platform images whose layers are needed. The verdicts come last, without
// further requests.
void RemoteCheck::judgeTargets(std::size_t begin, std::size_t end) {
  const std::span<const TagWork> work(work_.data() + begin, end - begin);
  // Which targets are there: a HEAD is enough, and costs no pull.
  std::vector<std::pair<ImageRef, std::string>> targets;
  for (const TagWork& item : work) {
    if (item.TargetValid) targets.emplace_back(targetRef(item), targetRef(item).Tag);
  }
  std::map<std::string, Fetched> heads;
  ManifestReadOptions headOnly;
  headOnly.Head = true;
  fetchManifests(targets, headOnly, &heads);
  findMissingRepositories(work, begin, heads);
  // Each target there, by its digest. One whose digest is its source's
  // holds the source's very manifest, read already: it costs no GET.
  std::vector<std::pair<ImageRef, std::string>> byDigest;
  for (const TagWork& item : work) {
    if (!item.TargetValid) continue;
    const Fetched& head = heads[key(targetRef(item), targetRef(item).Tag)];
    if (!head.Found) continue;
    // Reading by digest ties the GET to what the HEAD saw, even if the tag is moved in between.
    // The tag serves where the registry gave no digest.
    const std::string reference = head.Digest.empty() ? targetRef(item).Tag : head.Digest;
    targetDigests_[key(targetRef(item), targetRef(item).Tag)] = reference;
    if (item.SourceValid && !head.Digest.empty()) {
      const auto source = manifests_.find(key(sourceRef(item), sourceRef(item).Tag));
      if (source != manifests_.end() && source->second.Found &&
          source->second.Digest == head.Digest) {
        // The copy is stored under the target's key and carries Done, so the lookups below find it
        // like any other target and fetchManifests would skip it.
        manifests_.try_emplace(key(targetRef(item), reference), source->second);
        continue;
      }
    }
    byDigest.emplace_back(targetRef(item), reference);
  }
  ManifestReadOptions withConfigs;
  withConfigs.Configs = true;
  fetchManifests(byDigest, withConfigs, &manifests_);
  // The platform images whose layers are compared, where the digests differ.
  std::vector<std::pair<ImageRef, std::string>> children;
  for (const TagWork& item : work) {
    if (!item.TargetValid || !item.SourceValid) continue;
    const auto digest = targetDigests_.find(key(targetRef(item), targetRef(item).Tag));
    if (digest == targetDigests_.end()) continue;
    // Kept as a reference while the next line may insert into the same map: std::map leaves
    // references to its elements valid then.
    const Fetched& target = manifests_[key(targetRef(item), digest->second)];
    const Fetched& source = manifests_[key(sourceRef(item), sourceRef(item).Tag)];
    if (!target.Found || !source.Found) continue;
    const Tag& tag = config_.Images[item.ImageIndex].Tags[item.TagIndex];
    for (std::string_view platform : tag.Platforms) {
      const std::string wanted = normalizePlatform(platform);
      std::string sourceKey;
      std::string sourceDigest;
      std::string targetKey;
      std::string targetDigest;
      const auto* sourceLayers =
          layersFor(sourceRef(item), source, wanted, &sourceKey, &sourceDigest);
      const auto* targetLayers =
          layersFor(targetRef(item), target, wanted, &targetKey, &targetDigest);
      // The same platform image on both sides needs no comparing.
      if (!sourceDigest.empty() && sourceDigest == targetDigest) continue;
      // The key is set only when the index names the platform, so a platform that is absent asks
      // for nothing.
      if (sourceLayers == nullptr && !sourceKey.empty()) {
        children.emplace_back(sourceRef(item), sourceDigest);
      }
      if (targetLayers == nullptr && !targetKey.empty()) {
        children.emplace_back(targetRef(item), targetDigest);
      }
    }
  }
  // The plain options do: of these images only the layers are compared, and their platforms are
  // known from the index entries.
  fetchManifests(children, {}, &manifests_);

  const TagFreshness unverified = {Freshness::Unknown,
                                   "a registry sent content that does not match its digest"};
  // Gives each work item of the chunk one verdict. The checks run from the target to the source,
  // and what could not be learned ends as Unknown, so that Stale is kept for differences actually
  // seen.
  for (std::size_t w = begin; w < end; ++w) {
    const TagWork& item = work_[w];
    // judgeInChunks has sized Targets by image and tag beforehand.
    TagFreshness& verdict = report_.Targets[item.ImageIndex][item.TagIndex];
    const Tag& tag = config_.Images[item.ImageIndex].Tags[item.TagIndex];
    if (!item.TargetValid) {
      verdict = {Freshness::Unknown, "the target is not a valid reference"};
      continue;
    }
    // Has to come before the HEAD is looked at: fetchManifests skips a failed registry, and the
    // empty entry would otherwise read as a missing target.
    if (client_.failed(targetRef(item).Domain)) {
      verdict = {Freshness::Unknown, concat({targetRef(item).Domain, " cannot be asked"})};
      continue;
    }
    const Fetched& head = heads[key(targetRef(item), targetRef(item).Tag)];
    if (head.Trouble) {
      verdict = {Freshness::Unknown, "the target's registry gave no answer"};
      continue;
    }
    if (contentFinding(w, targetRef(item), head)) {
      verdict = unverified;
      continue;
    }
    // The registry did answer here, as the cases without an answer were taken out above, so the
    // absence is a fact and a run has something to push.
    if (!head.Found) {
      verdict = {Freshness::Stale, "missing"};
      continue;
    }
    const Fetched& target =
        manifests_[key(targetRef(item), targetDigests_[key(targetRef(item), targetRef(item).Tag)])];
    if (contentFinding(w, targetRef(item), target)) {
      verdict = unverified;
      continue;
    }
    // The HEAD found it but the manifest did not come, so this is Unknown and not missing.
    if (!target.Found) {
      verdict = {Freshness::Unknown, "the target cannot be read"};
      continue;
    }
    std::vector<std::string> asked;
    for (std::string_view platform : tag.Platforms) asked.push_back(normalizePlatform(platform));
    std::vector<std::string> has = platformsOf(target);
    std::vector<std::string> askedSorted = asked;
    std::sort(askedSorted.begin(), askedSorted.end());
    // Order and repeats do not make a target stale: linux/arm64, linux/amd64, linux/arm64 asked
    // against an index of linux/amd64 and linux/arm64 is equal. The target's own list has no
    // repeats, as platformsOf drops them.
    askedSorted.erase(std::unique(askedSorted.begin(), askedSorted.end()), askedSorted.end());
    std::vector<std::string> hasSorted = has;
    std::sort(hasSorted.begin(), hasSorted.end());
    // Decided from the target and the list alone, before the source is looked at, so a target with
    // the wrong platforms is stale even when the source's registry cannot be asked.
    if (askedSorted != hasSorted) {
      verdict = {Freshness::Stale,
                 concat({"platforms differ (it has ", joinShown(hasSorted), ")"})};
      continue;
    }
    if (!item.SourceValid || client_.failed(sourceRef(item).Domain)) {
      verdict = {Freshness::Unknown, "the source cannot be asked"};
      continue;
    }
    const Fetched& source = manifests_[key(sourceRef(item), sourceRef(item).Tag)];
    if (contentFinding(w, sourceRef(item), source)) {
      verdict = unverified;
      continue;
    }
    if (!source.Found) {
      verdict = {Freshness::Unknown, "the source cannot be read"};
      continue;
    }
    std::vector<std::string> differ;
    // Remembered rather than acted on at once: a later platform may still show a difference, which
    // outweighs it.
    bool unknown = false;
    bool unverifiedChild = false;
    for (const std::string& platform : askedSorted) {
      std::string sourceKey;
      std::string sourceDigest;
      std::string targetKey;
      std::string targetDigest;
      const auto* sourceLayers =
          layersFor(sourceRef(item), source, platform, &sourceKey, &sourceDigest);
      const auto* targetLayers =
          layersFor(targetRef(item), target, platform, &targetKey, &targetDigest);
      if (!sourceDigest.empty() && sourceDigest == targetDigest) continue;
      // An empty digest with an index means that no entry matched. A single image leaves it empty
      // too, but has layers to compare.
      if (source.Body.Kind == ManifestKind::Index && sourceDigest.empty()) {
        unknown = true;  // the source has no such platform
        continue;
      }
      if (sourceLayers == nullptr || targetLayers == nullptr) {
        // A platform image that is not what its digest says.
        const ImageRef itemSource = sourceRef(item);
        const ImageRef itemTarget = targetRef(item);
        for (const auto& [ref, childKey] :
             {std::pair(&itemSource, &sourceKey), std::pair(&itemTarget, &targetKey)}) {
          // An empty key means that this side has no child to blame: it is a single image or lacks
          // the platform.
          const auto child = childKey->empty() ? manifests_.end() : manifests_.find(*childKey);
          if (child != manifests_.end() && contentFinding(w, *ref, child->second)) {
            unverifiedChild = true;
          }
        }
        unknown = true;
        continue;
      }
      // Compared element by element and in order, so the same layers stacked differently count as
      // a difference.
      if (*sourceLayers != *targetLayers) differ.push_back(platform);
    }
    // The order sets what outweighs what: content that does not match its digest, then a
    // difference seen, then a platform not known. With linux/amd64 differing and linux/arm64
    // unreadable the target is stale; it is current only if no platform raised a doubt.
    if (unverifiedChild) {
      verdict = unverified;
    } else if (!differ.empty()) {
      verdict = {Freshness::Stale, concat({"layers differ (", joinShown(differ), ")"})};
    } else if (unknown) {
      verdict = {Freshness::Unknown, "a platform image cannot be read"};
    } else {
      verdict = {Freshness::Current, {}};
    }
  }
}

void RemoteCheck::judgeInChunks() {
  report_.Targets.resize(config_.Images.size());
  for (std::size_t i = 0; i < config_.Images.size(); ++i) {
    report_.Targets[i].resize(config_.Images[i].Tags.size());
  }
  // The list in chunks of kChunk tags, each read and judged whole (its
  // sources, its targets' HEADs, their manifests, the platform images
  // compared) before the next, so that what is kept does not grow with the
  // list. A source that a later tag asks for again is kept until then.
  std::size_t source = 0;
  std::vector<std::size_t> carried;  // sources read that a later tag asks for
  for (std::size_t begin = 0; begin < work_.size(); begin += kChunk) {
    const std::size_t end = std::min(work_.size(), begin + kChunk);
    // The sources first asked for in this chunk follow on from those of the last, as sources_ is
    // sorted by First. A chunk that only repeats earlier sources reads none.
    std::size_t sourcesEnd = source;
    while (sourcesEnd < sources_.size() && sources_[sourcesEnd].First < end) ++sourcesEnd;
    readSources(source, sourcesEnd);
    judgeTargets(begin, end);
    targetDigests_.clear();
    for (std::size_t k = source; k < sourcesEnd; ++k) carried.push_back(k);
    // Dropped once the last work item that needs it is judged. A source with First 10 and Last
    // 1500 is read with the first chunk, stays after it as 1500 is not below 1000, and goes after
    // the second, whose end is 2000 or the end of the list.
    std::erase_if(carried, [&](std::size_t k) { return sources_[k].Last < end; });
    std::map<std::string, Fetched> kept;
    for (const std::size_t k : carried) {
      const auto found = manifests_.find(sourceKey(k));
      // Moves the map's node, so a manifest carried over is not copied.
      if (found != manifests_.end()) kept.insert(manifests_.extract(found));
    }
    // Lets go of everything else: targets, platform images and sources no longer asked for.
    // Children of a carried source go as well, and are fetched again if a later target needs them.
    manifests_ = std::move(kept);
    source = sourcesEnd;
  }
}

// The client must hear of the registries and repositories through collect or collectTracked before
// it is opened, and planSources needs the outcome of the opening to leave out those that failed.
RemoteReport RemoteCheck::run() {
  if (options_.Tracks != nullptr) {
    collectTracked();
  } else {
    collect();
  }
  client_.open();
  if (options_.Tracks != nullptr) {
    listTags();
  } else {
    planSources();
    if (!options_.Stale) {
      readSources(0, sources_.size());
    } else {
      judgeInChunks();
    }
  }
  // Findings about whole registries belong to no line of the list, so they carry an empty mark and
  // come first in the report.
  for (RegistryFinding& finding : client_.close()) {
    report_.Findings.push_back({Severity::Error, {}, std::move(finding.Text), finding.Name});
  }
  // With the track rules the items are rules, not tags a run pulls.
  if (options_.Tracks == nullptr) notePullBudgets();
  // Going by number puts the findings in the list's order, whatever order the answers came in.
  // Within one work item its own findings precede the source's.
  for (std::size_t w = 0; w < work_.size(); ++w) {
    const auto given = tagFindings_.find(w);
    const auto judged = sourceFindings_.find(w);
    if (given == tagFindings_.end() && judged == sourceFindings_.end()) continue;
    // Makes the entry if the item has findings of its source alone, so that both kinds are
    // gathered in one vector.
    std::vector<Finding>& findings = tagFindings_[w];
    // A source's findings stand only while its registry answered.
    const TagWork& item = work_[w];
    if (judged != sourceFindings_.end() && !client_.failed(sourceRef(item).Domain)) {
      for (Finding& finding : judged->second) {
        // With Stale the same bad content may have been found by judgeSource and by
        // contentFinding. Both build the text alike, which is what makes the comparison work.
        const bool repeated =
            finding.Name == "registry-content" &&
            std::any_of(findings.begin(), findings.end(),
                        [&finding](const Finding& other) { return other.Text == finding.Text; });
        if (!repeated) findings.push_back(std::move(finding));
      }
    }
    for (Finding& finding : findings) report_.Findings.push_back(std::move(finding));
  }
  report_.ManifestGets = client_.manifestGets();
  // A member is not moved on return by itself, so the move is spelled out to spare a copy of the
  // whole report.
  return std::move(report_);
}

}  // namespace

// Drops repeats by their normalized form and keeps the order of first mention, which predictDigest
// needs to tell another order from the same one. The result is thus not parallel to tag.Platforms.
std::vector<std::string> askedPlatforms(const Tag& tag) {
  std::vector<std::string> asked;
  for (std::string_view platform : tag.Platforms) {
    std::string wanted = normalizePlatform(platform);
    if (std::find(asked.begin(), asked.end(), wanted) == asked.end()) {
      asked.push_back(std::move(wanted));
    }
  }
  return asked;
}

// Adds one change at most. From {a, b, c} to {c, a} is a subset, whatever the order; from {a, b}
// to {b, a} is another order. If the target list has something the source lacks, nothing is added:
// predictDigest has returned before that.
void platformChanges(const std::vector<std::string>& from, const std::vector<std::string>& to,
                     std::vector<std::string>* changes) {
  // Sorted copies, because std::includes requires sorted ranges while the order as given is still
  // needed for the comparison below.
  std::vector<std::string> fromSorted = from;
  std::vector<std::string> toSorted = to;
  std::sort(fromSorted.begin(), fromSorted.end());
  std::sort(toSorted.begin(), toSorted.end());
  if (toSorted.size() < fromSorted.size() &&
      std::includes(fromSorted.begin(), fromSorted.end(), toSorted.begin(), toSorted.end())) {
    changes->push_back("subset");
  } else if (fromSorted == toSorted && from != to) {
    changes->push_back("another order");
  }
}

// Takes the result of getenv as it is, with null for a variable that is not set. The spellings are
// matched exactly, so an empty value, yes or tRUE do not turn anything off.
bool turnsAttestationsOff(const char* value) {
  if (value == nullptr) return false;
  const std::string_view text = value;
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  return false;
}

std::string freshnessText(const TagFreshness& freshness) {
  switch (freshness.State) {
    case Freshness::Current:
      return "current";
    case Freshness::Stale:
      return "stale: " + freshness.Reason;
    // Leaves the switch for the return below, which also gives the function a result for a value
    // outside the enumeration.
    case Freshness::Unknown:
      break;
  }
  return "unknown: " + freshness.Reason;
}

// Two registries give, for instance, "manifest GETs by registry: docker.io 3, ghcr.io 1", in the
// order of gets.
std::string manifestGetsText(const std::vector<std::pair<std::string, std::size_t>>& gets) {
  std::string out = "manifest GETs by registry:";
  if (gets.empty()) return out + " none";
  bool first = true;
  for (const auto& [domain, count] : gets) {
    out += concat({first ? " " : ", ", domain, " ", std::to_string(count)});
    first = false;
  }
  return out;
}

// The client and the check live for this call alone, and the check refers to the client, so the
// client has to be declared first. The options are referred to as well, with only the insecure
// hosts copied.
RemoteReport checkRemote(const Config& config, const DecodeDetails& details,
                         const RemoteOptions& options, HttpTransport& transport,
                         const CredentialLookup& credentials) {
  ClientOptions how;
  how.InsecureHosts = options.InsecureHosts;
  RegistryClient client(transport, credentials, std::move(how));
  RemoteCheck check(config, details, options, client);
  return check.run();
}

}  // namespace republish
