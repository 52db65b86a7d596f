#!/usr/bin/env bash
# Lanthor on a host of every family, the network device included: the versions, one row per
# device, and the rate test as the README runs it.
. "$(dirname "$0")/lib.sh"
host=$hosts/every_family.host
expect_status 0 table.txt "$simrun" "$host" "$KV_LANTHOR"
for version in "KVAPI Service : v" "Kva           : v" "KvPcie        : v" "KvPcieNw      : v" "Kvu           : v"; do
    expect_text table.txt "$version"
done
for row in "KVA-5086A  5086200015" "KVA-2145A  2145000011" "KVU-685    1685000001" "KVU-2178   2178000001" \
           "KVE-8120   8120000240  3 UPTODATE                   0           IP=127.0.0.240"; do
    expect_text table.txt "$row"
done
rows=$(grep -cE '^ +[0-9]+  K' table.txt)
[ "$rows" = 5 ] || { cat table.txt >&2; fail "$rows device rows, not 5"; }

# The rate test reads the budget less the other port's load; ENTER (here the end of the
# input) stops it after its first figure.
expect_status 0 rate.txt "$simrun" "$host" "$KV_LANTHOR" -rate 5086200015 </dev/null
expect_text rate.txt "Sustainable DMA rate=4.0 Gbps"
expect_status 0 load.txt "$simrun" "$host" "$KV_LANTHOR" -rate 5086200015.2:500 </dev/null
expect_text load.txt "Port=2 (+500Mbps/port)"
expect_text load.txt "Sustainable DMA rate=3.5 Gbps"
echo "Lanthor lists every family and measures the rate"
