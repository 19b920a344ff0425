# Shared by scripts/test and scripts/run: package installation and the CMake build.
# shellcheck shell=bash

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Installs every package of scripts/debian-packages.txt that is not installed yet.
install_packages() {
  local wanted missing=() sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  mapfile -t wanted < <(grep -v '^[[:space:]]*#' "$repo_root/scripts/debian-packages.txt" | awk 'NF {print $1}')
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    echo "scripts: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # npm fetches the one font Debian lacks. Machines that carry their own Node.js already
  # have it, and Debian's npm package would conflict with that install.
  if ! command -v npm >/dev/null; then
    $sudo apt-get install -y -qq --no-install-recommends npm
  fi
  if [[ -x "$repo_root/scripts/fetch-assets" ]]; then
    "$repo_root/scripts/fetch-assets"
  fi
}

# configure_and_build BUILD_DIR [cmake args...]
configure_and_build() {
  local dir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Paths below the clone are hashed relative to it and the build folder is left out of
    # the key, so a second clone, or CI's fresh one, reuses what the first compiled.
    export CCACHE_BASEDIR="$repo_root" CCACHE_NOHASHDIR=1
  fi
  cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" "$@"
  cmake --build "$dir" --parallel "$(nproc)"
}
