#!/usr/bin/env bash
# Checks that no include of src/ runs back up a layer. The parts are the
# folders of src/, bottom first below; a file may include its own part and
# the parts below it. Within a part each module (foo.h and foo.cpp) may
# include only the modules listed before it, so that no part holds a cycle.
# Every folder must be a part and every module listed. The unit tests and
# the shared test_support.h may include anything; the programs, at the top,
# anything below them. Usage: layers.sh SOURCE_DIR
set -euo pipefail
src=$1/src

parts=(base zone yaml registry list log findings run remote cli)
declare -A modules=(
  # errors, texts, files, processes, the clock
  [base]="error text file_ops clock process"
  # civil dates, a zone's rules, the zone files
  [zone]="civil rule zone"
  # libyaml's texts, the reader, scalars, kept events, the alias budget
  [yaml]="message reader scalar kept_events alias_budget"
  # references, libcrypto, digests, manifests, libcurl, URLs, a registry's
  # certificates, HTTP, credentials, the client that speaks the protocol
  [registry]="ref shared_library crypto digest manifest curl url certs_dir http auth client"
  # the records, then the decoder's parts and the decoder, a tag's step and
  # texts, the reference grammars, the emitted lists, versions and the
  # "track" rules
  [list]="image_list decode_failures image_schema image_decoder tag_step reference_grammar emit semver track"
  # the build log, whose lines name a tag's texts, then its judge
  [log]="build_log judge"
  # the findings, the notes on syntax errors, did-you-mean, the value
  # warnings and the check
  [findings]="finding syntax_notes did_you_mean value_warnings check"
  # the run's lock, a judged run, the tags a run failed or pushed, the last
  # run's record
  [run]="run_lock judged_run failed_tags pushed_tags last_run"
  # what the registries say about a list and asking them; the tags the
  # track rules propose; the targets a run pushed, read back
  [remote]="remote_check remote_ask new_tags read_back"
  # shell words, the checker's options, the verdicts' formats, the list a
  # job reads, the output and delivery of documents, the check of a list,
  # the judgement of logs and failed tags, the run here, the runs in stale/
  # and retry/, and the jobs by verb
  [cli]="shell_text options help completion verdict_format list_file output check_job log_job run_job subdirectory_run modes"
)

# rank[part/module]: its place, bottom first; part_rank[part] likewise.
declare -A rank part_rank
n=0
for i in "${!parts[@]}"; do
  part=${parts[$i]}
  part_rank[$part]=$i
  for module in ${modules[$part]}; do
    rank[$part/$module]=$n
    n=$((n + 1))
  done
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for dir in "$src"/*/; do
  part=$(basename "$dir")
  [ -n "${part_rank[$part]+set}" ] || fail "src/$part/ is in no layer"
done

check_includes() { # FILE NAME MODULE_RANK PART_RANK
  local file=$1 name=$2 own_rank=$3 own_part=$4 header included
  while IFS= read -r header; do
    included=${header%.h}
    [ "$header" = "${name%.*}.h" ] && continue
    if [ -z "${rank[$included]+set}" ]; then
      fail "$name includes $header, which is in no layer"
    elif [ "${part_rank[${included%%/*}]}" -gt "$own_part" ]; then
      fail "$name includes $header, whose part is above its own"
    elif [ "${rank[$included]}" -ge "$own_rank" ]; then
      fail "$name includes $header, which is not below it"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
}

for file in "$src"/*/*.h "$src"/*/*.cpp; do
  name=${file#"$src"/}
  case $name in *_test.cpp) continue ;; esac
  module=${name%.*}
  if [ -z "${rank[$module]+set}" ]; then
    fail "$name: module $module is in no layer"
    continue
  fi
  check_includes "$file" "$name" "${rank[$module]}" "${part_rank[${module%%/*}]}"
done
# The programs sit on top of every part.
for file in "$src"/*.cpp; do
  check_includes "$file" "$(basename "$file")" "$n" "${#parts[@]}"
done
[ "$failures" -eq 0 ] || exit 1
echo "every include runs down"
