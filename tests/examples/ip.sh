#!/usr/bin/env bash
# Transport streams over IP on the loopback network: the example sends UDP and RTP from the
# local adapter "Any local NIC" to itself, from each described card IP port (two of a
# classic card, one of a function-block card) to the adapter, and from the adapter to each
# port's own address, and reads every stream back byte for byte. UDP ports come from the
# process id, in blocks of ten below the system's ephemeral ports, so that runs side by side
# keep apart.
. "$(dirname "$0")/lib.sh"
base=$((20001 + $$ % 1200 * 10))
(exec 3<>/dev/udp/127.0.0.1/$base) 2>/dev/null || skip "this machine refuses UDP sockets on the loopback network"

expect_status 0 loop.txt "$simrun" "$hosts/ip.host" "$KV_EXAMPLES/ip_loop" $base
bytes="263200 bytes, byte for byte"
expect_text loop.txt "adapter out -> adapter in, UDP to 127.0.0.1:$base: $bytes"
expect_text loop.txt "adapter out -> adapter in, RTP to 127.0.0.1:$((base + 1)): $bytes"
expect_text loop.txt "serial 5517000101 port 1 out -> adapter in, UDP to 127.0.0.1:$((base + 2)): $bytes"
expect_text loop.txt "adapter out -> serial 5517000101 port 1 in, RTP to 127.21.0.1:$((base + 3)): $bytes"
expect_text loop.txt "serial 5517000101 port 2 out -> adapter in, RTP to 127.0.0.1:$((base + 4)): $bytes"
expect_text loop.txt "adapter out -> serial 5517000101 port 2 in, UDP to 127.21.0.2:$((base + 5)): $bytes"
expect_text loop.txt "serial 5086200101 port 1 out -> adapter in, UDP to 127.0.0.1:$((base + 6)): $bytes"
expect_text loop.txt "adapter out -> serial 5086200101 port 1 in, RTP to 127.20.0.11:$((base + 7)): $bytes"
expect_text loop.txt "3 card IP ports and the adapter carried every stream out and back"
cat loop.txt
