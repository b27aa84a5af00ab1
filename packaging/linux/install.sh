#!/bin/sh
# The per-user installer inside vantory-desktop-<version>-linux-x86_64.run (makeself runs it in
# the folder it unpacked). No root needed: everything goes below the user's home.
#
#   <file>.run               install this version (also how a self-update starts it: detached,
#                            without arguments), then start it when there is a display
#   <file>.run --uninstall   remove what it installed; the per-user data folder stays
#
# Layout: ~/.local/opt/vantory-desktop/<version>/ (one folder per version), "current" a link to
# one of them switched by an atomic rename, the previous version kept for a rollback and older
# ones removed; ~/.local/bin/vantory-desktop links to current; the .desktop entry and icons under
# ${XDG_DATA_HOME:-~/.local/share}. Any failure leaves the version that was current in place.
set -eu

VERSION=@VERSION@
APP_ID=com.vantory.desktop
SIZES="16 24 32 48 64 128 256"

here=$(cd "$(dirname "$0")" && pwd)
[ -n "${HOME:-}" ] && [ "${HOME#/}" != "$HOME" ] || { echo "vantory-desktop installer: HOME is not set" >&2; exit 1; }
data_home=${XDG_DATA_HOME:-}
[ -n "$data_home" ] && [ "${data_home#/}" != "$data_home" ] || data_home=$HOME/.local/share
prefix=$HOME/.local/opt/vantory-desktop
bin_link=$HOME/.local/bin/vantory-desktop
desktop_file=$data_home/applications/$APP_ID.desktop
data_dir=$data_home/$APP_ID

# Started by an update, the installer's output is the one it inherited from the program, which
# may be gone by the time it writes (a closed terminal, an ended driver): a write that fails must
# not end the installation, and what it said is also kept in the per-user data folder.
trap '' PIPE
log=
say() {
  printf '%s\n' "$*" 2>/dev/null || true
  [ -z "$log" ] || printf '%s\n' "$*" >>"$log" 2>/dev/null || true
}
fail() {
  printf 'vantory-desktop installer: %s\n' "$*" >&2 2>/dev/null || true
  [ -z "$log" ] || printf 'vantory-desktop installer: %s\n' "$*" >>"$log" 2>/dev/null || true
  exit 1
}

# Replaces `link` with a symbolic link to `target` in one rename, so that no reader ever sees it
# missing or half made.
switch_link() {
  tmp=$(dirname "$1")/.$(basename "$1").new.$$
  rm -f "$tmp"
  ln -s "$2" "$tmp"
  mv -T -f "$tmp" "$1"
}

# A link or file below the user's home that this installer made: only then is it ours to remove.
ours() {
  [ -L "$1" ] && case $(readlink "$1") in "$prefix"/*) return 0 ;; esac
  [ -f "$1" ] && grep -q "^X-Vantory-Installer=1$" "$1" 2>/dev/null
}

refresh_caches() {
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_home/applications" 2>/dev/null || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$data_home/icons/hicolor" 2>/dev/null || true
}

uninstall() {
  [ -e "$prefix" ] || [ -e "$desktop_file" ] || [ -L "$bin_link" ] || { say "Vantory Desktop is not installed for $(id -un)."; return 0; }
  if [ -L "$bin_link" ] && ours "$bin_link"; then rm -f "$bin_link"; say "removed $bin_link"; fi
  if [ -f "$desktop_file" ] && ours "$desktop_file"; then rm -f "$desktop_file"; say "removed $desktop_file"; fi
  for s in $SIZES; do
    icon=$data_home/icons/hicolor/${s}x${s}/apps/$APP_ID.png
    if [ -f "$icon" ] && cmp -s "$icon" "$prefix/current/share/icons/hicolor/${s}x${s}/apps/$APP_ID.png" 2>/dev/null; then rm -f "$icon"; fi
  done
  say "removed the icons under $data_home/icons/hicolor"
  rm -rf "$prefix"
  say "removed $prefix"
  refresh_caches
  say "Vantory Desktop is uninstalled. Your settings and session in $data_dir were kept."
}

# Waits (at most 30 s; VANTORY_INSTALL_WAIT_SECONDS for tests) until no console holds the lock in the per-user data folder, then keeps
# it held on fd 9 until the installer ends, so that the program is not started half installed.
wait_for_console() {
  mkdir -p "$data_dir"
  exec 9>>"$data_dir/instance.lock"
  if ! flock -x -n 9; then
    say "waiting for the running Vantory Desktop to exit..."
    limit=${VANTORY_INSTALL_WAIT_SECONDS:-30}
    flock -x -w "$limit" 9 || fail "Vantory Desktop is still running after $limit s; nothing was changed"
  fi
}

install() {
  # The last installation's messages: where an operator looks when an update did not arrive.
  if mkdir -p "$data_dir" 2>/dev/null && : >"$data_dir/install.log" 2>/dev/null; then log=$data_dir/install.log; fi
  say "Vantory Desktop $VERSION installer, $(date '+%Y-%m-%d %H:%M:%S')"
  [ -x "$here/bin/vantory-desktop" ] || fail "the package is incomplete (bin/vantory-desktop missing)"
  wait_for_console
  mkdir -p "$prefix"
  previous=
  [ -L "$prefix/current" ] && previous=$(readlink "$prefix/current")
  # An installer killed mid-reinstall may have left "current" on its kept copy: no version to keep.
  case $previous in .*) previous= ;; esac

  # 1. The new version in a staging folder, moved into place whole.
  stage=$prefix/.staging-$VERSION-$$
  kept=$prefix/.replaced-$$
  switched=
  placed=
  cleanup() {
    rc=$?
    rm -rf "$stage"
    if [ $rc -ne 0 ] && [ -d "$kept" ]; then
      # A reinstall that failed: the copy it replaced goes back, whole, and "current" with it.
      rm -rf "$prefix/$VERSION"
      mv -T "$kept" "$prefix/$VERSION"
      [ "$(readlink "$prefix/current" 2>/dev/null)" = "$(basename "$kept")" ] && switch_link "$prefix/current" "$VERSION"
      placed=
    fi
    if [ $rc -ne 0 ] && [ -n "$switched" ] && [ -n "$previous" ] && [ -d "$prefix/$previous" ]; then
      switch_link "$prefix/current" "$previous" && say "rolled back to $previous" >&2
    fi
    # A new version that did not become current for good is not left behind.
    if [ $rc -ne 0 ] && [ -n "$placed" ] && [ "$VERSION" != "$previous" ] && [ "$(readlink "$prefix/current" 2>/dev/null)" != "$VERSION" ]; then
      rm -rf "$prefix/$VERSION"
    fi
    rm -rf "$kept"
    exit $rc
  }
  trap cleanup EXIT
  trap 'exit 1' INT TERM HUP
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -R "$here/bin" "$here/share" "$stage/"
  "$stage/bin/vantory-desktop" --version >/dev/null 2>&1 || fail "the new program does not run on this machine"
  if [ -e "$prefix/$VERSION" ]; then
    # A reinstall of a version that is there: its copy (hard links, so nothing is copied) first
    # takes over "current" when it pointed there, so that a kill between the two moves below
    # never leaves "current" pointing at nothing.
    rm -rf "$kept"
    cp -al "$prefix/$VERSION" "$kept"
    [ "$(readlink "$prefix/current" 2>/dev/null)" = "$VERSION" ] && switch_link "$prefix/current" "$(basename "$kept")"
    rm -rf "$prefix/$VERSION"
  fi
  mv -T "$stage" "$prefix/$VERSION"
  placed=1

  # 2. The switch: one rename of a link.
  switch_link "$prefix/current" "$VERSION"
  switched=1
  say "installed Vantory Desktop $VERSION in $prefix/$VERSION (current)"

  # 3. The command, the menu entry and the icons.
  # A link or an entry someone else made (another installation, the user's own) stays as it is.
  mkdir -p "$(dirname "$bin_link")"
  if { [ -e "$bin_link" ] || [ -L "$bin_link" ]; } && ! ours "$bin_link"; then
    say "left $bin_link alone (not this installer's)"
  else
    switch_link "$bin_link" "$prefix/current/bin/vantory-desktop"
    say "linked $bin_link"
  fi
  mkdir -p "$data_home/applications"
  if [ -e "$desktop_file" ] && ! ours "$desktop_file"; then
    say "left $desktop_file alone (not this installer's)"
  else
    sed -e "s|^Exec=.*|Exec=$prefix/current/bin/vantory-desktop|" "$here/share/applications/$APP_ID.desktop" >"$desktop_file.new.$$"
    printf 'X-Vantory-Installer=1\n' >>"$desktop_file.new.$$"
    mv -f "$desktop_file.new.$$" "$desktop_file"
    say "wrote $desktop_file"
  fi
  for s in $SIZES; do
    dir=$data_home/icons/hicolor/${s}x${s}/apps
    mkdir -p "$dir"
    cp "$here/share/icons/hicolor/${s}x${s}/apps/$APP_ID.png" "$dir/.$APP_ID.png.$$"
    mv -f "$dir/.$APP_ID.png.$$" "$dir/$APP_ID.png"
  done
  say "wrote the icons under $data_home/icons/hicolor"
  refresh_caches

  # 4. Keep the new and the previous version; older ones go.
  for d in "$prefix"/*/; do
    v=$(basename "$d")
    [ "$v" = "$VERSION" ] || [ "$v" = "$previous" ] || [ "$v" = current ] && continue
    rm -rf "$d" && say "removed the old version $v"
  done
  [ -n "$previous" ] && [ "$previous" != "$VERSION" ] && say "kept $previous for a rollback"
  trap - EXIT
  rm -rf "$kept"
  # What an installer that was killed left behind (the lock says none is running now).
  for d in "$prefix"/.staging-* "$prefix"/.replaced-*; do
    [ -e "$d" ] && rm -rf "$d" && say "removed the leftover $(basename "$d")"
  done

  # 5. Start the new version (what a self-update expects), with the lock released first.
  exec 9>&-
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${VANTORY_INSTALL_NO_START:-}" != 1 ]; then
    cd "$HOME"
    setsid "$prefix/current/bin/vantory-desktop" </dev/null >/dev/null 2>&1 &
    say "started Vantory Desktop $VERSION"
  fi
}

case "${1:-}" in
  --uninstall) uninstall ;;
  "") install ;;
  *) fail "unknown argument: $1 (usage: $(basename "${ARCHIVE:-installer.run}") [--uninstall])" ;;
esac
