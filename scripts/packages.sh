# Sourced by the scripts here: installs the Debian packages named in its
# arguments that are missing (as root), or names them and fails otherwise.
# apt's progress goes to standard error. No service that a package would
# start on installing is started meanwhile (a temporary policy-rc.d, unless
# the host has one of its own), and a docker-registry or prometheus
# installed here is disabled afterwards (see quiet_service).
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages; as root run: apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "installing ${missing[*]}" >&2
  (
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      trap 'rm -f "$policy"' EXIT
      printf '#!/bin/sh\n# Left by republish scripts/packages.sh while it installs.\nexit 101\n' >"$policy"
      chmod 0755 "$policy"
    fi
    # Another install under way (tests run in parallel) is waited for.
    apt-get update -q -o DPkg::Lock::Timeout=300 >&2 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o DPkg::Lock::Timeout=300 \
        "${missing[@]}" >&2
  ) || return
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

build_packages=(g++ cmake ninja-build pkg-config libyaml-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev)
test_packages=(libgtest-dev libgmock-dev tzdata scdoc mandoc python3-jsonschema python3-yaml
  prometheus)
# Building the Debian package and checking it.
package_packages=(scdoc mandoc gzip dpkg-dev fakeroot file lintian)
