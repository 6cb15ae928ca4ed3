#!/bin/bash
# registry_e2e.sh PATH_TO_REPUBLISH
#
# Runs republish against a real registry on 127.0.0.1 with the buildah-backed
# `docker` adapter first on PATH, then checks from the registry what was
# pushed, platform by platform and layer by layer, and checks the build log
# and the Dockerfiles the run leaves behind. Prints PASS/FAIL per check and
# exits non-zero on any failure; exits 77 when the tools cannot be had.

set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
regInit "$@"

passed=0 failed=0
pass() {
    printf 'PASS: %s\n' "$1"
    passed=$((passed + 1))
}
fail() {
    printf 'FAIL: %s\n' "$1"
    shift
    (($#)) && printf '    %s\n' "$@"
    failed=$((failed + 1))
}
# check NAME WANT GOT: passes when the two texts are equal.
check() {
    if [[ $3 == "$2" ]]; then
        pass "$1"
    else
        fail "$1" "want: $(printf '%q' "$2")" "got:  $(printf '%q' "$3")"
    fi
}
finish() {
    printf '%d passed, %d failed\n' "$passed" "$failed"
    ((failed == 0))
    exit
}
sortedWords() { tr , '\n' <<<"$1" | LC_ALL=C sort | paste -sd' '; }

regNeedTools || exit
if ! regStart; then
    fail "registry starts on 127.0.0.1"
    finish
fi
pass "registry starts on $REG_ADDR (pid $REG_PID)"
if ! regSeed; then
    fail "source images are seeded"
    finish
fi
pass "source images are seeded"
R=$REG_ADDR

# The layer checks below only mean something if every seeded tag and
# platform has a layer of its own.
seededLayers=
for src in base:1.0/linux/amd64 base:1.0/linux/arm64 base:1.0/linux/arm/v7 \
    base:2.0/linux/amd64 base:2.0/linux/arm64 plain:1.0/linux/amd64; do
    regPlatformConfig "$R/${src%%/*}" "${src#*/}" "$REG_DIR/c.json" &&
        seededLayers+="$(jq -c .rootfs.diff_ids "$REG_DIR/c.json")"$'\n'
done
check "each seeded tag and platform has layers of its own" 6 \
    "$(sort -u <<<"${seededLayers%$'\n'}" | grep -c .)"

# --- the adapter refuses what republish must never send -------------------
export PATH=$REG_BIN:$PATH
mkdir -p "$REG_DIR/adapter" && cd "$REG_DIR/adapter" || exit 1
printf 'FROM base:1.0\n' >Dockerfile.x
P=linux/amd64 T=$R/mirror/x:1
badCalls=(
    "buildx build --push --platform $P -t $T -f Dockerfile.x . --load"
    "buildx build --push --platform $P -t $T -f Dockerfile.x"
    "buildx build --platform $P --push -t $T -f Dockerfile.x ."
    "build --push --platform $P -t $T -f Dockerfile.x . ."
    "buildx build --push --platform $P -f Dockerfile.x -t $T ."
)
for call in "${badCalls[@]}"; do
    read -r -a argv <<<"$call"
    docker "${argv[@]}" >out 2>err
    rc=$?
    check "adapter refuses: docker $call" \
        "2|docker-adapter: unsupported arguments:$(printf ' [%s]' "${argv[@]}")" \
        "$rc|$(<err)$(<out)"
done
docker buildx build --push --platform $P -t registry.invalid/mirror/x:1 -f Dockerfile.x . >out 2>err
rc=$?
check "adapter refuses a target off loopback" \
    "3|docker-adapter: refusing target off the loopback registry: registry.invalid/mirror/x:1" \
    "$rc|$(<err)$(<out)"
printf 'FROM registry.invalid/base:1.0\n' >Dockerfile.y
docker buildx build --push --platform $P -t "$T" -f Dockerfile.y . >out 2>err
rc=$?
check "adapter refuses a source off loopback" \
    "3|docker-adapter: refusing FROM off the loopback registry: registry.invalid/base:1.0" \
    "$rc|$(<err)$(<out)"

# --- one run of republish --------------------------------------------------
# name|tag|platforms as listed|FROM line's source|outcome (ok or exit status)
cases=(
    "base|1.0|linux/arm64,linux/arm/v7|base|ok"
    "base|2.0|linux/amd64,linux/arm64|base|ok"
    "base|3.0|linux/amd64|base|4"
    "full|1.0|linux/amd64,linux/arm64,linux/arm/v7|$R/base|ok"
    "full|2.0|linux/amd64,linux/arm/v7|$R/base|4"
    "plain|1.0|linux/amd64|plain|ok"
    "single|1.0|linux/amd64,linux/arm64|$R/plain|5"
)
run=$REG_DIR/run
mkdir -p "$run" && cd "$run" || exit 1
cat >images.yaml <<EOF
# Mirrors of the seeded sources; plain names are looked up on $R.
target: $R/mirror
images:
  - name: base
    tags:
      - tag: 1.0
        platforms: [linux/arm64, linux/arm/v7]
      - tag: 2.0
        platforms:
          - linux/amd64
          - linux/arm64
      - tag: 3.0          # no such source tag
        platforms: [linux/amd64]
  - name: full
    from: $R/base
    tags:
      - tag: 1.0
        platforms: [linux/amd64, linux/arm64, linux/arm/v7]
      - tag: 2.0          # the source lacks linux/arm/v7
        platforms: [linux/amd64, linux/arm/v7]
  - name: plain
    tags:
      - tag: 1.0
        platforms: [linux/amd64]
  - name: single
    from: $R/plain
    tags:
      - tag: 1.0          # a single-platform source cannot give two
        platforms: [linux/amd64, linux/arm64]
EOF

t0=$(date +%s)
t0ns=$(date +%s%N)
E2E_CALLS=$REG_DIR/calls TZ=UTC "$tool" >"$REG_DIR/stdout" 2>"$REG_DIR/stderr"
rc=$?
t1ns=$(date +%s%N)
t1=$(date +%s)
check "republish exits 0" 0 "$rc"
wantCalls=$(for c in "${cases[@]}"; do
    IFS='|' read -r name tag plats _ _ <<<"$c"
    printf '%q ' buildx build --push --platform "$plats" -t "$R/mirror/$name:$tag" \
        -f "Dockerfile.$name:$tag" .
    echo
done)
check "docker is called once per tag, in order, with exactly the ten arguments" \
    "$wantCalls" "$(cat "$REG_DIR/calls" 2>/dev/null)"
check "republish writes nothing to standard output" "" "$(<"$REG_DIR/stdout")"
check "the adapter's standard error passes through, one line per failure" \
    "docker-adapter: build failed for $R/mirror/base:3.0
docker-adapter: build failed for $R/mirror/full:2.0
docker-adapter: built platforms differ from requested [linux/amd64 linux/arm64] for $R/mirror/single:1.0" \
    "$(grep '^docker-adapter:' "$REG_DIR/stderr" | grep -v '^docker-adapter: built \[')"

# --- the build log -----------------------------------------------------------
shopt -s nullglob
logs=(build_*.log)
shopt -u nullglob
check "one build log in the working directory" 1 "${#logs[@]}"
log=${logs[0]:-none}
lines=()
[[ -f $log ]] && mapfile -t lines <"$log"

ts='([0-9]{4})-([0-9]{2})-([0-9]{2})T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'
dur='(0s|([1-9][0-9]*h)?(([1-9]?[0-9])m)?[1-9]?[0-9](\.[0-9]{0,8}[1-9])?s|[1-9][0-9]{0,2}(\.[0-9]{0,5}[1-9])?ms|[1-9][0-9]{0,2}(\.[0-9]{0,2}[1-9])?µs|[1-9][0-9]{0,2}ns)'
# A template line with @TS@ and @DUR@ as a whole-line pattern.
pattern() {
    local p
    p=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$1")
    p=${p//@TS@/$ts}
    printf '^%s$' "${p//@DUR@/$dur}"
}
want=("Process started at: @TS@")
images=0 lastImage='' imageCounted=''
for c in "${cases[@]}"; do
    IFS='|' read -r name tag plats src outcome <<<"$c"
    [[ $name != "$lastImage" ]] && imageCounted='' lastImage=$name
    if [[ $outcome == ok ]]; then
        want+=("@TS@ | Image: $name | Tag: $tag | Platforms: $plats | Pushed to: $R/mirror/$name:$tag | Duration: @DUR@")
        [[ -z $imageCounted ]] && images=$((images + 1)) imageCounted=1
    else
        want+=("@TS@ | Error building image $name:$tag for platforms $plats: exit status $outcome")
    fi
done
want+=("Build completed at: @TS@" "Total images built: $images"
    "Total tags processed: ${#cases[@]}" "Total execution time: @DUR@")

check "the log has one line per start, tag and summary line" "${#want[@]}" "${#lines[@]}"
stamps=() durations=()
for i in "${!want[@]}"; do
    line=${lines[i]:-<missing>}
    if [[ $line =~ $(pattern "${want[i]}") ]]; then
        pass "log line $((i + 1)): $line"
    else
        fail "log line $((i + 1))" "want: ${want[i]}" "got:  $line"
        continue
    fi
    [[ $line =~ $ts ]] && stamps+=("${BASH_REMATCH[0]}")
    [[ ${want[i]} == *@DUR@ ]] && durations+=("${line##* }")
done
[[ ${lines[0]:-} =~ $ts ]]
check "the log is named after the start line's date" \
    "build_${BASH_REMATCH[1]:-}${BASH_REMATCH[2]:-}${BASH_REMATCH[3]:-}.log" "$log"

epochs=()
for s in "${stamps[@]}"; do epochs+=("$(date -u -d "$s" +%s)"); done
check "timestamps never decrease" "$(printf '%s\n' "${epochs[@]}" | sort -n)" \
    "$(printf '%s\n' "${epochs[@]}")"
inWindow=yes
for e in "${epochs[@]}"; do ((e >= t0 && e <= t1)) || inWindow="no: $e outside $t0..$t1"; done
check "timestamps fall within the run" yes "$inWindow"

# durNs TEXT: nanoseconds of a duration text of seconds or milliseconds.
durNs() {
    local f
    if [[ $1 =~ ^(([0-9]+)h)?(([0-9]+)m)?([0-9]+)(\.([0-9]+))?s$ ]]; then
        f=${BASH_REMATCH[7]}000000000
        echo $(((10#${BASH_REMATCH[2]:-0} * 3600 + 10#${BASH_REMATCH[4]:-0} * 60 + 10#${BASH_REMATCH[5]}) * 1000000000 + 10#${f:0:9}))
    elif [[ $1 =~ ^([0-9]+)(\.([0-9]+))?ms$ ]]; then
        f=${BASH_REMATCH[3]}000000
        echo $((10#${BASH_REMATCH[1]} * 1000000 + 10#${f:0:6}))
    else
        echo -1
    fi
}
# Each build line's duration covers the whole of its docker call; the run's
# total covers all of them and is less than the time this script waited.
mapfile -t times <"$REG_DIR/calls.times" 2>/dev/null
builds=() k=0
for c in "${cases[@]}"; do
    IFS='|' read -r _ _ _ _ outcome <<<"$c"
    [[ $outcome == ok ]] && builds+=("${times[k]:-0 0}")
    k=$((k + 1))
done
if ((${#durations[@]} == ${#builds[@]} + 1)); then
    total=$(durNs "${durations[-1]}") sum=0 ok=yes
    for k in "${!builds[@]}"; do
        read -r from to <<<"${builds[k]}"
        ns=$(durNs "${durations[k]}")
        ((ns >= to - from)) || ok="no: build $((k + 1)) logged $ns ns, its call took $((to - from)) ns"
        sum=$((sum + ns))
    done
    ((sum <= total && total <= t1ns - t0ns)) ||
        ok="no: builds $sum ns, total $total ns, measured $((t1ns - t0ns)) ns"
    check "durations cover the docker calls and add up" yes "$ok"
fi

# --- what the working directory keeps --------------------------------------
wantFiles=$({
    printf '%s\n' images.yaml "$log"
    for c in "${cases[@]}"; do
        IFS='|' read -r name tag _ _ outcome <<<"$c"
        [[ $outcome == ok ]] || echo "Dockerfile.$name:$tag"
    done
} | LC_ALL=C sort)
check "only the failed tags' Dockerfiles stay behind" "$wantFiles" "$(LC_ALL=C ls -A)"
for c in "${cases[@]}"; do
    IFS='|' read -r name tag _ src outcome <<<"$c"
    [[ $outcome == ok ]] && continue
    f=Dockerfile.$name:$tag
    check "$f holds one FROM line" "$(printf 'FROM %s:%s\n_' "$src" "$tag")" \
        "$(cat "$f" 2>/dev/null; echo _)"
done

# --- what the registry serves ------------------------------------------------
curl -fsS --max-time 10 "http://$R/v2/_catalog" >"$REG_DIR/catalog" 2>&1
check "the registry holds no repository but the sources and the pushed" \
    "base mirror/base mirror/full mirror/plain plain" \
    "$(jq -r '.repositories[]' "$REG_DIR/catalog" 2>/dev/null | LC_ALL=C sort | paste -sd' ')"
for repo in base full plain; do
    wantTags=$(for c in "${cases[@]}"; do
        IFS='|' read -r name tag _ _ outcome <<<"$c"
        [[ $name == "$repo" && $outcome == ok ]] && echo "$tag"
    done | paste -sd' ')
    curl -fsS --max-time 10 "http://$R/v2/mirror/$repo/tags/list" >"$REG_DIR/tags" 2>&1
    check "mirror/$repo has exactly the tags that were pushed" "$wantTags" \
        "$(jq -r '.tags[]' "$REG_DIR/tags" 2>/dev/null | LC_ALL=C sort | paste -sd' ')"
done

for c in "${cases[@]}"; do
    IFS='|' read -r name tag plats src outcome <<<"$c"
    target=$R/mirror/$name:$tag
    regGetManifest "$R" "mirror/$name" "$tag" "$REG_DIR/m.json"
    if [[ $outcome != ok ]]; then
        check "$target is absent" 404 "$httpStatus"
        continue
    fi
    check "$target is an index" "200 application/vnd.oci.image.index.v1+json" \
        "$httpStatus $(jq -r .mediaType "$REG_DIR/m.json" 2>/dev/null)"
    check "$target has exactly the platforms $plats" "$(sortedWords "$plats")" \
        "$(regPlatforms "$target")"
    # Plain names were looked up on the registry itself.
    srcRef=$src:$tag
    [[ $src == "$R/"* ]] || srcRef=$R/$src:$tag
    for p in ${plats//,/ }; do
        if ! regPlatformConfig "$target" "$p" "$REG_DIR/t.json"; then
            fail "$target $p has the layers of $srcRef $p" "no $p image at $target"
        elif ! regPlatformConfig "$srcRef" "$p" "$REG_DIR/s.json"; then
            fail "$target $p has the layers of $srcRef $p" "no $p image at $srcRef"
        else
            check "$target $p has the layers of $srcRef $p" \
                "$(jq -c .rootfs.diff_ids "$REG_DIR/s.json")" \
                "$(jq -c .rootfs.diff_ids "$REG_DIR/t.json")"
        fi
    done
done

finish
