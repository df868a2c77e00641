# Installs the npm dependencies of the test identity provider (tests/idp).
# Sourced by scripts/test; idempotent: npm ci runs only when node_modules is
# missing or older than package-lock.json.
_idp_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/idp" && pwd)"
if ! command -v npm >/dev/null 2>&1; then
  echo "scripts/test.d/idp.sh: npm not found (scripts/bootstrap installs Node.js and npm)" >&2
  return 1
fi
if [ ! -f "$_idp_dir/node_modules/.package-lock.json" ] \
   || [ "$_idp_dir/package-lock.json" -nt "$_idp_dir/node_modules/.package-lock.json" ]; then
  (cd "$_idp_dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null) || {
    echo "scripts/test.d/idp.sh: npm ci failed in $_idp_dir" >&2
    return 1
  }
fi
unset _idp_dir
