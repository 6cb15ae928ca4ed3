#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace republish {

// The texts of a failed read or decode of YAML. Every failure is one text
// starting with kYamlPrefix; a failure made of type errors is the heading,
// then each item on a line of its own.

constexpr std::string_view kYamlPrefix = "yaml: ";
constexpr std::string_view kTypeErrorsHeading = "yaml: unmarshal errors:";
// The problem of running out of memory, which a read or decode reports as
// any other failure.
constexpr std::string_view kYamlOutOfMemory = "out of memory";

// "yaml: " and the problem.
std::string yamlMessage(std::string_view problem);
// A problem found on a line (counted from 1, 0 for none): "yaml: line 3: "
// and the problem; the line part is left out on the first line.
std::string yamlMessageAt(std::size_t line, std::string_view problem);
// The problem of a message that yamlMessage made.
std::string_view yamlProblem(std::string_view message);

// Adds the line part of a message, which also starts a type error item:
// "line 3: ".
void appendLinePart(std::string* text, std::size_t line);
// Adds one item line ("line 3: cannot unmarshal ...") to a message that
// starts with kTypeErrorsHeading.
void appendTypeErrorItem(std::string* message, std::string_view item);
// Whether one line of such a message is an item line.
bool isTypeErrorItem(std::string_view line);

}  // namespace republish
