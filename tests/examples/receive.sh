#!/usr/bin/env bash
# Signals from files into receiver ports. make_iq_file modulates a stream of numbered
# packets in each standard; receive_from_port reads it back through the input channel of
# the port that receivers.host feeds with that file, checks that it is the stream sent and
# prints lock, MER and BER from the receiver's statistics; carrier_id finds the carrier ID
# on the carrier-ID receiver and reads its identifier.
. "$(dirname "$0")/lib.sh"
host=$hosts/receivers.host
mer_floor=25  # dB: the files carry clean signals

for standard in dvbt dvbt2 dvbs dvbs2 dvbc j83b j83c atsc isdbt; do
    expect_status 0 make.txt "$KV_EXAMPLES/make_iq_file" $standard 1 $standard.iq $standard.ts
done
expect_status 0 make.txt "$KV_EXAMPLES/make_iq_file" cid 12 cid.iq

# receive <serial> <port> <standard> <frequency>
receive() {
    local out=$3-$1-$2.txt
    expect_status 0 "$out" "$simrun" "$host" "$KV_EXAMPLES/receive_from_port" "$1" "$2" "$3" "$4" "$3-$1.ts" "$3.ts"
    expect_text "$out" "came out byte for byte ("
    expect_text "$out" "lock: yes"
    local mer
    mer=$(sed -n 's/^MER: \([0-9.-]*\) dB$/\1/p' "$out")
    awk -v m="$mer" -v f=$mer_floor 'BEGIN { exit !(m != "" && m + 0 >= f) }' ||
        { cat "$out" >&2; fail "$3 on $1 port $2: MER ${mer:-none}, not at least $mer_floor dB"; }
    echo "$3 on $1 port $2: $(grep -F 'TS:' "$out"), MER $mer dB"
}
receive 2172000123 1 dvbt 474000000
receive 2172000123 2 dvbt2 482000000
receive 2172000123 3 dvbs 650000000
receive 2172000123 4 dvbc 306000000
receive 2172000123 5 j83b 555000000
receive 2172000123 6 j83c 561000000
receive 2172000123 7 atsc 177000000
receive 2172000123 8 isdbt 569142857
receive 5923000001 1 dvbs 1200000000
receive 2178000777 1 dvbs2 1200000000

# The I/Q file a simulated modulator card writes, into a receiver port: the TS sent through
# the card comes out of the receiver.
"$KV_EXAMPLES/make_ts" card.ts 16000
expect_status 0 card.txt "$simrun" "$hosts/modulators.host" "$KV_EXAMPLES/modulate_to_file" dvbt 5807 card.ts
expect_status 0 card-rx.txt "$simrun" "$host" "$KV_EXAMPLES/receive_from_port" 2172000124 1 dvbt 474000000 card-got.ts card.ts
expect_text card-rx.txt "came out byte for byte ("
expect_text card-rx.txt "lock: yes"
echo "dvbt from the 5807 on 2172000124 port 1: $(grep -F 'TS:' card-rx.txt)"

expect_status 0 cid.txt "$simrun" "$host" "$KV_EXAMPLES/carrier_id" 757000001 1 474000000 4B560001 00C0FFEE
expect_text cid.txt "identifier: 4B560001 00C0FFEE"
echo "carrier ID: $(grep -F 'identifier:' cid.txt)"
echo "every signal received"
