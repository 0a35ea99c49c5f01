#!/usr/bin/env bash
# Builds the Debian package of qel from an existing build (build/, or the
# folder given as $1; configured and built by scripts/build.sh when it does
# not exist yet). Only the binary and its man page are brought up to date;
# CPack then installs them stripped into its own staging folder and packs
# them with the systemd unit. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="$(realpath -m "${1:-build}")"
./scripts/install-deps.sh
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  ./scripts/build.sh
fi
# help2man may have been installed since the build was configured.
if ! grep -q '^QEL_HELP2MAN:FILEPATH=/' "$BUILD_DIR/CMakeCache.txt"; then
  cmake "$BUILD_DIR" >/dev/null
fi
cmake --build "$BUILD_DIR" --target qel qel_package_files -j "$(nproc)" >&2
cd "$BUILD_DIR"
out="$(cpack -G DEB)"
echo "$out" >&2
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$out"
