/*
 * Checks how modulation settings are translated into the parameter blocks that the modulator
 * libraries read. A test fills in the hardware and data settings of a ModPars, selects a
 * modulation type with SetModControl, then fetches the prepared block with GetLibPars and casts
 * its untyped pointer to the struct for that type. The cast has to match the selected type,
 * because nothing in the pointer tells the structs apart. After a setter changes the settings, the
 * tests fetch the block again instead of reading through the old pointer. The later tests cover
 * what is derived from the same settings: channel offsets, bandwidths, exact rates and the
 * hardware data path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "Modulation/ModPars.h"
#include "core/sigmd_format.h"
#include "cmmb/cmmb_mod.h"
#include "dab/dab_mod.h"
#include "dtmb/dtmb_mod.h"
#include "dvbs/dvbs_mod.h"
#include "dvbt/dvbt_mod.h"
#include "drm/drm_enc.h"
#include "dvbt2/dvbt2_enc.h"
#include "isdbs/isdbs_enc.h"
#include "isdbs3/isdbs3_enc.h"
#include "isdbt/isdbt_mod.h"
#include "j83b/qamb_mod.h"
#include "mod/multi_mod.h"
#include "vsb/vsb_mod.h"

using namespace Kvapi;

namespace {

// The low nibble holds the bandwidth code, here 4, and the tests derive other codes by arithmetic:
// subtracting 1 leaves 3, while subtracting 4 or masking with ~0xF leaves 0, a code with no
// bandwidth.
constexpr int kLibDvbT8k = 4 + 0x30 + 0x100 + 0x2000 + 0x20000;  // 8 MHz, 64-QAM, 1/32, native, 8K

// Works for different modulation types because the common header sits at the start of the
// parameter block. The caller must have a non-null lib, since nothing is checked here.
sigmd_mod_header& Header(ModLibPars* lib)
{
    return *static_cast<sigmd_mod_header*>(lib->m_pPars);
}

// One row's hardware identity, copied into the hardware fields of ModPars before the block is
// prepared. Rows that name no particular device use -1 for both numbers.
struct ModParsLibDevice
{
    int type, subType;
    bool dac;
};

} // namespace

// Header fields of the prepared block over devices and modulation types.
TEST(ModParsLibTest, TranslationTable)
{
    // The rows keep only a pointer to this record, so it has to stay alive until the loop over
    // them ends.
    KvDvbT2Pars t2;
    t2.Init(1);
    // The level depends on more than the modulation. The same DVB-T2 record expects 5047 without
    // the DAC and 5005.2 with it; device 5062 expects 9590 * 0.79433, about 7617.6, for subtype 2
    // but the plain 5047 for subtype 1.
    const struct
    {
        const char* what;
        ModParsLibDevice dev;
        int type, x0, x1, x2;
        const void* rec;
        // Packet mode of the input: 17 stands for 188-byte packets and 19 for 204-byte ones. DVB-T
        // follows it with input format 8 or 9, whereas ISDB-T expects 9 even with 17, and DAB
        // expects 7 even with 19.
        int txMode;
        int inputFormat, outputFormat;
        float level;
    } cases[] = {
        {"DVB-T2 group C, no DAC", {-1, -1, false}, 11, -1, -1, -1, &t2, 17, 8, 1, 5047.0f},
        {"DVB-T2 group C, DAC", {-1, -1, true}, 11, -1, -1, -1, &t2, 17, 8, 1, 5005.2001953125f},
        {"DVB-T2 attenuated device", {5062, 2, false}, 11, -1, -1, -1, &t2, 17, 8, 1, 9590.0f * 0.7943300008773804f},
        {"DVB-T2 5062/1", {5062, 1, false}, 11, -1, -1, -1, &t2, 17, 8, 1, 5047.0f},
        {"DVB-T 204-byte input", {5394, -1, false}, 9, 1, kLibDvbT8k, -1, nullptr, 19, 9, 1, 9668.5f},
        {"DVB-T by bandwidth", {-1, -1, false}, 9, 1, kLibDvbT8k - 1, -1, nullptr, 17, 8, 1, 6345.89990234375f},
        {"ISDB-T always 204", {742, -1, false}, 12, 0x1612D, -1, -1, nullptr, 17, 9, 1, 9553.0f},
        {"DAB bytes", {-1, -1, true}, 53, 0, 0, 0, nullptr, 19, 7, 1, 6320.0f},
        {"ATSC", {5807, -1, false}, 10, 0, 64, -1, nullptr, 17, 8, 1, 13427.0f},
        {"annex B type 8", {-1, -1, false}, 8, 3, 0, -1, nullptr, 17, 8, 1, 8950.2001953125f},
        {"annex A", {-1, -1, false}, 6, 2, 0, -1, nullptr, 17, 8, 1, 9042.0f},
        {"annex C", {-1, -1, false}, 6, 1, 0, -1, nullptr, 17, 8, 1, 8969.0f},
        {"T2-MI input", {-1, -1, false}, 51, 1000000, -1, 4, nullptr, 17, 8, 1, 5047.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModPars mp;
        mp.m_HwTypeNumber = c.dev.type;
        mp.m_HwSubType = c.dev.subType;
        mp.m_HwHasAd9789 = c.dev.dac;
        mp.m_Data.m_TxMode = c.txMode;
        // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECT checks below
        // let the loop carry on.
        ASSERT_EQ(mp.SetModControl(c.type, c.x0, c.x1, c.x2, c.rec), KVAPI_OK);
        ModLibPars* lib = mp.GetLibPars();
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(Header(lib).input_format, c.inputFormat);
        EXPECT_EQ(Header(lib).output_format, c.outputFormat);
        EXPECT_FLOAT_EQ(Header(lib).level, c.level);
        // With no hardware rate limits set, the bounds stay wide open, from 0 to the largest
        // 32-bit signed integer.
        EXPECT_EQ(Header(lib).min_rate, 0);
        EXPECT_EQ(Header(lib).max_rate, 2147483647);
    }

    // A hardware modulator takes symbols unless something needs IQ.
    ModPars hw;
    hw.m_HwHasModulator = true;
    ASSERT_EQ(hw.SetModControl(0, 2, 0, -1, nullptr), KVAPI_OK);
    ASSERT_NE(hw.GetLibPars(), nullptr);
    EXPECT_EQ(Header(hw.GetLibPars()).output_format, SIGMD_FMT_BYTES);
    KvCidPars cid;
    cid.m_Enable = true;
    // The block has already been fetched once at this point, so this also checks that a changed
    // setting reaches the next GetLibPars instead of the earlier result being handed out again.
    hw.SetCidPars(cid);
    EXPECT_EQ(Header(hw.GetLibPars()).output_format, SIGMD_FMT_CS16);

    // A pinned hardware rate pins the library's bounds.
    ModPars pinned;
    pinned.m_SampRateHwAbsMax = pinned.m_SampRateHwMax = 20000000;
    // The two maxima are equal, so 20000000 becomes the library's upper bound. The two minima
    // differ (1000000 and 2000000), and the lower bound stays 0.
    pinned.m_SampRateHwAbsMin = 1000000;
    pinned.m_SampRateHwMin = 2000000;
    ASSERT_EQ(pinned.SetModControl(53, 0, 0, 0, nullptr), KVAPI_OK);
    ASSERT_NE(pinned.GetLibPars(), nullptr);
    EXPECT_EQ(Header(pinned.GetLibPars()).max_rate, 20000000);
    EXPECT_EQ(Header(pinned.GetLibPars()).min_rate, 0);

    // A DVB-T bandwidth code without a level on the DAC-less device fails the translation.
    ModPars bad;
    // 4 - 4 leaves bandwidth code 0. SetModControl still accepts it; the error only appears when
    // the block is prepared, so a successful SetModControl does not guarantee a usable block.
    ASSERT_EQ(bad.SetModControl(9, 1, kLibDvbT8k - 4, -1, nullptr), KVAPI_OK);
    EXPECT_EQ(bad.PrepareLibPars(), KVAPI_E_INVALID_BANDWIDTH);
}

TEST(ModParsLibTest, StandardFields)
{
    ModPars atsc;
    ASSERT_EQ(atsc.SetModControl(10, 0, 64, -1, nullptr), KVAPI_OK);
    auto* a = static_cast<atsc_mod_params*>(atsc.GetLibPars()->m_pPars);
    // 1539000000 / 143 is about 10762237.76, the ATSC symbol rate that rounds to 10762238. The
    // neighbouring integer 10762237, set below, is taken literally as 10762237 / 1.
    EXPECT_EQ(a->symbol_rate_num, 1539000000);  // 10762238 keeps the class's exact default
    atsc.SetSymbolRate(10762237);
    a = static_cast<atsc_mod_params*>(atsc.GetLibPars()->m_pPars);
    EXPECT_EQ(a->symbol_rate_num, 10762237);
    EXPECT_EQ(a->symbol_rate_den, 1);

    // Interleaver code 14 passes through unchanged, while 11 and 20 both end up as mode 1.
    for (const auto& [x1, mode] : std::vector<std::pair<int, int>>{{11, 1}, {14, 14}, {20, 1}}) {
        ModPars b;
        ASSERT_EQ(b.SetModControl(6, 3, x1, -1, nullptr), KVAPI_OK);
        EXPECT_EQ(static_cast<qamb_mod_params*>(b.GetLibPars()->m_pPars)->interleave_mode, mode);
    }

    ModPars t;
    // The packed word comes apart into the library's own codes: 64-QAM becomes 2, guard interval
    // 1/32 becomes 0 and 8K becomes 1, while bandwidth code 4 turns into a plain 8 for 8 MHz. The
    // fourth argument, 12, arrives as the cell id.
    ASSERT_EQ(t.SetModControl(9, 6, kLibDvbT8k | 0x200000, 12, nullptr), KVAPI_OK);
    t.SetSfnControl(3, 0);
    auto* d = static_cast<dvbt_mod_params*>(t.GetLibPars()->m_pPars);
    EXPECT_EQ(d->tx_mode, 1);
    EXPECT_EQ(d->constellation, 2);
    EXPECT_EQ(d->code_rate_hp, 4);
    EXPECT_EQ(d->guard_interval, 0);
    EXPECT_EQ(d->cell_id_enabled, 1);
    EXPECT_EQ(d->cell_id, 12);
    EXPECT_EQ(d->dvbh_signalling, 1);
    EXPECT_EQ(d->dvbh_bits_hp, 1);
    EXPECT_EQ(d->bandwidth, 8);
    EXPECT_EQ(d->sfn_sync, 1);

    // A DVB-S TS rate sets the symbol rate, which the settings keep.
    ModPars s;
    ASSERT_EQ(s.SetModControl(0, 2, 0, -1, nullptr), KVAPI_OK);
    // Rate 3/4 carries 2 * 3/4 * 188/204 TS bits per symbol, so 38014706 / 1.38235 is about
    // 27500000.09, which is rounded to 27500000.
    s.SetTsRate(KvFraction(38014706, 1));
    auto* ds = static_cast<dvbs_mod_params*>(s.GetLibPars()->m_pPars);
    EXPECT_EQ(ds->symbol_rate, 27500000);
    EXPECT_EQ(s.m_Data.m_SymRate, 27500000);

    // DTMB nibbles: bandwidth 2, code rate 1, constellation 1, frame header 2, interleaver 0.
    ModPars dt;
    // The settings count these codes from 1 and the library from 0, so each comes out one lower:
    // code rate 1 becomes 0, header 2 becomes 1, and interleaver 0 becomes -1. The lowest nibble,
    // 2, means 6 MHz.
    ASSERT_EQ(dt.SetModControl(48, 0x10021102, -1, -1, nullptr), KVAPI_OK);
    auto* pd = static_cast<dtmb_params*>(dt.GetLibPars()->m_pPars);
    EXPECT_EQ(pd->bandwidth, 6);
    EXPECT_EQ(pd->code_rate, 0);
    EXPECT_EQ(pd->constellation, 0);
    EXPECT_EQ(pd->header_mode, 1);
    EXPECT_EQ(pd->interleaver_mode, -1);
    EXPECT_EQ(pd->pn_phase_change, 0);
    EXPECT_EQ(pd->carrier_mode, 1);

    KvCmmbPars cm;
    cm.Init();
    cm.m_Pid = 0x100;
    cm.m_Id1 = 5;
    // Only the low seven bits of this id survive, so 0xFF is expected back as 0x7F.
    cm.m_Id2 = 0xFF;
    ModPars c;
    ASSERT_EQ(c.SetModControl(50, -1, -1, -1, &cm), KVAPI_OK);
    auto* pc = static_cast<cmmb_params*>(c.GetLibPars()->m_pPars);
    EXPECT_EQ(pc->bandwidth_mode, 1);
    EXPECT_EQ(pc->input_rate_num, 5826496);
    // The library rate is in bytes per second, written as bits over 8 so that nothing is rounded.
    // GetTsRate still reports the full bit rate.
    EXPECT_EQ(pc->input_rate_den, 8);
    EXPECT_EQ(pc->pid, 0x100);
    EXPECT_EQ(pc->txid_area, 5);
    EXPECT_EQ(pc->txid_local, 0x7F);
    EXPECT_EQ(c.GetTsRate(0), KvFraction(5826496, 1));

    // T2-MI input: rate, bandwidth 15 as 8 MHz, and both PIDs.
    ModPars mi;
    // The third argument packs the first PID in the low bits, the second from bit 16 up, and bit
    // 29 to switch on the second component. The low nibble of 0x1F is the bandwidth code 15.
    ASSERT_EQ(mi.SetModControl(51, 7000000, (1 << 29) | (0x41 << 16) | 0x40, 0x1F, nullptr), KVAPI_OK);
    auto* p = static_cast<dvbt2_params*>(mi.GetLibPars()->m_pPars);
    EXPECT_EQ(p->t2mi_input, 1);
    EXPECT_EQ(p->t2mi_input_rate.num, 7000000);
    EXPECT_EQ(p->t2mi_input_rate.den, 8);
    EXPECT_EQ(p->comp0.bandwidth, 4);
    EXPECT_EQ(p->comp0.t2mi_in_pid, 0x40);
    EXPECT_EQ(p->two_components, 1);
    EXPECT_EQ(p->comp1.t2mi_in_pid, 0x41);
    EXPECT_EQ(mi.GetBandwidth(), 8000000);
}

// ISDB-S, ISDB-S3 and DRM blocks: the fields the translation sets, and the library opens them.
TEST(ModParsLibTest, IsdbsIsdbs3DrmBlocks)
{
    // The block as prepared, with an output callback the caller would add.
    auto opens = [](ModPars& mp) {
        ModLibPars* lib = mp.GetLibPars();
        if (lib == nullptr)
            return false;
        // Works on a byte copy so that adding the callback leaves the block held by mp untouched.
        // The copy is shallow: any pointers in it still refer to mp's data, so mp must outlive the
        // open call.
        std::vector<uint8_t> block(static_cast<size_t>(lib->m_pClass->params_size));
        std::memcpy(block.data(), lib->m_pPars, block.size());
        auto& h0 = *reinterpret_cast<sigmd_mod_header*>(block.data());
        h0.write_cb = [](void*, const void*, int, const void*) {};
        sigmd_mod_handle* h = sigmd_mod_open(lib->m_pClass, block.data());
        if (h != nullptr)
            sigmd_mod_close(h);
        return h != nullptr;
    };

    // Without custom TMCC the extra parameter picks the input mode; the input stays 204 bytes.
    for (const auto& [x0, mode] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}) {
        ModPars s;
        ASSERT_EQ(s.SetModControl(13, x0, -1, -1, nullptr), KVAPI_OK);
        ASSERT_NE(s.GetLibPars(), nullptr);
        auto* p = static_cast<isdbs_mod_params*>(s.GetLibPars()->m_pPars);
        EXPECT_EQ(p->input_mode, mode);
        EXPECT_EQ(p->h.input_format, SIGMD_FMT_TS204);
        EXPECT_EQ(p->symbol_rate, 28860000);
        EXPECT_TRUE(opens(s));
    }

    // Custom TMCC: mode 2 with the single-stream table's code, TS id and alarm flag; the input
    // format follows the packet size.
    KvIsdbsPars tmcc;
    tmcc.Init();
    tmcc.m_CustomTmcc = true;
    tmcc.m_Modes[0].m_ModCode = 4;
    // Wider than the 16-bit TS id field on purpose: 0x14321 must be cut down to 0x4321.
    tmcc.m_TsId = 0x14321;
    tmcc.m_TmccWord = 1;
    for (const auto& [txMode, format] : std::vector<std::pair<int, int>>{{17, SIGMD_FMT_TS188}, {19, SIGMD_FMT_TS204}}) {
        ModPars s;
        s.m_Data.m_TxMode = txMode;
        ASSERT_EQ(s.SetModControl(13, -1, -1, -1, &tmcc), KVAPI_OK);
        ASSERT_NE(s.GetLibPars(), nullptr);
        auto* p = static_cast<isdbs_mod_params*>(s.GetLibPars()->m_pPars);
        EXPECT_EQ(p->input_mode, 2);
        EXPECT_EQ(p->h.input_format, format);
        EXPECT_EQ(p->modulation, 4);
        EXPECT_EQ(p->ts_id, 0x4321);
        EXPECT_EQ(p->emergency_flag, 1);
        EXPECT_TRUE(opens(s));
    }

    KvIsdbs3Pars s3;
    s3.m_SymRate = 33756100;
    ModPars i3;
    ASSERT_EQ(i3.SetModControl(70, -1, -1, -1, &s3), KVAPI_OK);
    ASSERT_NE(i3.GetLibPars(), nullptr);
    EXPECT_EQ(static_cast<isdbs3_mod_params*>(i3.GetLibPars()->m_pPars)->symbol_rate, 33756100);
    EXPECT_FLOAT_EQ(Header(i3.GetLibPars()).level, 9028.5f);
    EXPECT_TRUE(opens(i3));

    // The mode changes the window length and the bandwidth, 20 kHz against 100 kHz, while the
    // oversampling of 4 and the 192000 Hz library rate stay the same.
    for (const auto& [mode, window, bandwidth] : std::vector<std::tuple<int, int, int>>{{0, 32, 20000}, {1, 4, 100000}}) {
        KvDrmPars drm;
        drm.Init();
        drm.m_Mode = mode;
        ModPars m;
        ASSERT_EQ(m.SetModControl(71, -1, -1, -1, &drm), KVAPI_OK);
        ASSERT_NE(m.GetLibPars(), nullptr);
        auto* p = static_cast<drm_mod_params*>(m.GetLibPars()->m_pPars);
        EXPECT_EQ(p->oversampling, 4);
        EXPECT_EQ(p->window_len, window);
        EXPECT_EQ(p->h.input_format, SIGMD_FMT_BYTES);
        EXPECT_EQ(m.GetBandwidth(), bandwidth);
        EXPECT_EQ(m.GetLibSampleRate(), KvFraction(192000, 1));
        EXPECT_TRUE(opens(m));
    }
}

TEST(ModParsLibTest, DvbT2Block)
{
    KvDvbT2Pars r;
    r.Init(3);
    r.m_NumPlps = 2;
    r.m_Plps[1].m_Id = 5;
    r.m_NumComponents = 1;
    r.m_Components[0].Init(3);
    // PLPs are numbered across both components: the first takes 0 and 1, the second 2, 3 and 4, so
    // the last PLP of the second component carries 4.
    r.m_Components[0].m_NumPlps = 3;
    r.m_Components[0].m_T2Profile = 1;
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &r), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    auto* p = static_cast<dvbt2_params*>(lib->m_pPars);
    EXPECT_EQ(p->plp_input_mode, 0);
    EXPECT_EQ(p->two_components, 1);
    ASSERT_EQ(p->comp0.num_plps, 2);
    ASSERT_EQ(p->comp1.num_plps, 3);
    EXPECT_EQ(p->comp0.plps[1].plp_id, 5);
    EXPECT_EQ(p->comp1.plps[2].gse_arg, 4) << "the running index continues over the second component";
    EXPECT_EQ(p->comp1.t2_lite, 1);

    // T2-MI output: formats 8, default rate 72 Mbit/s.
    r.m_NumComponents = 0;
    r.m_T2MiOutput.m_Enabled = true;
    r.m_Plps[0].m_TsRate = 1;  // one PLP with its own rate buffers the input
    // The same ModPars is reused with one component fewer, so the rebuilt block must not keep the
    // second component's PLP pointer from the previous one.
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &r), KVAPI_OK);
    p = static_cast<dvbt2_params*>(mp.GetLibPars()->m_pPars);
    EXPECT_EQ(p->h.output_format, SIGMD_FMT_TS188);
    EXPECT_EQ(p->h.input_format, SIGMD_FMT_TS188);
    EXPECT_EQ(p->comp0.t2mi_rate.num, 72000000);
    EXPECT_EQ(p->comp0.t2mi_rate.den, 8);
    EXPECT_EQ(p->plp_input_mode, 2);
    EXPECT_EQ(p->comp1.plps, nullptr);

    r.m_T2MiOutput.m_Enabled = false;
    r.m_VirtOutput.m_Enabled = true;
    r.m_VirtOutput.m_DataType = 2;
    // SetModControl accepts this virtual output type, but preparing the block fails. GetLibPars
    // must then return null and not the block that was valid before.
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &r), KVAPI_OK);
    EXPECT_EQ(mp.PrepareLibPars(), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(mp.GetLibPars(), nullptr);
}

// Channels are placed symmetrically around the centre, the first at -(n - 1) * spacing / 2 and
// each next one a full spacing higher. For 4 channels at 6 MHz that starts at -9 MHz. With 2
// channels spaced 7 Hz apart, -3.5 is cut to -3 and the next is -3 + 7 = 4, so the spacing stays
// exact.
TEST(ModParsLibTest, MultiChannelOffsetsAndLevels)
{
    const struct
    {
        int n, spacing;
        std::vector<int> offsets;
    } cases[] = {{2, 8000000, {-4000000, 4000000}},
                 {4, 6000000, {-9000000, -3000000, 3000000, 9000000}},
                 {3, 8000000, {-8000000, 0, 8000000}},
                 {2, 7, {-3, 4}}};
    ModPars single;
    ASSERT_EQ(single.SetModControl(9, 1, kLibDvbT8k, -1, nullptr), KVAPI_OK);
    const float level = Header(single.GetLibPars()).level;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ModPars mp;
        ASSERT_EQ(mp.SetModControl(9, 1, kLibDvbT8k, -1, nullptr), KVAPI_OK);
        ASSERT_EQ(mp.SetMultiModConfig(c.n, c.spacing), KVAPI_OK);
        ModLibPars* lib = mp.GetLibPars();
        ASSERT_NE(lib, nullptr);
        ASSERT_EQ(lib->m_pClass, &multi_modulator);
        auto* m = static_cast<multi_mod_params*>(lib->m_pPars);
        ASSERT_EQ(m->channel_count, c.n);
        for (int i = 0; i < c.n; i++) {
            EXPECT_EQ(m->channels[i].cls, &dvbt_modulator);
            EXPECT_EQ(m->channels[i].offset, c.offsets[i]);
            const auto* sub = static_cast<const dvbt_mod_params*>(m->channels[i].params);
            // Dividing each amplitude by the square root of the channel count keeps the summed
            // power at that of a single channel; four channels each run at half level.
            EXPECT_FLOAT_EQ(sub->h.level, level / std::sqrt(static_cast<float>(c.n)));
            EXPECT_EQ(sub->bandwidth, 8);
        }
        EXPECT_EQ(mp.GetTsRate(0).m_den != 0, true);
    }
}

TEST(ModParsLibTest, BandwidthTable)
{
    KvDvbT2Pars t2;
    t2.Init(1);
    t2.m_Bandwidth = 5;
    KvDrmPars drm{7, 0};
    KvAtsc3StltpPars st{1};
    KvCmmbPars cmmb;
    cmmb.Init();
    // Two kinds of failure show up in the wanted values. DVB-T, DTMB and ISDB-T codes without a
    // bandwidth give -1000000, that is -1 scaled by 1 MHz, while DVB-S and an unmatched T2-MI code
    // give a plain -1. Code that tests for failure should therefore check for a negative value,
    // not for -1.
    const struct
    {
        int type, x0, x1, x2;
        const void* rec;
        int want;
    } cases[] = {
        {9, 1, kLibDvbT8k & ~0xF, -1, nullptr, -1000000}, {11, -1, -1, -1, &t2, 10000000},
        {51, 1, -1, 0x1F, nullptr, 8000000},          {51, 1, -1, 7, nullptr, -1},
        {71, -1, -1, -1, &drm, 100000},                {72, -1, -1, -1, &st, 7000000},
        {50, -1, -1, -1, &cmmb, 8000000},              {6, 2, 0, -1, nullptr, 8000000},
        {6, 3, 0, -1, nullptr, 6000000},               {10, 0, 64, -1, nullptr, 6000000},
        {53, 0, 0, 0, nullptr, 1712000},               {48, 0x11111112, -1, -1, nullptr, 6000000},
        {48, 0x11111110, -1, -1, nullptr, -1000000},   {12, 0x1610D, -1, -1, nullptr, -1000000},
        {0, 0, 0, -1, nullptr, -1},
    };
    for (const auto& c : cases) {
        ModPars mp;
        mp.SetModControl(c.type, c.x0, c.x1, c.x2, c.rec);
        EXPECT_EQ(mp.GetBandwidth(), c.want) << c.type;
    }
    KvIqDirectPars iq;
    iq.Init();
    // 10000001 / 2 is not a whole number, so an integer conversion anywhere on the way would show
    // up as a wrong rate.
    iq.m_SampRateNum = 10000001;
    iq.m_SampRateDen = 2;
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(15, 0, 0, 0, &iq), KVAPI_OK);
    EXPECT_EQ(mp.GetOutputSampleRate(), KvFraction(10000001, 2));
}

TEST(ModParsLibTest, RatesOfSymbolRateTypes)
{
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(0, 1, 0, -1, nullptr), KVAPI_OK);
    EXPECT_EQ(mp.GetSymbolRate(), KvFraction(-1, 1));
    // A TS rate of zero is a real value and gives symbol rate 0, unlike the -1 above, which means
    // the rate is not known.
    mp.SetTsRate(KvFraction(0, 1));
    EXPECT_EQ(mp.GetSymbolRate(), KvFraction(0, 1));
    mp.SetSymbolRate(1000000);
    mp.SetModControl(0, 1, 0, -1, nullptr);
    mp.SetSymbolRate(1000000);
    const KvFraction ts = mp.GetTsRate(0);
    const KvFraction spb = mp.GetSymbolsPerTsBit();
    ASSERT_GT(spb, KvFraction(0, 1));
    // Holds exactly only because both factors stay fractions: here ts is 752000000 / 612, about
    // 1228758.17 bit/s, and spb is 612 / 752. Rounding either one would break the equality.
    EXPECT_EQ(ts * spb, KvFraction(1000000, 1));
    // 2/3 of two bits a symbol, less the RS overhead.
    EXPECT_EQ(ts, KvFraction(1000000LL * 2 * 2 * 188, 3 * 204));
    EXPECT_EQ(mp.GetTsByteRate(0), ts / KvFraction(8, 1));

    // 204-byte input: the same symbols carry the same 188-byte TS rate.
    ModPars m204;
    m204.m_Data.m_TxMode = 19;
    ASSERT_EQ(m204.SetModControl(0, 1, 0, -1, nullptr), KVAPI_OK);
    m204.SetSymbolRate(1000000);
    EXPECT_EQ(m204.GetSymbolsPerTsBit(), spb);
    EXPECT_EQ(m204.GetTsRate(0), ts);
    // Feeds the computed TS rate back in, so the two conversions must be exact inverses for
    // 204-byte input as well.
    m204.SetTsRate(ts);
    EXPECT_EQ(m204.GetSymbolRate(), KvFraction(1000000, 1));

    // OFDM: the TS rate comes from the library, and is cached with the prepared block.
    ModPars t;
    ASSERT_EQ(t.SetModControl(9, 1, kLibDvbT8k, -1, nullptr), KVAPI_OK);
    // An 8K symbol at 1/32 guard has 8448 samples at 64/7 MHz, or 924 microseconds. It carries
    // 6048 * 6 * 2/3 * 188/204, about 22294.6 TS bits, which gives 24128342 bit/s.
    EXPECT_EQ(t.GetTsRate(0).Round(), 24128342);
    EXPECT_EQ(t.GetSymbolRate(), KvFraction(-1, 1));
    EXPECT_EQ(t.GetLibSampleRate(), KvFraction(64000000, 7));
    EXPECT_EQ(t.GetLibOutputUnitBits(), 32);
    EXPECT_EQ(t.GetLibStreamCount(), 1);
}

TEST(ModParsLibTest, HardwareDataPath)
{
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(9, 1, kLibDvbT8k, -1, nullptr), KVAPI_OK);
    mp.m_HwIqFormats = 0;  // nothing the hardware takes
    // The failing call still changes state: the data mode is set to 1 and the format code to -1,
    // so callers have to look at the return code before using either.
    EXPECT_EQ(mp.SetHwDataPath(true), KVAPI_E_INTERNAL);
    EXPECT_EQ(mp.m_HwDataMode, 1);
    EXPECT_EQ(mp.m_HwFormatCode, -1);
    mp.m_HwIqFormats = 1;
    EXPECT_EQ(mp.SetHwDataPath(true), KVAPI_OK);
    EXPECT_EQ(mp.m_HwFormatCode, 13);

    ModPars q;
    ASSERT_EQ(q.SetModControl(6, 1, 0, -1, nullptr), KVAPI_OK);
    EXPECT_EQ(q.SetHwDataPath(false), KVAPI_OK);
    EXPECT_EQ(q.m_HwDataMode, 4);
    EXPECT_EQ(q.m_HwFormatCode, 6);
    // Only the hardware modulator flag changes between the two checks, and it alone flips the
    // answer for this annex C setup with an unknown rate.
    q.m_HwHasModulator = true;
    EXPECT_FALSE(q.UsesSwModEngine(KvFraction(-1, 1)));
    q.m_HwHasModulator = false;
    EXPECT_TRUE(q.UsesSwModEngine(KvFraction(-1, 1)));
}
