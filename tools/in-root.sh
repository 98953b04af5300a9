#!/bin/sh
# The two steps by which tools/py314 runs a command in the Debian root:
#
#   in-root.sh ROOT SHARE CWD [NAME=VALUE...] -- COMMAND [ARG...]
#       On the host, in the private mount namespace tools/py314 made: binds
#       /dev, /proc, /sys and the directory SHARE (at its own path) into ROOT,
#       then enters ROOT with nothing but the NAME=VALUE environment and runs
#       the second step there. The mounts vanish with the namespace.
#   in-root.sh --enter CWD COMMAND [ARG...]
#       Inside the root: runs the command in CWD.
#
# This file lies under SHARE, so the root sees it at the same path. Plain sh,
# so that the command gets exactly the environment given.
set -eu

die() { printf 'tools/py314: error: %s\n' "$1" >&2; exit 1; }

if [ "${1:-}" = --enter ]; then
    cd "$2" 2>/dev/null || die "cannot change to $2 inside the root"
    shift 2
    exec "$@"
fi

root=$1 share=$2 cwd=$3
shift 3
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

mount --rbind /dev "$root/dev" &&
    mount -t proc proc "$root/proc" &&
    mount --rbind /sys "$root/sys" &&
    mkdir -p "$root$share" &&
    mount --rbind "$share" "$root$share" ||
    die "could not mount into the root $root"

# Turn "NAME=VALUE... -- COMMAND..." into "NAME=VALUE... /bin/sh SELF --enter
# CWD COMMAND...": each argument goes round to the end once, the separator
# replaced on its way.
n=$#
separated=
while [ "$n" -gt 0 ]; do
    arg=$1
    shift
    if [ -z "$separated" ] && [ "$arg" = -- ]; then
        separated=1
        set -- "$@" /bin/sh "$self" --enter "$cwd"
    else
        set -- "$@" "$arg"
    fi
    n=$((n - 1))
done
exec chroot "$root" /usr/bin/env -i "$@"
