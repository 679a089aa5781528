#!/usr/bin/env bash
# Makes dropnote_fe a desktop application of the current user: "Open with" and the share menus of
# file managers then offer it for any file (MIME type application/octet-stream, which every file
# type derives from), and the files chosen arrive in the running window (or start it).
#
#   tools/install-desktop-entry.sh [PROGRAM]   PROGRAM defaults to the release build's dropnote_fe
#
# Installs ~/.local/bin/dropnote_fe (a link to PROGRAM; the entry's Exec names it without a path,
# so ~/.local/bin must be on PATH, as Debian's default ~/.profile arranges) and
# ~/.local/share/applications/dropnote_fe.desktop.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$here/build/release/dropnote_fe/dropnote_fe}")
[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
bin="$HOME/.local/bin"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$bin" "$apps"
ln -sfn "$program" "$bin/dropnote_fe"
install -m 644 "$here/dropnote_fe/main/desktop/dropnote_fe.desktop" "$apps/dropnote_fe.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$apps" || true; fi
echo "dropnote: desktop entry installed ($apps/dropnote_fe.desktop, $bin/dropnote_fe -> $program)"
case ":$PATH:" in *":$bin:"*) ;; *) echo "dropnote: note: $bin is not on PATH in this shell" ;; esac
