#!/usr/bin/env bash
# Writes the shell completions and the man pages that the package installs,
# from the built executable itself: one man page for tandaru and one for each
# command of its tree (help2man over each command's --help).
# Usage: gen_package_docs.sh TANDARU VERSION OUTDIR
set -euo pipefail
exe=$1; version=$2; out=$3

scratch=$(mktemp -d); trap 'rm -rf "$scratch"' EXIT
# The tool may create its state folder; keep that out of the real home.
run() { env -i HOME="$scratch" PATH=/usr/bin:/bin LANG=C.UTF-8 NO_COLOR=1 "$exe" "$@"; }

rm -rf "$out"; mkdir -p "$out/completions" "$out/man"
run completion bash > "$out/completions/tandaru"
run completion zsh > "$out/completions/_tandaru"
run completion fish > "$out/completions/tandaru.fish"

# A wrapper so help2man can run "tandaru <words> --help" as one program; each
# page links to it under the page's name, which help2man takes as the title.
mkdir "$scratch/bin"
cat > "$scratch/tool" <<SH
#!/bin/sh
exec env -i HOME="$scratch" PATH=/usr/bin:/bin LANG=C.UTF-8 NO_COLOR=1 "$exe" "\$@"
SH
chmod +x "$scratch/tool"

# The sub-commands listed under "Available Commands:" in a command's help.
subcommands() {
  local help
  help=$(run "$@" --help)
  awk '/^Available Commands:/{on=1; next} on && /^$/{exit} on && $1 != "help" {print $1}' <<<"$help"
}
page() {
  local words=("$@") name summary
  name=$(IFS=-; echo "tandaru${*:+-$*}")
  summary=$(run "${words[@]}" --help)
  summary=$(awk 'NF{print; exit}' <<<"$summary")
  [ $# -gt 0 ] || summary="Command line interface for the Tandaru platform"
  ln -sf ../tool "$scratch/bin/$name"
  help2man --no-info --no-discard-stderr --version-string="$version" --source="tandaru $version" \
    --name="${summary%.}" --help-option="${words[*]} --help" "$scratch/bin/$name" | gzip -9n > "$out/man/$name.1.gz"
  local sub
  for sub in $(subcommands "${words[@]}"); do page "${words[@]}" "$sub"; done
}
page
