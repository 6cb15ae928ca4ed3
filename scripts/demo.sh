#!/usr/bin/env bash
# Builds the tool and runs it for real. Where scripts/builder.sh can bring up
# the real stack (root, a Docker engine, Go), that is real buildx and
# BuildKit against a local registry with seeded multi-platform sources;
# elsewhere it is the buildah-backed docker adapter (tests/registry/demo.sh),
# and the demo says so. It writes an example images.yaml in a fresh
# directory, runs republish there, then shows the build log and, for each
# pushed target, the platforms the registry reports. The run's directory and
# the docker client's output are kept in build-demo/demo/.
# Usage: bash scripts/demo.sh   (as root on Debian 12)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}"

echo "== building republish in build-demo/"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
cmake --build build-demo --target republish >/dev/null
tool=$PWD/build-demo/republish
keep=${DEMO_DIR:-$PWD/build-demo/demo}

why=$(bash scripts/builder.sh unavailable)
if [ -n "$why" ]; then
  echo "== the real stack cannot run here ($why): this demo uses the buildah adapter instead"
  DEMO_DIR=$keep exec bash tests/registry/demo.sh "$tool"
fi

echo "== bringing up the real stack (scripts/builder.sh up)"
stack=''
builder=$PWD/scripts/builder.sh
trap '[ -z "$stack" ] || bash "$builder" down "$stack"' EXIT
SECONDS=0
exports=$(bash scripts/builder.sh up 2>build-demo/builder-up.txt) || {
  cat build-demo/builder-up.txt >&2
  echo "scripts/builder.sh up failed" >&2
  exit 1
}
eval "$exports"
stack=$REPUBLISH_BUILDER_DIR
R=$REPUBLISH_REGISTRY
echo "up in ${SECONDS}s: $(tr '\n' ';' <<<"$REPUBLISH_BUILDER_VERSIONS" | sed 's/;$//; s/;/; /g')"
if [ -f build-tools/provisioned.txt ]; then
  echo "the first provisioning ($(cat build-tools/provisioned.txt)); later runs reuse build-tools/"
fi
echo "registry http://$R, builder $BUILDX_BUILDER (remote driver), seeded sources:"
for src in $REPUBLISH_SOURCES; do
  printf '  %-28s %s\n' "${src%%=*}" "${src#*=}"
done

mkdir -p "$keep"
# Only what an earlier demo left there is replaced.
rm -rf "$keep/run" "$keep/docker-output.txt"
work=$keep/run
mkdir -p "$work"
cd "$work"
cat >images.yaml <<EOF
target: $R/demo
images:
  - name: app
    from: $R/base
    tags:
      - tag: 1.0
        platforms: [linux/amd64, linux/arm64, linux/arm/v7, linux/ppc64le]
      - tag: 2.0              # base:2.0 has no linux/arm/v7: this one fails
        platforms: [linux/amd64, linux/arm/v7]
  - name: plain
    from: $R/plain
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
SECONDS=0
status=0
"$tool" >"$out" 2>&1 || status=$?
echo "exit status $status after ${SECONDS}s; the client's errors:"
{ grep '^ERROR' "$out" || true; } | sed 's/^/  /'

logs=(build_*.log)
echo
echo "== ${logs[0]}"
cat "${logs[0]}"

echo
echo "== pushed targets, platforms as the registry reports them (attestations aside)"
accept='application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json'
sed -n 's/.* | Pushed to: \(.*\) | Duration: .*/\1/p' "${logs[0]}" | while read -r ref; do
  rest=${ref#*/}
  served=$(curl -fsS --max-time 10 -H "Accept: $accept" \
    "http://${ref%%/*}/v2/${rest%:*}/manifests/${rest##*:}" |
    jq -r '[.manifests[]? | select(.annotations["vnd.docker.reference.type"] != "attestation-manifest")
      | .platform | "\(.os)/\(.architecture)" + (if (.variant // "") != "" then "/" + .variant else "" end)]
      | sort | join(" ")') || served="(not served)"
  printf '%-32s %s\n' "$ref" "$served"
done

echo
echo "== kept after the demo (the stack and what the registry holds are removed):"
echo "  $work: images.yaml, ${logs[0]} and the Dockerfiles of failed builds"
echo "  $out: the docker client's output"
