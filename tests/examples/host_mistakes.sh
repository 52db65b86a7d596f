#!/usr/bin/env bash
# Each mistake in a host description is refused, by the runner and by the preloaded
# simulator alike, with its file, line and what is wrong, and exit status 125; the
# program does not run.
. "$(dirname "$0")/lib.sh"
mistakes=$KV_SOURCE/tests/examples/mistakes
check() {
    local file=$mistakes/$1 message=$2
    expect_status 125 runner.txt "$simrun" "$file" "$KV_LANTHOR"
    expect_text runner.txt "kvsim: $file: $message"
    expect_status 125 preload.txt env LD_PRELOAD="$KVSIM_BUILD/platform/libkvsim.so" KVSIM_HOST="$file" "$KV_LANTHOR"
    expect_text preload.txt "kvsim: KVSIM_HOST: $file: $message"
    if grep -q "Lanthor V" runner.txt preload.txt; then fail "$1: the program ran"; fi
}
check repeated-index.host 'line 3: kva 0 is already described on line 2'
check port-out-of-range.host 'line 2: modports: the card has 2 ports, counted from 1: no port 7'
check duplicate-serial.host "line 3: serial number 5086200015 is already pcie0's (line 2)"
check traits-port.host 'line 2: traits3: the device has 2 ports, counted from 1'
check unknown-card.host 'line 3: no card is named "pcie1"'
check unknown-key.host 'line 1: unknown option "colour"'
echo "every mistake refused"
