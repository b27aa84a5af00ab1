#!/usr/bin/env bash
# What scripts/package made, checked from outside: the .deb's fields and files, and the .run
# installed, reinstalled, waited on and uninstalled in a home of its own (no display: the
# installer then does not start the program). Usage: check.sh BUILD_DIR
set -euo pipefail
build=$1
out=$build/packages
binary=$build/src/vantory-desktop
version=$("$binary" --version | awk '{print $2}')
deb=$out/vantory-desktop_${version}_amd64.deb
run=$out/vantory-desktop-$version-linux-x86_64.run
for f in "$deb" "$run"; do [[ -f $f ]] || { echo "missing $f: run scripts/package after scripts/build" >&2; exit 1; }; done

failures=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" <<<"$1"; }

# --- the Debian package -----------------------------------------------------------------------
fields=$(dpkg-deb -f "$deb" Package Version Architecture Depends)
check "deb: package, version and architecture" has "$fields" $'Package: vantory-desktop\nVersion: '"$version"$'\nArchitecture: amd64'
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 libcurl4 libbrotli1; do
  check "deb: depends on $lib (from dpkg-shlibdeps)" has "$depends" "$lib"
done
listing=$(dpkg-deb -c "$deb")
check "deb: the binary, executable, owned by root" grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/vantory-desktop$' <<<"$listing"
check "deb: the .desktop entry" has "$listing" "./usr/share/applications/com.vantory.desktop.desktop"
for s in 16 24 32 48 64 128 256; do
  check "deb: the ${s}px icon" has "$listing" "./usr/share/icons/hicolor/${s}x${s}/apps/com.vantory.desktop.png"
done
check "deb: copyright, changelog and manual page" bash -c 'grep -q copyright <<<"$1" && grep -q changelog.gz <<<"$1" && grep -q man1/vantory-desktop.1.gz <<<"$1"' _ "$listing"
check "deb: nothing outside /usr" bash -c '! grep -vE " \./(usr(/.*)?)?$" <<<"$1"' _ "$listing"

# --- the per-user installer -------------------------------------------------------------------
check "run: its archive is intact" "$run" --check
# A build with the publisher's key is packaged signed: the trailer ends the file, and makeself's
# own check above passed with it on.
if [[ $("$binary" --version) != *"(unsigned updates)"* ]]; then
  check "run: signed, for its version" test "$(tail -c 128 "$run" | head -c 16)$(tail -c 100 "$run" | head -c "${#version}")" = "VantorySignature$version"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/vantory-run-check-XXXXXX")
trap 'rm -rf "$home"' EXIT
data=$home/data
opt=$home/.local/opt/vantory-desktop
inst() { env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$data" "$run" "$@"; }

said=$(inst 2>&1)
check "run: says what it did" has "$said" "installed Vantory Desktop $version in $opt/$version (current)"
check "run: current is a link to the version" test "$(readlink "$opt/current")" = "$version"
check "run: the installed program runs" test "$("$opt/current/bin/vantory-desktop" --version)" = "$("$binary" --version)"
check "run: ~/.local/bin/vantory-desktop links to current" test "$(readlink "$home/.local/bin/vantory-desktop")" = "$opt/current/bin/vantory-desktop"
check "run: the .desktop entry under XDG_DATA_HOME starts current" grep -qx "Exec=$opt/current/bin/vantory-desktop" "$data/applications/com.vantory.desktop.desktop"
check "run: the icons under XDG_DATA_HOME" test -f "$data/icons/hicolor/256x256/apps/com.vantory.desktop.png"

# An update over two older versions: the one that was current stays for a rollback, older go.
mkdir -p "$opt/1.0.0/bin" "$opt/2.0.0/bin"
ln -sfn 2.0.0 "$opt/current"
said=$(inst 2>&1)
check "run: the previous version is kept" test -d "$opt/2.0.0"
check "run: older versions are removed" test ! -e "$opt/1.0.0"
check "run: says what it kept" has "$said" "kept 2.0.0 for a rollback"
check "run: switched to the new version" test "$(readlink "$opt/current")" = "$version"

# A running console holds the lock: the installer waits for it, and gives up without a change.
# The holder takes the lock, says so, and keeps it until told to let go: no timing guesses.
mkdir -p "$data/com.vantory.desktop"
lock=$data/com.vantory.desktop/instance.lock
hold_lock() {
  rm -f "$home/held" "$home/release"; mkfifo "$home/held" "$home/release"
  flock -s "$lock" sh -c 'echo >"$1"; read _ <"$2"' _ "$home/held" "$home/release" &
  holder=$!
  read -r _ <"$home/held"
}
release_lock() { echo >"$home/release"; wait "$holder"; }

# The installer's output is a pipe whose reader goes away once the installer says it waits, as
# when the program that started it ends: the installation must go on without anyone listening.
ln -sfn 2.0.0 "$opt/current"
rm -f "$home/said" "$home/rc"
hold_lock
( inst 2>&1; echo $? >"$home/rc" ) | { while read -r line; do case $line in *waiting*) echo "$line" >"$home/said"; exit 0 ;; esac; done; } &
for _ in $(seq 600); do [[ -s $home/said || -s $home/rc ]] && break; sleep 0.1; done
check "run: waits for the running console" grep -q "waiting for the running Vantory Desktop to exit" "$home/said"
check "run: ... and changes nothing meanwhile" test "$(readlink "$opt/current")" = 2.0.0
release_lock
for _ in $(seq 600); do [[ -s $home/rc ]] && break; sleep 0.1; done
check "run: ... then installs once it has exited, though nobody reads its output any more" test "$(cat "$home/rc" 2>/dev/null)" = 0
check "run: ... switched to the new version" test "$(readlink "$opt/current")" = "$version"
check "run: ... and kept what it said in the data folder" grep -q "installed Vantory Desktop $version" "$data/com.vantory.desktop/install.log"
wait

ln -sfn 2.0.0 "$opt/current"
hold_lock
set +e
said=$(VANTORY_INSTALL_WAIT_SECONDS=1 inst 2>&1); rc=$?
set -e
check "run: gives up when the console does not exit" test "$rc" -ne 0
check "run: ... saying so" has "$said" "nothing was changed"
check "run: ... and changes nothing" test "$(readlink "$opt/current")" = 2.0.0
release_lock

# --- reinstalling a version that is there -----------------------------------------------------
# The version kept for a rollback, reinstalled by an installer that fails after putting it in
# place (one icon missing from its package): the kept copy stays, whole, and current stays.
broken=$home/broken
"$run" --noexec --target "$broken" >/dev/null 2>&1
rm -rf "$broken/share/icons/hicolor/256x256"
makeself --quiet --nox11 "$broken" "$home/broken.run" broken ./install.sh >/dev/null 2>&1
rm -rf "$opt/9.0.0"; cp -a "$opt/$version" "$opt/9.0.0"
ln -sfn 9.0.0 "$opt/current"
set +e
said=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$data" "$home/broken.run" 2>&1); rc=$?
set -e
check "run: a failed reinstall of the kept version fails" test "$rc" -ne 0
check "run: ... keeps that version whole" test "$("$opt/$version/bin/vantory-desktop" --version)" = "$("$binary" --version)"
check "run: ... and the current one current" test "$(readlink "$opt/current")" = 9.0.0

# A reinstall of the current version killed between taking the old copy away and putting the new
# one in place (a stand-in for rm/mv kills the installer at that moment): current still leads to
# a complete program, and the next run removes what the killed one left.
ln -sfn "$version" "$opt/current"
mkdir -p "$home/killer"
for tool in rm mv; do
  printf '#!/bin/sh\nfor a in "$@"; do [ "$a" = "%s" ] && kill -KILL $PPID && exit 1; done\nexec /bin/%s "$@"\n' "$opt/$version" "$tool" >"$home/killer/$tool"
  chmod +x "$home/killer/$tool"
done
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$data" PATH="$home/killer:$PATH" "$run" >/dev/null 2>&1
set -e
check "run: killed mid-reinstall, current still leads to the program" "$opt/current/bin/vantory-desktop" --version
said=$(inst 2>&1)
check "run: the next run removes what a killed one left" test -z "$(find "$opt" -mindepth 1 -maxdepth 1 -name '.*')"
check "run: ... and says so" has "$said" "removed the leftover"
check "run: ... and is current" test "$(readlink "$opt/current")" = "$version"

# A command link and a menu entry that another installation made stay as they are.
ln -sfn /usr/bin/vantory-desktop "$home/.local/bin/vantory-desktop"
printf '[Desktop Entry]\nName=Theirs\n' >"$data/applications/com.vantory.desktop.desktop"
said=$(inst 2>&1)
check "run: leaves another's command link" test "$(readlink "$home/.local/bin/vantory-desktop")" = /usr/bin/vantory-desktop
check "run: leaves another's menu entry" grep -qx "Name=Theirs" "$data/applications/com.vantory.desktop.desktop"
check "run: ... and says so" has "$said" "left $home/.local/bin/vantory-desktop alone (not this installer's)"
rm -f "$home/.local/bin/vantory-desktop" "$data/applications/com.vantory.desktop.desktop"
inst >/dev/null 2>&1

# --- unpacking: into a folder nobody can take first; a failure there is said in install.log ----
# Under dash the installer once unpacked into "$TMPDIR/selfgz<its pid>": a folder of that name,
# made before it starts (the pid is known: exec keeps it), must not stop it.
tmp=$home/tmp
mkdir -p "$tmp"
ln -sfn "$version" "$opt/current"
set +e
said=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$data" TMPDIR="$tmp" \
  sh -c 'mkdir "$TMPDIR/selfgz$$" && exec dash "$0"' "$run" 2>&1); rc=$?
set -e
check "run: installs when the name it would once have unpacked into is taken" test "$rc" -eq 0
check "run: ... and leaves no unpacked folder behind" test -z "$(find "$tmp" -mindepth 1 -maxdepth 1 ! -name 'selfgz*')"
: >"$tmp/not-a-folder"
set +e
said=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$data" TMPDIR="$tmp/not-a-folder" "$run" 2>&1); rc=$?
set -e
check "run: fails when it cannot unpack" test "$rc" -ne 0
check "run: ... says so in install.log" grep -q "could not be unpacked into $tmp/not-a-folder" "$data/com.vantory.desktop/install.log"
check "run: ... and changes nothing" test "$(readlink "$opt/current")" = "$version"

# --- uninstall: everything it installed, nothing else -------------------------------------------
ln -sfn "$version" "$opt/current"
echo settings >"$data/com.vantory.desktop/keep-me"
echo mine >"$home/.local/bin/other-tool"
said=$(inst --uninstall 2>&1)
check "uninstall: the versions" test ! -e "$opt"
check "uninstall: the command link" test ! -e "$home/.local/bin/vantory-desktop"
check "uninstall: the .desktop entry" test ! -e "$data/applications/com.vantory.desktop.desktop"
check "uninstall: the icons" test ! -e "$data/icons/hicolor/256x256/apps/com.vantory.desktop.png"
check "uninstall: the per-user data folder stays" test -f "$data/com.vantory.desktop/keep-me"
check "uninstall: other files stay" test -f "$home/.local/bin/other-tool"
check "uninstall: says what it kept" has "$said" "Your settings and session in $data/com.vantory.desktop were kept"

echo "$failures failed"
((failures == 0))
