#!/bin/bash
# The install a host gets: `cmake --install BUILD --prefix /usr` into a temporary DESTDIR, then
#  - every program the installed units run (their Exec lines), the fence agent dlm is configured
#    to call and the unit the engine starts at shutdown are there and executable;
#  - `man -w velkard` finds the manual page, under the name and folder of the section it declares;
#  - where systemd-analyze exists and this is root: `systemd-analyze verify` on the installed
#    units, in a mount namespace of its own where /usr shows the installed tree over the
#    machine's (so the units see the installed programs at the paths they name, and the
#    machine's own system units); elsewhere that part is left out, said on standard output.
#
#   install_test.sh CMAKE BUILD_DIR
#
# Exit 0 passed, 1 failed.
set -u
CMAKE=${1:?usage: install_test.sh CMAKE BUILD_DIR} BUILD=${2:?usage: install_test.sh CMAKE BUILD_DIR}

D=$(mktemp -d /tmp/velkard-install-XXXXXX)
trap 'rm -rf "$D"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

DESTDIR=$D/root "$CMAKE" --install "$BUILD" --prefix /usr > "$D/install.out" 2>&1 || {
    cat "$D/install.out"
    echo "FAILED: cmake --install"
    exit 1
}
R=$D/root
UNITS=$R/usr/lib/systemd/system

# Programs the units may run that a host has of its own (not installed here).
system_program() { case "$1" in /bin/true | /usr/bin/true) return 0 ;; esac; return 1; }

# ---- what the units run
units=("$UNITS"/*.service)
[ -e "${units[0]}" ] || fail "no units installed under /usr/lib/systemd/system"
for unit in "${units[@]}"; do
    [ -e "$unit" ] || continue
    while IFS= read -r line; do
        # ExecStart=-/usr/bin/x args: the program is the first word, after the prefix characters.
        command=${line#*=}
        program=${command%% *}
        program=${program##[-@:+!]}
        program=${program##[-@:+!]}
        case "$program" in
        /*) ;;
        *)
            fail "${unit##*/}: $line does not name an absolute path"
            continue
            ;;
        esac
        if [ -f "$R$program" ]; then
            [ -x "$R$program" ] || fail "${unit##*/}: $program is installed but not executable"
        elif system_program "$program"; then
            [ -x "$program" ] || fail "${unit##*/}: $program is not on this machine"
        else
            fail "${unit##*/} runs $program, which the install does not put there"
        fi
    done < <(grep -E '^Exec[A-Za-z]*=' "$unit")
done
[ -x "$R/usr/sbin/fence_ack.sh" ] || fail "the fence agent /usr/sbin/fence_ack.sh is not installed"
[ -f "$UNITS/velkard-shutdown.service" ] || fail "the unit velkard-shutdown is not installed"
out=$("$R/usr/sbin/velkard" --version 2>&1) || fail "the installed velkard --version: $out"
out=$("$R/usr/bin/brask" --help 2>&1) || fail "the installed brask --help: $out"

# ---- the manual page
if ! command -v man > /dev/null; then
    fail "man is not installed (scripts/install-deps installs man-db)"
else
    page=$(man -M "$R/usr/share/man" -w velkard 2>&1) || fail "man -w velkard: $page"
    if [ -f "$page" ]; then
        # .TH "VELKARD" 1 ...: the section the page declares.
        section=$(awk '/^\.TH / { print $3; exit }' "$page")
        [ "$page" = "$R/usr/share/man/man$section/velkard.$section" ] ||
            fail "the page declares section '$section' but is $page"
        rendered=$(MANPAGER=cat MANWIDTH=80 man -M "$R/usr/share/man" velkard 2> /dev/null)
        for heading in DESCRIPTION "COMMON OPTIONS" BUGS pem-file; do
            grep -q "$heading" <<< "$rendered" || fail "man velkard shows no $heading"
        done
    fi
fi

# ---- systemd-analyze verify, where it can see the installed tree at /usr
if ! command -v systemd-analyze > /dev/null; then
    echo "note: no systemd-analyze here; the units were not verified"
elif [ "$(id -u)" -ne 0 ] || ! grep -qw overlay /proc/filesystems; then
    echo "note: systemd-analyze verify needs root and overlayfs here; the units were not verified"
else
    # /usr is the installed tree over the machine's: two read-only layers, nothing written.
    # shellcheck disable=SC2016 # expanded by the inner shell
    if ! unshare -m --propagation private sh -c '
        mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr || exit 3
        shift
        cd / && exec systemd-analyze verify "$@"' \
        sh "$R" "${units[@]#"$R"}" > "$D/verify.out" 2>&1; then
        fail "systemd-analyze verify: $(cat "$D/verify.out")"
    elif [ -s "$D/verify.out" ]; then
        # verify exits 0 on warnings it prints; a clean unit prints nothing.
        fail "systemd-analyze verify warns: $(cat "$D/verify.out")"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "PASSED: installed $(find "$R" -type f | wc -l) files; units, programs and manual page check out"
