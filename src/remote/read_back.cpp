#include "remote/read_back.h"

#include <functional>
#include <utility>

#include "base/text.h"
#include "list/tag_step.h"
#include "remote/remote_ask.h"
#include "run/pushed_tags.h"

namespace republish {

namespace {

// The pushed tags as a list of their own, one image a line, each placed at
// its line of the log, so that what the registries say is said there.
struct Asked {
  Config List;
  DecodeDetails Details;
  std::vector<std::size_t> Tags;  // [image of List] -> index into ReadBack::Tags
};

ReadBack readBackBy(const Config* list, const std::string& listProblem,
                    const std::vector<PushedLine>& lines, RemoteOptions options,
                    const std::function<RemoteReport(const Config&, const DecodeDetails&,
                                                     const RemoteOptions&)>& ask) {
  ReadBack out;
  Asked asked;
  const std::vector<PushedTag> pushed =
      list == nullptr ? std::vector<PushedTag>() : findPushedTags(*list, lines);
  std::vector<Finding> unknown;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    VerifiedTag tag;
    tag.Line = lines[k].Line;
    const Mark at{static_cast<std::size_t>(lines[k].Line), 1};
    if (list == nullptr || !pushed[k].InList) {
      tag.Proof.Reason = "not readable";
      tag.Proof.Detail = list == nullptr ? listProblem : pushed[k].Problem;
      unknown.push_back({Severity::Error, at,
                         concat({"the pushed tag cannot be read back: ", tag.Proof.Detail}),
                         "target-unreadable"});
      out.Tags.push_back(std::move(tag));
      continue;
    }
    const Image& image = list->Images[pushed[k].Image];
    const Tag& listed = image.Tags[pushed[k].Tag];
    tag.Target = targetReference(list->Target, image.Name, listed.Tag);
    tag.Source = concat({sourceOf(image), ":", listed.Tag});
    Image one{image.Name, image.From, {listed}};
    asked.List.Images.push_back(std::move(one));
    ImageMarks marks;
    marks.Record = at;
    TagMarks tagMarks;
    tagMarks.Record = at;
    tagMarks.Tag = at;
    marks.TagItems.push_back(std::move(tagMarks));
    asked.Details.Marks.ImageItems.push_back(std::move(marks));
    asked.Tags.push_back(out.Tags.size());
    out.Tags.push_back(std::move(tag));
  }
  if (!asked.List.Images.empty()) {
    asked.List.Target = list->Target;
    options.Verify = true;
    options.Stale = false;
    options.Predict = false;
    options.Tracks = nullptr;
    RemoteReport report = ask(asked.List, asked.Details, options);
    for (std::size_t i = 0; i < asked.Tags.size(); ++i) {
      out.Tags[asked.Tags[i]].Proof = std::move(report.Proofs[i][0]);
    }
    out.Findings = std::move(report.Findings);
    out.ManifestGets = std::move(report.ManifestGets);
  }
  // In the log's order, the registries' own first.
  for (Finding& finding : unknown) out.Findings.push_back(std::move(finding));
  std::stable_sort(out.Findings.begin(), out.Findings.end(),
                   [](const Finding& a, const Finding& b) { return a.At.Line < b.At.Line; });
  return out;
}

}  // namespace

ReadBack readBack(const Config* list, const std::string& listProblem,
                  const std::vector<PushedLine>& lines, RemoteOptions options,
                  std::chrono::milliseconds timeout, std::chrono::milliseconds retryBudget) {
  return readBackBy(list, listProblem, lines, std::move(options),
                    [timeout, retryBudget](const Config& config, const DecodeDetails& details,
                                           const RemoteOptions& asked) {
                      return askRegistries(config, details, asked, timeout, retryBudget);
                    });
}

ReadBack readBackWith(const Config* list, const std::string& listProblem,
                      const std::vector<PushedLine>& lines, RemoteOptions options,
                      HttpTransport& transport, const CredentialLookup& credentials) {
  return readBackBy(list, listProblem, lines, std::move(options),
                    [&transport, &credentials](const Config& config, const DecodeDetails& details,
                                               const RemoteOptions& asked) {
                      return checkRemote(config, details, asked, transport, credentials);
                    });
}

}  // namespace republish
