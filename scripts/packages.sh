# Sourced by the scripts that build: installs the Debian packages given
# that are not installed yet, when run as root where apt-get exists, and
# otherwise names them. Installing again changes nothing.
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
  fi
}

# What the dev and sanitizer builds and their tests need: the build tools,
# the test and benchmark libraries, and strace, tmux, the FAT tools,
# setfacl (acl) and the xfs and btrfs tools the system tests drive (they
# put trees on loop images of each file system).
test_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev
               strace tmux dosfstools fusefat acl xfsprogs btrfs-progs)
