#include "shell_text.h"

#include "error.h"
#include "tag_step.h"
#include "text.h"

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

std::string commentText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string planText(const Config& config, const std::vector<std::vector<std::string>>& marks) {
  std::string plan;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      const Tag& tag = image.Tags[j];
      const TagStep step = tagStep(config.Target, image, tag);
      // The line feed that ends the Dockerfile's one line is left out.
      const std::string_view content =
          std::string_view(step.DockerfileText).substr(0, step.DockerfileText.size() - 1);
      plan += concat({"# ",
                      commentText(concat(
                          {image.Name, ":", tag.Tag, "  ", step.DockerfilePath, ": ", content})),
                      "\n"});
      if (i < marks.size() && j < marks[i].size() && !marks[i][j].empty()) {
        plan += concat({"# ", commentText(marks[i][j]), "\n"});
      }
      if (step.Refusal.failed()) {
        plan += concat(
            {"# ", commentText(errorTextForGenerate(image.Name, tag.Tag, step.Refusal)), "\n"});
        continue;
      }
      if (!commandPassable(step)) {
        plan +=
            "# no command: the run cannot pass an argument that holds a NUL byte, and logs an "
            "error for this tag\n";
        continue;
      }
      plan += shellLine(step.Command);
      plan += '\n';
    }
  }
  return plan;
}

}  // namespace republish
