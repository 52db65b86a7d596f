# Shared by the scenarios: where things are, a scratch directory, and the checks.
set -euo pipefail
: "${KV_SOURCE:?}" "${KVSIM_BUILD:?}" "${KV_EXAMPLES:?}" "${KV_LANTHOR:?}"
hosts=$KV_SOURCE/examples/hosts
simrun=$KV_SOURCE/scripts/simrun
scratch=$(mktemp -d /tmp/kvexample-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# skip <why>: the machine lacks what the scenario needs (CTest counts it as skipped).
skip() {
    echo "SKIP: $*"
    exit 77
}

# expect_status <status> <output file> <command...>: runs it, keeps stdout and stderr.
expect_status() {
    local want=$1 out=$2
    shift 2
    local got=0
    "$@" >"$out" 2>&1 || got=$?
    if [ "$got" != "$want" ]; then
        cat "$out" >&2
        fail "$* exited with $got, not $want"
    fi
}

# expect_text <file> <text>: the file holds the text (a fixed string).
expect_text() {
    grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "$1 does not say: $2"; }
}
