// The plan as shell text: each tag's comment and its command, its words
// quoted for a POSIX shell.

#include "cli/shell_text.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "list/tag_step.h"

namespace republish {

namespace {

bool isPlainShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == ':' || c == ',' || c == '=' || c == '@' || c == '%' ||
         c == '+' || c == '-';
}

}  // namespace

std::string shellWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && isPlainShellChar(c);
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shellLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += shellWord(word);
  }
  return line;
}

std::string commentText(std::string_view text) { return escapeControls(text); }

PlanStep planStep(const Config& config, const Image& image, const Tag& tag, int listDir) {
  TagStep whole = tagStep(config.Target, image, tag);
  if (!whole.Refusal.failed()) {
    whole.Refusal = linkRefusal(listDir, whole.DockerfilePath);
  }
  PlanStep step;
  step.Dockerfile = std::move(whole.DockerfilePath);
  step.FromLine = std::move(whole.DockerfileText);
  step.FromLine.pop_back();  // the line feed that ends the Dockerfile's one line
  if (whole.Refusal.failed()) {
    step.Refusal = errorTextForGenerate(image.Name, tag.Tag, whole.Refusal);
  } else if (!commandPassable(whole)) {
    step.Refusal = kNulCommand;
  } else {
    step.Command = std::move(whole.Command);
  }
  return step;
}

std::string planText(const Config& config, int listDir,
                     const std::vector<std::vector<std::string>>& marks) {
  std::string plan;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      const Tag& tag = image.Tags[j];
      const PlanStep step = planStep(config, image, tag, listDir);
      plan += concat({"# ",
                      commentText(concat(
                          {image.Name, ":", tag.Tag, "  ", step.Dockerfile, ": ", step.FromLine})),
                      "\n"});
      if (i < marks.size() && j < marks[i].size() && !marks[i][j].empty()) {
        plan += concat({"# ", commentText(marks[i][j]), "\n"});
      }
      if (!step.Refusal.empty()) {
        plan += concat({"# ", commentText(step.Refusal), "\n"});
        continue;
      }
      // Inside quotes a carriage return or an escape sequence reaches the
      // shell as it is, but a terminal can show other text for it: such a
      // command is not printed, so that what is read is what would run.
      if (std::any_of(step.Command.begin(), step.Command.end(),
                      [](const std::string& word) { return holdsControl(word); })) {
        plan += concat({"# ", kControlCommand, "\n"});
        continue;
      }
      plan += shellLine(step.Command);
      plan += '\n';
    }
  }
  return plan;
}

}  // namespace republish
