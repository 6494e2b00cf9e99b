# Shared by the scripts: installs the Debian packages a script needs when any is missing.
# Usage: need_packages pkg...   (apt-get update runs once, and only when something is missing)

need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    if [ -z "${UPDATER_APT_UPDATED:-}" ]; then
        "${sudo[@]}" apt-get update -qq
        export UPDATER_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the updater takes.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config qtbase5-dev qtbase5-dev-tools
    libqt5svg5 libcurl4-openssl-dev libssl-dev libpugixml-dev libsodium-dev libzstd-dev liblzma-dev libdivsufsort-dev zlib1g-dev libxcb1-dev ca-certificates fonts-wqy-microhei fonts-symbola)

# Qt 5 decodes arguments and encodes file names with the locale's codec.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# The version, as the top CMakeLists.txt defines it once.
updater_version() {
    sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt"
}
