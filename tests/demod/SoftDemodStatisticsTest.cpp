// Lock state, measurement history and statistics of the software demodulator, with the
// library's per-standard queries answered from prepared records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Demod/BasicSwDemod.h"
#include "Demod/SoftDemodQueries.h"
#include "Demod/SoftDemodulation.h"

using namespace Kvapi;

namespace {

struct StInstance {
    sigmd_demod_instance base;
};
sigmd_demod_instance* StOpen(const sigmd_demod_class* dc, void*)
{
    auto* s = new StInstance;
    s->base.dc = dc;
    return &s->base;
}
int StWrite(sigmd_demod_instance*, const void*, int length) { return length; }
void StClose(sigmd_demod_instance* s) { delete reinterpret_cast<StInstance*>(s); }
int g_stHandle = 0;
void* StPlpOpen(sigmd_demod_instance*, int, int, int) { return &g_stHandle; }
void StPlpClose(sigmd_demod_instance*, void*) {}
const sigmd_demod_class kStClass = {4096, nullptr, StOpen, StWrite, nullptr, StClose,
                                    nullptr, StPlpOpen, StPlpClose, nullptr, nullptr};
sigmd_demod_instance* StOpenFails(const sigmd_demod_class*, void*) { return nullptr; }
const sigmd_demod_class kStFailClass = {4096, nullptr, StOpenFails, StWrite, nullptr, StClose,
                                        nullptr, nullptr, nullptr, nullptr, nullptr};

// What the library would answer.
struct StLib {
    dvbs_demod_info dvbs{};
    dvbc_demod_info dvbc{};
    qamb_demod_info j83b{};
    dvbt_demod_info dvbt{};
    atsc_demod_info atsc{};
    dvbt2_demod_info t2{};
    std::vector<dvbt2_plp_info> t2Plps;
    isdbt_demod_info isdbt{};
    dvbs2_demod_info s2{};
    dvbc2_demod_info c2{};
    std::vector<dvbc2_plp_info> c2Plps;
    dab_demod_info dab{};
    atsc3_demod_info a3{};
    std::vector<dab_tii_info> tii;
    dvbt2_l1_record* t2L1 = nullptr;
    atsc3_l1_info* a3L1 = nullptr;
    int allocs = 0, frees = 0, l1Gets = 0, l1Frees = 0;
    std::vector<std::pair<int, int>> resets;  // flags, PLP
};
StLib* g_st = nullptr;

template <class T>
T* StCopy(const std::vector<T>& v)
{
    if (v.empty())
        return nullptr;
    auto* p = static_cast<T*>(std::malloc(sizeof(T) * v.size()));
    std::memcpy(static_cast<void*>(p), v.data(), sizeof(T) * v.size());
    ++g_st->allocs;
    return p;
}

const SoftDemodLibQueries& StQueries()
{
    static const SoftDemodLibQueries q = [] {
        SoftDemodLibQueries t;
        t.m_DvbS = [](sigmd_demod_instance*, dvbs_demod_info* i) { *i = g_st->dvbs; };
        t.m_DvbC = [](sigmd_demod_instance*, dvbc_demod_info* i) { *i = g_st->dvbc; };
        t.m_J83b = [](sigmd_demod_instance*, qamb_demod_info* i) { *i = g_st->j83b; };
        t.m_DvbT = [](sigmd_demod_instance*, dvbt_demod_info* i) { *i = g_st->dvbt; };
        t.m_Atsc = [](sigmd_demod_instance*, atsc_demod_info* i) { *i = g_st->atsc; };
        t.m_DvbT2 = [](sigmd_demod_instance*, dvbt2_demod_info* i) {
            *i = g_st->t2;
            i->num_plps = int32_t(g_st->t2Plps.size());
            i->plps = StCopy(g_st->t2Plps);
        };
        t.m_Isdbt = [](sigmd_demod_instance*, isdbt_demod_info* i) { *i = g_st->isdbt; };
        t.m_DvbS2 = [](sigmd_demod_instance*, dvbs2_demod_info* i) { *i = g_st->s2; };
        t.m_DvbC2 = [](sigmd_demod_instance*, dvbc2_demod_info* i) {
            std::memcpy(static_cast<void*>(i), &g_st->c2, sizeof(*i));
            const int32_t n = int32_t(g_st->c2Plps.size());
            dvbc2_plp_info* arr = StCopy(g_st->c2Plps);
            std::memcpy(reinterpret_cast<uint8_t*>(i) + offsetof(dvbc2_demod_info, nb_plps), &n, 4);
            std::memcpy(reinterpret_cast<uint8_t*>(i) + offsetof(dvbc2_demod_info, plps), &arr, sizeof(arr));
        };
        t.m_Dab = [](sigmd_demod_instance*, dab_demod_info* i) { *i = g_st->dab; };
        t.m_Atsc3 = [](sigmd_demod_instance*, atsc3_demod_info* i) { *i = g_st->a3; };
        t.m_DabSubch = [](sigmd_demod_instance*, void*, dab_subch_info* i) { *i = dab_subch_info{}; };
        t.m_DabTii = [](sigmd_demod_instance*, dab_tii_info** out) {
            *out = StCopy(g_st->tii);
            return int(g_st->tii.size());
        };
        t.m_T2TxSig = [](sigmd_demod_instance*, dvbt2_txsig_entry** out) {
            *out = nullptr;
            return 0;
        };
        t.m_T2GetL1 = [](sigmd_demod_instance*) {
            g_st->l1Gets += g_st->t2L1 != nullptr;
            return g_st->t2L1;
        };
        t.m_T2FreeL1 = [](dvbt2_l1_record*) { ++g_st->l1Frees; };
        t.m_C2GetL1 = [](sigmd_demod_instance*) -> dvbc2_l1_part2* { return nullptr; };
        t.m_C2FreeL1 = [](dvbc2_l1_part2*) { ++g_st->l1Frees; };
        t.m_A3GetL1 = [](sigmd_demod_instance*) {
            g_st->l1Gets += g_st->a3L1 != nullptr;
            return g_st->a3L1;
        };
        t.m_A3FreeL1 = [](atsc3_l1_info*) { ++g_st->l1Frees; };
        t.m_T2Reset = [](sigmd_demod_instance*, int f, int plp) { g_st->resets.emplace_back(f, plp); };
        t.m_C2Reset = t.m_T2Reset;
        t.m_A3Reset = t.m_T2Reset;
        t.m_Free = [](void* p) {
            ++g_st->frees;
            std::free(p);
        };
        return t;
    }();
    return q;
}

KvDemodPars StPars(int type, int annex = 1)
{
    KvDemodPars p;
    p.SetModType(type);
    if (auto* q = p.GetQamPars()) {
        q->m_Annex = annex;
        q->m_SymRate = 6900000;
    }
    if (auto* t = p.GetDvbTPars())
        t->m_Bandwidth = 4;
    return p;
}

void StSet32(uint32_t (&w)[2], int64_t v)
{
    w[0] = uint32_t(uint64_t(v));
    w[1] = uint32_t(uint64_t(v) >> 32);
}

class SoftDemodStatisticsTest : public ::testing::Test
{
protected:
    void SetUp() override { g_st = &m_lib; }
    void TearDown() override
    {
        m_sd.reset();
        EXPECT_EQ(m_lib.frees, m_lib.allocs);
        EXPECT_EQ(m_lib.l1Frees, m_lib.l1Gets);
        g_st = nullptr;
    }
    SoftDemodulation& Open(int type, int annex = 1)
    {
        m_sd = std::make_unique<SoftDemodulation>(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
        m_sd->SetDemodClassOverride(&kStClass);
        m_sd->SetLibQueries(&StQueries());
        EXPECT_EQ(m_sd->SetDemodControl(StPars(type, annex), false, 0, 8e6, 1), KVAPI_OK);
        return *m_sd;
    }
    KvStatistic Stat(int id, int index = -1)
    {
        std::vector<KvStatistic> v(1, KvStatistic(id));
        v[0].m_IdXtra[0] = index;
        EXPECT_EQ(m_sd->GetStatistics(v), KVAPI_OK);
        return v[0];
    }
    double Rate(int id, int index, KVAPI_RESULT want = KVAPI_OK)
    {
        const KvStatistic st = Stat(id, index);
        EXPECT_EQ(st.m_Result, want) << "statistic " << id << " index " << index;
        double v = -1;
        if (st.m_Result == KVAPI_OK)
            st.GetValue(v);
        return v;
    }
    StLib m_lib;
    std::unique_ptr<SoftDemodulation> m_sd;
};

} // namespace

TEST_F(SoftDemodStatisticsTest, LockRulePerStandard)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        int type, annex;
        void (*prepare)(StLib&, float nan);
        bool locked;
    };
    const Case cases[] = {
        {"DVB-S", 0, 0, [](StLib& l, float) { l.dvbs.locked = 1; }, true},
        {"DVB-S NaN MER", 0, 0, [](StLib& l, float n) { l.dvbs.locked = 1, l.dvbs.mer_valid = 1, l.dvbs.mer_db = n; },
         false},
        {"DVB-C", 6, 2, [](StLib& l, float) { l.dvbc.locked = 1; }, true},
        {"DVB-C NaN MER", 6, 1, [](StLib& l, float n) { l.dvbc.locked = 1, l.dvbc.mer_valid = 1, l.dvbc.mer_db = n; },
         false},
        {"annex B sync", 6, 3, [](StLib& l, float) { l.j83b.mpeg_sync = 1; }, true},
        {"annex B FEC only", 6, 3, [](StLib& l, float) { l.j83b.fec_sync = 1; }, false},
        {"DVB-T", 9, 0, [](StLib& l, float) { l.dvbt.tps_locked = 1; }, true},
        {"DVB-T NaN MER", 9, 0,
         [](StLib& l, float n) { l.dvbt.tps_locked = 1, l.dvbt.mer_data_valid = 1, l.dvbt.mer_data = n; }, false},
        {"ATSC", 10, 0, [](StLib& l, float) { l.atsc.locked = 1; }, true},
        {"DVB-T2 P1", 11, 0, [](StLib& l, float) { l.t2.p1_lock = 1; }, true},
        {"DVB-T2 L1 only", 11, 0, [](StLib& l, float) { l.t2.l1_post_lock = 1; }, false},
        {"ISDB-T", 12, 0, [](StLib& l, float) { l.isdbt.tmcc_locked = 1; }, true},
        {"DVB-S2", 32, 0, [](StLib& l, float) { l.s2.locked = 1; }, true},
        {"DVB-S2 NaN MER", 32, 0, [](StLib& l, float n) { l.s2.locked = 1, l.s2.mer_valid = 1, l.s2.mer_db = n; },
         false},
        {"DVB-C2 stage 1", 52, 0, [](StLib& l, float) { l.c2.state = 1; }, true},
        {"DAB", 53, 0, [](StLib& l, float) { l.dab.locked = 1; }, true},
        {"ATSC 3.0 bootstrap", 69, 0, [](StLib& l, float) { l.a3.lock_state = 1; }, true},
        {"ATSC 3.0 searching", 69, 0, [](StLib&, float) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_lib = StLib{};
        c.prepare(m_lib, nan);
        SoftDemodulation& sd = Open(c.type, c.annex);
        EXPECT_EQ(sd.IsLocked(), c.locked);
        bool lock = !c.locked;
        const KvStatistic st = Stat(512);
        EXPECT_EQ(st.m_Result, KVAPI_OK);
        st.GetValue(lock);
        EXPECT_EQ(lock, c.locked);
        ASSERT_EQ(sd.StopDemod(), KVAPI_OK);
        EXPECT_FALSE(sd.IsLocked());
    }
}

TEST_F(SoftDemodStatisticsTest, StatusOfTheFrontFollowsLockAndPacketSize)
{
    m_lib.isdbt.tmcc_locked = 1;
    BasicSwDemod d(nullptr, -1, nullptr, nullptr);
    d.SoftDemod().SetDemodClassOverride(&kStClass);
    d.SoftDemod().SetLibQueries(&StQueries());
    KvDemodPars p;
    p.SetModType(12);
    p.GetIsdbtPars()->m_Bandwidth = 48;
    ASSERT_EQ(d.SetDemodControl(p, false, 0, 8e6, 1), KVAPI_OK);
    EXPECT_EQ(d.GetPacketSize(), 204);
    int s[6] = {};
    ASSERT_EQ(d.GetStatus(s[0], s[1], s[2], s[3], s[4], s[5]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(s, s + 6), (std::vector<int>{3, 0, 1, -1, 1, -1}));
    int l[3] = {};
    ASSERT_EQ(d.GetLockState(l[0], l[1], l[2]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(l, l + 3), (std::vector<int>{1, 1, -1}));
    m_lib.isdbt.tmcc_locked = 0;
    ASSERT_EQ(d.GetStatus(s[0], s[1], s[2], s[3], s[4], s[5]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(s, s + 6), (std::vector<int>{0, 0, 0, -1, 0, -1}));
}

// Refresh k (1-based) sees 100k packets, k*k corrected bits and k uncorrectable.
TEST_F(SoftDemodStatisticsTest, DvbcWindowHoldsTheLast49Snapshots)
{
    SoftDemodulation& sd = Open(6, 2);
    m_lib.dvbc.locked = 1;
    sd.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(259, 0), 1.0);  // one snapshot: no progress
    for (int k = 2; k <= 60; ++k) {
        m_lib.dvbc.packets = 100 * k;
        m_lib.dvbc.rs_corrected_bits = int64_t(k) * k;
        m_lib.dvbc.rs_uncorrectable = k;
        sd.RefreshStatus();
    }
    // Oldest kept: refresh 12.
    const KvStatistic ber = Stat(259, 7);
    ASSERT_EQ(ber.m_Result, KVAPI_OK);
    EXPECT_EQ(ber.m_IdXtra[0], 0);
    double v = 0;
    ber.GetValue(v);
    EXPECT_DOUBLE_EQ(v, double(60 * 60 - 12 * 12) / (1504.0 * 100 * 48));
    EXPECT_DOUBLE_EQ(Rate(264, 0), 48.0 / 4800);
    EXPECT_EQ(Stat(260, 0).m_Result, KVAPI_E_NOT_SUPPORTED);
    // Counters that restarted: a negative difference reads 1.0.
    m_lib.dvbc.rs_corrected_bits = 0;
    sd.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(259, 0), 1.0);
    // Lost lock: the history is gone at once.
    m_lib.dvbc.locked = 0;
    sd.RefreshStatus();
    Rate(259, 0, KVAPI_E_NOT_FOUND);
    EXPECT_EQ(sd.RefreshCount(), 62);
}

TEST_F(SoftDemodStatisticsTest, HistoryKeysPerStandard)
{
    // DVB-S2 keeps key 0 while unlocked; only index 0 names it.
    SoftDemodulation& s2 = Open(32);
    s2.RefreshStatus();
    m_lib.s2.fec.frames = 0;
    s2.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(278, 0), 1.0);
    Rate(278, -1, KVAPI_E_NOT_FOUND);
    m_lib.s2.fec.frames = 1000;
    m_lib.s2.fec.frames_failed = 10;
    m_lib.s2.fec.data_bits = 1000000;
    m_lib.s2.fec.raw_bit_errors = 500;
    m_lib.s2.fec.corrected_bits = 250;
    s2.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(278, 0), 0.01);
    EXPECT_DOUBLE_EQ(Rate(270, 0), 0.0005);
    EXPECT_DOUBLE_EQ(Rate(257, 0), 0.00025);
    EXPECT_DOUBLE_EQ(Rate(269, 0), 0.00025);

    // DVB-T2: one key per listed PLP; a PLP that goes loses its key.
    SoftDemodulation& t2 = Open(11);
    m_lib.t2.l1_post_lock = 1;
    m_lib.t2Plps.resize(2);
    m_lib.t2Plps[0].plp_id = 3;
    m_lib.t2Plps[1].plp_id = 9;
    t2.RefreshStatus();
    StSet32(m_lib.t2Plps[1].stats.blocks, 200);
    StSet32(m_lib.t2Plps[1].stats.uncorrectable, 5);
    t2.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(278, 9), 5.0 / 200);
    EXPECT_DOUBLE_EQ(Rate(278, 3), 1.0);
    m_lib.t2Plps.resize(1);
    t2.RefreshStatus();
    Rate(278, 9, KVAPI_E_NOT_FOUND);
    Rate(264, 3, KVAPI_E_NOT_SUPPORTED);

    // ISDB-T: layer bits; only valid layers have a key.
    SoftDemodulation& isdbt = Open(12);
    m_lib.isdbt.tmcc_locked = 1;
    m_lib.isdbt.layer_stats[0].active = 1;
    m_lib.isdbt.layer_stats[0].ts_locked = 1;
    isdbt.RefreshStatus();
    StSet32(m_lib.isdbt.layer_stats[0].viterbi_bits, 4000);
    StSet32(m_lib.isdbt.layer_stats[0].viterbi_errors, 40);
    StSet32(m_lib.isdbt.layer_stats[0].packets, 10);
    StSet32(m_lib.isdbt.layer_stats[0].rs_corrected_bits, 1504);
    isdbt.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(260, 1), 0.01);
    EXPECT_DOUBLE_EQ(Rate(259, 1), 0.1);
    Rate(259, 3, KVAPI_E_INVALID_PARS);
    Rate(259, 4, KVAPI_E_NOT_FOUND);

    // DAB: the ensemble key has Viterbi counters but no outer decoder.
    SoftDemodulation& dab = Open(53);
    m_lib.dab.locked = 1;
    dab.RefreshStatus();
    StSet32(m_lib.dab.fic_bits, 1000);
    StSet32(m_lib.dab.fic_bit_errors, 3);
    dab.RefreshStatus();
    Rate(258, -1, KVAPI_E_NOT_LOCKED);
    EXPECT_DOUBLE_EQ(Rate(260, -1), 0.003);

    // DVB-S: an unlocked refresh drops the key.
    SoftDemodulation& dvbs = Open(0);
    dvbs.RefreshStatus();
    Rate(259, 0, KVAPI_E_NOT_FOUND);
    m_lib.dvbs.locked = 1;
    dvbs.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(259, 0), 1.0);
}

TEST_F(SoftDemodStatisticsTest, ScalarValuesTheirScalingAndResults)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        int type;
        void (*prepare)(StLib&, float nan);
        int id, index;
        KVAPI_RESULT result;
        double value;  // read by the statistic's type
    };
    const Case cases[] = {
        {"DVB-S MER not measured", 0, [](StLib& l, float) { l.dvbs.locked = 1; }, 262, -1,
         KVAPI_E_NOT_INITIALIZED, 0},
        {"DVB-S MER unlocked", 0, [](StLib&, float) {}, 262, -1, KVAPI_E_NOT_LOCKED, 0},
        {"DVB-S MER", 0, [](StLib& l, float) { l.dvbs.locked = 1, l.dvbs.mer_valid = 1, l.dvbs.mer_db = 12.37f; },
         262, -1, KVAPI_OK, 123},
        {"DVB-S2 MER ISI 1", 32, [](StLib& l, float) { l.s2.locked = 1; }, 262, 1, KVAPI_E_INVALID_ISI, 0},
        {"DVB-S2 MER ISI -1", 32, [](StLib& l, float) { l.s2.locked = 1, l.s2.mer_valid = 1, l.s2.mer_db = 200.0f; },
         262, -1, KVAPI_OK, 2000},
        {"DVB-S2 SNR from PL", 32,
         [](StLib& l, float) { l.s2.locked = 1, l.s2.pl_mer_valid = 1, l.s2.pl_mer_db = -3.25f; }, 263, 0, KVAPI_OK,
         -32},
        {"ATSC NaN MER", 10, [](StLib& l, float n) { l.atsc.locked = 1, l.atsc.snr_valid = 1, l.atsc.snr_db = n; },
         262, -1, KVAPI_OK, -1},
        {"ATSC huge MER", 10, [](StLib& l, float) { l.atsc.locked = 1, l.atsc.snr_valid = 1, l.atsc.snr_db = 3e8f; },
         262, -1, KVAPI_OK, -1},
        {"ATSC SNR", 10, [](StLib& l, float) { l.atsc.locked = 1; }, 263, -1, KVAPI_E_NOT_SUPPORTED, 0},
        {"DVB-T SNR", 9,
         [](StLib& l, float) { l.dvbt.tps_locked = 1, l.dvbt.mer_pilots_valid = 1, l.dvbt.mer_pilots = 25.0f; }, 263,
         -1, KVAPI_OK, 250},
        {"DVB-T CNR", 9, [](StLib& l, float) { l.dvbt.tps_locked = 1; }, 261, -1, KVAPI_E_NOT_SUPPORTED, 0},
        {"DVB-C rate offset", 6, [](StLib& l, float) { l.dvbc.locked = 1, l.dvbc.rate_offset = 2.5e-5f; }, 268, -1,
         KVAPI_OK, 25.0},
        {"DVB-C frequency", 6, [](StLib& l, float) { l.dvbc.locked = 1, l.dvbc.freq_offset_hz = -1250.5f; }, 267, -1,
         KVAPI_OK, -1250.5},
        {"DVB-C frequency unlocked", 6, [](StLib&, float) {}, 267, -1, KVAPI_E_NOT_LOCKED, 0},
        {"DVB-T2 PLP MER", 11,
         [](StLib& l, float) {
             l.t2.p1_lock = 1;
             l.t2Plps.resize(2);
             l.t2Plps[1].plp_id = 4, l.t2Plps[1].mer_valid = 1, l.t2Plps[1].mer = 18.06f;
         },
         262, 4, KVAPI_OK, 180},
        {"DVB-T2 PLP not listed", 11,
         [](StLib& l, float) {
             l.t2.p1_lock = 1;
             l.t2Plps.resize(1);
         },
         262, 4, KVAPI_E_NOT_LOCKED, 0},
        {"DVB-T2 relock count saturates", 11,
         [](StLib& l, float) {
             l.t2.p1_lock = 1;
             StSet32(l.t2.reacquisitions, 3000000000LL);
         },
         10, -1, KVAPI_OK, 2147483647},
        {"DVB-T2 L1-post errors", 11,
         [](StLib& l, float) {
             l.t2.p1_lock = 1;
             StSet32(l.t2.l1_post_crc_errors, 17);
         },
         13, -1, KVAPI_OK, 17},
        {"DVB-T2 T2-MI unlocked", 11, [](StLib&, float) {}, 11, -1, KVAPI_E_NOT_LOCKED, 0},
        {"ATSC 3.0 L1-Detail errors", 69,
         [](StLib& l, float) {
             l.a3.lock_state = 2;
             l.a3.l1d_crc_error_count = 5;
         },
         32, -1, KVAPI_OK, 5},
        {"ATSC 3.0 SNR", 69, [](StLib& l, float) { l.a3.lock_state = 2, l.a3.mer_valid = 1, l.a3.mer = 21.0f; }, 263,
         -1, KVAPI_OK, 210},
        {"DAB sample offset", 53, [](StLib& l, float) { l.dab.locked = 1; }, 268, -1, KVAPI_E_NOT_SUPPORTED, 0},
        {"DVB-S relock count", 0, [](StLib& l, float) { l.dvbs.locked = 1; }, 10, -1, KVAPI_E_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_lib = StLib{};
        c.prepare(m_lib, nan);
        Open(c.type);
        const KvStatistic st = Stat(c.id, c.index);
        ASSERT_EQ(st.m_Result, c.result);
        if (c.result != KVAPI_OK)
            continue;
        if (st.m_ValueType == KvStatistic::kInt) {
            int v = 0;
            st.GetValue(v);
            EXPECT_EQ(v, int(c.value));
        } else {
            double v = 0;
            st.GetValue(v);
            EXPECT_NEAR(v, c.value, 1e-3);
        }
    }
    // Parameters set but no library demodulator: not locked, and Lock is false.
    m_lib = StLib{};
    m_lib.dvbs.locked = 1;
    m_sd = std::make_unique<SoftDemodulation>(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
    m_sd->SetDemodClassOverride(&kStFailClass);
    m_sd->SetLibQueries(&StQueries());
    KvDemodPars dvbs = StPars(0);
    dvbs.GetDvbSPars()->m_SymRate = 1000000;
    ASSERT_EQ(m_sd->SetDemodControl(dvbs, false, 0, 8e6, 1), KVAPI_E_INTERNAL);
    const KvStatistic lock = Stat(512);
    EXPECT_EQ(lock.m_Result, KVAPI_OK);
    bool locked = true;
    lock.GetValue(locked);
    EXPECT_FALSE(locked);
    EXPECT_EQ(Stat(262).m_Result, KVAPI_E_NOT_LOCKED);
    m_sd->RefreshStatus();
    EXPECT_EQ(m_sd->RefreshCount(), 0);
    // Stopped, the parameters are gone and so is the standard.
    Open(0);
    ASSERT_EQ(m_sd->StopDemod(), KVAPI_OK);
    EXPECT_EQ(Stat(512).m_Result, KVAPI_E_NOT_SUPPORTED);
}

TEST_F(SoftDemodStatisticsTest, SupportedListsAndArrayForms)
{
    const struct {
        int type;
        size_t count;
        int third;  // the second entry after Lock
    } lists[] = {{0, 10, 258}, {6, 7, 259}, {10, 7, 259}, {9, 12, 258}, {11, 19, 257}, {12, 12, 258},
                 {33, 12, 257}, {52, 18, 257}, {53, 12, 258}, {69, 15, 31}};
    for (const auto& l : lists) {
        SCOPED_TRACE(l.type);
        SoftDemodulation& sd = Open(l.type);
        std::vector<KvStatistic> v;
        ASSERT_EQ(sd.GetSupportedStatisticsV(v), KVAPI_OK);
        ASSERT_EQ(v.size(), l.count);
        EXPECT_EQ(v[0].m_StatisticId, 512);
        EXPECT_EQ(v[0].m_IdXtra[0], -1);
        EXPECT_EQ(v[1].m_StatisticId, 262);
        EXPECT_EQ(v[2].m_StatisticId, l.third);
        EXPECT_EQ(v[0].m_ValueType, KvStatistic::kBool);
    }
    SoftDemodulation& t2 = Open(11);
    std::vector<KvStatistic> v;
    ASSERT_EQ(t2.GetSupportedStatisticsV(v), KVAPI_OK);
    const int want[] = {512, 262, 257, 269, 270, 770, 13, 12, 782, 278, 267, 772, 773, 774, 775, 10, 268, 263, 11};
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(v[i].m_StatisticId, want[i]) << i;
    EXPECT_EQ(v[1].m_IdXtra[0], 3);
    EXPECT_EQ(v[5].m_IdXtra[0], -1);

    KvStatistic small[3];
    small[0].m_StatisticId = 99;
    int count = 3;
    EXPECT_EQ(t2.GetSupportedStatistics(count, small), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 19);
    EXPECT_EQ(small[0].m_StatisticId, 99);
    std::vector<KvStatistic> room(19);
    count = 19;
    ASSERT_EQ(t2.GetSupportedStatistics(count, room.data()), KVAPI_OK);
    EXPECT_EQ(room[18].m_StatisticId, 11);

    EXPECT_EQ(t2.GetStatisticsN(2, nullptr), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(t2.GetStatisticsN(0, nullptr), KVAPI_OK);
    KvStatistic two[2] = {KvStatistic(512), KvStatistic(263)};
    ASSERT_EQ(t2.GetStatisticsN(2, two), KVAPI_OK);
    EXPECT_EQ(two[0].m_Result, KVAPI_OK);
    EXPECT_EQ(two[1].m_Result, KVAPI_E_NOT_LOCKED);

    SoftDemodulation none(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(none.GetSupportedStatisticsV(v), KVAPI_E_NOT_IMPLEMENTED);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].m_StatisticId, 512);
    count = 5;
    EXPECT_EQ(none.GetSupportedStatistics(count, room.data()), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(count, 1);
}
