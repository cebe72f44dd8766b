#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# Every C++ file stays formatted as .clang-format says (checked where clang-format is installed).
if command -v clang-format >/dev/null 2>&1; then
  unformatted="$(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -r -n 16 -P "$(nproc)" sh -c \
      'for f do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh | sort)"
  if [ -n "$unformatted" ]; then
    echo "These files are not formatted as .clang-format says:" >&2
    echo "$unformatted" | sed 's/^/  /' >&2
    echo "Format them with: clang-format -i" $unformatted >&2
    exit 1
  fi
fi

build_dir="${PALIX_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300
