#!/usr/bin/env bash
# Checks the layout of every tracked source file, and lints the page and the development back end:
#   clang-format 14   the C++ (.clang-format)
#   Prettier          the JavaScript, TypeScript, JSON, CSS and HTML (.prettierrc.json); .prettierignore
#                     names the data whose bytes it leaves alone
#   ESLint            frontend/ and tools/dev-backend/ (tools/format/eslint.config.mjs)
# Prints each file out of format, and ESLint's findings, and exits non-zero on any.
#
#   scripts/check-format.sh         check
#   scripts/check-format.sh --fix   rewrite the files instead (clang-format -i, eslint --fix, prettier --write)
#
# Prettier and ESLint are tools/format's own package: installed from its lock file when that changed,
# so the check needs neither the page's node_modules nor the back end's, and runs before any build.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
case "${1-}" in
  "") ;;
  --fix) fix=true ;;
  *)
    echo "usage: scripts/check-format.sh [--fix]" >&2
    exit 2
    ;;
esac

source scripts/node-env.sh

tools=tools/format
# The same marker as cmake/npm_ci.cmake's: node_modules is reinstalled only for another package.json or
# package-lock.json.
wanted="$(sha256sum "$tools/package.json" | cut -d' ' -f1) $(sha256sum "$tools/package-lock.json" | cut -d' ' -f1)"
marker=$tools/node_modules/.quorvel-installed
if [ "$(cat "$marker" 2>/dev/null)" != "$wanted" ]; then
  echo "check-format: installing $tools's packages"
  (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
  printf '%s' "$wanted" >"$marker"
fi
# The layout is clang-format 14's, Debian 12's (scripts/install-deps.sh installs it): another version
# lays some code out otherwise.
clang_format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$clang_format" ]; then
  echo "check-format: no clang-format; scripts/install-deps.sh installs it" >&2
  exit 1
fi
bin=$tools/node_modules/.bin
cache=$tools/node_modules/.cache

# The tracked files with these suffixes that are in the work tree (a file deleted but not yet staged is
# no longer there to check).
tracked() {
  git ls-files -z -- "$@" | while IFS= read -r -d '' f; do
    if [ -e "$f" ]; then printf '%s\0' "$f"; fi
  done
}

# clang-format names the file first in each of its errors; one error a file is enough to list it. Each
# run of it writes to a file of its own, since the runs side by side would mix their lines.
cpp() {
  local files=('*.cpp' '*.hpp' '*.cpp.in' '*.hpp.in')
  if $fix; then
    tracked "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 25 "$clang_format" -i
    return
  fi
  local status=0
  mkdir "$out/clang-format"
  tracked "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 25 bash -c \
    'exec "$0" --dry-run -Werror --ferror-limit=1 "${@:2}" 2>"$(mktemp "$1/XXXXXX")"' "$clang_format" "$out/clang-format" ||
    status=$?
  find "$out/clang-format" -type f -exec cat {} + >"$out/clang-format.log"
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/not formatted: \1/p' "$out/clang-format.log" | sort -u
  if [ "$status" -ne 0 ] && ! grep -q 'error: code should be clang-formatted' "$out/clang-format.log"; then
    cat "$out/clang-format.log" # it failed otherwise: its own words say why
  fi
  return "$status"
}

prettier() {
  local files=('*.js' '*.mjs' '*.cjs' '*.jsx' '*.ts' '*.tsx' '*.json' '*.css' '*.html')
  if $fix; then
    tracked "${files[@]}" | xargs -0 -r "$bin/prettier" --write --log-level warn --cache --cache-strategy content --cache-location "$cache/prettier"
  else
    tracked "${files[@]}" | xargs -0 -r "$bin/prettier" --list-different --cache --cache-strategy content --cache-location "$cache/prettier" |
      sed 's/^/not formatted: /'
  fi
}

eslint() {
  local mode=()
  $fix && mode=(--fix)
  tracked 'frontend/*.js' 'frontend/*.mjs' 'frontend/*.ts' 'frontend/*.tsx' 'tools/dev-backend/*.js' 'tools/dev-backend/*.mjs' |
    xargs -0 -r "$bin/eslint" --config "$tools/eslint.config.mjs" --max-warnings 0 --no-warn-ignored "${mode[@]}" \
      --cache --cache-strategy content --cache-location "$cache/eslint/"
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if $fix; then
  # ESLint's fixes come before Prettier's layout, which has the last word.
  status=0
  cpp || status=1
  eslint || status=1
  prettier || status=1
  exit "$status"
fi

# The three run side by side; each one's report is printed whole, in turn.
cpp >"$out/cpp.log" 2>&1 &
cpp_job=$!
prettier >"$out/prettier.log" 2>&1 &
prettier_job=$!
eslint >"$out/eslint.log" 2>&1 &
eslint_job=$!
failed=()
wait "$cpp_job" || failed+=(clang-format)
wait "$prettier_job" || failed+=(prettier)
wait "$eslint_job" || failed+=(eslint)
cat "$out/cpp.log" "$out/prettier.log" "$out/eslint.log"
if [ ${#failed[@]} -gt 0 ]; then
  echo "check-format: ${failed[*]} failed; scripts/check-format.sh --fix rewrites the files" >&2
  exit 1
fi
echo "check-format: every file is formatted, and ESLint found nothing"
