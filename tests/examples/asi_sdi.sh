#!/usr/bin/env bash
# ASI and SDI on described classic and function-block cards: a transport stream out of an
# ASI port comes back on the port cabled to it, byte for byte (on one card, and between the
# two kinds of card), and TS files feed an input and take what an output sends; SDI frames
# written into an output's frame buffer come back from the cabled input's frame buffer; a
# matrix process with an output row and an input row on cabled ports sees its callback's
# pictures come back, through frame memory and through the memoryless pipeline. Cables that
# cannot be joined are refused with their line.
. "$(dirname "$0")/lib.sh"
host=$hosts/asi_sdi.host

expect_status 0 loop.txt "$simrun" "$host" "$KV_EXAMPLES/asi_loop" 2145000101 1 2145000101 2
expect_text loop.txt "2000 packets came back byte for byte"

# A TS file of 5000 packets, through an input (port 3) and an output (port 4) into out.ts.
LC_ALL=C awk 'BEGIN { for (i = 0; i < 5000; i++) { printf "G"; for (j = 1; j < 188; j++) printf "%c", 32 + (i * 7 + j) % 90 } }' >in.ts
expect_status 0 relay.txt "$simrun" "$host" "$KV_EXAMPLES/asi_relay" 2145000101 3 4
expect_text relay.txt "940000 bytes relayed"
cmp in.ts out.ts || fail "out.ts is not in.ts"

# The same through the function-block ASI card, and across the two kinds of card.
expect_status 0 loop.txt "$simrun" "$host" "$KV_EXAMPLES/asi_loop" 5134000001 1 5134000001 2
expect_text loop.txt "2000 packets came back byte for byte"
for ends in "2145000101 5 5134000001 6" "5134000001 5 2145000101 6"; do
    # shellcheck disable=SC2086
    expect_status 0 across.txt "$simrun" "$host" "$KV_EXAMPLES/asi_loop" $ends
    expect_text across.txt "2000 packets came back byte for byte"
done
expect_status 0 relay.txt "$simrun" "$host" "$KV_EXAMPLES/asi_relay" 5134000001 4 3
expect_text relay.txt "940000 bytes relayed"
cmp in.ts sent.ts || fail "sent.ts is not in.ts"

expect_status 0 frames.txt "$simrun" "$host" "$KV_EXAMPLES/sdi_frames" 2154000102 3 6
expect_text frames.txt "5 frames of 11880000 bytes came back byte for byte"
expect_status 0 frames625.txt "$simrun" "$host" "$KV_EXAMPLES/sdi_frames" 2154000102 1 2
expect_text frames625.txt "5 frames of 2160000 bytes came back byte for byte"

expect_status 0 matrix.txt "$simrun" "$host" "$KV_EXAMPLES/matrix_callback" 2154000102 3 6
expect_text matrix.txt "the painted pictures came back in order"

expect_status 0 quad.txt "$simrun" "$host" "$KV_EXAMPLES/matrix_callback" 2154000103 1 2 quad
expect_text quad.txt "the painted pictures came back in order"

expect_status 0 memless.txt "$simrun" "$host" "$KV_EXAMPLES/matrix_callback" 5086200102 1 2
expect_text memless.txt "the painted pictures came back in order"

# What port 1 played while sdi_frames ran went to played.sdi: whole 625i50 frames of 16-bit
# symbols, the five it wrote among them.
size=$(stat -c %s played.sdi)
[ "$size" -ge $((5 * 2160000)) ] && [ $((size % 2160000)) = 0 ] || fail "played.sdi holds $size bytes, not the frames"

# Cables that cannot be joined, each refused with its line.
refused() {
    printf '%s\n' "kva 0 serial=2145000101 ports=4" "port kva0:1 kind=asi dir=out" "port kva0:2 kind=asi dir=in" \
        "port kva0:3 kind=asi dir=out" "kva 1 serial=2154000102 type=2154" "$1" >bad.host
    expect_status 125 bad.txt "$simrun" bad.host /bin/true
    expect_text bad.txt "bad.host: line 6: $2"
}
refused "cable kva0:2 kva0:1" "a cable runs from an output to an input: kva0:2 is an input, kva0:1 an output"
refused "cable kva0:1 kva0:3" "a cable runs from an output to an input: kva0:1 is an output, kva0:3 an output"
refused "cable kva0:1 kva1:2" "a cable joins ports of one kind: kva0:1 is ASI, kva1:2 SDI"
refused "cable kva1:1 kva1:4 length=2" 'unknown option "length"'
refused "cable kva1:1 kva0:2" "a cable joins ports of one kind: kva1:1 is SDI, kva0:2 ASI"
echo "ASI and SDI through cables and files"
