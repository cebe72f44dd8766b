#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Idempotent: when everything is present it does nothing and prints nothing.
#
#   ./scripts/install-deps.sh         # what the build, the tests and the benchmarks need
#   ./scripts/install-deps.sh fuzz    # and clang 19, its fuzzing runtime and symbolizer (scripts/fuzz.sh)
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git clang-format
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl libcurl4-openssl-dev libidn2-dev
  libre2-dev libspdlog-dev libfmt-dev libncurses-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps util-linux tmux
  ripgrep
)

# Optional groups, named as arguments.
for group in "$@"; do
  case "$group" in
    # libstdc++ 12's <expected> needs the concepts level clang 19 reports; the
    # runtime package holds libFuzzer and the sanitizers' libraries, llvm-19
    # the symbolizer that puts names and lines in their reports.
    fuzz) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    *)
      echo "unknown package group: $group (known: fuzz)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi

# apt and debconf talk on both streams even when asked to be quiet ("debconf:
# delaying package configuration" on a machine without apt-utils): their
# words are kept and shown only when a step fails.
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for step in "apt-get update -qq" "apt-get install -y -qq --no-install-recommends ${missing[*]}"; do
  if ! $step >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: '$step' failed" >&2
    exit 1
  fi
done
