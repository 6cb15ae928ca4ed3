# Shared by registry_e2e.sh and demo.sh (sourced, bash): the tools, a
# throwaway registry on 127.0.0.1 with seeded source images, the `docker`
# adapter on PATH, and reading what the registry serves.
#
# After regStart and regSeed:
#   REG_DIR   temp dir holding everything (removed by regStop)
#   REG_ADDR  127.0.0.1:PORT of the registry, REG_PID its process id
#   REG_BIN   dir whose `docker` is the adapter (put it first on PATH)
# Seeded sources (each layer holds /hello.txt naming its image and platform):
#   base:1.0   index of linux/amd64, linux/arm64, linux/arm/v7
#   base:2.0   index of linux/amd64, linux/arm64
#   plain:1.0  a single linux/amd64 image, no index

REG_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$REG_HERE/../../scripts/packages.sh"
REG_DIR='' REG_ADDR='' REG_PID='' REG_BIN=''
REG_ACCEPT='application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json'
# Registry traffic stays on loopback, whatever proxy the caller has set.
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

regSay() { printf '%s\n' "$*" >&2; }

# regInit "$@": takes the path of the republish binary as the script's one
# argument (into $tool) and stops the registry on every way out.
regInit() {
    if [[ $# -ne 1 ]]; then
        echo "usage: $0 PATH_TO_REPUBLISH" >&2
        exit 2
    fi
    tool=$(realpath -e "$1") || exit 1
    trap regStop EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# Installs what is missing. Returns 77 with a one-line reason on stderr when
# that cannot be done (not root, no package mirror).
regNeedTools() {
    if ! ensure_packages docker-registry buildah skopeo jq curl; then
        regSay "skipped: the registry's packages are missing and cannot be installed"
        return 77
    fi
    # buildah's vfs storage as used here needs root.
    if [[ $(id -u) != 0 ]]; then
        regSay "skipped: buildah with vfs storage needs root"
        return 77
    fi
}

# Starts a registry on a free port of 127.0.0.1 with its storage in a fresh
# temp dir and waits until /v2/ answers. Returns non-zero if none starts.
regStart() {
    REG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/republish-registry.XXXXXX") || return 1
    REG_BIN=$REG_DIR/bin
    mkdir -p "$REG_DIR/data" "$REG_BIN" "$REG_DIR/tmp" || return 1
    install -m 0755 "$REG_HERE/docker-adapter.sh" "$REG_BIN/docker" || return 1
    local port=$((20000 + RANDOM % 30000)) try i
    for ((try = 0; try < 20; try++, port++)); do
        cat >"$REG_DIR/config.yml" <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $REG_DIR/data
http:
  addr: 127.0.0.1:$port
EOF
        # Bounded, in case this shell is killed before it can stop it.
        timeout 1800 docker-registry serve "$REG_DIR/config.yml" \
            >"$REG_DIR/registry.log" 2>&1 </dev/null &
        REG_PID=$!
        for ((i = 0; i < 100; i++)); do
            kill -0 "$REG_PID" 2>/dev/null || break
            # A port already taken makes ours exit; the log line shows the
            # answer comes from our own process.
            if curl -fs --max-time 1 -o /dev/null "http://127.0.0.1:$port/v2/" &&
                grep -q "listening on 127.0.0.1:$port" "$REG_DIR/registry.log"; then
                REG_ADDR=127.0.0.1:$port
                return 0
            fi
            sleep 0.1
        done
        kill "$REG_PID" 2>/dev/null
        wait "$REG_PID" 2>/dev/null
        REG_PID=
    done
    cat "$REG_DIR/registry.log" >&2
    return 1
}

# Stops the registry by its process id and removes the temp dir; safe to call
# more than once.
regStop() {
    if [[ -n $REG_PID ]]; then
        kill "$REG_PID" 2>/dev/null
        wait "$REG_PID" 2>/dev/null
        REG_PID=
    fi
    if [[ -n $REG_DIR ]]; then
        rm -rf "$REG_DIR"
        REG_DIR=
    fi
}

# Points unqualified names at our registry only, for buildah here and in the
# adapter.
regEnv() {
    export E2E_REGISTRY=$REG_ADDR TMPDIR=$REG_DIR/tmp
    printf 'unqualified-search-registries = ["%s"]\n[[registry]]\nlocation = "%s"\ninsecure = true\n' \
        "$REG_ADDR" "$REG_ADDR" >"$REG_DIR/registries.conf"
    export CONTAINERS_REGISTRIES_CONF=$REG_DIR/registries.conf
}

regSeedBuildah() {
    buildah --root "$REG_DIR/seed/root" --runroot "$REG_DIR/seed/run" --storage-driver vfs "$@"
}

# regSeedImage NAME:TAG PLATFORM: commits one image from scratch; sets seeded.
regSeedImage() {
    local os arch variant='' rest c
    os=${2%%/*} rest=${2#*/}
    arch=${rest%%/*}
    [[ $rest == */* ]] && variant=${rest#*/}
    printf 'hello from %s %s\n' "$1" "$2" >"$REG_DIR/seed/hello.txt"
    c=$(regSeedBuildah from --os "$os" --arch "$arch" ${variant:+--variant "$variant"} scratch) &&
        regSeedBuildah config --os "$os" --arch "$arch" ${variant:+--variant "$variant"} "$c" &&
        regSeedBuildah copy "$c" "$REG_DIR/seed/hello.txt" /hello.txt &&
        seeded=localhost/seed/$(tr '/:' '--' <<<"$1-$2") &&
        regSeedBuildah commit -q "$c" "$seeded" || return 1
}

# regSeedIndex NAME:TAG PLATFORM...: pushes an index of one image per platform.
regSeedIndex() {
    local ref=$1 list p
    shift
    list=localhost/seed-list/$(tr '/:' '--' <<<"$ref")
    regSeedBuildah manifest create "$list" || return 1
    for p in "$@"; do
        regSeedImage "$ref" "$p" &&
            regSeedBuildah manifest add "$list" "containers-storage:$seeded" || return 1
    done
    regSeedBuildah manifest push --all --format oci --tls-verify=false "$list" "docker://$REG_ADDR/$ref"
}

# Seeds the sources listed at the top and checks the registry serves them.
regSeed() {
    regEnv
    mkdir -p "$REG_DIR/seed" || return 1
    if ! {
        regSeedIndex base:1.0 linux/amd64 linux/arm64 linux/arm/v7 &&
            regSeedIndex base:2.0 linux/amd64 linux/arm64 &&
            regSeedImage plain:1.0 linux/amd64 &&
            regSeedBuildah push --format oci --tls-verify=false "$seeded" "docker://$REG_ADDR/plain:1.0"
    } >"$REG_DIR/seed.log" 2>&1; then
        cat "$REG_DIR/seed.log" >&2
        return 1
    fi
    rm -rf "$REG_DIR/seed"
    [[ $(regPlatforms "$REG_ADDR/base:1.0") == "linux/amd64 linux/arm/v7 linux/arm64" &&
        $(regPlatforms "$REG_ADDR/base:2.0") == "linux/amd64 linux/arm64" &&
        $(regPlatforms "$REG_ADDR/plain:1.0") == "linux/amd64" ]] || {
        regSay "seeded images are not what the registry serves"
        return 1
    }
}

# regSplit REF: sets refHost, refRepo and refTag (latest when none).
regSplit() {
    refHost=${1%%/*}
    local rest=${1#*/}
    if [[ ${rest##*/} == *:* ]]; then
        refRepo=${rest%:*} refTag=${rest##*:}
    else
        refRepo=$rest refTag=latest
    fi
}

# regGetManifest HOST REPO TAG|DIGEST OUT: fetches a manifest or index; sets
# httpStatus to the HTTP status (000 when nothing answered).
# A registry that gives no answer in time (a loaded machine) is asked again,
# up to 30 times: what is judged is the registry's answer, never a lack of
# one.
regGetManifest() {
    local out=$4 try
    for ((try = 0; try < 30; try++)); do
        httpStatus=$(curl -sS --max-time 10 -o "$out" -w '%{http_code}' \
            -H "Accept: $REG_ACCEPT" "http://$1/v2/$2/manifests/$3" 2>/dev/null) || httpStatus=000
        [[ $httpStatus == 000 ]] || break
    done
    [[ $httpStatus == 200 ]]
}

regPlatformJq='"\(.os)/\(.architecture)" + (if (.variant // "") != "" then "/" + .variant else "" end)'

# regPlatforms REF: the platforms served at REF, sorted and blank-separated;
# for a plain image, its config's platform. Empty when REF is not served.
regPlatforms() {
    local refHost refRepo refTag httpStatus f=$REG_DIR/platforms.json
    regSplit "$1"
    regGetManifest "$refHost" "$refRepo" "$refTag" "$f" || return 1
    if [[ $(jq -r '.manifests | type' "$f") == array ]]; then
        jq -r ".manifests[].platform | $regPlatformJq" "$f" | LC_ALL=C sort | paste -sd' '
    else
        regGetBlob "$refHost" "$refRepo" "$(jq -r .config.digest "$f")" "$f.config" || return 1
        jq -r "$regPlatformJq" "$f.config"
    fi
}

# regGetBlob HOST REPO DIGEST OUT
regGetBlob() {
    curl -fsS -L --max-time 10 -o "$4" "http://$1/v2/$2/blobs/$3"
}

# regPlatformConfig REF PLATFORM OUT: writes the image config that REF serves
# for PLATFORM (REF an index, or a plain image of that platform).
regPlatformConfig() {
    local refHost refRepo refTag httpStatus f=$3.manifest digest
    regSplit "$1"
    regGetManifest "$refHost" "$refRepo" "$refTag" "$f" || return 1
    if [[ $(jq -r '.manifests | type' "$f") == array ]]; then
        digest=$(jq -r --arg p "$2" ".manifests[] | select((.platform | $regPlatformJq) == \$p) | .digest" "$f")
        [[ $digest =~ ^sha256:[0-9a-f]{64}$ ]] || return 1
        regGetManifest "$refHost" "$refRepo" "$digest" "$f" || return 1
    fi
    regGetBlob "$refHost" "$refRepo" "$(jq -r .config.digest "$f")" "$3" || return 1
    [[ $(jq -r "$regPlatformJq" "$3") == "$2" ]]
}
