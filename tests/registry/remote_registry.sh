#!/bin/bash
# remote_registry.sh PATH_TO_REPUBLISH PATH_TO_REPUBLISH_CHECK
#
# The checker's --remote and --stale against a real registry on 127.0.0.1
# with seeded sources: missing tags and platforms, a single-platform source,
# then the targets before a real run, after it, and after a source is
# re-pushed. Exits 77 when the tools cannot be had.

set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$REG_HERE/../lib/cases.sh"
[[ $# -eq 2 ]] || {
    echo "usage: $0 PATH_TO_REPUBLISH PATH_TO_REPUBLISH_CHECK" >&2
    exit 2
}
checker=$(realpath -e "$2") || exit 1
regInit "$1"

regNeedTools || exit
regStart || {
    fail "registry starts on 127.0.0.1"
    exit 1
}
regSeed || {
    fail "source images are seeded"
    exit 1
}
R=$REG_ADDR
regEnv
export PATH=$REG_BIN:$PATH DOCKER_CONFIG=$REG_DIR/docker-config
mkdir -p "$DOCKER_CONFIG" "$REG_DIR/run" && cd "$REG_DIR/run" || exit 1
echo "{}" >"$DOCKER_CONFIG/config.json"

cat >images.yaml <<EOF
target: $R/mirror
images:
  - name: base
    from: $R/base
    tags:
      - tag: "1.0"
        platforms: [linux/arm64, linux/arm/v7]
      - tag: "2.0"
        platforms: [linux/amd64, linux/arm64]
  - name: broken
    from: $R/base
    tags:
      - tag: "3.0"
        platforms: [linux/amd64]
      - tag: "2.0"
        platforms: [linux/amd64, linux/arm/v7]
  - name: single
    from: $R/plain
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64]
EOF

# checker ARG...: $out and $status; $out without the notes on each tag's
# digest ([digest]), which tests/builder checks against real buildx.
checker() {
    out=$("$checker" "$@" 2>&1)
    status=$?
    out=$(grep -v ' \[digest\]$' <<<"$out")
}

checker --remote images.yaml
expect_eq "--remote status" 1 "$status"
expect_eq "--remote findings" \
"images.yaml:13:14: error: $R/base:3.0 is not in $R: HTTP 404 MANIFEST_UNKNOWN [source-missing]
images.yaml:16:34: error: $R/base:2.0 has no linux/arm/v7 (it has linux/amd64, linux/arm64) [platform-missing]
images.yaml:20:14: warning: $R/plain:1.0 is a single linux/amd64 image, not an index: buildx labels its linux/amd64 layers as linux/arm64 too, which may not run there [single-platform]
manifest GETs by registry: $R 4" "$out"

# stale_lines: the target verdicts of --remote --stale, one a line.
stale_lines() {
    checker --remote --stale images.yaml
    grep -E '\[(current|stale)\]$' <<<"$out" | sed 's/^images.yaml:[0-9]*:[0-9]*: note: //'
}
expect_eq "before a run every target is missing" \
"$R/mirror/base:1.0 is stale: missing [stale]
$R/mirror/base:2.0 is stale: missing [stale]
$R/mirror/broken:3.0 is stale: missing [stale]
$R/mirror/broken:2.0 is stale: missing [stale]
$R/mirror/single:1.0 is stale: missing [stale]" "$(stale_lines)"

E2E_CALLS=$REG_DIR/calls TZ=UTC "$tool" >"$REG_DIR/run.out" 2>&1
grep -q "^Total images built: 1$" build_*.log || fail "the run builds: $(cat "$REG_DIR/run.out" build_*.log)"
expect_eq "after the run, what it pushed is current" \
"$R/mirror/base:1.0 is current [current]
$R/mirror/base:2.0 is current [current]
$R/mirror/broken:3.0 is stale: missing [stale]
$R/mirror/broken:2.0 is stale: missing [stale]
$R/mirror/single:1.0 is stale: missing [stale]" "$(stale_lines)"

# The same verdicts as JSON documents that the schema accepts.
schema=$REG_HERE/../../schema/verdict.schema.json
"$checker" --remote --stale --format json images.yaml >stale.json
"$checker" --remote --stale --plan --format json images.yaml >plan.json
python3 "$REG_HERE/../check/verdict_valid.py" "$schema" stale.json plan.json >&2 ||
    fail "a document the schema refuses"
# A GET for each of the four sources, and one for each current target
# unless it is its source's very index (which the buildah stand-in pushes
# now and then), whose GET the source's serves.
digest_of() {
    curl -fsSI -H "Accept: $REG_ACCEPT" "http://$R/v2/${1%:*}/manifests/${1##*:}" |
        sed -n 's/^[Dd]ocker-[Cc]ontent-[Dd]igest: *\([^\r]*\).*/\1/p'
}
wantGets=4
for t in 1.0 2.0; do
    [[ $(digest_of "base:$t") == "$(digest_of "mirror/base:$t")" ]] || wantGets=$((wantGets + 1))
done
expect_eq "the targets' states in JSON" "current current stale stale stale | $R $wantGets" "$(python3 -c '
import json, sys
d = json.load(sys.stdin)
print(*[t["target"] for t in d["targets"]], "|", *[f"{k} {v}" for k, v in d["manifestGets"].items()])' <stale.json)"

# Only the stale tags, as a list of their own that the run decodes to the
# same records: its commands are the whole list's for those tags.
"$checker" --remote --stale --emit images.yaml >stale.yaml 2>stale.err
expect_eq "--emit's status (the list has errors)" 1 "$?"
expect_eq "the stale tags' list" \
"target: \"$R/mirror\"
images:
  - name: \"broken\"
    from: \"$R/base\"
    tags:
      - tag: \"3.0\"
        platforms: [\"linux/amd64\"]
      - tag: \"2.0\"
        platforms: [\"linux/amd64\", \"linux/arm/v7\"]
  - name: \"single\"
    from: \"$R/plain\"
    tags:
      - tag: \"1.0\"
        platforms: [\"linux/amd64\", \"linux/arm64\"]" "$(cat stale.yaml)"
expect_eq "the findings and the count go to standard error" "2 3 3 1" "$(for w in error: warning: "\[stale\]" "manifest GETs"; do grep -c "$w" stale.err; done | paste -sd" ")"
# The target repositories not there yet (mirror/base is): one warning
# each, the registry's tag list answering NAME_UNKNOWN.
expect_eq "the missing target repositories" \
"$R/mirror/broken is not a repository of $R (HTTP 404 NAME_UNKNOWN): a run's push must create it, which some registries do not do [target-repository-missing]
$R/mirror/single is not a repository of $R (HTTP 404 NAME_UNKNOWN): a run's push must create it, which some registries do not do [target-repository-missing]" \
  "$(grep -o "$R/mirror/[a-z]* is not a repository.*" stale.err)"
checker --plan stale.yaml
stalePlan=$(grep '^docker ' <<<"$out")
checker --plan images.yaml
expect_eq "the stale list's commands" "$(grep -E '^docker .*/(broken|single):' <<<"$out")" "$stalePlan"

checker --plan --remote --stale images.yaml
expect_eq "the plan marks each command" \
"# base:1.0  Dockerfile.base:1.0: FROM $R/base:1.0
# current
# base:2.0  Dockerfile.base:2.0: FROM $R/base:2.0
# current" "$(grep -A1 '^# base:' <<<"$out" | grep '^#')"
expect_eq "the plan's last line" "# manifest GETs by registry: $R" "$(tail -n1 <<<"$out" | sed 's/ [0-9]*$//')"

# A new base:2.0 upstream: three platforms, other layers.
skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
    "docker://$R/base:1.0" "docker://$R/base:2.0" >/dev/null ||
    fail "base:2.0 is re-pushed"
expect_eq "after the re-push, base:2.0 is stale" \
    "$R/mirror/base:2.0 is stale: layers differ (linux/amd64, linux/arm64) [stale]" \
    "$(stale_lines | grep /base:2.0)"
sed -i 's|platforms: \[linux/amd64, linux/arm64\]$|platforms: [linux/amd64]|' images.yaml
expect_eq "a platform fewer asked for" \
    "$R/mirror/base:2.0 is stale: platforms differ (it has linux/amd64, linux/arm64) [stale]" \
    "$(stale_lines | grep /base:2.0)"

# A target that is an exact copy of its source has the source's digest: the
# source's manifest, read already, is its own, and it costs no GET.
skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
    "docker://$R/base:1.0" "docker://$R/mirror/exact:1.0" >/dev/null ||
    fail "mirror/exact:1.0 is copied"
cat >exact.yaml <<EOF
target: $R/mirror
images:
  - name: exact
    from: $R/base
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64, linux/arm/v7]
      - tag: "2.0"
        platforms: [linux/amd64, linux/arm64]
EOF
checker --remote --stale exact.yaml
expect_eq "an exact copy, and a missing target" \
"exact.yaml:6:9: note: $R/mirror/exact:1.0 is current [current]
exact.yaml:8:9: note: $R/mirror/exact:2.0 is stale: missing [stale]
manifest GETs by registry: $R 2" "$out"

[[ $failures -eq 0 ]] && echo "remote_registry: ok"
((failures == 0))
