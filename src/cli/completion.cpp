// The bash completion of republish-check, made from the tables of verbs and
// options: the verbs first, each verb's options after it (every option
// without one, for the older spelling), and each option's values.

#include "cli/completion.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/options.h"

namespace republish {
namespace {

// The prefixes of row's name that name it alone, each with "--", as
// patterns of a case in bash: "--fo|--for|--form|--forma|--format".
std::string bashPrefixes(const OptionRow& row) {
  std::string out;
  for (std::size_t length = 1; length <= row.Name.size(); ++length) {
    const std::string_view prefix = row.Name.substr(0, length);
    if (rowsNamedBy(prefix).size() != 1) continue;
    out += concat({out.empty() ? "" : "|", "--", prefix});
  }
  return out;
}

// The options of verbs for the completion: "--strict --format= ..."; with
// ~0U, every option.
std::string optionWords(unsigned verbs) {
  std::string words;
  for (const OptionRow& row : checkOptions()) {
    if (verbs != ~0U && (row.Verbs & verbs) == 0) continue;
    words += concat({words.empty() ? "" : " ", "--", row.Name, row.Value.empty() ? "" : "="});
  }
  return words;
}

}  // namespace

std::string bashCompletion() {
  std::string values;
  for (const OptionRow& row : checkOptions()) {
    if (row.Value.empty()) continue;
    std::string action = "return";
    switch (row.Completes) {
      case Completion::Choices: {
        std::string choices(row.Value);
        std::replace(choices.begin(), choices.end(), '|', ' ');
        action = concat({"COMPREPLY=($(compgen -W '", choices, "' -- \"$cur\"))\n      return"});
        break;
      }
      case Completion::Files:
        action = "_filedir\n      return";
        break;
      case Completion::Shard:
        action = "_republish_check_shard\n      return";
        break;
      case Completion::None:
        break;
    }
    values += concat({"    ", bashPrefixes(row), ")\n      ", action, "\n      ;;\n"});
  }
  // Each verb's options, and the older spelling's (every option) without one.
  std::string verbNamesList;
  std::string verbOptions;
  for (const VerbRow& verb : checkVerbs()) {
    verbNamesList += concat({verbNamesList.empty() ? "" : " ", verb.Name});
    verbOptions +=
        concat({"    ", verb.Name, ") options='", optionWords(verbBit(verb.Is)), "' ;;\n"});
  }
  return concat({R"(# bash completion for republish-check(1), made from the checker's tables of
# verbs and options when it was built.

# K/N: a part K first, then the counts of parts from K on.
_republish_check_shard() {
  local k=${cur%%/*} n
  if [[ $cur != */* ]]; then
    [[ -z $cur || $cur =~ ^[1-9][0-9]*$ ]] || return
    COMPREPLY=("${cur:-1}/")
    compopt -o nospace
    return
  fi
  [[ $k =~ ^[1-9][0-9]*$ ]] || return
  local shapes=()
  for ((n = k; n < k + 9; n++)); do
    shapes+=("$k/$n")
  done
  COMPREPLY=($(compgen -W "${shapes[*]}" -- "$cur"))
}

_republish_check() {
  local cur prev words cword split
  _init_completion -s || return
  local verbs=')",
                 verbNamesList, R"('
  local i
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} == -- ]]; then
      _filedir
      return
    fi
  done
  case $prev in
)",
                 values, R"(  esac
  $split && return
  # A verb is the first word only; without one, the older spelling takes
  # every option.
  local verb='' options=')",
                 optionWords(~0U), R"('
  ((cword > 1)) && [[ " $verbs " == *" ${words[1]} "* ]] && verb=${words[1]}
  case $verb in
)",
                 verbOptions, R"(  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    return
  fi
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
    _filedir
    return
  fi
  case $verb in
    help)
      ((cword == 2)) && COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
      return
      ;;
    run)
      return
      ;;
    shard)
      # Its K/N, the first word after it that is not an option.
      local seen=''
      for ((i = 2; i < cword; i++)); do
        [[ ${words[i]} == -* ]] || seen=yes
      done
      if [[ -z $seen ]]; then
        _republish_check_shard
        return
      fi
      ;;
  esac
  _filedir
} &&
  complete -F _republish_check republish-check
)"});
}

}  // namespace republish
