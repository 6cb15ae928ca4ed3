// The check of a list, from the command line's record to its status: the
// findings as text or JSON, the plan as a script, a shard, the tags the
// track rules would add and the registries' answers on the targets.

#include "cli/check_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "cli/list_file.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/shell_text.h"
#include "cli/verdict_format.h"
#include "findings/check.h"
#include "findings/syntax_notes.h"
#include "list/emit.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "list/tag_step.h"
#include "list/track.h"
#include "remote/new_tags.h"
#include "remote/remote_ask.h"

namespace republish {
namespace {

// The list's directory, which the run would work in: the Dockerfiles'
// directories are looked up beneath it as the run's writes open them there.
Fd openListDirectory(const std::string& dir) {
  Fd fd;
  if (holdsNul(dir)) return fd;
  fd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd;
}

int directoryErrorBeneath(const Fd& listDir, const std::string& path) {
  if (!listDir.valid()) return EBADF;
  Fd fd;
  return openBeneath(listDir.get(), path, O_PATH | O_DIRECTORY, 0, &fd);
}

// --new-tags: the tags each track rule selects from its source's, as notes
// or as a diff of the list.
template <typename Print, typename Finish>
int addNewTags(const std::string& file, std::string_view source, const Config& config,
               const DecodeDetails& details, const std::vector<ImageTrack>& tracks,
               TrackPatterns* patterns, const CommandLine& line, const Print& print,
               const Finish& finish, bool* added, CheckVerdict* verdict) {
  // A rule with an error selects nothing, and its source is not asked.
  std::vector<bool> unusable(tracks.size());
  for (std::size_t k = 0; k < tracks.size(); ++k) unusable[k] = !patterns->usable(tracks[k]);
  const RemoteReport report =
      askRegistries(config, details, line.Registries, false, &tracks, std::move(unusable));
  for (const Finding& finding : report.Findings) print(finding);
  std::vector<NewTags> all;
  verdict->NewTags = true;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (!report.Listed[k]) continue;
    const ImageTrack& track = tracks[k];
    const Image& image = config.Images[track.Image];
    std::size_t invalid = 0;
    NewTags found{track.Image,
                  selectNewTags(track.Rule, report.SourceTags[k], image, patterns, &invalid),
                  track.Rule.Platforms};
    *added = *added || !found.Tags.empty();
    print({Severity::Note, track.Rule.At, newTagsText(image.Name, found.Tags), "new-tags"});
    if (invalid > 0) {
      print({Severity::Note, track.Rule.At, invalidTagsText(image.Name, invalid), "new-tags"});
    }
    verdict->Added.emplace_back(image.Name, found.Tags);
    all.push_back(std::move(found));
  }
  if (line.Diff) {
    std::vector<Finding> skipped;
    const std::string diff = newTagsDiff(file, source, config, details, all, &skipped);
    for (const Finding& finding : skipped) print(finding);
    Output out(STDOUT_FILENO);
    out.add(diff);
  }
  return finish();
}

}  // namespace

int checkList(const CommandLine& line, const std::string& file) {
  const bool plan = line.Plan;
  const bool strict = line.Strict;
  Output out(STDOUT_FILENO);
  Output errOut(STDERR_FILENO);
  const bool json = line.Form == Format::Json;
  CheckVerdict verdict;
  verdict.Command = plan ? "plan" : line.Stale ? "stale" : line.Remote ? "remote" : "check";
  verdict.File = file;
  verdict.Remote = line.Remote;
  verdict.Stale = line.Stale;
  // In a plan every finding is a comment, so that the whole output stays a
  // script a shell can run.
  Output& notes = line.Emit || line.Diff ? errOut : out;
  bool errors = false;
  bool warnings = false;
  const auto print = [&](const Finding& finding) {
    errors = errors || finding.Level == Severity::Error;
    warnings = warnings || finding.Level == Severity::Warning;
    if (json) {
      verdict.Findings.push_back(finding);
      return;
    }
    if (plan) {
      notes.add(concat({"# ", commentText(formatFinding(file, finding)), "\n"}));
      return;
    }
    notes.addBy([&file, &finding](std::string* buffer) {
      appendFinding(buffer, file, finding);
      buffer->push_back('\n');
    });
  };
  bool added = false;
  const auto finish = [&]() {
    verdict.Status = errors || (strict && (warnings || added)) ? 1 : 0;
    if (!json) return verdict.Status;
    out.flush();
    return deliver(line, checkJson(verdict), verdict.Status);
  };
  FileBytes bytes;
  bool refused = false;
  Error err = readList(file, &bytes, &refused);
  if (refused) {
    out.flush();
    errOut.add(concat({"republish-check: ", err.Message, "\n"}));
    return 2;
  }
  if (err.failed()) {
    print({Severity::Error, {}, err.Message, {}});
    return finish();
  }
  const std::string_view source = bytes.view();
  // The records, their places and the findings stay until the process
  // ends, whose exit frees them at once instead of piece by piece.
  static Config& config = *new Config;
  static DecodeDetails& details = *new DecodeDetails;
  err = decodeImageList(source, &config, &details);
  if (err.failed()) {
    // Printed as they come: a list can fail with an error for every image.
    forEachDecodeError(source, details, err, print);
    return finish();
  }
  const Fd listDir = openListDirectory(parentOf(file));
  verdict.ListDir = listDir.get();
  static std::vector<Finding>& findings = *new std::vector<Finding>(checkImageList(
      source, config, details, err,
      [&listDir](const std::string& path) { return directoryErrorBeneath(listDir, path); }));
  // The track rules, which only the checker reads; their errors in file
  // order among the rest.
  static const std::vector<ImageTrack>& tracks =
      *new std::vector<ImageTrack>(readTrackRules(source, details.Marks));
  // Each pattern compiled once, for the findings and the selection both.
  static TrackPatterns& patterns = *new TrackPatterns;
  if (!tracks.empty()) {
    for (Finding& finding : trackFindings(tracks, &patterns)) {
      findings.push_back(std::move(finding));
    }
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
      return a.At.Line != b.At.Line ? a.At.Line < b.At.Line : a.At.Column < b.At.Column;
    });
  }
  for (const Finding& finding : findings) print(finding);
  if (line.NewTags) {
    return addNewTags(file, source, config, details, tracks, &patterns, line, print, finish, &added,
                      &verdict);
  }
  // A shard is checked, planned and asked about on its own.
  static Config& part = *new Config;
  static DecodeDetails& partDetails = *new DecodeDetails;
  const Config* work = &config;
  const DecodeDetails* workDetails = &details;
  if (line.Shard) {
    selectShard(config, details.Marks, line.Part, line.Parts, &part, &partDetails.Marks);
    work = &part;
    workDetails = &partDetails;
  }
  std::vector<std::vector<std::string>> marks;
  std::string gets;
  if (line.Remote) {
    RemoteReport report = askRegistries(*work, *workDetails, line.Registries, line.Stale);
    for (const Finding& finding : report.Findings) print(finding);
    for (std::size_t i = 0; i < report.Targets.size(); ++i) {
      marks.emplace_back();
      for (std::size_t j = 0; j < report.Targets[i].size(); ++j) {
        const TagFreshness& freshness = report.Targets[i][j];
        marks.back().push_back(freshnessText(freshness));
        if (plan || json) continue;
        const Image& image = work->Images[i];
        print({Severity::Note, workDetails->Marks.ImageItems[i].TagItems[j].Record,
               concat({targetReference(work->Target, image.Name, image.Tags[j].Tag), " is ",
                       marks.back().back()}),
               freshness.State == Freshness::Current ? "current" : "stale"});
      }
    }
    verdict.Targets = std::move(report.Targets);
    verdict.ManifestGets = report.ManifestGets;
    gets = manifestGetsText(report.ManifestGets);
  }
  verdict.Tags = work;
  if (plan) verdict.Plan = work;
  if (json) return finish();
  if (plan) out.add(planText(*work, listDir.get(), marks));
  if (line.Emit && line.Stale) {
    // A tag that could not be judged is emitted with the stale ones: a run
    // of it costs a build, leaving it out could leave a target behind.
    Config stale;
    ConfigMarks staleMarks;
    selectTags(
        *work, workDetails->Marks,
        [&verdict](std::size_t i, std::size_t j) {
          return verdict.Targets[i][j].State != Freshness::Current;
        },
        &stale, &staleMarks);
    out.add(emitList(stale));
  } else if (line.Emit) {
    out.add(emitList(*work));
  }
  // Registries count pulls by these, so they come last.
  if (!gets.empty()) notes.add(concat({plan ? "# " : "", gets, "\n"}));
  return finish();
}

}  // namespace republish
