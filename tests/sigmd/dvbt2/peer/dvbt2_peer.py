#!/usr/bin/python3
"""Runs the reference DVB-T2 transmitter of gr-dtv for one configuration and writes
what the back-end comparison needs into a folder:
  bbframes.bin  the baseband frames before the scrambler, packed, one after another
  cells.cf32    the cells of the frames before frequency interleaving
  samples.cf32  the transmitted samples of the first `frames` frames (P1 included)
  ts.bin        the transport stream fed in (repeated from its start)
  done          written last

Usage: dvbt2_peer.py OUTDIR key=value ...   (keys: see DEFAULTS)
"""
import os
import random
import sys

import numpy

from gnuradio import blocks, digital, dtv, gr

DEFAULTS = dict(fft=5, ext=0, gi=4, pp=2, mod=4, rot=1, rate=2, fec=1, blocks=4, ti=1,
                syms=20, l1mod=2, miso=0, tx=0, version=131, scrambled=0, lite=0, papr=0, frames=2, hem=0)

FFT = [dtv.FFTSIZE_1K, dtv.FFTSIZE_2K, dtv.FFTSIZE_4K, dtv.FFTSIZE_8K, dtv.FFTSIZE_16K, dtv.FFTSIZE_32K]
GI = [dtv.GI_1_128, dtv.GI_1_32, dtv.GI_1_16, dtv.GI_19_256, dtv.GI_1_8, dtv.GI_19_128, dtv.GI_1_4]
GI_FRAC = [(1, 128), (1, 32), (1, 16), (19, 256), (1, 8), (19, 128), (1, 4)]
PP = [None, dtv.PILOT_PP1, dtv.PILOT_PP2, dtv.PILOT_PP3, dtv.PILOT_PP4, dtv.PILOT_PP5, dtv.PILOT_PP6,
      dtv.PILOT_PP7, dtv.PILOT_PP8]
MOD = [None, dtv.MOD_QPSK, dtv.MOD_16QAM, dtv.MOD_64QAM, dtv.MOD_256QAM]
RATE = [dtv.C1_2, dtv.C3_5, dtv.C2_3, dtv.C3_4, dtv.C4_5, dtv.C5_6, dtv.C1_3, dtv.C2_5]
L1MOD = [dtv.L1_MOD_BPSK, dtv.L1_MOD_QPSK, dtv.L1_MOD_16QAM, dtv.L1_MOD_64QAM]
VERSION = {111: dtv.VERSION_111, 121: dtv.VERSION_121, 131: dtv.VERSION_131}
PAPR = [dtv.PAPR_OFF, dtv.PAPR_ACE, dtv.PAPR_TR, dtv.PAPR_BOTH]
N_P2 = [16, 8, 4, 2, 1, 1]


def main():
    out = sys.argv[1]
    c = dict(DEFAULTS)
    for arg in sys.argv[2:]:
        k, v = arg.split("=")
        c[k] = int(v)
    os.makedirs(out, exist_ok=True)
    n = 1 << (10 + c["fft"])
    gi = GI_FRAC[c["gi"]][0] * n // GI_FRAC[c["gi"]][1]
    frame_len = 2048 + (N_P2[c["fft"]] + c["syms"]) * (n + gi)
    framesize = dtv.FECFRAME_NORMAL if c["fec"] else dtv.FECFRAME_SHORT
    rate = RATE[c["rate"]]
    mod = MOD[c["mod"]]
    rot = dtv.ROTATION_ON if c["rot"] else dtv.ROTATION_OFF
    carriers = dtv.CARRIERS_EXTENDED if c["ext"] else dtv.CARRIERS_NORMAL
    if c["lite"]:
        preamble = dtv.PREAMBLE_T2_LITE_MISO if c["miso"] else dtv.PREAMBLE_T2_LITE_SISO
    else:
        preamble = dtv.PREAMBLE_T2_MISO if c["miso"] else dtv.PREAMBLE_T2_SISO
    version = VERSION[c["version"]]
    papr = PAPR[c["papr"]]
    inputmode = dtv.INPUTMODE_HIEFF if c["hem"] else dtv.INPUTMODE_NORMAL
    l1scr = dtv.L1_SCRAMBLED_ON if c["scrambled"] else dtv.L1_SCRAMBLED_OFF

    rnd = random.Random(1234)
    packets = bytearray()
    for _ in range(4000):
        packets += bytes([0x47]) + bytes(rnd.getrandbits(8) for _ in range(187))

    tb = gr.top_block()
    src = blocks.vector_source_b(list(packets), True)
    bbheader = dtv.dvb_bbheader_bb(dtv.STANDARD_DVBT2, framesize, rate, dtv.RO_0_35, inputmode,
                                   dtv.INBAND_OFF, c["blocks"], 0)
    scrambler = dtv.dvb_bbscrambler_bb(dtv.STANDARD_DVBT2, framesize, rate)
    bch = dtv.dvb_bch_bb(dtv.STANDARD_DVBT2, framesize, rate)
    ldpc = dtv.dvb_ldpc_bb(dtv.STANDARD_DVBT2, framesize, rate, dtv.MOD_OTHER)
    interleaver = dtv.dvbt2_interleaver_bb(framesize, rate, mod)
    modulator = dtv.dvbt2_modulator_bc(framesize, mod, rot)
    cellint = dtv.dvbt2_cellinterleaver_cc(framesize, mod, c["blocks"], c["ti"])
    mapper = dtv.dvbt2_framemapper_cc(framesize, rate, mod, rot, c["blocks"], c["ti"], carriers, FFT[c["fft"]],
                                      GI[c["gi"]], L1MOD[c["l1mod"]], PP[c["pp"]], 2, c["syms"], papr, version,
                                      preamble, inputmode, dtv.RESERVED_OFF, l1scr, dtv.INBAND_OFF)
    freqint = dtv.dvbt2_freqinterleaver_cc(carriers, FFT[c["fft"]], PP[c["pp"]], GI[c["gi"]], c["syms"], papr,
                                           version, preamble)
    pilots = dtv.dvbt2_pilotgenerator_cc(carriers, FFT[c["fft"]], PP[c["pp"]], GI[c["gi"]], c["syms"], papr,
                                         version, preamble, dtv.MISO_TX2 if c["tx"] else dtv.MISO_TX1,
                                         dtv.EQUALIZATION_OFF, dtv.BANDWIDTH_8_0_MHZ, n)
    paprtr = dtv.dvbt2_paprtr_cc(carriers, FFT[c["fft"]], PP[c["pp"]], GI[c["gi"]], c["syms"], papr, version,
                                 3.0, 10, n)
    prefix = digital.ofdm_cyclic_prefixer(n, n + gi, 0, "")
    p1 = dtv.dvbt2_p1insertion_cc(carriers, FFT[c["fft"]], GI[c["gi"]], c["syms"], preamble,
                                  dtv.SHOWLEVELS_OFF, 3.3)
    head = blocks.head(gr.sizeof_gr_complex, frame_len * c["frames"])
    sink = blocks.file_sink(gr.sizeof_gr_complex, os.path.join(out, "samples.cf32"))
    bb_sink = blocks.vector_sink_b()
    cells_sink = blocks.vector_sink_c()
    tb.connect(src, bbheader, scrambler, bch, ldpc, interleaver, modulator, cellint, mapper, freqint)
    if c["miso"]:
        # the pilot generator only signs the pilots; the second transmitter's cells
        # come from the MISO block's second output
        miso = dtv.dvbt2_miso_cc(carriers, FFT[c["fft"]], PP[c["pp"]], GI[c["gi"]], c["syms"], papr)
        tb.connect(freqint, miso)
        tb.connect((miso, 1 if c["tx"] else 0), pilots)
        tb.connect((miso, 0 if c["tx"] else 1), blocks.null_sink(gr.sizeof_gr_complex))
    else:
        tb.connect(freqint, pilots)
    tb.connect(pilots, paprtr, prefix, p1, head, sink)
    tb.connect(bbheader, bb_sink)
    tb.connect(mapper, cells_sink)
    tb.run()
    sink.close()

    bits = numpy.array(bb_sink.data(), dtype=numpy.uint8) & 1
    numpy.packbits(bits[:len(bits) // 8 * 8]).tofile(os.path.join(out, "bbframes.bin"))
    numpy.array(cells_sink.data(), dtype=numpy.complex64).tofile(os.path.join(out, "cells.cf32"))
    with open(os.path.join(out, "ts.bin"), "wb") as f:
        f.write(bytes(packets))
    with open(os.path.join(out, "done"), "w") as f:
        f.write(" ".join("%s=%d" % kv for kv in sorted(c.items())) + "\n")


if __name__ == "__main__":
    main()
