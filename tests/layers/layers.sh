#!/usr/bin/env bash
# Checks that no include of src/ runs back up a layer: each module (foo.h
# and foo.cpp) may include only modules listed before it below, bottom
# first, and every module must be listed. The unit tests and their shared
# test_support.h may include anything. Usage: layers.sh SOURCE_DIR
set -euo pipefail
src=$1/src

modules=(
  # the ground floor: results, text helpers, the texts of a failed decode,
  # the records
  error text yaml_message image_list
  # the platform layers
  civil zone_rule file_ops zone clock process yaml_reader yaml_scalar
  # the decoder's parts, then the decoder
  alias_budget decode_failures kept_events image_schema image_decoder
  # a tag's step and texts
  tag_step
  # the build log, whose lines name a tag's texts
  build_log
  # the checker's findings: their records and form, the reference grammars,
  # the notes on syntax errors, did-you-mean, the value warnings and the
  # check; then shell words, the log's judge and a judged run
  finding reference_grammar syntax_notes did_you_mean value_warnings check
  shell_text log_report judged_run list_emit
  # the registry client: references, manifests, HTTP, credentials, then
  # what the registries say about a list, and asking them for real
  registry_ref registry_manifest registry_curl registry_http registry_auth remote_check remote_ask
  # verdicts in JSON and Prometheus form
  verdict_format
  # the programs
  main check_main
)

declare -A rank
for i in "${!modules[@]}"; do rank[${modules[$i]}]=$i; done

failures=0
for file in "$src"/*.h "$src"/*.cpp; do
  name=$(basename "$file")
  case $name in *_test.cpp | test_support.h) continue ;; esac
  module=${name%.*}
  if [ -z "${rank[$module]+set}" ]; then
    echo "FAIL: $name: module $module is in no layer"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r header; do
    included=${header%.h}
    [ "$included" = "$module" ] && continue
    if [ -z "${rank[$included]+set}" ]; then
      echo "FAIL: $name includes $header, which is in no layer"
      failures=$((failures + 1))
    elif [ "${rank[$included]}" -ge "${rank[$module]}" ]; then
      echo "FAIL: $name includes $header, which is not below it"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
[ "$failures" -eq 0 ] || exit 1
echo "every include runs down"
