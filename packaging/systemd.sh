#!/usr/bin/env bash
# The package under a real systemd: boots a minimal Debian 12 root with
# systemd-nspawn, installs the package in it as an operator would, and
# checks, from systemd's own reports (systemctl show, journalctl), the
# service and the timer with a stand-in docker client: the documented
# install and first steps followed literally, a good run, a failed tag, a
# hanging client stopped by TimeoutStartSec, a run without its log, the
# metrics and incremental drop-ins in either order, read by Debian's own
# prometheus-node-exporter, the documented retry, the timer firing, and
# removing, purging and reinstalling. The container has a network of its
# own (loopback only): the exporter's port and the registries' names reach
# nothing outside.
#
# The root (debootstrap --variant=minbase, from the Debian mirror apt uses)
# is built once into build-tools/ (REPUBLISH_TOOLS_DIR), as scripts/builder.sh
# keeps its Go builds there; each run boots an overlay over it, so the
# cached root is never changed. Every way out stops the container and
# removes its mounts and files.
#
# Usage (as root on Debian 12): bash packaging/systemd.sh [PATH_TO_DEB]
# The package is the one named, else $REPUBLISH_DEB; without either it
# builds one with scripts/package.sh into $SYSTEMD_PACKAGE_DIR
# (build-systemd-package/ by default).
# Outside CI, where it cannot run (not root), it skips with status 77.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(dirname "$here")
. "$src/scripts/packages.sh"

say() { printf 'systemd: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}
# cannot_run WHY: what this machine lacks; a failure in CI.
cannot_run() {
  say "$*"
  [[ -n ${CI:-} ]] && exit 1
  exit 77
}
[[ $(id -u) == 0 ]] || cannot_run "needs root (debootstrap, systemd-nspawn, mounts)"

. "$here/checks.sh"
# check_match WHAT PATTERN GOT: GOT matches the extended regular expression.
check_match() {
  if grep -Eq -- "$2" <<<"$3"; then pass "$1"; else fail "$1" "want a match of: $2" "got: $3"; fi
}

ensure_packages debootstrap systemd-container || cannot_run "cannot install debootstrap and systemd-container"

deb=${1:-${REPUBLISH_DEB:-}}
if [[ -n $deb ]]; then
  deb=$(realpath "$deb")
else
  package_dir=${SYSTEMD_PACKAGE_DIR:-$src/build-systemd-package}
  BUILD_DIR=$package_dir bash "$src/scripts/package.sh" >&2 || die "the package did not build"
  deb=$(ls "$package_dir"/republish_*_amd64.deb)
fi
[[ -f $deb ]] || die "no package at $deb"

# --- the cached root ---------------------------------------------------------

tools_dir=${REPUBLISH_TOOLS_DIR:-$src/build-tools}
suite=bookworm
# What the tests need beside systemd: dbus for systemctl's bus, Debian's
# node exporter (which reads the metrics as its own user), and the packages
# the package depends on (the first of each choice, read from the package
# itself, so that the root follows it), so that installing it needs no
# network and asks nothing.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
  grep -v '^$' | LC_ALL=C sort -u | paste -sd, -)
include=systemd,systemd-sysv,dbus,prometheus-node-exporter${depends:+,$depends}
root_key=$(printf '%s\n' "$suite" "$include" | sha256sum | cut -c1-12)
root_cache=$tools_dir/debian-$suite-systemd-$root_key

# The Debian mirror apt already uses for the suite's main component.
debian_mirror() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(IDENTIFIER)' |
    awk -v suite="$suite" '$2 == suite && $3 == "main" && $4 == "Packages" { print $1; exit }'
}

# build_root: debootstraps into a temporary name beside the cache and
# renames it into place, so that a cut-short build is never taken for a root.
build_root() {
  local mirror partial started=$SECONDS
  mirror=$(debian_mirror)
  [[ -n $mirror ]] || {
    say "apt has no mirror for $suite main (apt-get update?)"
    return 1
  }
  partial=$root_cache.partial.$$
  say "debootstrap --variant=minbase $suite from $mirror into $root_cache"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$partial" "$mirror" \
    >"$tools_dir/debootstrap.log" 2>&1; then
    tail -20 "$tools_dir/debootstrap.log" >&2
    rm -rf "$partial"
    return 1
  fi
  echo "$(date -u +%FT%TZ): debootstrap took $((SECONDS - started))s" >"$partial/.republish-root"
  mv "$partial" "$root_cache"
}

mkdir -p "$tools_dir"
exec {root_lock}>"$tools_dir/.root.lock"
flock "$root_lock"
if [[ ! -f $root_cache/.republish-root ]]; then
  # What a build cut short (by a signal) left.
  rm -rf "$root_cache" "$root_cache".partial.*
  build_root || cannot_run "the Debian root did not build"
fi
flock -u "$root_lock"
say "root: $root_cache ($(cat "$root_cache/.republish-root"))"

# --- the container -------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/republish-systemd.XXXXXX")
root=$work/root
nspawn_pid=
leader=
cgroups=()
cleanup() {
  local i dir
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the booted system to power off; after 30 s it is killed.
    kill -TERM "$nspawn_pid" 2>/dev/null
    for ((i = 0; i < 300; i++)); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  # The groups the container's systemd made go with the container's own,
  # once the last of their processes has been reaped.
  for dir in "${cgroups[@]}"; do
    for ((i = 0; i < 50; i++)); do
      [[ -d $dir ]] || break
      find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
      sleep 0.1
    done
  done
  mountpoint -q "$root" && umount -R "$root"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay \
  -o "lowerdir=$root_cache,upperdir=$work/upper,workdir=$work/overlay-work" "$root" ||
  cannot_run "cannot mount an overlay over $root_cache"

machine=republish-test-$$
# The host's PID 1 is not systemd: no registration with machined and no
# scope unit of its own, or nspawn fails ("Failed to open system bus").
# With --keep-unit the container's systemd takes the control group it is
# started in for its root, so each container gets one of its own, in each
# hierarchy systemd uses (name=systemd and the unified one on a hybrid host,
# else the one cgroup2 tree): two containers in one group would share their
# units' groups, and stop each other's processes with them.
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  cgroups=("/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/$machine")
else
  for hierarchy in systemd:name=systemd unified:; do
    path=$(awk -F: -v name="${hierarchy#*:}" '$2 == name { print $3 }' /proc/self/cgroup)
    [[ -n $path && -d /sys/fs/cgroup/${hierarchy%%:*} ]] &&
      cgroups+=("/sys/fs/cgroup/${hierarchy%%:*}${path%/}/$machine")
  done
fi
mkdir "${cgroups[@]}" || cannot_run "cannot make a control group for the container"
(
  for dir in "${cgroups[@]}"; do
    echo "$BASHPID" >"$dir/cgroup.procs" || exit 1
  done
  exec systemd-nspawn --quiet -b --register=no --keep-unit --console=read-only \
    --private-network --machine="$machine" -D "$root"
) >"$work/console" 2>&1 &
nspawn_pid=$!

# The container's PID 1: nspawn's child once it runs systemd.
for ((i = 0; i < 300; i++)); do
  for pid in $(pgrep -P "$nspawn_pid"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]] && leader=$pid
  done
  [[ -n $leader ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $leader ]] || {
  cat "$work/console" >&2
  cannot_run "the container did not start systemd"
}

# inside COMMAND...: runs a command in the container, in all its namespaces,
# with a clean environment. None takes long here: the time limit keeps a
# hang from outliving ctest's, which would kill this script past its trap.
inside() {
  timeout 300 nsenter -t "$leader" -a env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 TERM=dumb "$@"
}

# systemctl answers once PID 1 has its private socket; then it waits for the
# boot to finish.
for ((i = 0; i < 600; i++)); do
  boot_state=$(inside timeout 120 systemctl is-system-running --wait 2>&1)
  [[ $boot_state == *"Failed to connect to bus"* ]] || break
  sleep 0.1
done
check "the container boots to running" running "$boot_state"
if [[ $boot_state != running ]]; then
  inside systemctl --failed --no-legend 2>&1 | sed 's/^/    /'
  tail -20 "$work/console" | sed 's/^/    /'
fi

# --- helpers inside the container --------------------------------------------

# unit_result UNIT: "ExecMainStatus=... Result=..." of its last run, as
# systemctl shows them.
unit_result() {
  inside systemctl show -p Result -p ExecMainStatus "$1" | sort | tr '\n' ' ' | sed 's/ $//'
}
# run_journal UNIT: what the unit's last run wrote to the journal. The lines
# of a process that just ended may reach the journal a moment after
# systemctl returns, so it waits for them.
run_journal() {
  local id i
  id=$(inside systemctl show -p InvocationID --value "$1")
  for ((i = 0; i < 50; i++)); do
    inside journalctl --no-pager -q -o cat "_SYSTEMD_INVOCATION_ID=$id" >"$work/journal" 2>&1
    [[ -s $work/journal ]] && break
    sleep 0.1
  done
  cat "$work/journal"
}
# run_identifiers UNIT: what the journal tagged the lines of its last run.
run_identifiers() {
  local id
  id=$(inside systemctl show -p InvocationID --value "$1")
  inside journalctl --no-pager -q -o verbose "_SYSTEMD_INVOCATION_ID=$id" |
    sed -n 's/^ *SYSLOG_IDENTIFIER=//p' | sort -u | tr '\n' ' ' | sed 's/ $//'
}
# fired_on_failure [N]: how often the OnFailure= unit has run so far. systemd
# starts it once the failed run has ended, which may be a moment after
# systemctl returns: given N, it waits a while for that count.
fired_on_failure() {
  local count i
  for ((i = 0; i < 50; i++)); do
    count=$(inside journalctl --no-pager -q -o cat -u republish-failed.service |
      grep -c '^OnFailure= fired for republish.service$')
    [[ -z ${1:-} || $count -ge $1 ]] && break
    sleep 0.1
  done
  echo "$count"
}
# fake_mode MODE: what the stand-in client does with `buildx build`: ok,
# "fail REF" (that tag fails) or hang.
fake_mode() { printf '%s\n' "$1" >"$root/etc/republish-fake/mode"; }
state=/var/lib/republish

# The stand-in client, where the service's PATH and an operator's shell
# find it: /usr/local/bin. It keeps a login and builders where the real
# client does (DOCKER_CONFIG, else ~/.docker), records for every build
# what it saw, and fails, hangs or pushes as /etc/republish-fake/mode says.
mkdir -p "$root/etc/republish-fake" "$root/usr/local/bin"
fake_mode ok
cat >"$root/usr/local/bin/docker" <<'FAKE'
#!/bin/sh
set -eu
config=${DOCKER_CONFIG:-$HOME/.docker}
case "$*" in
  "buildx version")
    echo "github.com/docker/buildx v0.36.1 stand-in"
    exit 0 ;;
  "buildx create "*)
    shift 2
    name=
    while [ $# -gt 0 ]; do
      [ "$1" = --name ] && name=$2
      shift
    done
    mkdir -p "$config/buildx/instances"
    echo "$name" >"$config/buildx/instances/$name"
    echo "$name" >"$config/buildx/current"
    echo "$name"
    exit 0 ;;
  "buildx build --push --platform "*)
    ref=$7
    login=no
    [ -f "$config/config.json" ] && login=yes
    printf '%s HOME=%s DOCKER_CONFIG=%s builder=%s login=%s\n' "$ref" "$HOME" \
      "${DOCKER_CONFIG-}" "$(cat "$config/buildx/current" 2>/dev/null)" "$login" >>fake-docker.calls
    case $(cat /etc/republish-fake/mode) in
      hang)
        echo $$ >fake-docker.hang
        exec sleep 600 ;;
      "fail $ref")
        echo "ERROR: failed to push $ref: stand-in refusal" >&2
        exit 1 ;;
    esac
    echo "pushed $ref"
    exit 0 ;;
  "login "*)
    shift
    user= registry= stdin=no
    while [ $# -gt 0 ]; do
      case $1 in
        -u | --username) user=$2; shift ;;
        --password-stdin) stdin=yes ;;
        *) registry=$1 ;;
      esac
      shift
    done
    if [ $stdin = no ]; then
      echo "Error: Cannot perform an interactive login from a non TTY device" >&2
      exit 1
    fi
    password=$(cat)
    mkdir -p "$config"
    printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$registry" \
      "$(printf '%s:%s' "$user" "$password" | base64 -w0)" >"$config/config.json"
    chmod 600 "$config/config.json"
    echo "Login Succeeded"
    exit 0 ;;
esac
echo "stand-in docker: unknown command: $*" >&2
exit 1
FAKE
chmod 0755 "$root/usr/local/bin/docker"

# The stand-in client pushes nowhere, so the packaged command's read-back
# (--verify) fails every run of it; the read-back is proven on the real
# stack (tests/builder). Until "the packaged command reads its pushes back"
# below, a drop-in runs the unit without it. registry.internal is loopback,
# where nothing answers, so that the read-back asks no other host.
mkdir -p "$root/etc/systemd/system/republish.service.d"
printf '[Service]\nExecStart=\nExecStart=/usr/bin/republish-check --run $REPUBLISH_MODE $REPUBLISH_METRICS\n' \
  >"$root/etc/systemd/system/republish.service.d/stand-in.conf"
grep -q 'registry\.internal' "$root/etc/hosts" 2>/dev/null ||
  printf '127.0.0.1 registry.internal\n' >>"$root/etc/hosts"

# The OnFailure= hook of a drop-in, and a unit that says it ran.
mkdir -p "$root/etc/systemd/system/republish.service.d"
printf '[Unit]\nOnFailure=republish-failed.service\n' \
  >"$root/etc/systemd/system/republish.service.d/on-failure.conf"
printf '[Service]\nType=oneshot\nExecStart=/bin/echo "OnFailure= fired for republish.service"\n' \
  >"$root/etc/systemd/system/republish-failed.service"

# --- installing, and the first steps as the documentation gives them ----------

# steps FILE HEADING: the commands of the first code block after the line
# matching HEADING, without the comments after them (as man/agrees.sh reads
# them).
steps() {
  awk -v start="$2" '
    $0 ~ start { found = 1 }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { sub(/[ \t]+#.*$/, ""); print }' "$1"
}
echo "== installing, as README.md's \"Installing\" says"
# The package is built on this machine (the block's first line); the rest
# runs in the container, in /root, where the package is put as built.
mkdir -p "$root/root/build-package"
cp "$deb" "$root/root/build-package/"
install_steps=$(steps "$src/README.md" '^## Installing' | grep -v '^bash scripts/package.sh')
check "the install steps are one apt install of the package" \
  "apt install ./build-package/$(basename "$deb")" "$install_steps"
inside sh -ec "cd /root && $install_steps" </dev/null >"$work/install" 2>&1
status=$?
check "the package installs in the container" 0 "$status"
((status == 0)) || sed 's/^/    /' "$work/install"
check "the units are loaded, the timer is not enabled" "loaded loaded disabled" \
  "$(inside systemctl show -p LoadState --value republish.service) $(inside systemctl show -p LoadState --value republish.timer) $(inside systemctl is-enabled republish.timer 2>&1)"

echo "== the first steps, as doc/operating.md's \"Running it on a schedule\" says"
schedule_steps=$(steps "$src/doc/operating.md" '^## Running it on a schedule')
printf '%s\n' "$schedule_steps" | sed 's/^/  | /'
# The edit is the operator's: here it names another target. The password
# file is the operator's too. The caller's own DOCKER_CONFIG must not take
# the login or the builder away from the service's user.
cat >"$root/usr/local/bin/editor" <<'EDITOR'
#!/bin/sh
exec sed -i 's|^target: .*|target: registry.internal/mirror|' "$1"
EDITOR
chmod 0755 "$root/usr/local/bin/editor"
printf 'secret\n' >"$root/root/password.txt"
inside sh -ec "cd /root && export DOCKER_CONFIG=/root/.docker-of-the-caller && $schedule_steps" \
  </dev/null >"$work/first-steps" 2>&1
check "every step runs" 0 "$?"
sed 's/^/  > /' "$work/first-steps"
check_match "docker buildx version, as the service's user, names buildx" \
  '^github.com/docker/buildx ' "$(cat "$work/first-steps")"
check "the login and the builder are the service's user's" \
  "republish 600 multi" \
  "$(inside stat -c '%U %a' $state/.docker/config.json) $(inside cat $state/.docker/buildx/current)"
check "none is left in the caller's DOCKER_CONFIG" "no" \
  "$(inside test -e /root/.docker-of-the-caller && echo yes || echo no)"
check "the timer is enabled and waiting" "enabled active" \
  "$(inside systemctl is-enabled republish.timer) $(inside systemctl is-active republish.timer)"
check_match "systemctl list-timers lists republish.timer" ' republish\.timer +republish\.service$' \
  "$(inside systemctl list-timers --all --no-legend)"

echo "== a good run"
check "the run succeeds" "ExecMainStatus=0 Result=success" "$(unit_result republish.service)"
check "the client saw the edited list, the service's home, the login and the builder" \
  "registry.internal/mirror/nginx:1.25.3 HOME=/var/lib/republish DOCKER_CONFIG= builder=multi login=yes
registry.internal/mirror/nginx:1.25-alpine HOME=/var/lib/republish DOCKER_CONFIG= builder=multi login=yes
registry.internal/mirror/busybox:1.36 HOME=/var/lib/republish DOCKER_CONFIG= builder=multi login=yes" \
  "$(inside cat $state/fake-docker.calls)"
log=$(inside sh -c "cd $state && ls build_*.log")
check_match "the log is in $state" '^build_[0-9]{8}\.log$' "$log"
check "the log belongs to the service's user" "republish" "$(inside stat -c %U "$state/$log")"
check "no Dockerfile is left" "" "$(inside sh -c "cd $state && ls Dockerfile.* 2>/dev/null")"
check "the run's journal lines are tagged republish" "republish" "$(run_identifiers republish.service)"
run_journal republish.service | sed 's/^/  journal: /'
check "OnFailure= did not fire" 0 "$(fired_on_failure)"
exposure=$(inside systemd-analyze security --no-pager republish.service 2>&1 |
  sed -n 's/^→ Overall exposure level for republish.service: \([0-9.]*\) .*/\1/p')
if [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e < 2.0) }'; then
  pass "systemd-analyze security rates the running system's unit below 2.0 ($exposure)"
else
  fail "systemd-analyze security rates the running system's unit below 2.0" "got: ${exposure:-no rating}"
fi

echo "== the packaged command reads its pushes back"
inside rm /etc/systemd/system/republish.service.d/stand-in.conf
inside systemctl daemon-reload
check "the unit's command" '/usr/bin/republish-check --run --verify $REPUBLISH_MODE $REPUBLISH_METRICS' \
  "$(inside systemctl show -p ExecStart --value republish.service | sed -n 's/.*argv\[\]=\([^;]*\) ;.*/\1/p')"
inside systemctl start republish.service >/dev/null 2>&1
check "a run whose pushes the registry does not show fails the unit" \
  "ExecMainStatus=1 Result=exit-code" "$(unit_result republish.service)"
check_match "its journal says so" '^Tags verified: 0 of 3 pushed$' "$(run_journal republish.service)"
check "OnFailure= fires" 1 "$(fired_on_failure 1)"
printf '[Service]\nExecStart=\nExecStart=/usr/bin/republish-check --run $REPUBLISH_MODE $REPUBLISH_METRICS\n' \
  >"$root/etc/systemd/system/republish.service.d/stand-in.conf"
inside systemctl daemon-reload

echo "== a tag that fails"
fake_mode "fail registry.internal/mirror/busybox:1.36"
inside systemctl start republish.service >/dev/null 2>&1
check "the run fails" "ExecMainStatus=1 Result=exit-code" "$(unit_result republish.service)"
check "OnFailure= fires" 2 "$(fired_on_failure 2)"
check "the failed tag's Dockerfile stays" "FROM busybox:1.36" \
  "$(inside cat "$state/Dockerfile.busybox:1.36")"
check_match "the journal quotes the client and the error line" \
  'stand-in refusal' "$(run_journal republish.service)"

echo "== a client that hangs, stopped by TimeoutStartSec"
# The drop-ins' variables unset, as systemd leaves them: no word.
unit_command=$(inside sed -n 's/^ExecStart=//p' /lib/systemd/system/republish.service |
  sed 's/ \$[A-Z_]*//g')
printf '[Service]\nTimeoutStartSec=5s\n' >"$root/etc/systemd/system/republish.service.d/timeout.conf"
inside systemctl daemon-reload
fake_mode hang
inside rm -f $state/fake-docker.hang
inside systemctl start --no-block republish.service
for ((i = 0; i < 100; i++)); do
  inside test -s $state/fake-docker.hang && break
  sleep 0.1
done
hung=$(inside cat $state/fake-docker.hang 2>/dev/null)
check_match "the client hangs" '^[0-9]+$' "$hung"
# Meanwhile a second run of the service's command, as its user and in a unit
# of its own, is refused: the lock is the running unit's.
inside systemd-run --quiet --wait --unit=republish-second --property=User=republish \
  --property=Group=republish --property=SupplementaryGroups=docker \
  --property=WorkingDirectory=$state --property=RuntimeMaxSec=20 -- $unit_command
second=$?
second_journal=
for ((i = 0; i < 50; i++)); do
  second_journal=$(inside journalctl --no-pager -q -o cat _SYSTEMD_UNIT=republish-second.service)
  [[ -n $second_journal ]] && break
  sleep 0.1
done
check "a second run while one is under way is refused" 2 "$second"
check_match "and its journal says why" \
  '^republish-check: another run holds \.republish-run\.lock in this directory' "$second_journal"
for ((i = 0; i < 300; i++)); do
  [[ $(inside systemctl show -p ActiveState --value republish.service) == failed ]] && break
  sleep 0.1
done
# systemd stops the run with SIGTERM; the status is whatever that leaves.
check "the run fails by its time limit" "Result=timeout" \
  "$(inside systemctl show -p Result republish.service)"
check "no process is left in its cgroup" "gone ''" \
  "$(inside test -d "/proc/$hung" && echo running || echo gone) '$(inside systemctl show -p ControlGroup --value republish.service)'"
check "OnFailure= fires" 3 "$(fired_on_failure 3)"
rm "$root/etc/systemd/system/republish.service.d/timeout.conf"
inside systemctl daemon-reload
fake_mode ok
inside systemctl start republish.service >/dev/null 2>&1
# The stopped run ended under the lock that the checker holds for a run, so
# it cannot have overlapped this one: the next good run is good.
check "the next good run succeeds" "ExecMainStatus=0 Result=success" \
  "$(unit_result republish.service)"
check_match "its journal names the stopped run" 'ended without a completion block' \
  "$(run_journal republish.service)"

echo "== a run that cannot open its log"
# The day's log (and the next day's, should the day end meanwhile) is a
# directory for this run.
days=$(inside sh -c 'date +%Y%m%d; date -d tomorrow +%Y%m%d')
for day in $days; do
  inside sh -c "cd $state && { [ ! -e build_$day.log ] || mv build_$day.log build_$day.log.kept; } && mkdir build_$day.log"
done
failed_before=$(fired_on_failure)
inside systemctl start republish.service >/dev/null 2>&1
check "the run fails" "ExecMainStatus=2 Result=exit-code" "$(unit_result republish.service)"
check_match "the journal quotes why" 'Error opening log file: ' "$(run_journal republish.service)"
check "OnFailure= fires" $((failed_before + 1)) "$(fired_on_failure $((failed_before + 1)))"
for day in $days; do
  inside sh -c "cd $state && rmdir build_$day.log && { [ ! -e build_$day.log.kept ] || mv build_$day.log.kept build_$day.log; }"
done

# exporter_metrics: what Debian's node exporter serves on its /metrics, as
# a scrape reads it (bash's /dev/tcp: the root has no HTTP client), once it
# answers.
exporter_metrics() {
  local i
  for ((i = 0; i < 100; i++)); do
    inside timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 &&
      printf "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n" >&3 && cat <&3' \
      >"$work/scrape" 2>/dev/null && grep -q '^node_textfile_scrape_error' "$work/scrape" && break
    sleep 0.1
  done
  tr -d '\r' <"$work/scrape"
}
collector=/var/lib/prometheus/node-exporter
dropins=/etc/systemd/system/republish.service.d
examples=/usr/share/doc/republish/examples

echo "== the metrics drop-in, read by Debian's node exporter"
check "Debian's node exporter runs as its own user" "active prometheus" \
  "$(inside systemctl is-active prometheus-node-exporter.service) $(inside systemctl show -p User --value prometheus-node-exporter.service)"
metrics_steps=$(steps "$src/doc/operating.md" '^### Metrics for the node exporter')
printf '%s\n' "$metrics_steps" | sed 's/^/  | /'
# First without the collector's directory: the run runs, and the unit says
# that its verdict could not be written.
inside mv $collector $collector.away
inside sh -ec "$(grep -v -e '^chgrp' -e '^chmod' -e '^systemctl start' <<<"$metrics_steps")" \
  </dev/null >"$work/metrics-steps" 2>&1
check "the drop-in installs as the guide says" 0 "$?"
inside systemctl start republish.service >/dev/null 2>&1
check "without the collector's directory the run fails the unit" \
  "ExecMainStatus=2 Result=exit-code" "$(unit_result republish.service)"
journal=$(run_journal republish.service)
check_match "its journal keeps the run's judgement" '^Tags built: 3$' "$journal"
check_match "and says why" "^republish-check: open $collector/\\.republish\\.prom\\..*: no such file or directory\$" \
  "$journal"
inside mv $collector.away $collector
inside sh -ec "$metrics_steps" </dev/null >"$work/metrics-steps" 2>&1
check "with it, the guide's steps run and the run succeeds" "0 ExecMainStatus=0 Result=success" \
  "$? $(unit_result republish.service)"
check "the file is the service's, readable by all" "republish 644" \
  "$(inside stat -c '%U %a' $collector/republish.prom 2>&1)"
check_match "the journal keeps the judgement as text" '^Error lines: 0$' \
  "$(run_journal republish.service)"
scrape=$(exporter_metrics)
check "the exporter reads the file" "node_textfile_scrape_error 0" \
  "$(grep '^node_textfile_scrape_error ' <<<"$scrape")"
check "and serves the run's series, labelled by the service's directory" \
  'republish_last_run_tags_built{run="/var/lib/republish"} 3
republish_last_run_verdict{run="/var/lib/republish"} 0' \
  "$(grep -E '^republish_last_run_(tags_built|verdict)\{' <<<"$scrape")"
check_match "with the run's start" '^republish_last_run_start_timestamp_seconds\{run="/var/lib/republish"\} [0-9.e+]+$' \
  "$scrape"

# The incremental drop-in beside it, in either order of their names: the
# registries cannot be reached from the container, so every tag is run, in
# stale/.
for names in "incremental.conf metrics.conf" "z-incremental.conf a-metrics.conf"; do
  echo "== the incremental and metrics drop-ins, as ${names% *} and ${names#* }"
  inside sh -ec "rm -f $dropins/*metrics.conf $dropins/*incremental.conf
    cp $examples/republish-incremental.conf $dropins/${names% *}
    cp $examples/republish-metrics.conf $dropins/${names#* }
    systemctl daemon-reload"
  inside systemctl start republish.service >/dev/null 2>&1
  check "the run succeeds" "ExecMainStatus=0 Result=success" "$(unit_result republish.service)"
  journal=$(run_journal republish.service)
  check "the journal names each tag it runs and why" \
    "3 of 3 tags are not current; running them in stale/
  registry.internal/mirror/nginx:1.25.3: unknown: registry.internal cannot be asked
  registry.internal/mirror/nginx:1.25-alpine: unknown: registry.internal cannot be asked
  registry.internal/mirror/busybox:1.36: unknown: registry.internal cannot be asked" \
    "$(grep -A3 'tags are not current' <<<"$journal")"
  check_match "and keeps the judgement as text" '^Tags built: 3$' "$journal"
  check_match "the log is in stale/" '^build_[0-9]{8}\.log$' "$(inside ls $state/stale)"
  scrape=$(exporter_metrics)
  check "the exporter serves the run in stale/ under the service's label" \
    "node_textfile_scrape_error 0
republish_last_run_log_info{log=\"stale/$(inside ls $state/stale | grep '^build_')\",run=\"/var/lib/republish\"} 1
republish_last_run_verdict{run=\"/var/lib/republish\"} 0" \
    "$(grep -E '^(node_textfile_scrape_error |republish_last_run_(log_info|verdict)\{)' <<<"$scrape")"
done

echo "== a run stopped by its time limit still leaves its verdict"
printf '[Service]\nTimeoutStartSec=5s\n' >"$root$dropins/timeout.conf"
inside systemctl daemon-reload
fake_mode hang
inside rm -f $state/fake-docker.hang
inside systemctl start --no-block republish.service
for ((i = 0; i < 300; i++)); do
  [[ $(inside systemctl show -p ActiveState --value republish.service) == failed ]] && break
  sleep 0.1
done
check "the run fails by its time limit" "Result=timeout" "$(inside systemctl show -p Result republish.service)"
scrape=$(exporter_metrics)
check "the exporter serves its verdict: not completed" \
  'republish_last_run_completed{run="/var/lib/republish"} 0
republish_last_run_verdict{run="/var/lib/republish"} 1' \
  "$(grep -E '^republish_last_run_(completed|verdict)\{' <<<"$scrape")"
rm "$root$dropins/timeout.conf"
inside systemctl daemon-reload
fake_mode ok

echo "== the retry, as doc/operating.md gives it"
retry_steps=$(steps "$src/doc/operating.md" '^### Running the failed tags again')
# The stand-in pushes nowhere, so the guide's retry runs without its
# read-back here, as the unit does with the stand-in (tests/builder proves
# run --retry --verify on the real stack).
retry_steps=${retry_steps// --verify/}
printf '%s\n' "$retry_steps" | sed 's/^/  | /'
fake_mode "fail registry.internal/mirror/busybox:1.36"
inside systemctl start republish.service >/dev/null 2>&1
check "the night fails" "ExecMainStatus=1 Result=exit-code" "$(unit_result republish.service)"
inside sh -c "cd /root && $retry_steps" </dev/null >"$work/retry" 2>&1
check "the retry of a tag still failing fails" 1 "$?"
check_match "it runs the night's failed tag, found in stale/" \
  '^1 tags failed in stale/build_[0-9]{8}\.log; running them again in retry/$' "$(cat "$work/retry")"
fake_mode ok
inside sh -c "cd /root && $retry_steps" </dev/null >"$work/retry" 2>&1
check "run again, it succeeds" 0 "$?"
check "as the service's user, in retry/, and recorded" "republish republish republish log retry/" \
  "$(inside sh -c "stat -c %U $state/retry/images.yaml $state/retry/build_*.log $state/.republish-last-run" 2>&1 |
    paste -sd' ') $(inside cat $state/.republish-last-run | cut -c1-10)"
inside sh -c "cd /root && $retry_steps" </dev/null >"$work/retry" 2>&1
check "and again, it succeeds" 0 "$?"
check_match "with nothing left to retry" \
  '^the last run, in retry/build_[0-9]{8}\.log, was good; nothing to retry$' "$(cat "$work/retry")"
inside sh -c "rm $dropins/*metrics.conf $dropins/*incremental.conf && systemctl daemon-reload"

echo "== the timer fires"
mkdir -p "$root/etc/systemd/system/republish.timer.d"
printf '[Timer]\nOnCalendar=\nOnCalendar=*:*:0/3\nRandomizedDelaySec=0\nAccuracySec=1s\n' \
  >"$root/etc/systemd/system/republish.timer.d/often.conf"
before=$(inside systemctl show -p InvocationID --value republish.service)
inside systemctl daemon-reload
inside systemctl restart republish.timer
for ((i = 0; i < 300; i++)); do
  now=$(inside systemctl show -p InvocationID --value republish.service)
  [[ $now != "$before" &&
    $(inside systemctl show -p ActiveState --value republish.service) == inactive ]] && break
  sleep 0.1
done
check "the timer started a run, which succeeded" "new ExecMainStatus=0 Result=success" \
  "$([[ $now != "$before" ]] && echo new || echo none) $(unit_result republish.service)"
rm -r "$root/etc/systemd/system/republish.timer.d"
inside systemctl daemon-reload
inside systemctl restart republish.timer

echo "== removing and purging"
apt_get() { inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" </dev/null >"$work/apt" 2>&1; }
wants=/etc/systemd/system/timers.target.wants/republish.timer
apt_get remove republish
check "the package is removed" 0 "$?"
check "removing stops the timer" "inactive" "$(inside systemctl is-active republish.timer)"
apt_get install "/root/build-package/$(basename "$deb")"
check "a reinstall after a removal keeps the timer enabled" "enabled" \
  "$(inside systemctl is-enabled republish.timer 2>&1)"
apt_get purge republish
check "the package is purged" 0 "$?"
check "purge leaves no timer enabled, no link dangling and no mask" "no no" \
  "$(inside test -L $wants && echo yes || echo no) $(inside test -L /etc/systemd/system/republish.timer && echo yes || echo no)"
apt_get install "/root/build-package/$(basename "$deb")"
check "a reinstall after a purge leaves the timer disabled" "disabled" \
  "$(inside systemctl is-enabled republish.timer 2>&1)"
check "and the state directory with the operator's list" "yes" \
  "$(inside test -f $state/images.yaml && echo yes || echo no)"

if ((failures)); then
  echo "$failures systemd checks failed"
  exit 1
fi
echo "all systemd checks passed"
