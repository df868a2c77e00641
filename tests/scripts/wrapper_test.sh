#!/usr/bin/env bash
# The ./tandaru wrapper on a tiny project of its own: a failing build shows the
# compiler's output and exits non-zero; a good build stays quiet and runs the
# program with the given arguments. Usage: wrapper_test.sh PATH/TO/tandaru
set -euo pipefail
wrapper="$1"
tree="$(mktemp -d "${TMPDIR:-/tmp}/tandaru-wrapper-test.XXXXXX")"
trap 'rm -rf "$tree"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$tree/scripts"
cp "$wrapper" "$tree/tandaru"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/bootstrap"
chmod +x "$tree/tandaru" "$tree/scripts/bootstrap"
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(wrapped CXX)
add_executable(tandaru main.cpp)
CMAKE
cat >"$tree/CMakePresets.json" <<'JSON'
{"version": 6, "configurePresets": [{"name": "dev", "generator": "Ninja", "binaryDir": "${sourceDir}/build"}]}
JSON
broken='#error marker-of-a-broken-build
int main() { return 0; }'
good='#include <cstdio>
int main(int argc, char** argv) { std::printf("ran with %s\n", argc > 1 ? argv[1] : "-"); return 0; }'

# name | source | expected status (0 or "fail") | text expected on stdout | text expected on stderr
check() {
  local name="$1" source="$2" want_status="$3" want_out="$4" want_err="$5" status=0
  printf '%s\n' "$source" >"$tree/main.cpp"
  (cd / && "$tree/tandaru" arg1 >"$tree/out" 2>"$tree/err") || status=$?
  if [ "$want_status" = 0 ] && [ "$status" -ne 0 ]; then fail "$name: exit status $status"; fi
  if [ "$want_status" = fail ] && [ "$status" -eq 0 ]; then fail "$name: exit status 0"; fi
  if [ "$(cat "$tree/out")" != "$want_out" ]; then fail "$name: stdout was: $(cat "$tree/out")"; fi
  if [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$tree/err"; then fail "$name: stderr lacks '$want_err': $(cat "$tree/err")"; fi
  if [ -z "$want_err" ] && [ -s "$tree/err" ]; then fail "$name: stderr not empty: $(cat "$tree/err")"; fi
}

check "first build fails" "$broken" fail "" "marker-of-a-broken-build"
check "fixed build runs quietly" "$good" 0 "ran with arg1" ""
check "later build fails" "$broken" fail "" "marker-of-a-broken-build"

[ "$failures" -eq 0 ] || exit 1
echo "wrapper: all cases passed"
