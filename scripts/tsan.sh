#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in build-tsan and runs the whole suite
# there; any report fails the run. See scripts/sanitize.sh.
exec "$(dirname "$0")/sanitize.sh" thread "$@"
