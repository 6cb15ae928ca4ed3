#!/bin/bash
# demo.sh PATH_TO_REPUBLISH
#
# Runs republish for real: a local registry on 127.0.0.1 with seeded
# multi-platform sources, an example images.yaml in a fresh directory, and
# the buildah-backed `docker` adapter first on PATH. Shows the build log and,
# for each pushed target, the platforms the registry reports; then stops the
# registry and removes it with its storage. The run's directory (images.yaml,
# the build log, the Dockerfiles of failed builds) and the docker client's
# output are kept in DEMO_DIR (default: a new directory under /tmp), and
# their place is printed at the end.

set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
regInit "$@"

regNeedTools || exit
regStart || { echo "the registry did not start" >&2; exit 1; }
regSeed || { echo "seeding the registry failed" >&2; exit 1; }
R=$REG_ADDR
echo "== registry http://$R (pid $REG_PID), seeded sources:"
for src in base:1.0 base:2.0 plain:1.0; do
    printf '  %-28s %s\n' "$R/$src" "$(regPlatforms "$R/$src")"
done

keep=${DEMO_DIR:-}
if [[ -n $keep ]]; then
    # Only what an earlier demo left there is replaced.
    mkdir -p "$keep" && rm -rf "$keep/run" "$keep/docker-output.txt" || exit 1
else
    keep=$(mktemp -d "${TMPDIR:-/tmp}/republish-demo.XXXXXX") || exit 1
fi
keep=$(realpath "$keep")
work=$keep/run
mkdir -p "$work" && cd "$work" || exit 1
cat >images.yaml <<EOF
target: $R/demo
images:
  - name: app
    from: $R/base
    tags:
      - tag: 1.0
        platforms: [linux/amd64, linux/arm64]
      - tag: 2.0              # base:2.0 has no linux/arm/v7: this one fails
        platforms: [linux/amd64, linux/arm/v7]
  - name: base                # no from: pulled as base, found on $R
    tags:
      - tag: 1.0
        platforms: [linux/amd64, linux/arm64, linux/arm/v7]
      - tag: 2.0
        platforms: [linux/arm64]
  - name: plain
    tags:
      - tag: 1.0
        platforms: [linux/amd64]
EOF
echo
echo "== $work/images.yaml"
cat images.yaml

echo
out=$keep/docker-output.txt
echo "== republish in $work (the docker client's output goes to $out)"
export PATH=$REG_BIN:$PATH
SECONDS=0
"$tool" >"$out" 2>&1
rc=$?
echo "exit status $rc after ${SECONDS}s; the adapter reported:"
grep '^docker-adapter:' "$out" | grep -v '^docker-adapter: built \[' | sed 's/^/  /'

logs=(build_*.log)
log=${logs[0]}
echo
echo "== $log"
cat "$log"

echo
echo "== left in $work"
(shopt -s dotglob; printf '  %s\n' *)

echo
echo "== pushed targets, platforms as the registry reports them"
sed -n 's/.* | Pushed to: \(.*\) | Duration: .*/\1/p' "$log" | while read -r ref; do
    printf '%-32s %s\n' "$ref" "$(regPlatforms "$ref" || echo "(not served)")"
done

echo
echo "== kept after the demo (the registry and what it holds are removed):"
echo "  $work: images.yaml, $log and the Dockerfiles of failed builds"
echo "  $out: the docker client's output"
