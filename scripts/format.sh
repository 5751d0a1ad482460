#!/usr/bin/env bash
# Formats every C/C++ file under src/, tests/, fuzz/ and bench/ by the repository's .clang-format,
# or, with --check, changes nothing and fails listing the files that would change.
#
#   bash scripts/format.sh            # rewrite the files in place
#   bash scripts/format.sh --check    # exit 1 and name each file that is not formatted
#
# The binary is $CLANG_FORMAT if set, else clang-format-14, else clang-format. Other versions of
# clang-format lay out some constructs differently, so a check with anything but version 14 may
# report files that version 14 accepts; the script says so when it runs another version.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *)
    echo "usage: format.sh [--check]" >&2
    exit 2
    ;;
esac

find_clang_format() {
  local c
  for c in "${CLANG_FORMAT:-}" clang-format-14 clang-format; do
    if [ -n "$c" ] && command -v "$c" >/dev/null 2>&1; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

if ! cf=$(find_clang_format); then
  echo "format: clang-format not found (bash scripts/setup.sh installs clang-format-14)" >&2
  exit 2
fi
version=$("$cf" --version)
if ! grep -q 'version 14\.' <<<"$version"; then
  echo "format: using $cf ($version); the reference is clang-format 14" >&2
fi

files=()
while IFS= read -r -d '' f; do
  files+=("$f")
done < <(find src tests fuzz bench -type f \
  \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.c' \) -print0 |
  sort -z)

# The files that formatting would change, one per line.
unformatted() {
  printf '%s\0' "${files[@]}" |
    xargs -0 -n 100 "$cf" --style=file --dry-run 2>&1 |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: [a-z]*: code should be clang-formatted.*/\1/p' | sort -u
}

if [ "$mode" = fix ]; then
  # A second pass settles the few layouts (a trailing comment in a braced list) that one pass
  # leaves for the next, so a fixed tree always passes --check.
  for _ in 1 2 3; do
    printf '%s\0' "${files[@]}" | xargs -0 -n 100 "$cf" -i --style=file
    [ -z "$(unformatted)" ] && break
  done
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

mapfile -t differ < <(unformatted)
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
    "(bash scripts/format.sh rewrites them):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"
