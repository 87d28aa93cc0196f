#!/bin/sh
# Installs the build into a prefix whose name needs quoting in a desktop entry and checks what a desktop
# finds there: the entry, the icon in the hicolor theme and the bin/ link that runs the program.
# Usage: install_tree.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/with space and 100%"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

link="$prefix/bin/dalmet-desktop"
[ -L "$link" ] || fail "bin/dalmet-desktop is not a link"
case "$(readlink "$link")" in /*) fail "the link is absolute: a moved prefix would break it" ;; esac
[ "$(readlink -f "$link")" = "$(readlink -f "$prefix/lib/dalmet/dalmet-desktop")" ] || fail "the link leads elsewhere"
[ -x "$link" ] || fail "the link does not lead to a program"

entry="$prefix/share/applications/app.dalmet.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry"
line() { grep -x "$1" "$entry" >/dev/null || fail "the entry lacks the line: $1"; }
line '\[Desktop Entry\]'
line 'Type=Application'
line 'Name=Dalmet'
line 'Icon=app.dalmet.desktop'
line 'Categories=Office;Utility;'
line 'Terminal=false'
# The window's class, which the end-to-end test reads from the running window.
line 'StartupWMClass=Dalmet'
# The prefix's space stays inside one quoted argument and its percent sign is no field code.
expected="Exec=\"$prefix/bin/dalmet-desktop\""
expected=$(printf '%s' "$expected" | sed 's/%/%%/g')
[ "$(grep '^Exec=' "$entry")" = "$expected" ] || fail "Exec is $(grep '^Exec=' "$entry"), not $expected"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail "the entry is not valid"; fi

for size in 48x48 256x256; do
  icon="$prefix/share/icons/hicolor/$size/apps/app.dalmet.desktop.png"
  [ -f "$icon" ] || fail "no $size icon"
  [ "$(identify -format '%m %wx%h' "$icon")" = "PNG $size" ] || fail "the $size icon is $(identify -format '%m %wx%h' "$icon")"
done
echo "install tree ok"
