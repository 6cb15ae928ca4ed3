#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace republish {

// Scalar rules of the YAML reader (YAML 1.1 forms). Tags come in the long
// form that the parser delivers ("tag:yaml.org,2002:int"); texts are the
// scalar's value after scalar processing.

// "tag:yaml.org,2002:NAME" becomes "!!NAME"; any other tag is returned as is.
std::string shortTag(std::string_view tag);

// True for the plain null forms: "", "~", "null", "Null", "NULL". Inline:
// a decoder asks it of most plain scalars.
inline bool isNullForm(std::string_view text) {
  switch (text.size()) {
    case 0:
      return true;
    case 1:
      return text[0] == '~';
    case 4:
      return text == "null" || text == "Null" || text == "NULL";
    default:
      return false;
  }
}

// The implicit resolution of a plain, untagged scalar, as a short tag:
// "!!null", "!!bool", "!!int", "!!float", "!!timestamp" or "!!str".
std::string_view resolvePlain(std::string_view text);

// Checks a scalar that carries an explicit tag. For "!!int", "!!float",
// "!!bool", "!!null" and "!!timestamp" the text must be of that kind (an
// integer also passes as a float), otherwise the result is
// "yaml: cannot decode <found> `<text>` as a <tag>", <found> being
// resolvePlain(text). Every other tag passes.
Error checkExplicitTag(std::string_view tag, std::string_view text);

// Standard base64 with padding; CR and LF anywhere are ignored. Returns false
// for invalid input.
bool decodeBase64(std::string_view in, std::string* out);

}  // namespace republish
