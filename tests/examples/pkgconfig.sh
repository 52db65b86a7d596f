#!/usr/bin/env bash
# Programs built outside CMake with the package's pkg-config line keep every device family
# and channel kind: the device listing built that way lists the cards of a simulated host,
# and the modulation examples built that way send DVB-T through a card's modulator port into
# an I/Q file that libsigmd turns back into the TS.
. "$(dirname "$0")/lib.sh"
export PKG_CONFIG_PATH=$KV_PACKAGE/lib/pkgconfig
flags=$(pkg-config --cflags --libs kvapi)
for program in list_devices make_ts modulate_to_file demodulate_file; do
    # shellcheck disable=SC2086
    "$KV_CXX" -O1 "$KV_SOURCE/examples/$program.cpp" -o $program $flags
done
expect_status 0 devices.txt "$simrun" pcie2 ./list_devices
expect_text devices.txt "2 device(s)"
expect_text devices.txt "type 5086 serial 5086200015"
expect_text devices.txt "type 5086 serial 5086200016"

./make_ts sent.ts 4000
expect_status 0 mod.txt "$simrun" "$hosts/modulators.host" ./modulate_to_file dvbt 5807 sent.ts
expect_status 0 demod.txt ./demodulate_file dvbt 5807.iq got.ts
first=$(od -An -tu1 -j4 -N4 got.ts | awk '{print (($1 * 256 + $2) * 256 + $3) * 256 + $4}')
[ "$first" -lt 2000 ] || fail "the receiver locked only at packet $first"
tail -c +$((first * 188 + 1)) sent.ts >after.ts
cmp got.ts after.ts || fail "the TS from packet $first on differs"
echo "pkg-config builds list the devices and modulate DVB-T"
