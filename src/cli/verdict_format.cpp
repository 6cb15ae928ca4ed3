// The checker's verdicts as JSON documents and as Prometheus metrics.

#include "cli/verdict_format.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/file_ops.h"
#include "base/text.h"
#include "cli/shell_text.h"
#include "list/tag_step.h"
#include "zone/civil.h"

namespace republish {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the numeric value of ErrorKind, here and in the loops that write the JSON and the
// metrics, so the order must follow the enum's. Raising kErrorKinds without adding a name leaves
// an empty one at the end.
constexpr std::string_view kErrorKindNames[kErrorKinds] = {"generate", "build", "delete", "list",
                                                           "other"};

// A log's bytes need not be UTF-8: what is not is shown as U+FFFD.
std::string dumped(const Json& json) {
  // With its default strict handler dump throws on a byte that is not UTF-8, so one stray byte
  // from a build log would lose the whole document.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string_view severityName(Severity level) {
  switch (level) {
    case Severity::Error:
      return "error";
    case Severity::Warning:
      return "warning";
    // Note leaves the switch and shares the return below, as would a value outside the enum. With
    // no default case, a compiler that checks switches can point out a new level.
    case Severity::Note:
      break;
  }
  return "note";
}

std::string_view freshnessName(Freshness state) {
  switch (state) {
    case Freshness::Current:
      return "current";
    case Freshness::Stale:
      return "stale";
    case Freshness::Unknown:
      break;
  }
  return "unknown";
}

// Each key is written for every finding, with null where there is nothing to say, so a reader need
// not test whether a key is present.
Json findingJson(const std::string& file, const Finding& finding) {
  Json out;
  out["file"] = file;
  if (finding.At.Line > 0) {
    out["line"] = finding.At.Line;
    out["column"] = finding.At.Column;
  } else {
    out["line"] = nullptr;
    out["column"] = nullptr;
  }
  out["severity"] = severityName(finding.Level);
  out["name"] = finding.Name.empty() ? Json(nullptr) : Json(std::string(finding.Name));
  out["text"] = finding.Text;
  return out;
}

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// A count as the log gives it ("12"), as a number; null when it gives none
// or not a count.
Json countOrNull(std::string_view text) {
  std::uint64_t value = 0;
  // At most 18 digits are taken, so the largest value is 10^18 - 1 and the sum below cannot
  // overflow 64 bits. A sign, a space or a decimal point makes the answer null, not a partial
  // number.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return nullptr;
  }
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// Reads exactly count decimal digits from position at, and fails rather than read past the end. In
// "2024-05", at 5 with count 2, the value goes 0, then 0 * 10 + 5 = 5. On failure *value may hold
// the digits read so far, so callers use it only after true.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int64_t* value) {
  if (at + count > text.size()) return false;
  *value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

// Prometheus label values: valid UTF-8, as the text format requires (each
// byte that is not, U+FFFD), with '\', '"' and line feeds escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : validUtf8(text)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Fifteen significant digits keep the ten of a present-day epoch second and five decimals of its
// fraction, where the default six would round 1700000123 to 1.7e+09. A whole count prints without
// a decimal point, and the longest result is far shorter than the buffer.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

}  // namespace

std::string_view errorKindName(ErrorKind kind) {
  return kErrorKindNames[static_cast<std::size_t>(kind)];
}

// Classifies by the start of the message, taken after the first " | " or from the start of the
// line when there is none. A later " | " belongs to the message, and an error text quoted in the
// middle of another does not change the kind.
ErrorKind errorKindOf(std::string_view line) {
  const std::size_t bar = line.find(" | ");
  const std::string_view text = bar == std::string_view::npos ? line : line.substr(bar + 3);
  if (text.starts_with("Error generating Dockerfile ")) return ErrorKind::Generate;
  if (text.starts_with("Error building image ")) return ErrorKind::Build;
  if (text.starts_with("Error deleting Dockerfile ")) return ErrorKind::Delete;
  if (text.starts_with("Error reading YAML file: ") || text.starts_with("Error parsing YAML: ")) {
    return ErrorKind::List;
  }
  return ErrorKind::Other;
}

// Takes the log text in pieces cut anywhere: line_ carries an unfinished line from one call to the
// next, and endLine judges it once its line feed arrives. For "ab" and then "c\nd", "abc" is
// judged and "d" waits. A last line without a line feed stays in line_ until endLine is called for
// it.
void ErrorLineCollector::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    // What exceeds the limit is dropped, but the search for the line feed goes on, so an overlong
    // line costs bounded memory and still counts as one line.
    if (line_.size() < kKeptLineBytes) {
      line_.append(part.substr(0, kKeptLineBytes - line_.size()));
    }
    if (end == std::string_view::npos) return;
    piece.remove_prefix(end + 1);
    endLine();
  }
}

void ErrorLineCollector::endLine() {
  // A type error's lines ("  line 3: ...") continue the error line above.
  if (line_.starts_with("  ") && sawLine_) {
    // Once a line has been left out, the last kept entry is no longer the one this line continues,
    // so nothing more is attached. The size is tested before appending, so an entry can grow to at
    // most twice kKeptLineBytes, line feed included.
    if (verdict_->ErrorLinesLeftOut == 0 && !verdict_->ErrorLines.empty() &&
        verdict_->ErrorLines.back().size() < kKeptLineBytes) {
      verdict_->ErrorLines.back() += concat({"\n", line_});
    }
  } else {
    // Set even when the line itself is not kept, so that its continuation lines are not counted as
    // errors of their own. An indented line before any error line has nothing to continue and is
    // counted here.
    sawLine_ = true;
    // Counted before the limit on kept lines is looked at, so the counts by kind cover the lines
    // left out too.
    verdict_->ErrorsByKind[static_cast<std::size_t>(errorKindOf(line_))]++;
    if (verdict_->ErrorLines.size() < kKeptErrorLines) {
      verdict_->ErrorLines.push_back(line_);
    } else {
      ++verdict_->ErrorLinesLeftOut;
    }
  }
  line_.clear();
}

// Reads a date and time with a required zone, such as "2024-05-06T12:00:00.25+02:00", into seconds
// since the epoch. The whole text must match, and *seconds is written only on success, which
// logMetrics relies on when it reuses one variable.
bool parseTimestamp(std::string_view text, double* seconds) {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  // The order of the tests matters: digitsAt checks its own bounds, but the separators are indexed
  // directly, so the length of 19 must be established before text[4] is read.
  if (!digitsAt(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !digitsAt(text, 5, 2, &month) || text[7] != '-' || !digitsAt(text, 8, 2, &day) ||
      text[10] != 'T' || !digitsAt(text, 11, 2, &hour) || text[13] != ':' ||
      !digitsAt(text, 14, 2, &minute) || text[16] != ':' || !digitsAt(text, 17, 2, &second)) {
    return false;
  }
  // Second 60 is admitted for a leap second; the sum below carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    ++at;
    // Remembered so that a point with no digit after it is refused. For ".25" the loop adds 2 *
    // 0.1 and then 5 * 0.01.
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return false;
  }
  int64_t offset = 0;
  const std::string_view zone = text.substr(at);
  // The zone must be all that is left, so a missing zone and trailing text both fail here.
  // "+02:00" gives an offset of 7200, which is subtracted below: 12:00 at +02:00 is 10:00 UTC.
  if (zone != "Z") {
    int64_t zoneHours = 0;
    int64_t zoneMinutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !digitsAt(zone, 1, 2, &zoneHours) || zone[3] != ':' ||
        !digitsAt(zone, 4, 2, &zoneMinutes)) {
      return false;
    }
    offset = (zoneHours * 3600 + zoneMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  *seconds =
      static_cast<double>(days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset) +
      fraction;
  return true;
}

// Reads a duration in the form Go prints, as a sum of numbers with units: "1h2m3.5s" is 3600 + 120
// + 3.5 = 3723.5 seconds. The sign stands once, in front, and applies to the total. *seconds is
// written only on success.
bool parseDuration(std::string_view text, double* seconds) {
  if (text.empty()) return false;
  double total = 0;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already removed, so "-0" is
  // accepted too.
  if (text == "0") {
    *seconds = 0;
    return true;
  }
  while (!text.empty()) {
    std::size_t i = 0;
    double value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + (text[i++] - '0');
    if (i < text.size() && text[i] == '.') {
      double scale = 0.1;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value += (text[i] - '0') * scale;
        scale /= 10;
      }
    }
    // Nothing numeric stands before the unit, as in "ms" alone. Past this test each round consumes
    // at least one byte, so the loop ends.
    if (i == 0) return false;
    text.remove_prefix(i);
    double unit = 0;
    // The first name that matches wins, so "ms" must come before "m": otherwise "5ms" would be
    // taken as five minutes, and the "s" left over would fail the next round.
    for (const auto& [name, size] : {std::pair<std::string_view, double>{"ns", 1e-9},
                                     {"\xc2\xb5s", 1e-6},
                                     {"us", 1e-6},
                                     {"ms", 1e-3},
                                     {"s", 1},
                                     {"m", 60},
                                     {"h", 3600}}) {
      if (text.starts_with(name)) {
        unit = size;
        text.remove_prefix(name.size());
        break;
      }
    }
    // No unit matched, as for "12" or "3d". Zero can serve as the mark because no unit has that
    // size.
    if (unit == 0) return false;
    total += value * unit;
  }
  *seconds = negative ? -total : total;
  return true;
}

// Builds the document of one check. The first keys are written for every verdict; plan, targets,
// newTags and manifestGets appear only when the verdict carries them, so an absent key tells "not
// asked" from "asked, and empty".
std::string checkJson(const CheckVerdict& verdict) {
  Json out;
  out["command"] = verdict.Command;
  out["file"] = verdict.File;
  out["status"] = verdict.Status;
  Json findings = Json::array();
  for (const Finding& finding : verdict.Findings) {
    findings.push_back(findingJson(verdict.File, finding));
  }
  out["findings"] = std::move(findings);
  // Adds what the registries said of tag j of image i to an entry of either list below. Without a
  // stale check, or when Targets holds no such place, the entry is left without these keys, so a
  // short Targets is never read past its end.
  const auto freshnessJson = [&verdict](std::size_t i, std::size_t j, Json* entry) {
    if (!verdict.Stale || i >= verdict.Targets.size() || j >= verdict.Targets[i].size()) return;
    const TagFreshness& freshness = verdict.Targets[i][j];
    (*entry)["target"] = freshnessName(freshness.State);
    (*entry)["reason"] = textOrNull(freshness.Reason);
  };
  if (verdict.Plan != nullptr) {
    Json plan = Json::array();
    const Config& config = *verdict.Plan;
    for (std::size_t i = 0; i < config.Images.size(); ++i) {
      const Image& image = config.Images[i];
      for (std::size_t j = 0; j < image.Tags.size(); ++j) {
        const PlanStep step = planStep(config, image, image.Tags[j], verdict.ListDir);
        Json entry;
        entry["name"] = image.Name;
        entry["tag"] = image.Tags[j].Tag;
        entry["dockerfile"] = step.Dockerfile;
        entry["dockerfileLine"] = step.FromLine;
        entry["command"] = step.Command.empty() ? Json(nullptr) : Json(step.Command);
        entry["refusal"] = textOrNull(step.Refusal);
        freshnessJson(i, j, &entry);
        plan.push_back(std::move(entry));
      }
    }
    out["plan"] = std::move(plan);
  }
  if (verdict.Stale && verdict.Tags != nullptr) {
    Json tags = Json::array();
    const Config& config = *verdict.Tags;
    for (std::size_t i = 0; i < config.Images.size(); ++i) {
      const Image& image = config.Images[i];
      for (std::size_t j = 0; j < image.Tags.size(); ++j) {
        Json entry;
        entry["name"] = image.Name;
        entry["tag"] = image.Tags[j].Tag;
        entry["reference"] = targetReference(config.Target, image.Name, image.Tags[j].Tag);
        freshnessJson(i, j, &entry);
        tags.push_back(std::move(entry));
      }
    }
    out["targets"] = std::move(tags);
  }
  // An empty list is still written as [], since the value starts as an array; a default Json would
  // come out as null.
  if (verdict.NewTags) {
    Json added = Json::array();
    for (const auto& [name, tags] : verdict.Added) {
      Json entry;
      entry["name"] = name;
      entry["tags"] = tags;
      added.push_back(std::move(entry));
    }
    out["newTags"] = std::move(added);
  }
  if (verdict.Remote) {
    Json gets = Json::object();
    for (const auto& [domain, count] : verdict.ManifestGets) gets[domain] = count;
    out["manifestGets"] = std::move(gets);
  }
  return dumped(out);
}

// Counts only the tags whose proof is Proven; a proof that could not be told is not a success.
std::size_t tagsVerified(const LogVerdict& verdict) {
  return static_cast<std::size_t>(
      std::count_if(verdict.Verified.begin(), verdict.Verified.end(),
                    [](const VerifiedTag& tag) { return tag.Proof.State == Proof::Proven; }));
}

// The rest of the tags read back, whether disproved or undecided: of five with three proven, one
// unproven and one unknown, this is 2. The proven are a subset of them, so the subtraction cannot
// wrap.
std::size_t tagsUnverified(const LogVerdict& verdict) {
  return verdict.Verified.size() - tagsVerified(verdict);
}

namespace {

Json verifyJson(const LogVerdict& log) {
  Json verify;
  verify["verified"] = tagsVerified(log);
  verify["unverified"] = tagsUnverified(log);
  Json tags = Json::array();
  for (const VerifiedTag& tag : log.Verified) {
    const TagProof& proof = tag.Proof;
    Json entry;
    entry["line"] = tag.Line;
    entry["target"] = tag.Target;
    entry["source"] = textOrNull(tag.Source);
    // Three answers are kept apart here, null being a proof that could not be told. The
    // "unverified" count above takes in both false and null, so it can exceed the number of false
    // entries.
    entry["verified"] = proof.State == Proof::Proven     ? Json(true)
                        : proof.State == Proof::Unproven ? Json(false)
                                                         : Json(nullptr);
    entry["reason"] = textOrNull(proof.Reason);
    entry["detail"] = textOrNull(proof.Detail);
    entry["sourceDigest"] = textOrNull(proof.SourceDigest);
    entry["targetDigest"] = textOrNull(proof.TargetDigest);
    entry["digestKept"] = proof.DigestKept;
    entry["digestChanges"] = proof.DigestChanges;
    Json platforms = Json::array();
    for (const PlatformDigests& platform : proof.Platforms) {
      Json one;
      one["platform"] = platform.Platform;
      one["source"] = textOrNull(platform.Source);
      one["target"] = textOrNull(platform.Target);
      platforms.push_back(std::move(one));
    }
    entry["platforms"] = std::move(platforms);
    tags.push_back(std::move(entry));
  }
  verify["tags"] = std::move(tags);
  Json findings = Json::array();
  for (const Finding& finding : log.VerifyFindings) {
    findings.push_back(findingJson(log.File, finding));
  }
  verify["findings"] = std::move(findings);
  Json gets = Json::object();
  for (const auto& [domain, count] : log.ManifestGets) gets[domain] = count;
  verify["manifestGets"] = std::move(gets);
  return verify;
}

}  // namespace

// Builds one document for a set of logs. The status at the top is the caller's for the whole
// command, and each log has its own beside its name.
std::string logJson(std::string_view command, const std::vector<LogVerdict>& logs, int status) {
  Json out;
  out["command"] = command;
  out["status"] = status;
  Json items = Json::array();
  for (const LogVerdict& log : logs) {
    const RunSummary& summary = log.Report.Summary;
    Json item;
    item["file"] = log.File;
    item["status"] = log.Status;
    item["problem"] = textOrNull(log.Problem);
    item["ended"] = textOrNull(log.Ended);
    if (log.OnlyStale) item["tagsCurrent"] = log.TagsCurrent;
    if (log.Judged) {
      Json run;
      run["startedAt"] = log.Report.StartedAt;
      // The blocks are counted over the whole log, so they are compared with the number of runs
      // before the last: with two earlier runs, a third block means that the last completed, and
      // two mean that it did not. logMetrics uses the same test.
      run["completed"] = summary.CompletionBlocks > log.Report.EarlierRuns;
      run["completedAt"] = textOrNull(summary.CompletedAt);
      run["totalImagesBuilt"] = countOrNull(summary.TotalImages);
      run["totalTagsProcessed"] = countOrNull(summary.TotalTags);
      run["totalExecutionTime"] = textOrNull(summary.TotalTime);
      run["tagsBuilt"] = summary.TagsBuilt;
      run["errorLines"] = summary.ErrorLines;
      run["linesNotUnderstood"] = summary.NotUnderstood;
      run["earlierRuns"] = log.Report.EarlierRuns;
      run["endedRuns"] = log.Report.EndedRuns;
      Json kinds = Json::object();
      for (std::size_t k = 0; k < kErrorKinds; ++k) {
        kinds[std::string(kErrorKindNames[k])] = log.ErrorsByKind[k];
      }
      run["errorLinesByKind"] = std::move(kinds);
      run["errors"] = log.ErrorLines;
      run["errorsLeftOut"] = log.ErrorLinesLeftOut;
      item["run"] = std::move(run);
    } else {
      // Null marks a log that was not judged, so its zero counts are not mistaken for those of a
      // run without errors.
      item["run"] = nullptr;
    }
    if (log.Verify) item["verify"] = verifyJson(log);
    items.push_back(std::move(item));
  }
  out["logs"] = std::move(items);
  return dumped(out);
}

// Collects the samples log by log, then writes them metric by metric, because the Prometheus text
// format wants all lines of one metric in a single group. Writing them inside the loop would
// scatter each metric once there is more than one log.
std::string logMetrics(const std::vector<LogVerdict>& logs, int status) {
  struct Series {
    std::string Labels;
    double Value;
  };
  std::string out;
  const auto family = [&out](std::string_view name, std::string_view help,
                             const std::vector<Series>& series) {
    // A metric with no sample is left out altogether, header included: a value not known is
    // absent, never a made-up 0.
    if (series.empty()) return;
    out += concat({"# HELP ", name, " ", help, "\n# TYPE ", name, " gauge\n"});
    for (const Series& one : series) {
      out += concat({name, "{", one.Labels, "} ", number(one.Value), "\n"});
    }
  };
  std::vector<Series> start;
  std::vector<Series> duration;
  std::vector<Series> completed;
  std::vector<Series> processed;
  std::vector<Series> built;
  std::vector<Series> failed;
  std::vector<Series> errors;
  std::vector<Series> verdicts;
  std::vector<Series> files;
  std::vector<Series> current;
  std::vector<Series> verified;
  std::vector<Series> unverified;
  for (const LogVerdict& log : logs) {
    const std::string labels = concat({"run=\"", labelValue(log.Run), "\""});
    // The file name is a label of this series alone, whose value is a constant 1. On the others it
    // would start a new series with each new file name.
    files.push_back({concat({labels, ",log=\"", labelValue(log.File), "\""}), 1});
    verdicts.push_back({labels, static_cast<double>(log.Status)});
    if (log.OnlyStale) current.push_back({labels, static_cast<double>(log.TagsCurrent)});
    // Every tag current: a run of no tag, which started when the registries
    // were asked, and ended well.
    if (log.OnlyStale && !log.Judged && log.Status == 0) {
      if (log.AskedAt > 0) start.push_back({labels, log.AskedAt});
      completed.push_back({labels, 1.0});
      processed.push_back({labels, 0.0});
      built.push_back({labels, 0.0});
      failed.push_back({labels, 0.0});
      // Each kind gets a sample even at 0, so that its series does not vanish between a run with
      // such errors and one without.
      for (std::size_t k = 0; k < kErrorKinds; ++k) {
        errors.push_back({concat({labels, ",kind=\"", kErrorKindNames[k], "\""}), 0.0});
      }
    }
    if (log.Verify && log.Judged) {
      verified.push_back({labels, static_cast<double>(tagsVerified(log))});
      unverified.push_back({labels, static_cast<double>(tagsUnverified(log))});
    }
    // A log that was not judged gives only the samples above; its empty summary would otherwise
    // read as a run that built nothing.
    if (!log.Judged) continue;
    const RunSummary& summary = log.Report.Summary;
    double value = 0;
    if (parseTimestamp(log.Report.StartedAt, &value)) start.push_back({labels, value});
    const bool done = summary.CompletionBlocks > log.Report.EarlierRuns;
    // The parse is tried only for a completed run, and a sample is added only when it succeeds, so
    // the start time still in value is never given as a duration.
    if (done && parseDuration(summary.TotalTime, &value)) duration.push_back({labels, value});
    completed.push_back({labels, done ? 1.0 : 0.0});
    char* end = nullptr;
    const double tags = std::strtod(summary.TotalTags.c_str(), &end);
    // The whole text must be a number, hence the test that strtod stopped at the end. The empty
    // text needs its own test, as strtod stops at its end too and returns 0.
    if (done && !summary.TotalTags.empty() && end != nullptr && *end == '\0') {
      processed.push_back({labels, tags});
    }
    built.push_back({labels, static_cast<double>(summary.TagsBuilt)});
    // A tag is lost when its Dockerfile or its build fails, so those two kinds are added: one
    // generate error and two build errors give 3. Delete, list and other errors show only in the
    // counts by kind.
    failed.push_back({labels, static_cast<double>(
                                  log.ErrorsByKind[static_cast<std::size_t>(ErrorKind::Generate)] +
                                  log.ErrorsByKind[static_cast<std::size_t>(ErrorKind::Build)])});
    for (std::size_t k = 0; k < kErrorKinds; ++k) {
      errors.push_back({concat({labels, ",kind=\"", kErrorKindNames[k], "\""}),
                        static_cast<double>(log.ErrorsByKind[k])});
    }
  }
  family("republish_last_run_log_info",
         "The build log judged for the run label, as its file name changes every day.", files);
  family("republish_last_run_start_timestamp_seconds",
         "When the log's last run started, in seconds since the epoch.", start);
  family("republish_last_run_duration_seconds",
         "The last run's total execution time, when it completed.", duration);
  family("republish_last_run_completed",
         "1 when the last run wrote its completion block, 0 when it did not.", completed);
  family("republish_last_run_tags_processed",
         "Tags the last run processed, failed or not, from its completion block.", processed);
  family("republish_last_run_tags_built", "Tags the last run built and pushed.", built);
  family("republish_last_run_tags_current",
         "--only-stale: tags whose targets were current and so were left out of the run.", current);
  family("republish_last_run_tags_verified",
         "--verify: tags the last run pushed whose targets were read back as pushed.", verified);
  family("republish_last_run_tags_unverified",
         "--verify: tags the last run pushed whose targets could not be proven so.", unverified);
  family("republish_last_run_tags_failed", "Tags of the last run whose Dockerfile or build failed.",
         failed);
  family("republish_last_run_error_lines", "Error lines of the last run, by kind.", errors);
  family("republish_last_run_verdict",
         "The judgement as republish-check's exit status gives it: 0 good, 1 failed or not "
         "completed, 2 missing or without a run.",
         verdicts);
  // Written even when there are no logs, and without a run label, as it concerns the command as a
  // whole.
  out += concat({"# HELP republish_check_status The exit status of this republish-check.\n",
                 "# TYPE republish_check_status gauge\n", "republish_check_status ",
                 std::to_string(status), "\n"});
  return out;
}

// Writes the text to a temporary file beside path and renames it into place once it is complete,
// so a reader finds the old file or the whole new one. Each failure up to the close removes the
// temporary file.
Error writeFileAtomically(const std::string& path, std::string_view text) {
  // The system calls below take C strings, which end at the first NUL, so such a path would name a
  // different, shorter one.
  if (holdsNul(path)) return pathError("open", path, EINVAL);
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The temporary file must be in the target's own directory, as a rename cannot cross file
  // systems. "out/a.prom" gives "out/.a.prom.XXXXXX" and a bare "a.prom" gives "./.a.prom.XXXXXX",
  // so the name holds a slash in both cases, which the last step relies on.
  std::string name = concat({dir, slash == std::string::npos ? "/." : ".",
                             path.substr(slash == std::string::npos ? 0 : slash + 1), ".XXXXXX"});
  // mkstemp replaces the Xs in name itself, so from here on name is the file to remove on failure.
  // It creates the file for its owner alone, which is why the mode is set later.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return pathError("open", name, errno);
  Fd file(fd);
  // The rename goes through the directory, where what the name holds is
  // looked at before anything replaces it.
  const Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) {
    // errno is saved first, as the unlink may overwrite it.
    const int err = errno;
    ::unlink(name.c_str());
    return pathError("open", dir, err);
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of nothing sets no errno, so it is reported as EIO rather than retried forever.
      const int err = written < 0 ? errno : EIO;
      ::unlink(name.c_str());
      return pathError("write", name, err);
    }
    // A write may take only part of the text; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Readable by the collector, which runs as a user of its own, whatever
  // the umask of the service that writes it.
  if (::fchmod(file.get(), 0644) != 0 || ::fsync(file.get()) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return pathError("write", name, err);
  }
  // Closed by hand because close can report a write that failed late, and the rename must not
  // follow one.
  if (const int err = file.close(); err != 0) {
    ::unlink(name.c_str());
    return pathError("close", name, err);
  }
  // The content was synced before this step, so that a crash does not leave the final name on a
  // file whose data never reached the disk. Both names are given without their directory, since
  // they are looked up through dirFd.
  return renameOverRegularFileAt(dirFd.get(), name.substr(name.rfind('/') + 1),
                                 path.substr(slash == std::string::npos ? 0 : slash + 1), path);
}

}  // namespace republish
