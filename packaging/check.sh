#!/usr/bin/env bash
# Checks a built package: lintian (no error, no warning; informational tags
# are shown), its file list, the man pages' lint, the systemd units and their
# hardening, and the unpacked programs themselves: republish-check --version,
# and real runs of republish with a stand-in docker client whose logs
# republish-check judges. In CI, as root, where the package is not installed
# yet, it is also installed, tried as the documented first steps go, and
# purged (which leaves the user, the groups and /var/lib/republish).
# Usage: bash packaging/check.sh PATH_TO_DEB
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../scripts/packages.sh"
deb=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/republish-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

. "$here/checks.sh"

# In CI (as root) every block is run: a tool a block needs is installed
# when missing, and a block that still cannot run is a failure, not a skip.
# Elsewhere such a block is skipped with a line saying so.
# skipped WHAT: the block WHAT cannot run here.
skipped() {
  if [[ -n ${CI:-} ]]; then
    fail "$1 (required in CI)"
  else
    echo "  ($1: not tried here)"
  fi
}
if [[ -n ${CI:-} && $(id -u) == 0 ]]; then
  command -v systemd-analyze >/dev/null && command -v systemd-sysusers >/dev/null &&
    command -v systemd-tmpfiles >/dev/null || ensure_packages systemd >/dev/null 2>&1 || true
fi

version=$(dpkg-deb -f "$deb" Version)
check "the package is named after its version" "republish_${version}_amd64.deb" "$(basename "$deb")"

echo "== lintian"
# lintian refuses nothing for running as root, but says so on stderr.
if lintian --info --display-info --fail-on error,warning --tag-display-limit 0 "$deb" \
  >"$work/lintian" 2>"$work/lintian.err"; then
  pass "lintian: no error, no warning"
else
  fail "lintian: no error, no warning" "$(cat "$work/lintian" "$work/lintian.err")"
fi
grep -E '^[IPX]: ' "$work/lintian" | sed 's/^/  informational: /'

echo "== contents"
dpkg-deb -x "$deb" "$root" || fail "dpkg -x"
want=(usr/bin/republish usr/share/man/man1/republish.1.gz usr/share/man/man5/images.yaml.5.gz
  usr/share/doc/republish/README.md usr/share/doc/republish/operating.md
  usr/share/doc/republish/changelog.gz
  usr/share/doc/republish/copyright usr/share/doc/republish/examples/images.yaml
  usr/share/doc/republish/examples/republish-metrics.conf
  usr/share/doc/republish/examples/republish-incremental.conf
  usr/share/doc/republish/examples/republish-alerts.yml
  lib/systemd/system/republish.service lib/systemd/system/republish.timer
  usr/lib/sysusers.d/republish.conf usr/lib/tmpfiles.d/republish.conf)
# The checker, its man page and the schema are part of the package once the
# tree has them.
src=$(dirname "$here")
if [[ -f $src/src/check_main.cpp ]]; then
  want+=(usr/bin/republish-check usr/share/man/man1/republish-check.1.gz
    usr/share/bash-completion/completions/republish-check)
fi
[[ -f $src/schema/images.schema.json ]] && want+=(usr/share/republish/images.schema.json
  usr/share/republish/verdict.schema.json)
before=$failures
for f in "${want[@]}"; do
  [[ -f $root/$f ]] || fail "the package holds /$f"
done
((failures == before)) && pass "the package holds the ${#want[@]} files it must"
before=$failures
for f in "$root"/usr/bin/*; do
  file -b "$f" | grep -q ', stripped' || fail "${f#"$root"} is stripped" "$(file -b "$f")"
  file -b "$f" | grep -q 'dynamically linked' || fail "${f#"$root"} is linked dynamically" "$(file -b "$f")"
done
((failures == before)) && pass "the programs are stripped and dynamically linked"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libyaml-0-2* && $depends == *libc6* && $depends == *libcurl4* ]] ||
  fail "the computed dependencies name libyaml, libc and libcurl" "$depends"
check "Recommends" "docker-buildx | docker-buildx-plugin" "$(dpkg-deb -f "$deb" Recommends)"
check "Section" admin "$(dpkg-deb -f "$deb" Section)"

echo "== man pages"
# mandoc compares a page's section with its file name: keep the name.
mkdir -p "$work/man"
for page in "$root"/usr/share/man/man*/*.gz; do
  plain=$work/man/$(basename "$page" .gz)
  gzip -dc "$page" >"$plain"
  out=$(mandoc -T lint "$plain" 2>&1)
  check "mandoc -T lint ${page#"$root"}" "" "$out"
done

echo "== systemd units"
if command -v systemd-analyze >/dev/null; then
  # The units name the programs by their installed paths: point those into
  # the scratch root, and leave the man pages (checked above) alone.
  mkdir -p "$work/units"
  for unit in republish.service republish.timer; do
    sed "s|/usr/bin/republish|$root/usr/bin/republish|g" "$root/lib/systemd/system/$unit" \
      >"$work/units/$unit"
  done
  out=$(systemd-analyze verify --man=no "$work/units/republish.service" \
    "$work/units/republish.timer" 2>&1)
  check "systemd-analyze verify" "" "$out"
  exposure=$(systemd-analyze security --offline=true "$work/units/republish.service" 2>&1 |
    sed -n 's/^→ Overall exposure level for republish.service: \([0-9.]*\) .*/\1/p')
  if [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e < 5.0) }'; then
    pass "systemd-analyze security rates the service below 5.0 ($exposure)"
  else
    fail "systemd-analyze security rates the service below 5.0" "got: ${exposure:-no rating}"
  fi
else
  skipped "no systemd-analyze: the units are not verified"
fi
grep -q '^StateDirectory=republish$' "$root/lib/systemd/system/republish.service" &&
  grep -q '^StateDirectoryMode=0750$' "$root/lib/systemd/system/republish.service" &&
  grep -q '^TimeoutStartSec=[1-9]' "$root/lib/systemd/system/republish.service" &&
  grep -q '^ExecStart=/usr/bin/republish-check --run --verify \$REPUBLISH_MODE \$REPUBLISH_METRICS$' "$root/lib/systemd/system/republish.service" &&
  grep -q '^Persistent=true$' "$root/lib/systemd/system/republish.timer" ||
  fail "the units hold their state directory, time limit, judged run and persistence"
check "the state directory at install" "d /var/lib/republish 0750 republish republish -" \
  "$(grep -v '^#' "$root/usr/lib/tmpfiles.d/republish.conf")"
check "the service's user, and group docker when there is none" "g docker -
u republish - \"republish image re-publisher\" /var/lib/republish
m republish docker" "$(grep -v '^#' "$root/usr/lib/sysusers.d/republish.conf")"

# What the install makes, in a scratch root: group docker only when there is
# none, the user in it, and the state directory the user's.
if [[ $(id -u) == 0 ]] && command -v systemd-sysusers >/dev/null &&
  command -v systemd-tmpfiles >/dev/null; then
  for docker_group in "" "docker:x:105:"; do
    sysroot=$work/sysroot${docker_group:+-with-docker}
    label="in a root without group docker"
    [[ -n $docker_group ]] && label="in a root with group docker"
    mkdir -p "$sysroot/etc"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$sysroot/etc/passwd"
    printf 'root:x:0:\n%s' "${docker_group:+$docker_group$'\n'}" >"$sysroot/etc/group"
    systemd-sysusers --root="$sysroot" "$root/usr/lib/sysusers.d/republish.conf" >/dev/null 2>&1
    systemd-tmpfiles --root="$sysroot" --create "$root/usr/lib/tmpfiles.d/republish.conf" 2>&1
    uid=$(sed -n 's/^republish:x:\([0-9]*\):.*/\1/p' "$sysroot/etc/passwd")
    want_docker="docker:x:[0-9]*:republish"
    [[ -n $docker_group ]] && want_docker="docker:x:105:republish"
    if grep -qx "$want_docker" "$sysroot/etc/group" && [[ -n $uid ]] &&
      [[ $(stat -c '%u %a' "$sysroot/var/lib/republish" 2>&1) == "$uid 750" ]]; then
      pass "$label: the group, the user in it, its state directory"
    else
      fail "$label: the group, the user in it, its state directory" \
        "$(cat "$sysroot/etc/group")" "$(stat -c '%u %a' "$sysroot/var/lib/republish" 2>&1)"
    fi
  done
else
  skipped "not root, or no systemd-sysusers and systemd-tmpfiles: the install's user, groups and state directory are not made in a scratch root"
fi

echo "== the unpacked programs"
if [[ -x $root/usr/bin/republish-check ]]; then
  check "republish-check --version" "republish-check $version" \
    "$("$root/usr/bin/republish-check" --version 2>&1)"
fi
# A stand-in docker client: records its arguments, one line per call, and
# exits with the status named for its target reference in FAKE_FAIL.
mkdir -p "$work/bin"
cat >"$work/bin/docker" <<'FAKE'
#!/bin/sh
printf '%s\n' "$*" >>"$FAKE_CALLS"
[ "$7" = "${FAKE_FAIL:-}" ] && exit 1
exit 0
FAKE
chmod +x "$work/bin/docker"

# run NAME FAIL_REF: a run of the unpacked republish in a fresh directory.
run() {
  local dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/images.yaml" <<'LIST'
target: registry.example.com/mirror
images:
  - name: app
    from: docker.io/library/app
    tags:
      - tag: 1.20
        platforms: [linux/amd64, linux/arm64]
      - tag: "2.0"
        platforms: [linux/arm/v7]
LIST
  (cd "$dir" && env PATH="$work/bin:/usr/bin:/bin" TZ=UTC FAKE_CALLS="$dir/calls" \
    FAKE_FAIL="$2" "$root/usr/bin/republish" >"$dir/stdout" 2>"$dir/stderr")
  check "$1: republish exits 0" 0 "$?"
  check "$1: republish prints nothing" "" "$(cat "$dir/stdout" "$dir/stderr")"
  check "$1: docker is called once per tag" \
    "buildx build --push --platform linux/amd64,linux/arm64 -t registry.example.com/mirror/app:1.20 -f Dockerfile.app:1.20 .
buildx build --push --platform linux/arm/v7 -t registry.example.com/mirror/app:2.0 -f Dockerfile.app:2.0 ." \
    "$(cat "$dir/calls")"
  log=$(cd "$dir" && ls build_*.log)
  check "$1: the log is named after today's date" "build_$(date -u +%Y%m%d).log" "$log"
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/<T>/' \
    -e 's/(Duration|Total execution time): .*/\1: <D>/' "$dir/$log" >"$dir/log"
}
run all-built ""
check "all-built: the log" "Process started at: <T>
<T> | Image: app | Tag: 1.20 | Platforms: linux/amd64,linux/arm64 | Pushed to: registry.example.com/mirror/app:1.20 | Duration: <D>
<T> | Image: app | Tag: 2.0 | Platforms: linux/arm/v7 | Pushed to: registry.example.com/mirror/app:2.0 | Duration: <D>
Build completed at: <T>
Total images built: 1
Total tags processed: 2
Total execution time: <D>" "$(cat "$work/all-built/log")"
check "all-built: no Dockerfile stays" "" "$(cd "$work/all-built" && ls Dockerfile.* 2>/dev/null)"

run one-failed registry.example.com/mirror/app:2.0
check "one-failed: the log" "Process started at: <T>
<T> | Image: app | Tag: 1.20 | Platforms: linux/amd64,linux/arm64 | Pushed to: registry.example.com/mirror/app:1.20 | Duration: <D>
<T> | Error building image app:2.0 for platforms linux/arm/v7: exit status 1
Build completed at: <T>
Total images built: 1
Total tags processed: 2
Total execution time: <D>" "$(cat "$work/one-failed/log")"
check "one-failed: the failed tag's Dockerfile stays" "FROM docker.io/library/app:2.0" \
  "$(cat "$work/one-failed/Dockerfile.app:2.0" 2>&1)"

if [[ -x $root/usr/bin/republish-check ]]; then
  for case in all-built:0 one-failed:1; do
    (cd "$work/${case%:*}" && TZ=UTC "$root/usr/bin/republish-check" --log >report 2>&1)
    check "republish-check --log judges ${case%:*}" "${case#*:}" "$?"
  done
  # The service's command: the checker runs the republish beside it and
  # judges that run.
  mkdir -p "$work/judged"
  cp "$work/all-built/images.yaml" "$work/judged/"
  (cd "$work/judged" && env PATH="$work/bin:/usr/bin:/bin" TZ=UTC FAKE_CALLS="$work/judged/calls" \
    "$root/usr/bin/republish-check" --run >report 2>&1)
  check "republish-check --run runs the republish beside it and judges the run" "0 2" \
    "$? $(grep -c '^buildx build --push' "$work/judged/calls" 2>&1)"
fi

echo "== installed"
# install_check: installs the package, checks what the install made, runs
# the service's command as its user after the documented first steps, and
# purges the package again.
install_check() {
  local apt=(with_package_lock apt-get -y -q -o DPkg::Lock::Timeout=300)
  if ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$deb" >"$work/install" 2>&1; then
    fail "the package installs" "$(tail -5 "$work/install")"
    return
  fi
  pass "the package installs"
  check "the state directory after install" "republish republish 750" \
    "$(stat -c '%U %G %a' /var/lib/republish 2>&1)"
  check "the user's groups" "republish docker" "$(id -nG republish 2>&1)"
  check "the user's home" "/var/lib/republish" "$(getent passwd republish | cut -d: -f6)"
  # The first scheduling steps of doc/operating.md and republish(1), with the
  # stand-in client.
  cp "$work/all-built/images.yaml" /var/lib/republish/
  check "republish-check on the copied list" "0" \
    "$(/usr/bin/republish-check /var/lib/republish/images.yaml >/dev/null 2>&1; echo $?)"
  chmod 0755 "$work" "$work/bin"
  local command status
  # The drop-ins' variables unset, as systemd leaves them: no word.
  command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/republish.service | sed 's/ \$[A-Z_]*//g')
  # The service's command reads back what the run pushed (--verify). The
  # stand-in client pushes nothing, and the list names a loopback port where
  # no registry listens, so that nothing leaves the machine: the run is good
  # and none of its tags is proven, which is status 1.
  sed -e 's#registry.example.com/mirror#127.0.0.1:1/mirror#' \
    -e 's#docker.io/library/app#127.0.0.1:1/library/app#' \
    "$work/all-built/images.yaml" >/var/lib/republish/images.yaml
  (cd /var/lib/republish && runuser -u republish -g republish -G docker -- \
    env PATH="$work/bin:/usr/bin:/bin" TZ=UTC FAKE_CALLS=/var/lib/republish/calls \
    $command >"$work/unit-command" 2>&1)
  status=$?
  check "the service's command as its user: $command" \
    "1 2 Error lines: 0 Tags verified: 0 of 2 pushed" \
    "$status $(grep -c '^buildx build --push' /var/lib/republish/calls 2>&1) $(grep -x 'Error lines: 0' "$work/unit-command") $(grep '^Tags verified:' "$work/unit-command")"
  check "its run logs as the user" "republish" "$(stat -c %U /var/lib/republish/build_*.log 2>&1)"
  rm -f /var/lib/republish/calls
  if DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge republish >"$work/purge" 2>&1; then
    pass "the package purges"
  else
    fail "the package purges" "$(tail -5 "$work/purge")"
  fi
  check "purge leaves the user, both groups and the state directory" "republish docker yes" \
    "$(id -nG republish 2>&1) $([[ -d /var/lib/republish ]] && echo yes)"
}
# One install check at a time on a machine.
exec {install_lock}>"${TMPDIR:-/tmp}/republish-install-check.lock"
flock "$install_lock"
if [[ -n ${CI:-} && $(id -u) == 0 ]] && ! dpkg -s republish >/dev/null 2>&1; then
  install_check
elif [[ -n ${CI:-} && $(id -u) == 0 ]]; then
  # An installed package is left alone: its install cannot be tried.
  fail "the package is not installed before the check (required in CI: purge it to try the install)"
elif [[ -n ${CI:-} ]]; then
  fail "the install, first steps and purge are tried as root (required in CI)"
else
  echo "  (not in CI as root: install, first steps and purge not tried)"
fi

if ((failures)); then
  echo "$failures package checks failed"
  exit 1
fi
echo "all package checks passed"
