# (Inserted by scripts/package into makeself's header, a here-document: "\$" is a "$" of the
# installer.) A failure before install.sh runs, while the archive is checked or unpacked, would
# otherwise reach nobody when an update started the installer: install.log says it.
vantory_unpacked=
vantory_log_unpack_failure() {
    vantory_rc=\$?
    if test \$vantory_rc -ne 0 && test -z "\$vantory_unpacked"; then
        vantory_data=\${XDG_DATA_HOME:-\$HOME/.local/share}/com.vantory.desktop
        mkdir -p "\$vantory_data" 2>/dev/null &&
            printf 'vantory-desktop installer: %s could not be unpacked into %s (exit %s); nothing was changed\n' "\$0" "\${TMPDIR:-/tmp}" "\$vantory_rc" >>"\$vantory_data/install.log" 2>/dev/null
    fi
}
trap vantory_log_unpack_failure EXIT
