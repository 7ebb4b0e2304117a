#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest and for GoogleTest's test discovery:
#
#   wine-run.sh <wine loader> <program.exe> [arguments...]
#
# With many Wine processes starting at once, the loader now and then ends at once with a failure
# status before the program has run, printing nothing on either stream. Every program run this
# way prints before it can fail (GoogleTest's banner, the regression harness's test lines), so a
# failed run that printed nothing at all never reached the program: it is started once more, and
# the retry is reported on standard error. Any other run keeps its output and its status.
#
# The program's two streams are collected and then passed on, standard output first; CTest
# collects them itself, so nothing waits on them as they are written.
set -u
loader=$1
shift
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

for attempt in 1 2; do
  "$loader" "$@" >"$out" 2>"$err"
  status=$?
  cat "$out"
  cat "$err" >&2
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 2 ]; then
    exit "$status"
  fi
  echo "wine-run: $(basename "$1") ended with status $status before printing anything;" \
    "starting it once more" >&2
done
