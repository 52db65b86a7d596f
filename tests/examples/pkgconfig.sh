#!/usr/bin/env bash
# A program built outside CMake with the package's pkg-config line keeps every device
# family: the device listing built that way lists the cards of a simulated host.
. "$(dirname "$0")/lib.sh"
export PKG_CONFIG_PATH=$KV_PACKAGE/lib/pkgconfig
flags=$(pkg-config --cflags --libs kvapi)
"$KV_CXX" -O1 "$KV_SOURCE/examples/list_devices.cpp" -o list_devices $flags
expect_status 0 devices.txt "$simrun" pcie2 ./list_devices
expect_text devices.txt "2 device(s)"
expect_text devices.txt "type 5086 serial 5086200015"
expect_text devices.txt "type 5086 serial 5086200016"
echo "pkg-config build lists the devices"
