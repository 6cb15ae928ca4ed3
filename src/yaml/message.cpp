#include "yaml/message.h"

namespace republish {

namespace {

constexpr std::string_view kLine = "line ";
constexpr std::string_view kItemIndent = "  ";

}  // namespace

std::string yamlMessage(std::string_view problem) {
  std::string message(kYamlPrefix);
  message += problem;
  return message;
}

std::string yamlMessageAt(std::size_t line, std::string_view problem) {
  std::string message(kYamlPrefix);
  if (line > 1) appendLinePart(&message, line);
  message += problem;
  return message;
}

std::string_view yamlProblem(std::string_view message) {
  if (message.starts_with(kYamlPrefix)) message.remove_prefix(kYamlPrefix.size());
  return message;
}

void appendLinePart(std::string* text, std::size_t line) {
  *text += kLine;
  *text += std::to_string(line);
  *text += ": ";
}

void appendTypeErrorItem(std::string* message, std::string_view item) {
  *message += '\n';
  *message += kItemIndent;
  *message += item;
}

bool isTypeErrorItem(std::string_view line) {
  return line.starts_with(kItemIndent) && line.substr(kItemIndent.size()).starts_with(kLine);
}

}  // namespace republish
