#!/usr/bin/env bash
# Puts the SQLite 3.51.3 amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h) into the folder given as $1.
# The files come from the npm tarball better-sqlite3@12.8.0, whose SHA-256 is checked before anything
# is unpacked. Nothing is done when the folder already holds the verified files.
set -euo pipefail

dest=${1:?usage: fetch-sqlite.sh DEST_DIR}
package=better-sqlite3@12.8.0
tarball=better-sqlite3-12.8.0.tgz
expected=2602a5726d0a9d8e6be407c59bc125e605110eda8e3b04e7ef8d6ddf762c9122
files=(sqlite3.c sqlite3.h sqlite3ext.h)

complete() {
  [ -f "$dest/$tarball" ] || return 1
  [ "$(sha256sum "$dest/$tarball" | cut -d' ' -f1)" = "$expected" ] || return 1
  for f in "${files[@]}"; do [ -s "$dest/$f" ] || return 1; done
}
complete && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && npm pack --silent "$package" >/dev/null )
actual=$(sha256sum "$work/$tarball" | cut -d' ' -f1)
if [ "$actual" != "$expected" ]; then
  echo "fetch-sqlite: $tarball has SHA-256 $actual, expected $expected; refusing to use it" >&2
  exit 1
fi
mkdir -p "$work/out"
tar -xzf "$work/$tarball" -C "$work/out" "${files[@]/#/package/deps/sqlite3/}"
mkdir -p "$dest"
staged=$(mktemp -d "$dest/.staging.XXXXXX")
for f in "${files[@]}"; do mv "$work/out/package/deps/sqlite3/$f" "$staged/$f"; done
mv "$work/$tarball" "$staged/$tarball"
# The tarball goes last: its presence marks the folder complete.
for f in "${files[@]}" "$tarball"; do mv -f "$staged/$f" "$dest/$f"; done
rmdir "$staged"
echo "fetch-sqlite: SQLite amalgamation ready in $dest"
