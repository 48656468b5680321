#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, if any is missing
# (apt-get update runs only then). As root, or through sudo. The 32-bit Wine (wine32, for the
# shipping i686 build's tests) comes from the i386 architecture, which is added when missing.
#   scripts/setup.sh           everything (what scripts/test.sh needs)
#   scripts/setup.sh --native  only the native build (what scripts/demo.sh needs)
set -euo pipefail

native="cmake ninja-build ccache g++ libgtest-dev libgmock-dev googletest libbenchmark-dev python3
    util-linux pkg-config libgtk-3-dev xvfb xauth dbus dunst"
everything="$native clang llvm libclang-rt-14-dev binutils mingw-w64 binutils-mingw-w64
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 srecord
    imagemagick x11-utils wixl msitools lintian help2man desktop-file-utils dpkg-dev fakeroot file
    devscripts mandoc"

packages=$everything
[ "${1:-}" = "--native" ] && packages=$native

missing=()
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "not root: run  apt-get install ${missing[*]}  as root first" >&2
        exit 1
    fi
    sudo=sudo
fi
case " ${missing[*]} " in
*:i386" "*)
    dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
    ;;
esac
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
