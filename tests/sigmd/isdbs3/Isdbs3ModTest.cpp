/*
 * Drives the modulator with whole units and checks its output by decoding it with an independent
 * receiver. The fixture opens a modulator whose callback collects samples and block lengths,
 * frame() builds 120 random units around a given modulation table, and expect_frame() compares the
 * received TMCC and codewords with those units. Output lags the input by seven units, so tests
 * that expect a complete frame write seven more after it. Fixed random seeds keep the input the
 * same from run to run.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "Isdbs3Receiver.h"
#include "isdbs3/isdbs3_enc.h"
#include "isdbs3/isdbs3_ldpc.h"
#include "mod/sigmd_mod.h"

namespace {

struct Entry {
    // One table entry: bits per symbol (1 to 5), code rate (1 to 11), number of slots and gain.
    // Slots go in groups of five, and a frame's entries have to add up to 120.
    int g, rate, slots, gain;
};

using Unit = std::vector<uint8_t>;

class Isdbs3ModTest : public ::testing::Test {
protected:
    // Tests also call this after TearDown() for a fresh modulator within one test, hence the
    // clearing of what was collected before.
    void SetUp() override
    {
        m_out.clear();
        m_lengths.clear();
        sigmd_mod_default_params(&isdbs3_modulator, &m_params);
        m_params.h.output_format = SIGMD_FMT_CF32;
        m_params.h.opaque = this;
        m_params.h.write_cb = [](void* o, const void* data, int length, const void*) {
            auto* self = static_cast<Isdbs3ModTest*>(o);
            const auto* c = static_cast<const std::complex<float>*>(data);
            self->m_lengths.push_back(length);
            // The length is in bytes, and a complex float takes 8.
            self->m_out.insert(self->m_out.end(), c, c + length / 8);
        };
        m_handle = sigmd_mod_open(&isdbs3_modulator, &m_params);
        ASSERT_NE(m_handle, nullptr);
    }

    void TearDown() override { sigmd_mod_close(m_handle); }

    void write(const Unit& u) { EXPECT_EQ(sigmd_mod_write(m_handle, 0, u.data(), static_cast<int>(u.size())), int(u.size())); }

    uint64_t skipped() { return isdbs3_modulator.input_count(m_handle->instance, 0); }

    // The 120 units of a frame with its table in the TMCC pieces of units 0..7.
    std::vector<Unit> frame(const std::vector<Entry>& table, std::mt19937& rng, std::vector<uint8_t>* tmcc_out = nullptr)
    {
        std::vector<uint8_t> tmcc(ISDBS3_TMCC_BYTES);
        for (auto& b : tmcc)
            b = static_cast<uint8_t>(rng());
        for (int e = 0; e < 8; ++e) {
            if (e < static_cast<int>(table.size())) {
                tmcc[1 + 3 * e] = static_cast<uint8_t>(table[e].g << 4 | table[e].rate);
                tmcc[2 + 3 * e] = static_cast<uint8_t>(table[e].slots);
                tmcc[3 + 3 * e] = static_cast<uint8_t>(table[e].gain);
            } else {
                // Entries beyond the table are marked 0xFF, which the receiver skips because the
                // value is not below 0xF0.
                tmcc[1 + 3 * e] = tmcc[2 + 3 * e] = tmcc[3 + 3 * e] = 0xFF;
            }
        }
        // The TMCC has 9422 bits in 1178 bytes, so the last two bits are unused. The receiver
        // returns them as 0, and they must be 0 here for the comparison to hold.
        tmcc.back() &= 0xFC;
        std::vector<Unit> units(120, Unit(ISDBS3_UNIT_BYTES));
        for (int k = 0; k < 120; ++k) {
            for (auto& b : units[k])
                b = static_cast<uint8_t>(rng());
            if (k == 0) {
                units[k][5610] = 0x52;
                units[k][5611] = 0xF8;
                units[k][5612] = 0x66;
            } else {
                units[k][5610] = 0;  // no sync word by chance
            }
            if (k < 8) {
                // Seven pieces of 165 bytes and one of 23 make 1178. They go in after the random
                // fill, which would otherwise overwrite them; a full piece ends at byte 5810, the
                // end of the unit.
                const int n = k < 7 ? 165 : 23;
                std::memcpy(&units[k][5645], &tmcc[165 * k], n);
            }
        }
        if (tmcc_out)
            *tmcc_out = tmcc;
        return units;
    }

    Isdbs3RxFrame receive(size_t frame_index)
    {
        return isdbs3_receive_frame(&m_out[frame_index * 120 * ISDBS3_SLOT_SYMBOLS], m_params.h.level);
    }

    isdbs3_mod_params m_params{};
    sigmd_mod_handle* m_handle = nullptr;
    std::vector<std::complex<float>> m_out;
    std::vector<int> m_lengths;
};

void expect_frame(const Isdbs3RxFrame& rx, const std::vector<uint8_t>& tmcc, const std::vector<Entry>& table,
                  const std::vector<Unit>& units)
{
    EXPECT_EQ(rx.sync_errors, 0);
    EXPECT_EQ(rx.pilot_errors, 0);
    EXPECT_TRUE(rx.tmcc_ldpc_ok);
    EXPECT_TRUE(rx.tmcc_bch_ok);
    EXPECT_EQ(rx.tmcc, tmcc);
    size_t want = 0;
    // A group of five slots carries g codewords: 120 QPSK slots give 120 / 5 * 2 = 48.
    for (const Entry& e : table)
        want += static_cast<size_t>(e.slots / 5 * e.g);
    ASSERT_EQ(rx.codewords.size(), want);
    for (const Isdbs3RxCodeword& c : rx.codewords) {
        SCOPED_TRACE(c.slot);
        EXPECT_TRUE(c.ldpc_ok);
        EXPECT_TRUE(c.bch_ok);
        EXPECT_TRUE(c.stuffing_ok);
        // A codeword carries only the first bytes of its slot's unit, as many as its rate allows,
        // so the comparison covers c.data and not the whole unit.
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), units[c.slot].begin()));
    }
}

TEST_F(Isdbs3ModTest, EveryRateAndModulationDecodes)
{
    // 55 pairs of modulation and rate, seven per frame, each with its own gain; the
    // rest of each frame QPSK at the TMCC's rate.
    std::vector<std::vector<Entry>> tables;
    for (int i = 0; i < 55; ++i) {
        if (i % 7 == 0)
            tables.emplace_back();
        // i = 12 gives modulation 2, rate 2 and gain 444 % 256 = 188. Seven such entries and the
        // filler below use all eight places of a table.
        tables.back().push_back({1 + i / 11, 1 + i % 11, 5, (i * 37) % 256});
    }
    for (auto& t : tables) {
        int used = 0;
        for (const Entry& e : t)
            used += e.slots;
        t.push_back({2, 3, 120 - used, 0});
    }
    std::mt19937 rng(5);
    std::vector<std::vector<Unit>> frames;
    std::vector<std::vector<uint8_t>> tmccs(tables.size());
    for (size_t f = 0; f < tables.size(); ++f) {
        frames.push_back(frame(tables[f], rng, &tmccs[f]));
        for (const Unit& u : frames.back())
            write(u);
    }
    // These units only push the last frame out. Their content is not checked, and no part of them
    // may appear in the output size tested next.
    for (int k = 0; k < 7; ++k)
        write(frame(tables[0], rng)[k]);
    ASSERT_EQ(m_out.size(), tables.size() * 120 * ISDBS3_SLOT_SYMBOLS);
    EXPECT_EQ(skipped(), 0u);
    for (size_t f = 0; f < tables.size(); ++f) {
        SCOPED_TRACE(f);
        expect_frame(receive(f), tmccs[f], tables[f], frames[f]);
    }
}

TEST_F(Isdbs3ModTest, SevenUnitsAheadAndIntegerOutput)
{
    // The format and callback are given to sigmd_mod_open, so the modulator is reopened. The new
    // callback gets m_lengths as its opaque pointer and records lengths only.
    TearDown();
    m_params.h.output_format = SIGMD_FMT_CS16;
    m_params.h.opaque = &m_lengths;
    m_params.h.write_cb = [](void* o, const void*, int length, const void*) {
        static_cast<std::vector<int>*>(o)->push_back(length);
    };
    m_handle = sigmd_mod_open(&isdbs3_modulator, &m_params);
    ASSERT_NE(m_handle, nullptr);
    std::mt19937 rng(1);
    const auto units = frame({{4, 7, 120, 0}}, rng);
    for (int k = 0; k < 7; ++k)
        write(units[k]);
    EXPECT_TRUE(m_lengths.empty());
    write(units[7]);
    ASSERT_EQ(m_lengths.size(), 1u);
    // One slot of 9296 symbols at 4 bytes each, two 16-bit integers per symbol.
    EXPECT_EQ(m_lengths[0], 37184);
}

TEST_F(Isdbs3ModTest, QpskUnitsUseTheirFirstTwoSlotsOnly)
{
    const std::vector<Entry> table = {{2, 3, 120, 20}};
    std::mt19937 rng(2);
    std::vector<uint8_t> tmcc;
    auto units = frame(table, rng, &tmcc);
    for (const Unit& u : units)
        write(u);
    const auto next = frame(table, rng);
    for (int k = 0; k < 7; ++k)
        write(next[k]);
    // A copy, because SetUp() clears m_out before the second run.
    const std::vector<std::complex<float>> first = m_out;
    const Isdbs3RxFrame rx = receive(0);
    expect_frame(rx, tmcc, table, units);
    for (const Isdbs3RxCodeword& c : rx.codewords)
        EXPECT_LT(c.slot % 5, 2);
    // Slots 2..4 of a group are read for their TMCC pieces only.
    TearDown();
    SetUp();
    // Only the first 5610 bytes change, so the sync byte and everything after it stay as they
    // were. If the modulator used this data, the output would differ from the first run.
    for (int k = 8; k < 120; ++k)
        if (k % 5 >= 2)
            std::fill(units[k].begin(), units[k].begin() + 5610, 0xA5);
    for (const Unit& u : units)
        write(u);
    for (int k = 0; k < 7; ++k)
        write(next[k]);
    EXPECT_EQ(m_out, first);
}

TEST_F(Isdbs3ModTest, BadUnitsAreDiscardedAndCounted)
{
    std::mt19937 rng(3);
    auto short_table = frame({{2, 3, 115, 0}}, rng);
    auto good = frame({{3, 5, 120, 0}}, rng);
    const struct {
        const char* what;
        std::vector<Unit> units;
        uint64_t skipped;
    } cases[] = {
        {"short write", {Unit(5809, 0x52)}, 5809},
        {"long write", {Unit(5811, 0)}, 5811},
        // 127 units: the first 120 reach the front; none starts a frame.
        {"table of 115 slots", short_table, 113u * 5810u},
    };
    // Each case gets a fresh modulator, so counts do not add up. write() still expects the full
    // length to be accepted, and the loss shows in skipped() alone. For the short table 120 units
    // go in and 113 are counted, as the last seven are still waiting.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const Unit& u : c.units)
            write(u);
        EXPECT_EQ(skipped(), c.skipped);
        EXPECT_TRUE(m_out.empty());
    }
    // Units before the first sync word are dropped; the frame after them is sent.
    TearDown();
    SetUp();
    // The loop starts at 1, so these 119 units carry no sync word.
    for (int k = 1; k < 120; ++k)
        write(good[k]);
    for (const Unit& u : good)
        write(u);
    for (int k = 0; k < 7; ++k)
        write(good[k]);
    EXPECT_EQ(skipped(), 119u * 5810u);
    EXPECT_EQ(m_out.size(), 120u * ISDBS3_SLOT_SYMBOLS);
}

TEST_F(Isdbs3ModTest, ReceiverSequencesMatchTheCheckVectors)
{
    const struct {
        int which;
        std::vector<uint8_t> first;
    } cases[] = {{0, {0x58, 0x00, 0x02, 0xCC}}, {1, {0x70, 0x03, 0x20, 0x0A}}, {2, {0x34, 0x02, 0xB8, 0x0F}}};
    // Tests the receiver's generator by itself, without the modulator, since the frame tests rely
    // on it for descrambling.
    for (const auto& c : cases)
        EXPECT_EQ(isdbs3_rx_prbs(c.which, 4), c.first);
}

TEST_F(Isdbs3ModTest, LdpcOfZeroAndOfOneBit)
{
    isdbs3_ldpc* work = isdbs3_ldpc_init();
    ASSERT_NE(work, nullptr);
    const isdbs3_ldpc_code& code = isdbs3_ldpc_codes[2];
    const int k = isdbs3_kldpc(&code), m = ISDBS3_N - k;
    std::vector<uint8_t> cw(5610 + 16, 0);
    isdbs3_ldpc_encode(work, cw.data(), &code);
    EXPECT_TRUE(std::all_of(cw.begin(), cw.end(), [](uint8_t b) { return b == 0; }));
    // Information bit 0 reaches the checks at its group's addresses; the parity is
    // their running sum.
    cw.assign(cw.size(), 0);
    cw[0] = 0x80;
    isdbs3_ldpc_encode(work, cw.data(), &code);
    std::vector<int> check(m, 0);
    // The first group of the table ends at 0xFFFF, and information bit 0 belongs to that group. If
    // it held just the addresses 3 and 7, parity bits 3 to 6 would be 1 and the rest 0.
    for (int i = 0; code.table[i] != 0xFFFF; ++i)
        check[code.table[i]] ^= 1;
    int running = 0, wrong = 0;
    for (int p = 0; p < m; ++p) {
        running ^= check[p];
        const int bit = (cw[(k + p) >> 3] >> (7 - ((k + p) & 7))) & 1;
        wrong += bit != running;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cw[0], 0x80);
    isdbs3_ldpc_end(work);
}

TEST_F(Isdbs3ModTest, RatesPerUnit)
{
    frac64 r;
    ASSERT_EQ(isdbs3_modulator.stream_rate(&r, 0, &m_params), 0);
    // 5810 input bytes correspond to 9296 symbols. Multiplying crosswise accepts the fraction
    // whether or not it is reduced.
    EXPECT_EQ(r.num * 5810, r.den * 9296);
    ASSERT_EQ(isdbs3_modulator.sample_rate(&r, &m_params), 0);
    EXPECT_EQ(r.num, 33756100);
    EXPECT_EQ(isdbs3_modulator.shaping, nullptr);
}

} // namespace
