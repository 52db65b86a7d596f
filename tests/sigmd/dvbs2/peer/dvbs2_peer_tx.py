#!/usr/bin/env python3
"""Runs GNU Radio's gr-dtv DVB-S2/S2X transmitter (mode adaptation, baseband
scrambling, BCH, LDPC, bit interleaving, mapping, physical-layer framing) over a
transport-stream file.

Writes the baseband frames the mode adaptation made (one bit per byte) and the PL frame
symbols (complex float, a zero after each symbol), or with --shaped the signal at two
samples per symbol through a root-raised-cosine filter of roll-off 0.35. Used by the
DVB-S2 tests as a reference transmitter.

With --jobs FILE, each line of FILE holds the arguments of one run, and the runs share
this process (GNU Radio's start-up is most of a short run's time). A run that fails
leaves no output files and the others still run.
"""
import argparse
import os
import shlex
import sys

from gnuradio import blocks, dtv, filter, gr


def pick(prefix, name):
    value = getattr(dtv, prefix + name, None)
    if value is None:
        sys.exit("unknown value " + prefix + name)
    return value


def parse(args):
    ap = argparse.ArgumentParser()
    ap.add_argument("--standard", choices=["DVBS2", "DVBS2X"], default="DVBS2")
    ap.add_argument("--frame", choices=["NORMAL", "MEDIUM", "SHORT"], default="NORMAL")
    ap.add_argument("--rate", required=True, help="gr-dtv code rate name, e.g. C3_5 or C100_180")
    ap.add_argument("--constellation", required=True, help="gr-dtv constellation name, e.g. 8PSK")
    ap.add_argument("--pilots", type=int, default=0)
    ap.add_argument("--gold", type=int, default=0)
    ap.add_argument("--input", required=True, help="188-byte packets")
    ap.add_argument("--bbframes", required=True, help="baseband frames, one bit per byte")
    ap.add_argument("--output", required=True, help="PL frame symbols, complex float")
    ap.add_argument("--shaped", action="store_true", help="root-raised-cosine shaping at two samples per symbol")
    return ap.parse_args(args)


def run(a):
    standard = pick("STANDARD_", a.standard)
    frame = pick("FECFRAME_", a.frame)
    rate = pick("", a.rate)
    constellation = pick("MOD_", a.constellation)
    pilots = dtv.PILOTS_ON if a.pilots else dtv.PILOTS_OFF

    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_char, a.input, False)
    header = dtv.dvb_bbheader_bb(standard, frame, rate, dtv.RO_0_35, dtv.INPUTMODE_NORMAL, dtv.INBAND_OFF, 168,
                                 4000000)
    scrambler = dtv.dvb_bbscrambler_bb(standard, frame, rate)
    bch = dtv.dvb_bch_bb(standard, frame, rate)
    ldpc = dtv.dvb_ldpc_bb(standard, frame, rate, constellation)
    interleaver = dtv.dvbs2_interleaver_bb(frame, rate, constellation)
    mapper = dtv.dvbs2_modulator_bc(frame, rate, constellation, dtv.INTERPOLATION_OFF)
    physical = dtv.dvbs2_physical_cc(frame, rate, constellation, pilots, a.gold)
    sink = blocks.file_sink(gr.sizeof_gr_complex, a.output, False)
    if a.shaped:
        # The framer's output already holds two samples per symbol (a zero after each).
        taps = filter.firdes.root_raised_cosine(2.0, 2.0, 1.0, 0.35, 101)
        tb.connect(src, header, scrambler, bch, ldpc, interleaver, mapper, physical, filter.fft_filter_ccc(1, taps),
                   sink)
    else:
        tb.connect(src, header, scrambler, bch, ldpc, interleaver, mapper, physical, sink)
    tb.connect(header, blocks.file_sink(gr.sizeof_char, a.bbframes, False))
    tb.run()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--jobs":
        failed = 0
        with open(sys.argv[2]) as jobs:
            for line in jobs:
                if not line.strip():
                    continue
                a = None
                try:
                    a = parse(shlex.split(line))
                    run(a)
                except (Exception, SystemExit) as e:
                    print("failed:", line.strip(), e, file=sys.stderr)
                    failed += 1
                    for path in (a.bbframes, a.output) if a else ():
                        if os.path.exists(path):
                            os.remove(path)
        return 1 if failed else 0
    run(parse(sys.argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
