#!/usr/bin/env python3
"""Prints the expected KvFraction and calendar results, computed with exact
rationals and the proleptic Gregorian calendar of Python's standard library.

    python3 tests/common/kvfraction_cases.py > tests/common/KvFractionCases.h

A result that does not fit 64-bit parts after reduction, or that divides by
zero, is expected as the invalid value 1/0.
"""

import datetime
import random
from fractions import Fraction

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
INVALID = (1, 0)
EPOCH = datetime.datetime(1970, 1, 1)
MJD_ZERO = datetime.date(1858, 11, 17)
FIRST_DAY = datetime.datetime(1900, 3, 1)   # the day-number formulas hold from here
LAST_DAY = datetime.datetime(2100, 2, 28, 23, 59, 59)

rng = random.Random(20240607)


def lit(v):
    if v == INT64_MIN:
        return "INT64_MIN"
    return f"{v}LL" if abs(v) > 2**31 - 1 else str(v)


def frac_lit(p):
    return "{" + lit(p[0]) + ", " + lit(p[1]) + "}"


def fits(q):
    return INT64_MIN <= q.numerator <= INT64_MAX and q.denominator <= INT64_MAX


def pack(q):
    """Expected 64-bit result of an exact value (None for a division by zero)."""
    if q is None or not fits(q):
        return INVALID
    return (q.numerator, q.denominator)


def value(p):
    return None if p[1] == 0 else Fraction(p[0], p[1])


def random_int(max_bits=63, signed=True):
    bits = rng.randint(0, max_bits)
    v = rng.getrandbits(bits) if bits else 0
    if signed and rng.random() < 0.5:
        v = -v
    return max(INT64_MIN, min(INT64_MAX, v))


def random_operand():
    n = random_int()
    d = 0
    while d == 0:
        d = random_int(rng.choice([8, 20, 40, 63]))
    return (n, d)


# ---- arithmetic and comparison ----------------------------------------------

def arith(a, b):
    x, y = value(a), value(b)
    valid = x is not None and y is not None
    if valid:
        s, df, pr = x + y, x - y, x * y
        qu = x / y if y != 0 else None
        rem = x % abs(y) if y != 0 else None  # always in [0, |y|)
        lt, gt, eq = x < y, x > y, x == y
    else:
        s = df = pr = qu = rem = None
        lt = gt = False
        eq = x is None and y is None
    return [a, b, pack(s), pack(df), pack(pr), pack(qu), pack(rem)], (lt, gt, eq)


ARITH_FIXED = [
    ((1, 6), (1, 10)), ((1, 2), (1, 2)), ((2, 3), (9, 4)), ((1, 2), (0, 1)),
    ((7, 2), (3, 1)), ((-1, 2), (3, 1)), ((1, 1), (-3, 1)), ((6, -4), (-3, 2)),
    ((5, 0), (1, 2)), ((1, 2), (5, 0)), ((0, 1), (5, 0)), ((1, 0), (1, 0)),
    # intermediates beyond 64 bits whose results fit
    ((2**62, 3), (3, 2**61)), ((INT64_MAX, 2), (INT64_MAX, 2)),
    ((10**18 + 7, 3), (5, 7)), ((INT64_MAX, 3**39), (3**39, INT64_MAX)),
    ((INT64_MIN, 3), (2, 3)), ((INT64_MIN, 2), (0, 1)),
    # the most negative value
    ((INT64_MIN, 1), (1, 1)), ((INT64_MIN, 1), (-1, 1)), ((INT64_MIN, 1), (3, 1)),
    ((INT64_MIN, 1), (INT64_MIN, 1)), ((INT64_MIN, INT64_MIN), (1, INT64_MIN)),
    ((1, INT64_MIN), (1, 2)), ((INT64_MIN, -1), (0, 1)), ((-5, INT64_MIN), (1, 7)),
    # results that do not fit
    ((1, 3**39), (1, 5**27)), ((INT64_MAX, 1), (1, 1)), ((INT64_MAX, 1), (2, 1)),
    ((INT64_MAX, 1), (1, INT64_MAX)), ((1, 2**62 + 1), (1, 2**62 - 1)),
]


# ---- normal form and rounding -----------------------------------------------

def round_half_away(p):
    x = value(p)
    if x is None:
        return 0
    r = (abs(x) + Fraction(1, 2)).__floor__()
    r = r if x >= 0 else -r
    return max(INT64_MIN, min(INT64_MAX, r))


UNARY_FIXED = [
    (6, -4), (0, -7), (5, 0), (0, 0), (5, 2), (-5, 2), (7, 3), (8, 3), (-7, -3),
    (1, 3), (2, 3), (-1, 2), (1, -2), (INT64_MIN, 1), (INT64_MIN, -1), (INT64_MIN, 2),
    (INT64_MIN, INT64_MIN), (1, INT64_MIN), (INT64_MAX, 1), (INT64_MAX, -1),
    (INT64_MAX, 2), (INT64_MAX, INT64_MAX), (-(10**18), 3), (3**39, 5**27),
]


# ---- precision limit --------------------------------------------------------

def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def normal(n, d):
    return pack(None if d == 0 else Fraction(n, d))


def limit_precision(p, bits):
    """The approximation on unbounded integers, truncating divisions."""
    n, d = normal(*p)
    if bits < 1 or bits > 62:
        return (n, d), False
    lim = 1 << bits
    changed = False
    if d >= lim:
        k = d // lim + 1
        if d // k == 0:
            return INVALID, True
        n, d = normal(tdiv(n, k), d // k)
        changed = True
    if abs(n) < lim:
        return (n, d), changed
    z = tdiv(n, d)
    r = n - d * z
    zbits = abs(z).bit_length()
    if z != 0 and zbits > bits:
        return (lim - 1, -1 if z < 0 else 1), True
    w = abs(tdiv(d, 1 << (bits - zbits)))
    nd = tdiv(d, w)
    return normal(z * nd + tdiv(r, w), nd), True


LIMIT_FIXED = [
    ((1001, 1000), 8), ((1001, 1000), 0), ((100, 1), 4), ((-100, 1), 4), ((1, 0), 8),
    ((12345, 7), 63), ((355, 113), 4), ((-355, 113), 6), ((10**18 + 1, 3), 31),
    ((27000000, 1001), 31), ((INT64_MAX, INT64_MAX - 2), 31), ((INT64_MIN, 3), 62),
    ((INT64_MAX, 1), 62), ((1, INT64_MAX), 62), ((7, 1), 3), ((8, 1), 3),
]


# ---- calendar ---------------------------------------------------------------

def seconds_since_epoch(dt):
    delta = dt - EPOCH
    return delta.days * 86400 + delta.seconds


def from_date_time(dt, ms):
    q = Fraction(seconds_since_epoch(dt) * 1000 + ms, 1000)
    return (q.numerator, q.denominator)


def random_datetime(first, last):
    span = seconds_since_epoch(last) - seconds_since_epoch(first)
    return first + datetime.timedelta(seconds=rng.randint(0, span))


def to_date_time(p):
    n, d = p
    if d < 0:
        n, d = -n, -d
    whole = n // d
    ms = (n - whole * d) * 1000 // d
    dt = EPOCH + datetime.timedelta(seconds=whole)
    return (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, ms)


def mjd(date):
    return date.toordinal() - MJD_ZERO.toordinal()


def main():
    out = []
    w = out.append
    w("// Generated by kvfraction_cases.py from exact rationals and the proleptic")
    w("// Gregorian calendar; regenerate rather than edit:")
    w("//     python3 tests/common/kvfraction_cases.py > tests/common/KvFractionCases.h")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace KvFractionCases {")
    w("")
    w("struct Frac { int64_t n, d; };")
    w("")

    # arithmetic
    pairs = list(ARITH_FIXED)
    for _ in range(80):
        pairs.append((random_operand(), random_operand()))
    # small operands, whose results all fit
    for _ in range(30):
        pairs.append(((random_int(20), rng.randint(1, 5000)),
                      (random_int(20), rng.choice([-1, 1]) * rng.randint(1, 5000))))
    w("// a, b, a + b, a - b, a * b, a / b, a % b, a < b, a > b, a == b")
    w("struct Arith { Frac a, b, sum, diff, prod, quot, rem; bool lt, gt, eq; };")
    w("inline constexpr Arith kArith[] = {")
    for a, b in pairs:
        fr, (lt, gt, eq) = arith(a, b)
        w("    {" + ", ".join(frac_lit(f) for f in fr)
          + f", {str(lt).lower()}, {str(gt).lower()}, {str(eq).lower()}}},")
    w("};")
    w("")

    # normal form and rounding
    unary = list(UNARY_FIXED)
    for _ in range(30):
        unary.append(random_operand())
    w("// value, normal form, nearest integer (halves away from zero; saturated; 0 when invalid)")
    w("struct Unary { Frac v, normal; int64_t round; };")
    w("inline constexpr Unary kUnary[] = {")
    for p in unary:
        w(f"    {{{frac_lit(p)}, {frac_lit(normal(*p))}, {lit(round_half_away(p))}}},")
    w("};")
    w("")

    # precision limit
    limits = list(LIMIT_FIXED)
    for _ in range(40):
        limits.append((random_operand(), rng.choice([1, 4, 8, 16, 24, 31, 32, 48, 62])))
    w("// value, bits, result, changed")
    w("struct Limit { Frac v; int bits; Frac result; bool changed; };")
    w("inline constexpr Limit kLimit[] = {")
    for p, bits in limits:
        res, changed = limit_precision(p, bits)
        w(f"    {{{frac_lit(p)}, {bits}, {frac_lit(res)}, {str(changed).lower()}}},")
    w("};")
    w("")

    # date and time to seconds
    stamps = [
        (datetime.datetime(1970, 1, 1), 0), (datetime.datetime(2000, 2, 29, 12), 500),
        (datetime.datetime(2100, 2, 28, 23, 59, 59), 999),
        (datetime.datetime(1999, 12, 31, 23, 59, 59), 999),
        (datetime.datetime(2038, 1, 19, 3, 14, 8), 1), (datetime.datetime(2096, 2, 29), 250),
        (datetime.datetime(1972, 12, 31, 23, 59, 59), 0), (datetime.datetime(2024, 3, 1), 0),
    ]
    for _ in range(40):
        stamps.append((random_datetime(EPOCH, LAST_DAY), rng.randint(0, 999)))
    w("// year, month, day, hour, minute, second, millisecond, seconds since 1970")
    w("struct DateTime { int y, mo, d, h, mi, s, ms; Frac seconds; };")
    w("inline constexpr DateTime kFromDateTime[] = {")
    for dt, ms in stamps:
        w(f"    {{{dt.year}, {dt.month}, {dt.day}, {dt.hour}, {dt.minute}, {dt.second}, {ms}, "
          f"{frac_lit(from_date_time(dt, ms))}}},")
    w("};")
    w("")

    # seconds to date and time, before and after 1970
    values = [(0, 1), (-1, 1), (-1, 1000), (1, 3), (-1, 3), (86399999, 1000), (-86400, 1),
              (951825600 * 2 + 1, 2), (-(951825600 * 2 + 1), -2),
              (seconds_since_epoch(FIRST_DAY), 1), (seconds_since_epoch(LAST_DAY) * 7 + 6, 7)]
    lo, hi = seconds_since_epoch(FIRST_DAY), seconds_since_epoch(LAST_DAY)
    for _ in range(50):
        d = rng.choice([1, 2, 3, 7, 1000, 1000000, 1000000000, 2**31 - 1,
                        rng.randint(1, 2**31)])
        n = rng.randint(lo * d, hi * d + d - 1)
        if rng.random() < 0.2:
            n, d = -n, -d
        values.append((n, d))
    w("// seconds since 1970, year, month, day, hour, minute, second, millisecond")
    w("struct ToDate { Frac seconds; int y, mo, d, h, mi, s, ms; };")
    w("inline constexpr ToDate kToDateTime[] = {")
    for p in values:
        w(f"    {{{frac_lit(p)}, " + ", ".join(str(v) for v in to_date_time(p)) + "},")
    w("};")
    w("")

    # Modified Julian Date
    dates = [datetime.date(1970, 1, 1), datetime.date(2000, 1, 1), datetime.date(1900, 3, 1),
             datetime.date(2100, 2, 28), datetime.date(2000, 2, 29), datetime.date(1999, 12, 31),
             datetime.date(1993, 10, 13)]
    for _ in range(20):
        dates.append(random_datetime(FIRST_DAY, LAST_DAY).date())
    w("// year, month, day, MJD")
    w("struct Mjd { int y, mo, d; int64_t mjd; };")
    w("inline constexpr Mjd kMjd[] = {")
    for dt in dates:
        w(f"    {{{dt.year}, {dt.month}, {dt.day}, {mjd(dt)}}},")
    w("};")
    w("")
    w("} // namespace KvFractionCases")
    print("\n".join(out))


if __name__ == "__main__":
    main()
