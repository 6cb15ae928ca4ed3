#!/bin/bash
# Stands in for `docker` in the end-to-end runs. It takes exactly the call
# that republish makes for one tag,
#     buildx build --push --platform P1[,P2...] -t REF -f FILE .
# and carries it out with buildah against the plain-HTTP registry on loopback.
#
# Exit 0 means what republish takes it to mean: every requested platform was
# built and the registry now serves at REF an index with exactly those
# platforms. Other statuses tell the suite where a call stopped:
#   2  any other argument shape        3  a reference off the loopback registry
#   4  the build failed                5  the built platforms differ from P
#   6  the push failed                 7  the registry serves something else
#   1  anything else (missing file or tool)
# E2E_REGISTRY (host:port on loopback) is where unqualified FROM names are
# looked up; without it only fully qualified loopback references pass.
# E2E_CALLS, when set, names a file that gets one line per call: the
# arguments, each shell-quoted and followed by a blank; and E2E_CALLS.times
# one line per call: when it started and when it ended, in nanoseconds.
# buildah's output goes to stderr; stdout stays empty.

set -u
me=docker-adapter
started=$(date +%s%N)
work=''
# shellcheck disable=SC2317 # called by the EXIT trap
cleanUp() {
    [[ -n $work ]] && rm -rf "$work"
    [[ -n ${E2E_CALLS:-} ]] && echo "$started $(date +%s%N)" >>"$E2E_CALLS.times"
}
trap cleanUp EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [[ -n ${E2E_CALLS:-} ]]; then
    printf '%q ' "$@" >>"$E2E_CALLS"
    printf '\n' >>"$E2E_CALLS"
fi

fail() {
    local code=$1
    shift
    printf '%s: %s\n' "$me" "$*" >&2
    exit "$code"
}

if [[ $# -ne 10 || $1 != buildx || $2 != build || $3 != --push ||
    $4 != --platform || $6 != -t || $8 != -f || ${10} != . ]]; then
    printf '%s: unsupported arguments:' "$me" >&2
    printf ' [%s]' "$@" >&2
    printf '\n' >&2
    exit 2
fi
platforms=$5 ref=$7 file=$9

# Requested platforms, one per line, sorted; each must be os/arch[/variant].
IFS=, read -r -a wanted <<<"$platforms"
[[ -n $platforms && $platforms != *, ]] || fail 2 "bad platform list: [$platforms]"
for p in "${wanted[@]}"; do
    [[ $p =~ ^[a-z0-9_]+/[a-z0-9_]+(/[a-z0-9_]+)?$ ]] || fail 2 "bad platform: [$p]"
done
want=$(printf '%s\n' "${wanted[@]}" | LC_ALL=C sort -u)

# host:port/... with the host in 127.0.0.0/8 or localhost.
isLoopback() {
    [[ $1 =~ ^(127\.[0-9]+\.[0-9]+\.[0-9]+|localhost)(:[0-9]+)?/ ]]
}
# An unqualified name is one whose first element names no host.
isUnqualified() {
    local first=${1%%/*}
    [[ $1 != */* || ($first != *.* && $first != *:* && $first != localhost) ]]
}

isLoopback "$ref" || fail 3 "refusing target off the loopback registry: $ref"
[[ -z ${E2E_REGISTRY:-} ]] || isLoopback "$E2E_REGISTRY/" ||
    fail 3 "refusing E2E_REGISTRY off loopback: $E2E_REGISTRY"
[[ -f $file && -r $file ]] || fail 1 "cannot read Dockerfile: $file"
for tool in buildah skopeo jq; do
    command -v "$tool" >/dev/null || fail 1 "missing tool: $tool"
done

# Nothing may be pulled from off this machine.
while read -r word image _; do
    [[ ${word^^} == FROM ]] || continue
    if isUnqualified "$image"; then
        [[ -n ${E2E_REGISTRY:-} ]] ||
            fail 3 "refusing unqualified FROM without E2E_REGISTRY: $image"
    else
        isLoopback "$image" || fail 3 "refusing FROM off the loopback registry: $image"
    fi
done <"$file"

work=$(mktemp -d "${TMPDIR:-/tmp}/$me.XXXXXX") || fail 1 "mktemp failed"

{
    if [[ -n ${E2E_REGISTRY:-} ]]; then
        printf 'unqualified-search-registries = ["%s"]\n' "$E2E_REGISTRY"
        printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$E2E_REGISTRY"
    else
        printf 'unqualified-search-registries = []\n'
    fi
} >"$work/registries.conf"
export CONTAINERS_REGISTRIES_CONF=$work/registries.conf
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

b() { buildah --root "$work/root" --runroot "$work/run" --storage-driver vfs "$@"; }
list=localhost/docker-adapter-list:latest
platformOf='"\(.os)/\(.architecture)" + (if (.variant // "") != "" then "/" + .variant else "" end)'

b build --tls-verify=false --platform "$platforms" --manifest "$list" -f "$file" . >&2 ||
    fail 4 "build failed for $ref"

# From a source that is not an index, buildah builds one platform for all
# (which one varies) and still exits 0: compare before anything is pushed.
got=$(b manifest inspect "$list" | jq -r ".manifests[].platform | $platformOf" | LC_ALL=C sort)
if [[ $got != "$want" ]]; then
    printf '%s: built [%s]\n' "$me" "${got//$'\n'/ }" >&2
    fail 5 "built platforms differ from requested [${want//$'\n'/ }] for $ref"
fi

# With --digestfile, buildah exits 0 even when the push fails; an empty
# digest file is the only sign.
: >"$work/digest"
b manifest push --all --format oci --tls-verify=false --digestfile "$work/digest" \
    "$list" "docker://$ref" >&2 || fail 6 "push failed for $ref"
pushed=$(<"$work/digest")
[[ $pushed =~ ^sha256:[0-9a-f]{64}$ ]] || fail 6 "push failed for $ref (no digest written)"

skopeo inspect --raw --tls-verify=false "docker://$ref" >"$work/served" 2>&2 ||
    fail 7 "cannot read back $ref"
served=sha256:$(sha256sum <"$work/served" | cut -d' ' -f1)
[[ $served == "$pushed" ]] || fail 7 "registry serves $served at $ref, pushed $pushed"
remote=$(jq -r ".manifests[]?.platform | $platformOf" "$work/served" | LC_ALL=C sort)
[[ $remote == "$want" ]] ||
    fail 7 "registry serves platforms [${remote//$'\n'/ }] at $ref, requested [${want//$'\n'/ }]"
exit 0
