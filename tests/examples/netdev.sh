#!/usr/bin/env bash
# A described network device is found by the scan (Lanthor's table and the example's own),
# attached by address and serial number, and a TS written to its output comes back through
# its input, byte for byte; the output's file holds what it sent.
. "$(dirname "$0")/lib.sh"
expect_status 0 lanthor.txt "$simrun" "$hosts/network.host" "$KV_LANTHOR"
grep -Eq "^ 1 +KVE-8120 +8120000250 +4 UPTODATE +0 +IP=127.0.0.250 " lanthor.txt ||
    { cat lanthor.txt >&2; fail "Lanthor does not list the described device"; }
if [ "$(grep -c KVE- lanthor.txt)" != 1 ]; then cat lanthor.txt >&2; fail "Lanthor lists other devices than the one described"; fi
expect_status 0 example.txt "$simrun" "$hosts/network.host" "$KV_EXAMPLES/network_device"
expect_text example.txt "network device 8120, serial 8120000250, at 127.0.0.250"
expect_text example.txt "192512 bytes out of port 2 and back in at port 1, byte for byte"
[ "$(stat -c %s port2.ts)" = 192512 ] || fail "port2.ts holds $(stat -c %s port2.ts) bytes, not the 192512 sent"
echo "the network device carried the stream out and back"
