/*
 * Checks a C2 parameter block and works out the sizes that follow from it: L1 length, frame
 * length, FECFrame payload and slice capacity. dvbc2_check_params is the entry; it runs check_all,
 * which goes from single fields through slices, PLPs and notches to L1 updates, L1 size and data
 * rates. A check that fails returns a negative result through blame, which leaves the field and
 * its allowed values in t_blame for the entry to turn into the error text. The placement, notch
 * and update checks share one map of grid positions, so their order matters.
 */
#include "dvbc2/dvbc2_enc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/owned.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// Why the last check failed: the field at fault ("dslices[0].plps[1].code_rate") and
// what it allows.
struct Blame {
    char field[64];
    const char* text;
};
// Kept per thread, so checks running on different threads do not mix their reports.
thread_local Blame t_blame;

// Declared apart from the definition to carry the attribute, which has the compiler check the
// field format against its arguments.
int blame(int result, const char* text, const char* field, ...) __attribute__((format(printf, 3, 4)));
// Records the field and passes result through, so a check can fail with a single return statement.
// A path longer than 63 characters is cut; text is kept as a pointer and must outlive the report,
// as string literals do.
int blame(int result, const char* text, const char* field, ...)
{
    va_list args;
    va_start(args, field);
    std::vsnprintf(t_blame.field, sizeof t_blame.field, field, args);
    va_end(args);
    t_blame.text = text;
    return result;
}

// Tests for a value outside 0..n with one comparison: a negative v turns into a huge unsigned
// number, -1 into 4294967295. n must not be negative.
bool above(int32_t v, int n)
{
    return static_cast<uint32_t>(v) > static_cast<uint32_t>(n);
}

// Both bounds are allowed values.
bool outside(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo || v > hi;
}

// Carriers per grid position (dx); tune positions, offsets and notches are counted in these steps.
int grid_step(const dvbc2_params* p)
{
    return p->guard_interval == 0 ? 24 : 12;
}

// A c2_bandwidth of 0 stands for the 3408-carrier band.
int band_carriers(const dvbc2_params* p)
{
    return p->c2_bandwidth ? grid_step(p) * p->c2_bandwidth : 3408;
}

// Equal offsets describe a slice that takes no spectrum; it skips the placement checks.
bool has_carriers(const dvbc2_dslice_params& d)
{
    return d.offset_left != d.offset_right;
}

bool has_data(const dvbc2_dslice_params& d)
{
    for (int j = 0; j < d.nb_plps; ++j)
        if (!d.plps[j].plp_no_data)
            return true;
    return false;
}

// Offsets of a slice placed at tune; the grid positions it takes are marked in map.
// 0, or -5 (placement) or -6 (overlap).
int place(uint8_t* map, int units, int dx, int tune, int left, int right)
{
    // Sums are widened to 64 bits so that extreme offsets cannot overflow, and the range is
    // settled before map is indexed.
    if (tune + int64_t(left) < 0 || tune + int64_t(left) > units || left > right || tune + int64_t(right) > units ||
        int64_t(dx) * (int64_t(right) - left) > 3408)
        return -5;
    // The right end is exclusive, so slices may touch. On an overlap the positions marked so far
    // stay marked, which is harmless as the caller gives up on the whole check.
    for (int u = tune + left; u < tune + right; ++u) {
        if (map[u])
            return -6;
        map[u] = 1;
    }
    return 0;
}

// Offsets must fit a signed field of 8 + g bits: -128..127 for g = 0, -256..255 for g = 1. The
// default slice's 142 therefore needs g = 1.
bool offsets_valid(int g, int left, int right)
{
    const int64_t r = int64_t(1) << (7 + g);
    return !outside(left, -r, r - 1) && !outside(right, -r, r - 1);
}

bool modcod_valid(const dvbc2_modcod_entry& m)
{
    return !above(m.fec_type, 1) && !outside(m.modulation, 1, 7) && !outside(m.code_rate, 1, 5) &&
           !above(m.extra_frames, 1) && !outside(m.repeat, 1, 256);
}

// Checks PLP j of slice i and enters its plp_id in ids, which the caller keeps across all slices
// so that reuse shows up between slices too. Returns 0 or the result of the first failing check.
int check_plp(const dvbc2_dslice_params& d, const dvbc2_plp_params& q, uint8_t* ids, int i, int j)
{
    const auto refuse = [i, j](int result, const char* name, const char* text) {
        return blame(result, text, "dslices[%d].plps[%d].%s", i, j, name);
    };
    const bool type2 = d.dslice_type == 1;
    if (q.payload_type == 3) {
        if (above(q.hem, 1))
            return refuse(-2, "hem", "0 or 1");
        if (above(q.npd, 1))
            return refuse(-2, "npd", "0 or 1");
        if (above(q.issyi, 1))
            return refuse(-2, "issyi", "0 or 1");
        if (above(q.issy_long, 1))
            return refuse(-2, "issy_long", "0 or 1");
    } else if (q.payload_type == 2) {
        if (above(q.label_type, 2))
            return refuse(-2, "label_type", "0..2");
        if (!type2)
            return refuse(-2, "payload_type", "GSE in a type-2 slice only");
    } else {
        return refuse(-2, "payload_type", "2 (GSE) or 3 (TS)");
    }
    if (above(q.ccm, 1))
        return refuse(-2, "ccm", "0 or 1");
    // Must pass before plp_id is used as an index into the 256 entries of ids.
    if (above(q.plp_id, 255))
        return refuse(-2, "plp_id", "0..255");
    if (above(q.plp_bundled, 1))
        return refuse(-2, "plp_bundled", "0 or 1");
    if (above(q.plp_type, 2))
        return refuse(-2, "plp_type", "0..2");
    if (above(q.group_id, 255))
        return refuse(-2, "group_id", "0..255");
    if (above(q.fec_type, 1))
        return refuse(-2, "fec_type", "0 (16200 bits) or 1 (64800 bits)");
    if (outside(q.modulation, 1, 7))
        return refuse(-2, "modulation", "1..7 (16- .. 65536-QAM)");
    if (outside(q.code_rate, 1, 5))
        return refuse(-2, "code_rate", "1..5");
    if (above(q.extra_frames, 1))
        return refuse(-2, "extra_frames", "0 or 1");
    if (above(q.psisi_reprocessing, 1))
        return refuse(-2, "psisi_reprocessing", "0 or 1");
    // 0 unused, 1 unbundled, 2 bundled
    uint8_t& id = ids[q.plp_id];
    // The order of two PLPs decides the result: an unbundled one after a bundled one with the same
    // plp_id gives -8, a bundled one after an unbundled one gives -9. Several bundled PLPs may
    // share an id.
    if (q.plp_bundled) {
        if (!q.issyi || id == 1)
            return refuse(-9, "plp_bundled", "with issyi, and with no unbundled PLP of the same plp_id");
        id = 2;
    } else {
        if (id != 0)
            return refuse(-8, "plp_id", "unique over the signal (bundled PLPs excepted)");
        id = 1;
    }
    // A type-1 slice has no room for variable rates: deleted null packets, a given rate, ISSY and
    // a MODCOD schedule are all refused here.
    if (!type2) {
        if (q.npd)
            return refuse(-12, "npd", "0 in a type-1 slice");
        if (q.ts_rate.num != 0)
            return refuse(-13, "ts_rate", "0 (derived) in a type-1 slice");
        if (q.issyi)
            return refuse(-13, "issyi", "0 in a type-1 slice");
        if (q.nb_modcods != 0)
            return refuse(-2, "nb_modcods", "0 in a type-1 slice");
    } else {
        // The two faults share one test; the sign of the count tells which field to name.
        if (q.nb_modcods < 0 || (q.nb_modcods > 0 && !q.modcods))
            return refuse(-2, q.nb_modcods < 0 ? "nb_modcods" : "modcods", "0 or more entries, and their array");
        for (int k = 0; k < q.nb_modcods; ++k) {
            const dvbc2_modcod_entry& m = q.modcods[k];
            if (modcod_valid(m))
                continue;
            // Tests the fields in the order of modcod_valid; if the first four pass, repeat must
            // be the one at fault. A new condition there needs a branch here.
            const char* bad = above(m.fec_type, 1)          ? "fec_type"
                              : outside(m.modulation, 1, 7) ? "modulation"
                              : outside(m.code_rate, 1, 5)  ? "code_rate"
                              : above(m.extra_frames, 1)    ? "extra_frames"
                                                            : "repeat";
            return blame(-2, "fec_type 0..1, modulation 1..7, code_rate 1..5, extra_frames 0..1, repeat 1..256",
                         "dslices[%d].plps[%d].modcods[%d].%s", i, j, k, bad);
        }
    }
    if (above(q.plp_no_data, 1))
        return refuse(-2, "plp_no_data", "0 or 1");
    return 0;
}

// Checks that the slices as moved by update n still fit the band without overlapping. Each update
// is judged by itself, with every slice at its own tune_pos and the offsets of the update.
int check_update(const dvbc2_params* p, const dvbc2_l1_update& u, uint8_t* map, int units, int n)
{
    const int g = p->guard_interval, dx = grid_step(p);
    if (u.frames < 1)
        return blame(-2, "1 or more", "l1_updates[%d].frames", n);
    if (above(u.flag, 1))
        return blame(-2, "0 or 1", "l1_updates[%d].flag", n);
    if (!u.dslices)
        return blame(-2, "an entry per data slice", "l1_updates[%d].dslices", n);
    // Wipes the marks of the base layout or of the previous update, since slices may take over
    // positions that others have left.
    std::memset(map, 0, static_cast<size_t>(units));
    for (int i = 0; i < p->nb_dslices; ++i) {
        const dvbc2_dslice_params& d = p->dslices[i];
        const dvbc2_l1_update_dslice& e = u.dslices[i];
        if (above(e.on, 1))
            return blame(-2, "0 or 1", "l1_updates[%d].dslices[%d].on", n, i);
        // A slice with carriers and at least one data PLP cannot be switched off.
        if (has_carriers(d) && has_data(d) && !e.on)
            return blame(-2, "1 for a slice that carries data", "l1_updates[%d].dslices[%d].on", n, i);
        // A slice that is off marks nothing, so others may use its positions.
        if (!e.on)
            continue;
        if (!offsets_valid(g, e.offset_left, e.offset_right))
            return blame(-5, "offsets the guard interval allows", "l1_updates[%d].dslices[%d].offset_left", n, i);
        if (const int r = place(map, units, dx, d.tune_pos, e.offset_left, e.offset_right); r != 0)
            return blame(r, r == -6 ? "slices that do not overlap" : "a slice inside the band, left below right",
                         "l1_updates[%d].dslices[%d].offset_right", n, i);
        const int width = e.offset_right - e.offset_left;
        // A type-2 slice may change its width; a type-1 slice may be shifted but must keep the
        // width it has in the base parameters.
        if (d.dslice_type == 1 ? width < 1 : width != d.offset_right - d.offset_left)
            return blame(-5, "a width of 1 or more (type 2), the slice's own (type 1)",
                         "l1_updates[%d].dslices[%d].offset_right", n, i);
        if (!e.plp_on)
            return blame(-2, "a flag per PLP of the slice", "l1_updates[%d].dslices[%d].plp_on", n, i);
        for (int j = 0; j < d.nb_plps; ++j)
            if (above(e.plp_on[j], 1) || (!d.plps[j].plp_no_data && !e.plp_on[j]))
                return blame(-2, "0 or 1, and 1 for a PLP with data", "l1_updates[%d].dslices[%d].plp_on[%d]", n, i,
                             j);
    }
    return 0;
}

// Carriers actually generated: window_width if it is set and narrower than the band, else the
// whole band.
int generated_width(const dvbc2_params* p)
{
    const int w = band_carriers(p);
    return p->window_width && p->window_width < w ? p->window_width : w;
}

// The smallest power of two from 4096 up that exceeds the width by more than 543. For 3408
// carriers the sum is 3951, so 4096 stays; from a width of 3553 on it becomes 8192.
int fft_size(const dvbc2_params* p)
{
    int f = 4096;
    while (f <= generated_width(p) + 543)
        f *= 2;
    return f;
}

double sample_rate(const dvbc2_params* p)
{
    return p->bandwidth_mhz * 8e6 / 7.0 * fft_size(p) / 4096.0;
}

// The slice's cells and payload bytes per FECFrame, repeat-weighted over a MODCOD schedule.
bool plp_frame_sizes(const dvbc2_dslice_params& d, const dvbc2_plp_params& q, double* cells, double* bytes)
{
    // Without a schedule, the PLP's own code is treated as a schedule of one entry.
    if (q.nb_modcods == 0) {
        const dvbc2_modcod_entry e{q.fec_type, q.modulation, q.code_rate, q.extra_frames, 1};
        int c, b;
        if (dvbc2_fecframe_sizes(&c, &b, &e, d.dslice_type, d.fec_header_type) != 0)
            return false;
        *cells = c;
        *bytes = b;
        return true;
    }
    *cells = *bytes = 0;
    // The sums cover one pass of the schedule and are not averaged; check_capacity uses only their
    // ratio, in which the number of frames cancels out.
    for (int i = 0; i < q.nb_modcods; ++i) {
        int c, b;
        if (dvbc2_fecframe_sizes(&c, &b, &q.modcods[i], d.dslice_type, d.fec_header_type) != 0)
            return false;
        *cells += double(q.modcods[i].repeat) * c;
        *bytes += double(q.modcods[i].repeat) * b;
    }
    return true;
}

// Compares the cells the PLPs of a type-2 slice need with the cells it offers, both per second.
// Returns 0, -2 if either side cannot be computed, or -14 if the slice is too small.
int check_capacity(const dvbc2_params* p)
{
    const int64_t frame = dvbc2_frame_samples(p);
    for (int i = 0; i < p->nb_dslices; ++i) {
        const dvbc2_dslice_params& d = p->dslices[i];
        if (d.dslice_type != 1)
            continue;
        // The need is known only if every PLP has a given rate, keeps its null packets and is not
        // bundled; other slices are passed over without an error.
        bool rated = true;
        for (int j = 0; j < d.nb_plps; ++j)
            rated = rated && !d.plps[j].npd && d.plps[j].ts_rate.num != 0 && !d.plps[j].plp_bundled;
        if (!rated)
            continue;
        double need = 0;
        for (int j = 0; j < d.nb_plps; ++j) {
            const dvbc2_plp_params& q = d.plps[j];
            if (q.plp_no_data)
                continue;
            double cells, bytes;
            if (!plp_frame_sizes(d, q, &cells, &bytes) || bytes <= 0 || q.ts_rate.den <= 0)
                return blame(-2, "a positive denominator, and codes with payload", "dslices[%d].plps[%d].ts_rate", i,
                             j);
            // Bytes that one 188-byte packet takes in the payload: 187 with hem, 190 or 191 with
            // issyi depending on issy_long, else 188. hem is looked at first, so it wins over
            // issyi.
            const double packet = q.hem ? 187 : q.issyi ? 190 + q.issy_long : 188;
            need += double(q.ts_rate.num) / double(q.ts_rate.den) * packet / (188.0 * bytes) * cells;
        }
        int symbols;
        const int period_cells = dvbc2_dslice_capacity(p, i, &symbols);
        // Has to precede the division below, because symbols is not set when the capacity call
        // fails.
        if (period_cells < 0 || frame <= 0)  // no cell map for this slice (reserved tones)
            return blame(-2, "a slice whose cells can be mapped", "dslices[%d]", i);
        // The 448 symbols after the preamble hold 448 / symbols interleaving periods; dividing by
        // the frame's samples and multiplying by the sample rate gives cells per second.
        const double have = 448.0 / symbols * period_cells / static_cast<double>(frame) * sample_rate(p);
        if (need > have)
            return blame(-14, "rates the slice carries", "dslices[%d].plps", i);
    }
    return 0;
}

}  // namespace

namespace {

// The default signal's one data slice of one PLP: a type-1 slice over the whole 3408
// carriers of the 1/64 grid, PLP 0 carrying transport packets in 64-QAM 4/5 64800.
constexpr dvbc2_plp_params kDefaultPlp = [] {
    dvbc2_plp_params q{};
    q.plp_id = 0;
    q.plp_type = 2;
    q.payload_type = 3;
    q.fec_type = 1;
    q.modulation = 2;
    q.code_rate = 3;
    q.psisi_reprocessing = 1;
    return q;
}();
// Initialised by position, so the values depend on the field order of the struct. Tuned to 142
// with offsets -142 and 142, it covers 284 grid positions of 12 carriers, which is 3408.
constexpr dvbc2_dslice_params kDefaultSlice{0, 142, -142, 142, 0, 0, 0, 0, 0, 1, &kDefaultPlp};

}  // namespace

// Sets just the fields named here and leaves the others as the caller had them. dslices points to
// a shared constant that must be neither freed nor written to.
void dvbc2_default_params(void* params)
{
    auto* p = static_cast<dvbc2_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->bandwidth_mhz = 8;
    p->start_frequency = 217824;
    p->guard_interval = 1;
    p->centre_mode = 1;
    p->tr_tone_max = 7.0f / 3.0f;
    p->nb_dslices = 1;
    p->dslices = &kDefaultSlice;
}

namespace {

int check_all(dvbc2_check_info* info, const dvbc2_params* p);

// By -result: the field usually at fault and what the result means.
constexpr const char* kDvbc2CheckTexts[15][2] = {
    {"", ""},
    {"", ""},
    {"", "a field outside its range, or a missing array"},
    {"start_frequency", "start_frequency outside 0..2^24-1 or off the dx grid"},
    {"dslices[].tune_pos", "a slice's tune_pos outside the band or too near its edges"},
    {"dslices[].offset_left", "a slice's offsets invalid for the guard interval"},
    {"dslices", "two data slices overlap"},
    {"notches", "a notch outside the band"},
    {"dslices[].plps[].plp_id", "two PLPs with one plp_id"},
    {"dslices[].plps[].plp_bundled", "a bundled PLP without ISSY, or bundled with an unbundled one"},
    {"notches", "a broadband notch over a data slice"},
    {"dslices", "the L1 part 2 does not fit the preamble"},
    {"dslices[].plps[].npd", "null-packet deletion outside a type-2 slice"},
    {"dslices[].plps[].ts_rate", "ts_rate or ISSY outside a type-2 slice"},
    {"dslices[].plps[].ts_rate", "the PLPs' rate exceeds what the slice carries"},
};

}  // namespace

// Returns 0 or a negative result, with the error text set on failure. info may be null and is
// filled only when all checks pass.
int dvbc2_check_params(dvbc2_check_info* info, const dvbc2_params* p)
{
    sigmd_clear_error();
    if (!p)
        return sigmd_fail(DVBC2_CHECK_INVALID, "", "null parameter block");
    // Cleared first, so that a field left by an earlier call on this thread cannot turn up in this
    // report.
    t_blame = {};
    const int r = check_all(info, p);
    if (r < 0) {
        // The negated result is the row of the table, -10 for instance leading to the broadband
        // notch text; results past the last row get the general text of row 2. A new result needs
        // a row and a higher bound here.
        const int k = -r < 15 ? -r : 2;
        if (t_blame.text)
            sigmd_fail(r, t_blame.field, "%s; allowed: %s (result %d)", kDvbc2CheckTexts[k][1], t_blame.text, r);
        else
            sigmd_fail(r, kDvbc2CheckTexts[k][0], "%s (result %d)", kDvbc2CheckTexts[k][1], r);
    }
    return r;
}

namespace {

// Returns the result of the first check that fails, so the order decides what is reported. Later
// steps lean on earlier ones: guard_interval is checked before it sets dx and shift widths, and
// counts and array pointers before the arrays are read.
int check_all(dvbc2_check_info* info, const dvbc2_params* p)
{
    if (above(p->guard_interval, 1))
        return blame(-2, "0 (1/128) or 1 (1/64)", "guard_interval");
    if (outside(p->bandwidth_mhz, 5, 8))
        return blame(-2, "5..8 MHz", "bandwidth_mhz");
    const int dx = grid_step(p), g = p->guard_interval;
    if (outside(p->start_frequency, 0, (1 << 24) - 1) || p->start_frequency % dx != 0)
        return blame(-3, "0 .. 2^24 - 1, a multiple of dx", "start_frequency");
    const struct {
        bool bad;
        const char* field;
        const char* text;
    } ranges[] = {
        {above(p->c2_bandwidth, 0xFFFF), "c2_bandwidth", "0..65535"},
        {outside(p->nb_dslices, 1, 255), "nb_dslices", "1..255"},
        {above(p->nb_notches, 15), "nb_notches", "0..15"},
        {above(p->reserved_tones, 1), "reserved_tones", "0 or 1"},
        {above(p->l1_ti_mode, 3), "l1_ti_mode", "0..3"},
        {above(p->l1_tail_flag, 1), "l1_tail_flag", "0 or 1"},
        {above(p->l1_tail_value, 15), "l1_tail_value", "0..15"},
        {p->change_counter_init < 0, "change_counter_init", "0 or more"},
        {above(p->centre_mode, 2), "centre_mode", "0..2"},
        {above(p->notch_edge_mode, 1), "notch_edge_mode", "0 or 1"},
        {p->guard_window < 0, "guard_window", "0 or more"},
        {!p->dslices, "dslices", "an array of nb_dslices slices"},
        {p->nb_notches && !p->notches, "notches", "an array of nb_notches notches"},
        {p->nb_l1_updates < 0, "nb_l1_updates", "0 or more"},
        {p->nb_l1_updates && !p->l1_updates, "l1_updates", "an array of nb_l1_updates updates"},
    };
    // Field names are passed as an argument to a fixed format, not as the format itself.
    for (const auto& c : ranges)
        if (c.bad)
            return blame(-2, c.text, "%s", c.field);
    const int w = band_carriers(p), units = w / dx;
    if (p->window_offset < 0 || p->window_offset % dx != 0 || p->window_offset >= w)
        return blame(-2, "0 .. W - 1, a multiple of dx", "window_offset");
    // A width of 0 means the whole band W, which leaves 0 as the only offset that passes.
    if (p->window_width < 0 || p->window_width % dx != 0 ||
        int64_t(p->window_offset) + (p->window_width ? p->window_width : w) > w)
        return blame(-2, "0 (W) or a multiple of dx ending within W", "window_width");
    // The map has one byte per grid position and starts zeroed; its owner frees it on every return
    // below.
    sigmd::COwned<uint8_t, &sigmd_free> work(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(units) + 1)));
    if (!work)
        return blame(-2, "memory for the check", "%s", "");
    uint8_t* map = work.get();
    uint8_t ids[256] = {};
    // tune_pos has 13 + g bits, so the limit is 8192 or 16384.
    const int64_t tune_limit = int64_t(1) << (13 + g);
    for (int i = 0; i < p->nb_dslices; ++i) {
        const dvbc2_dslice_params& d = p->dslices[i];
        if (above(d.dslice_id, 255))
            return blame(-2, "0..255", "dslices[%d].dslice_id", i);
        if (!offsets_valid(g, d.offset_left, d.offset_right))
            return blame(-5, "offsets the guard interval allows", "dslices[%d].offset_left", i);
        if (outside(d.tune_pos, 0, tune_limit - 1))
            return blame(-4, "0 .. 2^(13 + guard_interval) - 1", "dslices[%d].tune_pos", i);
        if (has_carriers(d)) {
            // In the 3408-carrier band this leaves carrier 1704 alone, which is tune_pos 142 at dx
            // 12 or 71 at dx 24.
            if (int64_t(dx) * d.tune_pos <= 1703 || int64_t(dx) * d.tune_pos >= w - 1703)
                return blame(-4, "more than 1703 carriers from the band's edges", "dslices[%d].tune_pos", i);
            if (const int r = place(map, units, dx, d.tune_pos, d.offset_left, d.offset_right); r != 0)
                return blame(r, r == -6 ? "slices that do not overlap" : "a slice inside the band, at most 3408 carriers",
                             "dslices[%d].offset_right", i);
        }
        // Proves nb_plps and plps good before the loop below reads the PLPs.
        const struct {
            bool bad;
            const char* field;
            const char* text;
        } slice[] = {
            {above(d.ti_depth, 3), "ti_depth", "0..3"},
            {above(d.dslice_type, 1), "dslice_type", "0 or 1"},
            {above(d.const_conf, 1), "const_conf", "0 or 1"},
            {above(d.left_notch, 1), "left_notch", "0 or 1"},
            {outside(d.nb_plps, 1, 255), "nb_plps", "1..255"},
            {d.dslice_type == 0 && d.nb_plps > 1, "nb_plps", "1 in a type-1 slice"},
            {!d.plps, "plps", "an array of nb_plps PLPs"},
        };
        for (const auto& c : slice)
            if (c.bad)
                return blame(-2, c.text, "dslices[%d].%s", i, c.field);
        for (int j = 0; j < d.nb_plps; ++j)
            if (const int r = check_plp(d, d.plps[j], ids, i, j); r != 0)
                return r;
    }
    // With notch_edge_mode set, a notch may reach one grid position past either end of the band.
    const int edge = p->notch_edge_mode ? 1 : 0;
    for (int i = 0; i < p->nb_notches; ++i) {
        const dvbc2_notch_params& n = p->notches[i];
        if (n.start < -edge || n.start > units + edge || int64_t(n.start) + n.width > units + edge || n.width < 0)
            return blame(-7, "a notch inside the band", "notches[%d]", i);
        // Broadband means wider than 48 carriers: at dx 12, a width of 4 positions is 48 and may
        // cross a slice, while 5 is 60 and may not.
        if (!p->notch_edge_mode && int64_t(n.width) * dx > 48)
            for (int u = n.start; u < n.start + n.width; ++u)
                if (u >= 0 && u < units && map[u])
                    return blame(-10, "a broadband notch clear of the data slices", "notches[%d]", i);
    }
    // Comes after the notches because check_update overwrites the map that the notch test reads.
    for (int i = 0; i < p->nb_l1_updates; ++i)
        if (const int r = check_update(p, p->l1_updates[i], map, units, i); r != 0)
            return r;
    int bits;
    // Done before check_capacity, whose frame length depends on an L1 part 2 that fits.
    const int symbols = dvbc2_l1_part2_size(&bits, p);
    if (symbols < 0)
        return blame(-11, "fewer slices, PLPs or notches", "%s", "dslices");
    if (const int r = check_capacity(p); r != 0)
        return r;
    if (info) {
        const int f = fft_size(p), width = generated_width(p);
        const int64_t u = int64_t(p->start_frequency) + p->window_offset;
        int64_t centre = u + width / 2;
        // Mode 2 rounds the centre to the nearest multiple of 128 or, for guard_interval 1, 64:
        // the default band's 217824 + 1704 = 219528 becomes 219520. The first carrier then sits at
        // 2048 + 217824 - 219520 = 352 in a 4096-point FFT whose centre is at 2048.
        if (p->centre_mode == 2) {
            const int64_t step = int64_t(1) << (7 - g);
            centre = (centre + step / 2) / step * step;
        }
        *info = {bits, symbols, symbols + 448, dx, f, static_cast<int32_t>(f / 2 + u - centre),
                 static_cast<int32_t>(centre)};
    }
    return 0;
}

}  // namespace

// Adds up the bits of L1 part 2 and returns the preamble symbols it takes, or -1 if it does not
// fit. The default signal gives 104 + 61 for the slice + 46 for the PLP + 17 = 228, already even,
// and 260 with the last 32. bits may be null; it is written before the layout is tried, so it can
// be set even when -1 comes back.
int dvbc2_l1_part2_size(int* bits, const dvbc2_params* p)
{
    const int g = p->guard_interval;
    int64_t n = 104;
    for (int i = 0; i < p->nb_dslices; ++i) {
        const dvbc2_dslice_params& d = p->dslices[i];
        n += (d.dslice_type == 1 ? 59 : 58) + 3 * g;
        for (int j = 0; j < d.nb_plps; ++j) {
            const dvbc2_plp_params& q = d.plps[j];
            n += 16 + (q.plp_type < 2 ? 8 : 0) + (d.dslice_type == 0 ? 21 : 0) + (q.psisi_reprocessing ? 1 : 33) + 8;
        }
    }
    n += int64_t(p->nb_notches) * (29 + 2 * g);
    n += 17;
    // Padded to an even length before the last 32 bits are added.
    n += n % 2;
    n += 32;
    if (n > 32798)
        return -1;
    if (bits)
        *bits = static_cast<int>(n);
    dvbc2_l1part2_layout layout;
    if (dvbc2_dslice_layout(&layout, static_cast<int>(n), p->l1_ti_mode) != 0)
        return -1;
    return layout.nb_preamble_symbols;
}

// Each symbol is the FFT length plus a guard of 1/128 or 1/64 of it. At 4096 points and
// guard_interval 1 that is 4160 samples, so a frame with one preamble symbol has 449 * 4160 =
// 1867840. Returns -1 if L1 part 2 does not fit.
int64_t dvbc2_frame_samples(const dvbc2_params* p)
{
    const int symbols = dvbc2_l1_part2_size(nullptr, p);
    if (symbols < 0)
        return -1;
    const int64_t f = fft_size(p);
    return (f + f / (int64_t(1) << (7 - p->guard_interval))) * (symbols + 448);
}

// Gives the cells and payload bytes of one FECFrame, or for a type-2 slice of the header with its
// one or two frames. On bad input it returns -1 with both outputs at 0.
int dvbc2_fecframe_sizes(int* cells, int* bytes, const dvbc2_modcod_entry* code, int dslice_type, int fec_header_type)
{
    // Code list entries per code rate 1..5: 16200-bit 2/3, 3/4, 4/5, 5/6, 8/9 and
    // 64800-bit 2/3, 3/4, 4/5, 5/6, 9/10.
    static constexpr int kCodes[2][5] = {{16, 17, 18, 19, 20}, {22, 6, 7, 8, 10}};
    *cells = *bytes = 0;
    if (above(code->fec_type, 1) || outside(code->code_rate, 1, 5) || outside(code->modulation, 1, 7) ||
        above(code->extra_frames, 1))
        return -1;
    int n_bytes;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, nullptr, &dvbs2_ldpc_codes[kCodes[code->fec_type][code->code_rate - 1]]);
    const int bits_per_cell = 2 * code->modulation + 2;
    // Rounded up to whole cells, as c2_fecframe_cells does on the receiving side; the two must
    // agree.
    int c = (8 * n_bytes + bits_per_cell - 1) / bits_per_cell;
    // Ten bytes of every frame go to the baseband header and carry no payload.
    int b = k_bch / 8 - 10;
    if (dslice_type == 1) {
        // One header serves both frames: 64800 bits in 64-QAM with an extra frame and the 32-cell
        // header take 2 * 10800 + 32 = 21632 cells.
        c = c * (code->extra_frames + 1) + (fec_header_type ? 16 : 32);
        b *= code->extra_frames + 1;
    }
    *cells = c;
    *bytes = b;
    return 0;
}

// Returns the data cells in one interleaving period of the slice and stores the period's length in
// symbols, or returns -1 and leaves symbols unset.
int dvbc2_dslice_capacity(const dvbc2_params* p, int index, int* symbols)
{
    if (index < 0 || index >= p->nb_dslices)
        return -1;
    const dvbc2_dslice_params& d = p->dslices[index];
    // Zeroed, so build_table stays 0: only the counts are wanted here, whereas c2_dslice_setup
    // sets it to 1 and keeps the table.
    dvbc2_dslice_map m{};
    m.dx = grid_step(p);
    m.start_frequency = p->start_frequency;
    m.tune_pos = d.tune_pos;
    m.offset_left = d.offset_left;
    m.offset_right = d.offset_right;
    m.ti_depth = d.ti_depth;
    m.nb_notches = p->nb_notches;
    m.notches = p->notches;
    m.reserved_tones = p->reserved_tones;
    if (dvbc2_build_dslice_interleave_table(&m) != 0)
        return -1;
    *symbols = m.nb_symbols;
    return m.nb_data_cells;
}
