# Sourced by the scripts here: installs the Debian packages named in its
# arguments that are missing (as root), or names them and fails otherwise.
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
  apt-get update -q >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

build_packages=(g++ cmake ninja-build pkg-config libyaml-dev)
test_packages=(libgtest-dev libgmock-dev tzdata)
# Building the Debian package and checking it.
package_packages=(scdoc mandoc gzip dpkg-dev fakeroot file lintian)
