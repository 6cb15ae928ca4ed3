# Sourced by the scripts here: installs the Debian packages named in its
# arguments that are missing (as root), or names them and fails otherwise.
# apt's progress goes to standard error. No service that a package would
# start on installing is started meanwhile (a temporary policy-rc.d, unless
# the host has one of its own), and a docker-registry or prometheus
# installed here is disabled afterwards (see quiet_service). Every apt call
# of the project runs under with_package_lock, one at a time on a machine.
ensure_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages; as root run: apt-get install $missing" >&2
    return 1
  fi
  with_package_lock install_missing_packages "$@"
}

# missing_packages PKG...: those of PKG that are not installed, on one line.
missing_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  echo "${missing[*]}"
}

# with_package_lock COMMAND...: runs COMMAND (a function or a program) holding
# the project's lock on apt. Test suites run in parallel and may install at
# once, and apt's DPkg::Lock::Timeout waits for dpkg's lock alone: a second
# "apt-get update" fails at once on the lock of the package lists. So every
# apt call waits here for the one before it, up to half an hour, saying so.
# (REPUBLISH_PACKAGE_LOCK_DIR puts the lock elsewhere, for its test.)
with_package_lock() {
  local dir=${REPUBLISH_PACKAGE_LOCK_DIR:-/run/lock}
  [ -d "$dir" ] || dir=/var/lock
  (
    exec {lock}>"$dir/republish-packages.lock" || exit 1
    if ! flock --nonblock "$lock"; then
      echo "waiting for another install to finish ($dir/republish-packages.lock)" >&2
      flock --wait 1800 "$lock" || {
        echo "another install held $dir/republish-packages.lock for half an hour" >&2
        exit 1
      }
    fi
    "$@"
  )
}

# Under the lock: what is still missing once the install before has ended.
install_missing_packages() {
  local missing=() pkg
  read -r -a missing <<<"$(missing_packages "$@")"
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "installing ${missing[*]}" >&2
  (
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      trap 'rm -f "$policy"' EXIT
      printf '#!/bin/sh\n# Left by republish scripts/packages.sh while it installs.\nexit 101\n' >"$policy"
      chmod 0755 "$policy"
    fi
    # A dpkg run outside the project's lock (an unattended upgrade) is
    # waited for too.
    apt-get update -q -o DPkg::Lock::Timeout=300 >&2 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o DPkg::Lock::Timeout=300 \
        "${missing[@]}" >&2
  ) || {
    echo "installing ${missing[*]} failed (apt's messages above)" >&2
    return 1
  }
  for pkg in "${missing[@]}"; do
    case $pkg in
      docker-registry) quiet_service docker-registry "a registry of their own on 127.0.0.1" ;;
      prometheus) quiet_service prometheus "only its promtool" ;;
    esac
  done
  return 0
}

# Debian's docker-registry package enables a registry on every interface
# (addr :5000, no authentication), started at every boot, and its prometheus
# package a server on every interface (:9090). The scripts here run their
# own registry on 127.0.0.1 only and use prometheus only for its promtool,
# so such a packaged service is stopped where systemd runs and disabled in
# any case. quiet_service UNIT WHAT_THE_SCRIPTS_USE
quiet_service() {
  local unit=$1 done=disabled
  if command -v systemctl >/dev/null 2>&1; then
    if [ -d /run/systemd/system ]; then
      systemctl disable --now "$unit.service" >&2 || return
      done="stopped and disabled"
    else
      systemctl disable "$unit.service" >&2 || return
    fi
  elif command -v update-rc.d >/dev/null 2>&1; then
    update-rc.d "$unit" disable >&2 || return
  fi
  echo "Debian's $unit service is $done; the scripts use $2" >&2
}

build_packages=(g++ cmake ninja-build pkg-config libyaml-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libre2-dev)
# What the tests need beside the build; patch and git apply the diffs that
# --new-tags writes.
test_packages=(libgtest-dev libgmock-dev tzdata scdoc mandoc python3-jsonschema python3-yaml
  prometheus bash-completion patch git)
# Building the Debian package and checking it.
package_packages=(scdoc mandoc gzip dpkg-dev fakeroot file lintian)
