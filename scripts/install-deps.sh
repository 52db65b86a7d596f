#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
    # build
    g++
    cmake
    ninja-build
    ccache
    lld
    make
    pkg-config
    libgsoap-dev
    gsoap
    g++-multilib
    libgsoap-dev:i386   # the 32-bit build links the toolkit's runtime too
    # tests, fuzzing and benchmarks
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    clang
    libclang-rt-14-dev
    iproute2
    nftables
    qemu-user
    # reference libraries, for tests and benchmarks only (one per line)
    libssl-dev
    libxml2-dev
    libxml2-utils     # xmllint: canonical forms of the SOAP requests
    socat
    tshark            # reads the frames of the IP outputs from pcap files
    python3-scapy     # reads the frames tshark has no dissector for (SDI over IP)
    libpugixml-dev
    libfftw3-dev
    libdvbpsi-dev     # decodes the PSI/SI sections of the TS tools
    libfec-dev
    libyuv-dev
    libswscale-dev
    libavcodec-dev
    gnuradio
    dablin
    welle.io
    libgstreamer-plugins-base1.0-dev  # ANC encoder and parser of its video library
    libzvbi-dev  # raw VBI decoder: WSS, caption and teletext lines
    libavfilter-dev  # readvitc filter: VITC lines
    gstreamer1.0-tools         # gst-launch-1.0: the media FIFOs' streams fed to the depayloaders
    gstreamer1.0-plugins-good  # rtpvrawdepay, rtpL16depay, rtpL24depay, rtpst2022-1-fecdec
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
# The i386 packages come from Debian's multiarch.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
