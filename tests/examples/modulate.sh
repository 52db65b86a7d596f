#!/usr/bin/env bash
# Seven standards through the simulated 5807's modulator port, DVB-T through the 5062's and
# ISDB-T through the USB 742's: a TS with continuity counters and a known payload goes in
# (make_ts), the port writes the I/Q it transmits to a file (modulate_to_file), and
# libsigmd's receiver for the standard turns the file back into the TS (demodulate_file).
# A receiver loses the packets that arrive while it locks, so the TS it gives must be the
# sent TS from its first packet on, to the last packet, byte for byte; the lock must come
# within the first half of the stream. The OFDM standards run at their own sample rates;
# for the single-carrier ones the library shapes at a rate of its choosing for the card
# (the 5807's below), which the receiver is told. ATSC 3.0 goes through the multi-PLP
# channel, which modulates on the host and carries the TS in ALP packets.
. "$(dirname "$0")/lib.sh"
host=$hosts/modulators.host

# standard, payload packets (about a second of signal), share of the TS rate the payload
# takes, sample rate of the file when it is not the standard's own; the card (CARD, the
# 5807 unless set) writes CARD.iq.
check() {
    local standard=$1 packets=$2 share=$3 rate=${4:-} card=${CARD:-5807}
    "$KV_EXAMPLES/make_ts" sent.ts "$packets"
    "$KV_EXAMPLES/make_ts" in.ts "$packets" "$share"
    rm -f "$card.iq"
    expect_status 0 mod.txt "$simrun" "$host" "$KV_EXAMPLES/modulate_to_file" "$standard" "$card" in.ts
    [ -s "$card.iq" ] || fail "$standard: the $card's port wrote no I/Q"
    expect_status 0 demod.txt "$KV_EXAMPLES/demodulate_file" "$standard" "$card.iq" got.ts $rate
    # The first packet's number (bytes 4-7), then the rest of the stream from there on.
    local first
    first=$(od -An -tu1 -j4 -N4 got.ts | awk '{print (($1 * 256 + $2) * 256 + $3) * 256 + $4}')
    [ "$first" -lt $((packets / 2)) ] || fail "$standard: the receiver locked only at packet $first"
    tail -c +$((first * 188 + 1)) sent.ts > after.ts
    cmp got.ts after.ts || fail "$standard: the TS from packet $first on differs"
    echo "$standard on the $card: packets $first to $((packets - 1)) back"
}

check dvbt 16000 100                      # 8 MHz 2K 64-QAM 2/3, 19.9 Mbit/s
check dvbs2 4000 100 2000000              # 8PSK 2/3 at 2 Msymbol/s, 3.9 Mbit/s
check j83b 18000 100 6742588              # 64-QAM annex B, 27 Mbit/s
check atsc 15000 100 7174825.174825       # 8-VSB, 19.4 Mbit/s
check isdbt 12000 58                      # 13 segments 64-QAM 3/4 of a 30 Mbit/s multiplex
check dvbc2 30000 100                     # 8 MHz, 64-QAM 4/5, 35.3 Mbit/s
check atsc3 4000 100                      # 6 MHz 8K, QPSK 9/15, about 5 Mbit/s
CARD=5062 check dvbt 16000 100
CARD=742 check isdbt 12000 58
