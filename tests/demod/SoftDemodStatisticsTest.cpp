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

// base has to stay the first member. StOpen hands out the address of base and StClose casts that
// same pointer back to StInstance before deleting it, which works because both addresses are
// equal.
struct StInstance {
    sigmd_demod_instance base;
};
sigmd_demod_instance* StOpen(const sigmd_demod_class* dc, void*)
{
    auto* s = new StInstance;
    s->base.dc = dc;
    return &s->base;
}
// Returning the full length reports the whole block as consumed, so a caller sees no short write.
int StWrite(sigmd_demod_instance*, const void*, int length) { return length; }
void StClose(sigmd_demod_instance* s) { delete reinterpret_cast<StInstance*>(s); }
// Its address serves as a non-null PLP handle. Nothing is allocated for a PLP, so StPlpClose has
// nothing to release.
int g_stHandle = 0;
void* StPlpOpen(sigmd_demod_instance*, int, int, int) { return &g_stHandle; }
void StPlpClose(sigmd_demod_instance*, void*) {}
const sigmd_demod_class kStClass = {4096, nullptr, StOpen, StWrite, nullptr, StClose,
                                    nullptr, StPlpOpen, StPlpClose, nullptr, nullptr};
// Stands for a library that cannot create a demodulator. The tests use it to reach the states in
// which parameters were given but no instance exists.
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
    // The PLP lists live apart from their records: the DVB-T2, DVB-C2 and ATSC 3.0 queries
    // overwrite the record's own count and array pointer with a copy of these vectors. Setting
    // num_plps or plps in the record itself has no effect.
    std::vector<dvbt2_plp_info> t2Plps;
    isdbt_demod_info isdbt{};
    dvbs2_demod_info s2{};
    dvbc2_demod_info c2{};
    std::vector<dvbc2_plp_info> c2Plps;
    dab_demod_info dab{};
    atsc3_demod_info a3{};
    std::vector<atsc3_plp_info> a3Plps;
    std::vector<dab_tii_info> tii;
    // Null means that no layer-one record is available yet. The tests point this at a local
    // variable, so the free callbacks count the call and release nothing.
    dvbt2_l1_record* t2L1 = nullptr;
    atsc3_l1_info* a3L1 = nullptr;
    // These four form two balances that TearDown checks: list copies handed out against copies
    // released, and layer-one records fetched against records returned.
    int allocs = 0, frees = 0, l1Gets = 0, l1Frees = 0;
    std::vector<std::pair<int, int>> resets;  // flags, PLP
};
// The lambdas in StQueries capture nothing, so this global is how they reach the running test's
// record. SetUp sets it and TearDown clears it once the demodulator is gone.
StLib* g_st = nullptr;

// Hands out a list the way the stub library does, as a malloc block the receiver must give back
// through m_Free. An empty list yields null and is not counted. Since m_Free counts each call,
// even one for null, releasing an empty list would upset the balance in TearDown.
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
    // Built once and shared by the tests. This works because the lambdas look up g_st at call
    // time, so a change a test makes to its record shows in the next query without installing the
    // table again.
    static const SoftDemodLibQueries q = [] {
        SoftDemodLibQueries t;
        t.m_DvbS = [](sigmd_demod_instance*, dvbs_demod_info* i) { *i = g_st->dvbs; };
        t.m_DvbC = [](sigmd_demod_instance*, dvbc_demod_info* i) { *i = g_st->dvbc; };
        t.m_J83b = [](sigmd_demod_instance*, qamb_demod_info* i) { *i = g_st->j83b; };
        t.m_DvbT = [](sigmd_demod_instance*, dvbt_demod_info* i) { *i = g_st->dvbt; };
        t.m_Atsc = [](sigmd_demod_instance*, atsc_demod_info* i) { *i = g_st->atsc; };
        t.m_DvbT2 = [](sigmd_demod_instance*, dvbt2_demod_info* i) {
            *i = g_st->t2;
            // Must follow the copy of the whole record, which would otherwise put the record's own
            // count and pointer back.
            i->num_plps = int32_t(g_st->t2Plps.size());
            i->plps = StCopy(g_st->t2Plps);
        };
        t.m_Isdbt = [](sigmd_demod_instance*, isdbt_demod_info* i) { *i = g_st->isdbt; };
        t.m_DvbS2 = [](sigmd_demod_instance*, dvbs2_demod_info* i) { *i = g_st->s2; };
        t.m_DvbC2 = [](sigmd_demod_instance*, dvbc2_demod_info* i) {
            // The record is copied as raw bytes first, then the count and the array pointer are
            // written over it at their offsets. Reversing the order would lose the list.
            std::memcpy(static_cast<void*>(i), &g_st->c2, sizeof(*i));
            const int32_t n = int32_t(g_st->c2Plps.size());
            dvbc2_plp_info* arr = StCopy(g_st->c2Plps);
            std::memcpy(reinterpret_cast<uint8_t*>(i) + offsetof(dvbc2_demod_info, nb_plps), &n, 4);
            std::memcpy(reinterpret_cast<uint8_t*>(i) + offsetof(dvbc2_demod_info, plps), &arr, sizeof(arr));
        };
        t.m_Dab = [](sigmd_demod_instance*, dab_demod_info* i) { *i = g_st->dab; };
        t.m_Atsc3 = [](sigmd_demod_instance*, atsc3_demod_info* i) {
            *i = g_st->a3;
            i->num_plps = int32_t(g_st->a3Plps.size());
            i->plps = StCopy(g_st->a3Plps);
        };
        t.m_DabSubch = [](sigmd_demod_instance*, void*, dab_subch_info* i) { *i = dab_subch_info{}; };
        // The list goes out through the pointer and its length through the return value. With no
        // entries the two are null and 0.
        t.m_DabTii = [](sigmd_demod_instance*, dab_tii_info** out) {
            *out = StCopy(g_st->tii);
            return int(g_st->tii.size());
        };
        // No transmitter signatures are ever found, which is why statistic 782 later reads as an
        // empty list with an OK result.
        t.m_T2TxSig = [](sigmd_demod_instance*, dvbt2_txsig_entry** out) {
            *out = nullptr;
            return 0;
        };
        t.m_T2GetL1 = [](sigmd_demod_instance*) {
            // A fetch that returns null is not counted, while the free callback counts each call.
            // The code under test therefore has to return a record exactly when it got one.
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
        // DVB-C2 and ATSC 3.0 share this callback, so the resets of all three standards land in
        // one list in call order. Tests that switch standard clear the list before checking it.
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

// Builds the smallest parameter set the tests need for a modulation type. The QAM and DVB-T
// getters are tested for null, so a type without such a block keeps its defaults. The annex
// matters for type 6 alone, where 3 leads to the annex B record and 1 or 2 to the DVB-C record.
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

// Splits a 64-bit counter into the two 32-bit words of the library records, low word first. For
// example, 5000000000 becomes 705032704 in w[0] and 1 in w[1]. Going through uint64_t keeps the
// shift well defined for negative values too.
void StSet32(uint32_t (&w)[2], int64_t v)
{
    w[0] = uint32_t(uint64_t(v));
    w[1] = uint32_t(uint64_t(v) >> 32);
}

// Owns the prepared record and one demodulator at a time. A test fills m_lib, calls Open, and
// reads results through Stat or Rate; history-based statistics also need RefreshStatus calls in
// between.
class SoftDemodStatisticsTest : public ::testing::Test
{
protected:
    void SetUp() override { g_st = &m_lib; }
    void TearDown() override
    {
        // The demodulator goes first, because its destructor may still call into the query table,
        // which needs g_st, and because releases made there have to be counted before the balances
        // are compared.
        m_sd.reset();
        EXPECT_EQ(m_lib.frees, m_lib.allocs);
        EXPECT_EQ(m_lib.l1Frees, m_lib.l1Gets);
        g_st = nullptr;
    }
    // Replaces the previous demodulator, so a reference from an earlier call must not be used
    // afterwards. The prepared record is not cleared: fields set for one standard are still there
    // after the next Open.
    SoftDemodulation& Open(int type, int annex = 1)
    {
        m_sd = std::make_unique<SoftDemodulation>(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
        // Both overrides have to be in place before SetDemodControl, since that call opens the
        // library demodulator. With kStFailClass installed it is this same call that returns the
        // error.
        m_sd->SetDemodClassOverride(&kStClass);
        m_sd->SetLibQueries(&StQueries());
        EXPECT_EQ(m_sd->SetDemodControl(StPars(type, annex), false, 0, 8e6, 1), KVAPI_OK);
        return *m_sd;
    }
    // Asks for a single statistic. Two results are involved: GetStatistics must succeed as a call
    // even when the value is unavailable, and the reason for a missing value is in m_Result of the
    // returned entry, which the tests check themselves.
    KvStatistic Stat(int id, int index = -1)
    {
        std::vector<KvStatistic> v(1, KvStatistic(id));
        v[0].m_IdXtra[0] = index;
        EXPECT_EQ(m_sd->GetStatistics(v), KVAPI_OK);
        return v[0];
    }
    // Returns -1 when there is no value. A real ratio cannot be negative, so a comparison with an
    // expected rate fails as well. Callers that expect an error pass it as want and ignore the
    // return value.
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
        // A plain function pointer, so the lambdas cannot capture. That is why the NaN is passed
        // in as an argument.
        void (*prepare)(StLib&, float nan);
        bool locked;
    };
    // Each standard has its own lock flag, and for DVB-S, DVB-C, DVB-T and DVB-S2 a MER marked
    // valid but holding NaN overrules a set flag. Partial progress counts differently: a DVB-T2 P1
    // lock or the first DVB-C2 stage is enough, while L1-post alone or annex B FEC sync alone is
    // not.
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
        // Starting from a blank record keeps a flag of the previous case from locking this one.
        // The assignment also sets the allocation counters back to zero.
        m_lib = StLib{};
        c.prepare(m_lib, nan);
        SoftDemodulation& sd = Open(c.type, c.annex);
        EXPECT_EQ(sd.IsLocked(), c.locked);
        // Starts as the opposite of the expected value, so a GetValue that writes nothing makes
        // the comparison fail.
        bool lock = !c.locked;
        const KvStatistic st = Stat(512);
        EXPECT_EQ(st.m_Result, KVAPI_OK);
        st.GetValue(lock);
        EXPECT_EQ(lock, c.locked);
        // The prepared record still reports lock in the locked cases, so the false that follows
        // shows that a stopped demodulator no longer goes by the library's flag.
        ASSERT_EQ(sd.StopDemod(), KVAPI_OK);
        EXPECT_FALSE(sd.IsLocked());
    }
}

TEST_F(SoftDemodStatisticsTest, StatusOfTheFrontFollowsLockAndPacketSize)
{
    m_lib.isdbt.tmcc_locked = 1;
    // This test goes through the front class, not through m_sd, so Stat and Rate cannot be used
    // here. The object is local and is destroyed before TearDown compares the counters.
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
    // Compare with the last check of this test: losing lock changes the first, third and fifth
    // values, 3, 1 and 1, to 0, while the second, fourth and sixth stay 0, -1 and -1.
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
    // Refresh 1 stores a snapshot with all counters at zero. A rate needs a difference between two
    // snapshots, and without progress in the denominator it reads as the worst case, 1.0.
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
    // The request named index 7, but the reply carries 0: DVB-C has a single history key, and the
    // entry is rewritten to it.
    EXPECT_EQ(ber.m_IdXtra[0], 0);
    double v = 0;
    ber.GetValue(v);
    // With 49 snapshots kept, refreshes 12 to 60 remain. Corrected bits grew by 3600 - 144 = 3456
    // and packets by 4800, each of 188 * 8 = 1504 bits, which gives about 0.00048. A window one
    // longer or shorter would change the numerator to a value this check rejects.
    EXPECT_DOUBLE_EQ(v, double(60 * 60 - 12 * 12) / (1504.0 * 100 * 48));
    // Uncorrectable packets rose by 60 - 12 = 48 over the same 4800 packets, so the rate is 0.01.
    EXPECT_DOUBLE_EQ(Rate(264, 0), 48.0 / 4800);
    EXPECT_EQ(Stat(260, 0).m_Result, KVAPI_E_NOT_SUPPORTED);
    // Counters that restarted: a negative difference reads 1.0.
    m_lib.dvbc.rs_corrected_bits = 0;
    // This is refresh 61, so the oldest snapshot is now 13 with 169 corrected bits, and the
    // difference is 0 - 169. The packet difference is still positive, 6000 - 1300, so the 1.0
    // comes from the negative numerator.
    sd.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(259, 0), 1.0);
    // Lost lock: the history is gone at once.
    m_lib.dvbc.locked = 0;
    sd.RefreshStatus();
    Rate(259, 0, KVAPI_E_NOT_FOUND);
    // The first refresh, 59 in the loop, one after the restart and one without lock make 62. The
    // refresh that dropped the history counts too.
    EXPECT_EQ(sd.RefreshCount(), 62);
}

TEST_F(SoftDemodStatisticsTest, HistoryKeysPerStandard)
{
    // DVB-S2 keeps key 0 while unlocked; only index 0 names it.
    SoftDemodulation& s2 = Open(32);
    // Lock was not set for DVB-S2, yet this refresh and the next store snapshots. The frame
    // counter does not move between them, hence the rate of 1.0 and not an error.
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
    // The earlier snapshots hold zeros, so the new totals are the differences: 10 / 1000 frames,
    // 500 / 1000000 raw bit errors and 250 / 1000000 corrected bits. Statistics 257 and 269 share
    // the last ratio.
    EXPECT_DOUBLE_EQ(Rate(278, 0), 0.01);
    EXPECT_DOUBLE_EQ(Rate(270, 0), 0.0005);
    EXPECT_DOUBLE_EQ(Rate(257, 0), 0.00025);
    EXPECT_DOUBLE_EQ(Rate(269, 0), 0.00025);

    // DVB-T2: one key per listed PLP; a PLP that goes loses its key.
    SoftDemodulation& t2 = Open(11);
    // L1-post lock alone is enough for the PLP keys to exist, although the lock rule test reports
    // this very state as not locked.
    m_lib.t2.l1_post_lock = 1;
    m_lib.t2Plps.resize(2);
    m_lib.t2Plps[0].plp_id = 3;
    m_lib.t2Plps[1].plp_id = 9;
    t2.RefreshStatus();
    StSet32(m_lib.t2Plps[1].stats.blocks, 200);
    StSet32(m_lib.t2Plps[1].stats.uncorrectable, 5);
    t2.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(278, 9), 5.0 / 200);
    // PLP 3 has its key from both refreshes but no new blocks, so it reads 1.0. PLP 9 next to it
    // gives 5 / 200, which shows that the counters are kept per PLP.
    EXPECT_DOUBLE_EQ(Rate(278, 3), 1.0);
    // Shrinking the list removes PLP 9. One refresh without it is enough to lose its history.
    m_lib.t2Plps.resize(1);
    t2.RefreshStatus();
    Rate(278, 9, KVAPI_E_NOT_FOUND);
    Rate(264, 3, KVAPI_E_NOT_SUPPORTED);

    // ATSC 3.0: one key per listed PLP, only while the receiver has a bootstrap.
    SoftDemodulation& a3 = Open(69);
    m_lib.a3Plps.resize(2);
    m_lib.a3Plps[0].plp_id = 1;
    m_lib.a3Plps[1].plp_id = 6;
    a3.RefreshStatus();
    // Both PLPs are listed, but lock_state is still 0, so the refresh stored nothing for them.
    Rate(278, 6, KVAPI_E_NOT_FOUND);
    m_lib.a3.lock_state = 2;
    a3.RefreshStatus();
    // The reference points into the vector, so the list must not be resized while it is in use.
    // The refresh before it stored zeros for PLP 6, which makes the totals set below the
    // differences.
    atsc3_plp_info& p6 = m_lib.a3Plps[1];
    p6.fec_block_count = 400, p6.fec_block_error_count = 2;
    p6.bit_count = 4000000, p6.bit_error_count = 8000, p6.corrected_bit_count = 40;
    a3.RefreshStatus();
    EXPECT_DOUBLE_EQ(Rate(278, 6), 2.0 / 400);
    EXPECT_DOUBLE_EQ(Rate(270, 6), 0.002);
    EXPECT_DOUBLE_EQ(Rate(257, 6), 0.00001);
    EXPECT_DOUBLE_EQ(Rate(278, 1), 1.0);
    m_lib.a3.lock_state = 0;
    a3.RefreshStatus();
    Rate(278, 6, KVAPI_E_NOT_FOUND);

    // ISDB-T: layer bits; only valid layers have a key.
    SoftDemodulation& isdbt = Open(12);
    m_lib.isdbt.tmcc_locked = 1;
    // The index of a layer statistic is a bit: 1 is layer_stats[0], 2 is layer_stats[1] and 4 is
    // the third layer. That makes 3 a mix of two layers and an invalid parameter, while 4 is a
    // proper index whose layer has no key here.
    m_lib.isdbt.layer_stats[0].active = 1;
    m_lib.isdbt.layer_stats[0].ts_locked = 1;
    isdbt.RefreshStatus();
    StSet32(m_lib.isdbt.layer_stats[0].viterbi_bits, 4000);
    StSet32(m_lib.isdbt.layer_stats[0].viterbi_errors, 40);
    StSet32(m_lib.isdbt.layer_stats[0].packets, 10);
    StSet32(m_lib.isdbt.layer_stats[0].rs_corrected_bits, 1504);
    isdbt.RefreshStatus();
    // 40 errors in 4000 Viterbi bits give 0.01. The rate after it divides 1504 corrected bits by
    // 10 packets of 1504 bits, which is 0.1.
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
    // Statistic 258 is refused with NOT_LOCKED even though the ensemble is locked, while the
    // Viterbi rate from the same key is 3 / 1000.
    Rate(258, -1, KVAPI_E_NOT_LOCKED);
    EXPECT_DOUBLE_EQ(Rate(260, -1), 0.003);

    // DVB-S: an unlocked refresh drops the key.
    SoftDemodulation& dvbs = Open(0);
    // Unlike DVB-S2 above, DVB-S stores nothing while unlocked. A single locked refresh then
    // creates the key, with 1.0 as its first value.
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
    // MER and SNR are read in tenths of a dB and cut toward zero, not rounded: 12.37 gives 123,
    // 24.46 gives 244 and -3.25 gives -32. NaN, or a value such as 3e8 whose tenfold does not fit
    // an int, gives -1 with an OK result. The rate offset is scaled to parts per million, so
    // 2.5e-5 reads 25.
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
             // The PLP is found by its ID and not by its position: index 4 selects the second
             // entry, whose ID is 4, and 18.06 dB reads 180.
             l.t2Plps[1].plp_id = 4, l.t2Plps[1].mer_valid = 1, l.t2Plps[1].mer = 18.06f;
         },
         262, 4, KVAPI_OK, 180},
        {"DVB-T2 PLP not listed", 11,
         [](StLib& l, float) {
             l.t2.p1_lock = 1;
             // The one remaining entry has ID 0, so PLP 4 is unknown and the answer is NOT_LOCKED
             // even with P1 locked.
             l.t2Plps.resize(1);
         },
         262, 4, KVAPI_E_NOT_LOCKED, 0},
        {"DVB-T2 relock count saturates", 11,
         [](StLib& l, float) {
             l.t2.p1_lock = 1;
             // 3000000000 needs more than 31 bits, so the int result stops at 2147483647 and does
             // not wrap to a negative number.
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
        {"ATSC 3.0 PLP MER", 69,
         [](StLib& l, float) {
             l.a3.lock_state = 2;
             l.a3Plps.resize(2);
             // The IDs run in descending order, 7 before 2, so a lookup that assumes sorted IDs or
             // takes the first entry would return 90 and not 244.
             l.a3Plps[0].plp_id = 7, l.a3Plps[0].plp_mer_valid = 1, l.a3Plps[0].plp_mer = 9.0f;
             l.a3Plps[1].plp_id = 2, l.a3Plps[1].plp_mer_valid = 1, l.a3Plps[1].plp_mer = 24.46f;
         },
         262, 2, KVAPI_OK, 244},
        {"ATSC 3.0 PLP MER not measured yet", 69,
         [](StLib& l, float) {
             l.a3.lock_state = 2;
             l.a3Plps.resize(1);
             // The PLP is listed but its valid flag is clear, which gives NOT_INITIALIZED. A PLP
             // that is missing from the list gives NOT_LOCKED, as the next case shows.
             l.a3Plps[0].plp_id = 2;
         },
         262, 2, KVAPI_E_NOT_INITIALIZED, 0},
        {"ATSC 3.0 PLP not listed", 69,
         [](StLib& l, float) {
             l.a3.lock_state = 2;
             l.a3Plps.resize(1);
         },
         262, 2, KVAPI_E_NOT_LOCKED, 0},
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
        // Integers must match exactly, because the cut toward zero is part of the rule. The other
        // values come from float fields, which cannot hold 2.5e-5 exactly, so they get a
        // tolerance.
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
    // The library record claims lock on purpose. The results below can be correct only if that
    // record is not consulted without an instance.
    m_lib.dvbs.locked = 1;
    m_sd = std::make_unique<SoftDemodulation>(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
    m_sd->SetDemodClassOverride(&kStFailClass);
    m_sd->SetLibQueries(&StQueries());
    KvDemodPars dvbs = StPars(0);
    dvbs.GetDvbSPars()->m_SymRate = 1000000;
    ASSERT_EQ(m_sd->SetDemodControl(dvbs, false, 0, 8e6, 1), KVAPI_E_INTERNAL);
    const KvStatistic lock = Stat(512);
    // Without an instance, Lock still has a value, false, with an OK result, whereas the MER is
    // refused with NOT_LOCKED. Refreshing does nothing in this state, not even advance the count.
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
    // After StopDemod there is no modulation type left to choose a list from, so even Lock is
    // unsupported. This differs from the failed open above, where the parameters remained.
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
    // A marker to prove that a call with too little room writes no entries. Only the count
    // changes, to the 19 entries that would be needed.
    small[0].m_StatisticId = 99;
    int count = 3;
    EXPECT_EQ(t2.GetSupportedStatistics(count, small), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 19);
    EXPECT_EQ(small[0].m_StatisticId, 99);
    std::vector<KvStatistic> room(19);
    count = 19;
    ASSERT_EQ(t2.GetSupportedStatistics(count, room.data()), KVAPI_OK);
    EXPECT_EQ(room[18].m_StatisticId, 11);

    // The null check depends on the count: a missing array is an error for two entries but fine
    // for none.
    EXPECT_EQ(t2.GetStatisticsN(2, nullptr), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(t2.GetStatisticsN(0, nullptr), KVAPI_OK);
    // One request that succeeds and one that cannot: the call as a whole returns OK, and the
    // failure stays in the entry it belongs to.
    KvStatistic two[2] = {KvStatistic(512), KvStatistic(263)};
    ASSERT_EQ(t2.GetStatisticsN(2, two), KVAPI_OK);
    EXPECT_EQ(two[0].m_Result, KVAPI_OK);
    EXPECT_EQ(two[1].m_Result, KVAPI_E_NOT_LOCKED);

    // Was never given parameters. The result is NOT_IMPLEMENTED, yet the list is still filled with
    // Lock as its single entry, and the array form sets the count to 1.
    SoftDemodulation none(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(none.GetSupportedStatisticsV(v), KVAPI_E_NOT_IMPLEMENTED);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].m_StatisticId, 512);
    count = 5;
    EXPECT_EQ(none.GetSupportedStatistics(count, room.data()), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(count, 1);
}

TEST_F(SoftDemodStatisticsTest, PlpRecordsAndTheResetsTheirReadingStarts)
{
    SoftDemodulation& t2 = Open(11);
    m_lib.t2.p1_lock = 1;
    m_lib.t2Plps.resize(2);
    // The reference is valid until t2Plps is resized. Filling the second entry and asking by its
    // ID, 4, also checks the lookup.
    dvbt2_plp_info& e = m_lib.t2Plps[1];
    e.plp_id = 4;
    e.plp_num_blocks = 30, e.plp_num_blocks_min = 28, e.plp_num_blocks_max = 31;
    StSet32(e.stats.blocks, 1000);
    StSet32(e.stats.uncorrectable, 2);
    StSet32(e.stats.its_blocks, 998);
    StSet32(e.stats.its_sum, 9980);
    e.stats.its_min = 3, e.stats.its_max = 40;
    // Wider than 32 bits, so a result that ignored the high word would read 705032704.
    StSet32(e.stats.info_bits, 5000000000LL);
    StSet32(e.stats.pre_fec_errors, 77);
    // Both issyi and issy_3 are set, which gives ISSY mode 2 in the record checked below. The
    // DVB-S2 part sets issyi alone and gets mode 1.
    e.ts.mode = 1, e.ts.issyi = 1, e.ts.issy_3 = 1, e.ts.bufs = 5, e.ts.tto = 6, e.ts.bufstat = 7;
    StSet32(e.ts.header_crc_errors, 11);
    StSet32(e.ts.alignment_losses, 14);

    KvStatistic st = Stat(772, 4);
    ASSERT_EQ(st.m_Result, KVAPI_OK);
    // The pointer received here is used only until st is assigned again; after that, the tests ask
    // GetValue anew.
    const KvLdpcStats* ldpc = nullptr;
    ASSERT_EQ(st.GetValue(ldpc), KVAPI_OK);
    EXPECT_EQ(ldpc->m_Counters[0], 1000);
    EXPECT_EQ(ldpc->m_Counters[3], 9980);
    EXPECT_EQ(ldpc->m_Values[0], 3);
    EXPECT_EQ(ldpc->m_Values[1], 40);
    EXPECT_EQ(ldpc->m_Counters2[0], 5000000000LL);
    EXPECT_EQ(ldpc->m_Counters2[1], 77);
    st = Stat(773, 4);
    const KvModAdaptData* ma = nullptr;
    ASSERT_EQ(st.GetValue(ma), KVAPI_OK);
    EXPECT_EQ(*ma, (KvModAdaptData{true, false, 2, 5, 6, 7}));
    st = Stat(774, 4);
    const KvModAdaptStats* ms = nullptr;
    ASSERT_EQ(st.GetValue(ms), KVAPI_OK);
    EXPECT_EQ(ms->m_Counters[0], 11);
    EXPECT_EQ(ms->m_Counters[3], 14);
    st = Stat(775, 4);
    const KvPlpNumBlocks* nb = nullptr;
    ASSERT_EQ(st.GetValue(nb), KVAPI_OK);
    EXPECT_EQ(*nb, (KvPlpNumBlocks{30, 28, 31}));
    // A request for a PLP that is not listed must not cause a reset either, which is why it stands
    // before the check of the reset list.
    EXPECT_EQ(Stat(772, 5).m_Result, KVAPI_E_NOT_LOCKED);
    // LdpcStats, MaStats and PlpNumBlocks reset their part of the PLP; MaData does not.
    EXPECT_EQ(m_lib.resets, (std::vector<std::pair<int, int>>{{4, 4}, {8, 4}, {16, 4}}));

    // DVB-S2: the single stream, never reset; ISSY without the long field is mode 1.
    SoftDemodulation& s2 = Open(32);
    // Drops the three DVB-T2 entries, so that the emptiness check below speaks for DVB-S2 alone.
    m_lib.resets.clear();
    m_lib.s2.locked = 1;
    m_lib.s2.fec.frames = 50;
    m_lib.s2.ts_stats.issyi = 1;
    m_lib.s2.ts_stats.npd = 1;
    // The single stream answers to index -1 and to 0. Index 1 is rejected as an invalid stream
    // before any lock question arises, since the record is locked.
    EXPECT_EQ(Stat(772, 1).m_Result, KVAPI_E_INVALID_ISI);
    st = Stat(772, -1);
    ASSERT_EQ(st.GetValue(ldpc), KVAPI_OK);
    EXPECT_EQ(ldpc->m_Counters[0], 50);
    st = Stat(773, 0);
    ASSERT_EQ(st.GetValue(ma), KVAPI_OK);
    EXPECT_EQ(*ma, (KvModAdaptData{false, true, 1, 0, 0, 0}));
    EXPECT_EQ(Stat(775, 0).m_Result, KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_lib.resets.empty());
    (void)s2;

    // DVB-C2: the PLP list with its signalling words.
    SoftDemodulation& c2 = Open(52);
    m_lib.c2.state = 3;
    // The receiver state is well advanced but no PLPs are listed, and that alone makes the list
    // unavailable.
    EXPECT_EQ(Stat(769).m_Result, KVAPI_E_NOT_INITIALIZED);
    m_lib.c2Plps.resize(2);
    m_lib.c2Plps[0].plp_id = 1;
    m_lib.c2Plps[1].plp_id = 2;
    m_lib.c2Plps[1].fec_type = 1, m_lib.c2Plps[1].plp_mod = 4, m_lib.c2Plps[1].plp_cod = 3,
    m_lib.c2Plps[1].last_bit = -1;
    m_lib.c2Plps[1].decoded = 64;
    st = Stat(769);
    const KvC2PlpSigData* sig = nullptr;
    ASSERT_EQ(st.GetValue(sig), KVAPI_OK);
    EXPECT_EQ(sig->m_NumPlp, 2);
    ASSERT_EQ(sig->m_Plps.size(), 2u);
    EXPECT_EQ(sig->m_Plps[1], (KvC2PlpSig{2, 1, 4, 3, -1}));
    // The reading of the PLP list above must leave no reset behind: this request accounts for the
    // one entry, flag 4 for PLP 2, that the check below allows.
    st = Stat(772, 2);
    ASSERT_EQ(st.GetValue(ldpc), KVAPI_OK);
    EXPECT_EQ(ldpc->m_Counters[0], 64);
    EXPECT_EQ(m_lib.resets, (std::vector<std::pair<int, int>>{{4, 2}}));

    // ATSC 3.0: LdpcStats of a listed PLP, then its iteration statistics are reset.
    Open(69);
    m_lib.resets.clear();
    m_lib.a3.lock_state = 2;
    m_lib.a3Plps.resize(2);
    m_lib.a3Plps[0].plp_id = 0;
    atsc3_plp_info& a = m_lib.a3Plps[1];
    a.plp_id = 3;
    // The ATSC 3.0 record has plain 64-bit counters, so no StSet32 is needed. The block count and
    // bit count exceed 32 bits to catch a narrowing on the way to the result.
    a.fec_block_count = 5000000000ULL, a.fec_block_error_count = 3, a.ldpc_stat_count = 4999;
    a.ldpc_iter_sum = 24995, a.ldpc_iter_min = 2, a.ldpc_iter_max = 10;
    a.bit_count = 123456789012ULL, a.bit_error_count = 4321;
    st = Stat(772, 3);
    ASSERT_EQ(st.GetValue(ldpc), KVAPI_OK);
    EXPECT_EQ(ldpc->m_Counters[0], 5000000000LL);
    EXPECT_EQ(ldpc->m_Counters[1], 3);
    EXPECT_EQ(ldpc->m_Counters[2], 4999);
    EXPECT_EQ(ldpc->m_Counters[3], 24995);
    EXPECT_EQ(ldpc->m_Values[0], 2);
    EXPECT_EQ(ldpc->m_Values[1], 10);
    EXPECT_EQ(ldpc->m_Counters2[0], 123456789012LL);
    EXPECT_EQ(ldpc->m_Counters2[1], 4321);
    EXPECT_EQ(Stat(772, 4).m_Result, KVAPI_E_NOT_LOCKED);
    // PLP 3 is still listed, but without lock its record is refused, and the refused request adds
    // no reset to the list.
    m_lib.a3.lock_state = 0;
    EXPECT_EQ(Stat(772, 3).m_Result, KVAPI_E_NOT_LOCKED);
    EXPECT_EQ(m_lib.resets, (std::vector<std::pair<int, int>>{{4, 3}}));
    (void)t2;
    (void)c2;
}

TEST_F(SoftDemodStatisticsTest, DecoderCounterRecords)
{
    SoftDemodulation& j83b = Open(6, 3);
    m_lib.j83b.mpeg_sync = 1;
    // The result record orders these differently: blocks, uncorrectable, corrected symbols,
    // corrected bits, after a first counter that stays 0. With 20 symbols and 30 bits, a swap of
    // the last two would show.
    m_lib.j83b.rs_blocks = 10, m_lib.j83b.rs_uncorrectable = 2, m_lib.j83b.rs_corrected_bits = 30,
    m_lib.j83b.rs_corrected_symbols = 20;
    KvStatistic st = Stat(778);
    const KvRsDecStats* rs = nullptr;
    ASSERT_EQ(st.GetValue(rs), KVAPI_OK);
    EXPECT_TRUE(rs->m_Locked);
    EXPECT_EQ(std::vector<int64_t>(rs->m_Counters, rs->m_Counters + 5), (std::vector<int64_t>{0, 10, 2, 20, 30}));
    EXPECT_EQ(Stat(777).m_Result, KVAPI_E_NOT_SUPPORTED);
    (void)j83b;

    Open(53);
    m_lib.dab.locked = 1;
    StSet32(m_lib.dab.fic_bits, 900);
    StSet32(m_lib.dab.fic_bit_errors, 9);
    // Index -1 names the ensemble's own channel, which has Viterbi counters but no outer decoder.
    // Sub-channel 12 was never opened, so it is not found either.
    EXPECT_EQ(Stat(778, -1).m_Result, KVAPI_E_NOT_FOUND);
    EXPECT_EQ(Stat(777, 12).m_Result, KVAPI_E_NOT_FOUND);
    st = Stat(777, -1);
    const KvVitDecStats* vit = nullptr;
    ASSERT_EQ(st.GetValue(vit), KVAPI_OK);
    EXPECT_EQ(vit->m_Counters[0], 900);
    EXPECT_EQ(vit->m_Counters[1], 9);
    st = Stat(780);
    const KvDabTiiList* tii = nullptr;
    ASSERT_EQ(st.m_Result, KVAPI_OK);
    ASSERT_EQ(st.GetValue(tii), KVAPI_OK);
    EXPECT_TRUE(tii->empty());
    // Both levels are exactly representable as float, so comparing them with the double literals
    // below is exact.
    m_lib.tii = {{3, 7, {}, -12.5f}, {4, 1, {}, -200.0f}};
    st = Stat(780);
    ASSERT_EQ(st.GetValue(tii), KVAPI_OK);
    EXPECT_EQ(*tii, (KvDabTiiList{{3, 7, -12.5}, {4, 1, -200.0}}));

    Open(12);
    // Nothing is locked at this point, so the result shows that a mixed layer index is rejected
    // before the lock is looked at.
    EXPECT_EQ(Stat(778, 3).m_Result, KVAPI_E_INVALID_PARS);
    EXPECT_EQ(Stat(771).m_Result, KVAPI_E_NOT_LOCKED);
    m_lib.isdbt.tmcc_locked = 1;
    m_lib.isdbt.mode = 3, m_lib.isdbt.guard_interval = 2, m_lib.isdbt.partial_reception = 1;
    m_lib.isdbt.layers[1] = {12, 3, 2, 1};
    m_lib.isdbt.layer_stats[1].active = 1;
    m_lib.isdbt.layer_stats[1].ts_locked = 1;
    StSet32(m_lib.isdbt.layer_stats[1].packets, 5);
    EXPECT_EQ(Stat(778, 4).m_Result, KVAPI_E_NOT_LOCKED);  // layer C not valid
    // Index 2 is the bit of the second layer, hence the 5 packets of layer_stats[1].
    st = Stat(778, 2);
    ASSERT_EQ(st.GetValue(rs), KVAPI_OK);
    EXPECT_EQ(rs->m_Counters[1], 5);
    st = Stat(771);
    const KvIsdbtParamData* isdbt = nullptr;
    ASSERT_EQ(st.GetValue(isdbt), KVAPI_OK);
    EXPECT_EQ(isdbt->m_Mode, 3);
    EXPECT_EQ(isdbt->m_PartialReception, 1);
    EXPECT_EQ(isdbt->m_Layers[1], (KvIsdbtLayer{12, 3, 2, 1}));
    ASSERT_EQ(m_sd->StopDemod(), KVAPI_OK);
    ASSERT_EQ(m_sd->SetDemodControl(StPars(12), false, 0, 8e6, 1), KVAPI_OK);
    // The order matters: the failing class is installed after a good start and takes effect when
    // the demodulator is opened again. This leaves parameters without an instance, for which this
    // statistic answers IDLE even though the record still says locked.
    m_sd->SetDemodClassOverride(&kStFailClass);
    ASSERT_EQ(m_sd->Reset(1), KVAPI_OK);
    ASSERT_NE(m_sd->SetDemodControl(StPars(12), false, 0, 8e6, 1), KVAPI_OK);
    EXPECT_EQ(Stat(771).m_Result, KVAPI_E_IDLE);
}

TEST_F(SoftDemodStatisticsTest, TpsFieldsFromBitsAndCodes)
{
    // Writes a number one bit per byte, most significant bit first, starting at the given TPS
    // position. For example, 31 in 6 bits from position 17 becomes 0, 1, 1, 1, 1, 1.
    const auto setBits = [](uint8_t* f, int first, int count, int v) {
        for (int i = 0; i < count; ++i)
            f[first + i] = uint8_t((v >> (count - 1 - i)) & 1);
    };
    Open(9);
    // Refers to the live record. Later edits show in the next Stat call, because this statistic
    // queries the library directly and needs no RefreshStatus.
    dvbt_demod_info& i = m_lib.dvbt;
    i.tps_locked = 1;
    i.constellation = 2, i.code_rate_hp = 3, i.code_rate_lp = 7, i.guard_interval = 1;
    i.interleaver_in_depth = 1, i.fft_mode = 2, i.hierarchy = 1, i.cell_id = 0xBEEF, i.cell_id_valid = 1;
    setBits(i.tps_bits[0], 17, 6, 31);
    // Set on purpose while the length indicator is 31: the DVB-H words must still read -1, because
    // these bits carry meaning only with a longer indicator.
    setBits(i.tps_bits[0], 48, 2, 3);
    setBits(i.tps_bits[0], 50, 4, 0x9);
    setBits(i.tps_bits[1], 50, 4, 0x6);
    KvStatistic st = Stat(779);
    const KvTpsInfo* t = nullptr;
    ASSERT_EQ(st.GetValue(t), KVAPI_OK);
    EXPECT_EQ(*t, (KvTpsInfo{31, 48, 4, -1, 512, 4096, 196608, 16777216, 0xBEEF, -1, -1, 9, 6}));
    // With length 33 the DVB-H bits count. The first bit contributes 1048576 and the second
    // 2097152, so the value 3 in the first set gives their sum for HP, and the value 2 in the
    // second set gives 1048576 for LP.
    setBits(i.tps_bits[0], 17, 6, 33);
    setBits(i.tps_bits[1], 48, 2, 2);
    // The cell ID itself stays 0xBEEF; clearing the valid flag is what turns the result into -1.
    i.cell_id_valid = 0;
    i.interleaver_in_depth = 0;
    st = Stat(779);
    ASSERT_EQ(st.GetValue(t), KVAPI_OK);
    EXPECT_EQ(t->m_LengthIndicator, 33);
    EXPECT_EQ(t->m_HpDvbH, 1048576 + 2097152);
    EXPECT_EQ(t->m_LpDvbH, 1048576);
    EXPECT_EQ(t->m_CellId, -1);
    EXPECT_EQ(t->m_Interleaving, 8192);
    i.tps_locked = 0;
    EXPECT_EQ(Stat(779).m_Result, KVAPI_E_NOT_LOCKED);
}

TEST_F(SoftDemodStatisticsTest, LayerOneRecordsAndTransmitterLists)
{
    Open(11);
    EXPECT_EQ(Stat(770).m_Result, KVAPI_E_NOT_INITIALIZED);
    dvbt2_l1_record l1{};
    // The record points at these local arrays, which is fine because the free callback for it
    // releases no memory.
    dvbt2_l1_plp plps[2]{};
    dvbt2_l1_aux_entry aux{};
    l1.fft_size = 3, l1.l1_pre_valid = 1, l1.guard_interval = 5, l1.l1_post_valid = 1;
    l1.pre.guard_interval = 99;  // not used: the copy's own word is
    // num_rf limits the frequency list: seven entries are filled in below, but the result must
    // hold just three, the last being 474000000 + 2 * 8000000 = 490000000.
    l1.pre.num_rf = 3, l1.pre.cell_id = 0xABCD, l1.pre.l1_post_size = 70000;
    for (int k = 0; k < 7; ++k)
        l1.rf[k] = {uint8_t(k), {}, uint32_t(474000000 + 8000000 * k)};
    l1.num_plp = 2, l1.plp = plps;
    plps[1].plp_id = 7, plps[1].plp_num_blocks = 300, plps[1].static_padding_flag = 1;
    l1.num_aux = 1, l1.aux = &aux;
    aux.stream_type = 2, aux.private_conf = 0x123456;
    l1.fef_length = 123456;
    m_lib.t2L1 = &l1;
    // P1 lock has not been set in this test, so for this statistic the presence of the record
    // decides and not the lock state.
    KvStatistic st = Stat(770);
    const KvT2L1Data* t2 = nullptr;
    ASSERT_EQ(st.GetValue(t2), KVAPI_OK);
    EXPECT_TRUE(t2->m_P1.m_Valid);
    EXPECT_EQ(t2->m_P1.m_FftSize, 3);
    EXPECT_EQ(t2->m_L1Pre.m_GuardInterval, 5);
    EXPECT_EQ(t2->m_L1Pre.m_CellId, 0xABCD);
    EXPECT_EQ(t2->m_L1Pre.m_L1PostSize, 70000);
    ASSERT_EQ(t2->m_L1Post.m_Rfs.size(), 3u);
    EXPECT_EQ(t2->m_L1Post.m_Rfs[2], (KvT2RfItem{2, 490000000}));
    ASSERT_EQ(t2->m_L1Post.m_Plps.size(), 2u);
    EXPECT_EQ(t2->m_L1Post.m_Plps[1].m_PlpId, 7);
    EXPECT_EQ(t2->m_L1Post.m_Plps[1].m_NumBlocksMax, 300);
    EXPECT_EQ(t2->m_L1Post.m_Plps[1].m_StaticPaddingFlag, 1);
    EXPECT_EQ(t2->m_L1Post.m_Auxs, (std::vector<KvT2AuxItem>{{2, 0x123456}}));
    EXPECT_EQ(t2->m_L1Post.m_FefLength, 123456);
    // The first request got null and was not counted. The second fetched one record and must have
    // returned it already, as the result is a copy of its own.
    EXPECT_EQ(m_lib.l1Gets, 1);
    EXPECT_EQ(m_lib.l1Frees, 1);
    m_lib.t2L1 = nullptr;
    m_lib.t2.p1_lock = 1;
    st = Stat(782);
    const KvT2TxIdList* tx = nullptr;
    ASSERT_EQ(st.GetValue(tx), KVAPI_OK);
    EXPECT_TRUE(tx->empty());

    // ATSC 3.0.
    Open(69);
    // With no record to fetch the answer is NOT_LOCKED, where DVB-T2 says NOT_INITIALIZED. As
    // there, a record alone suffices afterwards: lock_state stays 0 throughout.
    EXPECT_EQ(Stat(781).m_Result, KVAPI_E_NOT_LOCKED);
    atsc3_l1_info a3{};
    atsc3_l1_subframe sub{};
    atsc3_l1_plp plp{};
    a3.bs.bs_minor_version = 2, a3.bs.preamble_dx_index = 4;
    a3.l1b.time_info_flag = 0, a3.l1b.num_subframes = 1, a3.l1b.first_sub_sbs_last = 1;
    // The ID is filled in but marked absent, so the result has to be -1 until the flag is set
    // further down.
    a3.l1d.bsid_present = 0, a3.l1d.bsid = 0x1234, a3.l1d.time_sec = 0;
    a3.l1d.frame_start_sample = -8000000;
    a3.l1d.num_subframes = 1, a3.l1d.subframes = &sub;
    sub.fft_size = 2, sub.num_plps = 1, sub.plps = &plp;
    // The one code 5 is split into two result fields, code length 1 and outer code 2. The high
    // array positions 15 and 7 check that more than the first elements are copied.
    plp.plp_id = 9, plp.fec_type = 5, plp.hti_num_fec_blocks[15] = 77, plp.bonded_rf_id[7] = 3;
    m_lib.a3L1 = &a3;
    st = Stat(781);
    const KvAtsc3L1Data* d = nullptr;
    ASSERT_EQ(st.GetValue(d), KVAPI_OK);
    EXPECT_EQ(d->m_Bootstrap.m_MinorVersion, 2);
    EXPECT_EQ(d->m_Bootstrap.m_PreamblePilots, 4);
    EXPECT_TRUE(d->m_L1Basic.m_FirstSubSbsLast);
    EXPECT_EQ(d->m_L1Detail.m_Bsid, -1);
    EXPECT_EQ(d->m_L1Detail.m_TimeOffset, 0);
    ASSERT_EQ(d->m_L1Detail.m_Subframes.size(), 1u);
    ASSERT_EQ(d->m_L1Detail.m_Subframes[0].m_Plps.size(), 1u);
    const KvAtsc3Plp& p = d->m_L1Detail.m_Subframes[0].m_Plps[0];
    EXPECT_EQ(p.m_Id, 9);
    EXPECT_EQ(p.m_FecCodeLength, 1);
    EXPECT_EQ(p.m_FecOuterCode, 2);
    EXPECT_EQ(p.m_HtiNumFecBlocks[15], 77);
    EXPECT_EQ(p.m_BondedRfIds[7], 3);
    // With time information: the age of the frame start in signal time (8 MHz).
    a3.l1b.time_info_flag = 1;
    a3.l1d.bsid_present = 1;
    st = Stat(781);
    ASSERT_EQ(st.GetValue(d), KVAPI_OK);
    EXPECT_EQ(d->m_L1Detail.m_Bsid, 0x1234);
    // The frame began 8000000 samples before the reference, which at 8 MHz is one second, given in
    // nanoseconds. With time_info_flag clear, the same sample position gave 0.
    EXPECT_EQ(d->m_L1Detail.m_TimeOffset, 1000000000);
    m_lib.a3L1 = nullptr;

    // Transmitter IDs above the scanner's threshold, strongest first.
    const uint8_t entries[3][8] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}};
    // Each packed entry takes 8 bytes: the ID in the first four and the level as a float in the
    // last four. They are filled with memcpy because a byte array has no alignment guarantee for
    // floats.
    uint8_t packed[24];
    const float levels[3] = {-30.0f, -50.0f, -20.0f};
    for (int k = 0; k < 3; ++k) {
        std::memcpy(packed + 8 * k, entries[k], 4);
        std::memcpy(packed + 8 * k + 4, &levels[k], 4);
    }
    // Feeds the result callback by hand in place of a scan. The accessor returns a const scanner
    // while the callback takes a mutable one, hence the cast. The entry at -50 dB must vanish and
    // the other two change places.
    DemodAtsc3TxIdScanner::OnResult(const_cast<DemodAtsc3TxIdScanner*>(&m_sd->TxIdScanner()), packed, 3);
    st = Stat(783);
    const KvAtsc3TxIdInfo* ids = nullptr;
    ASSERT_EQ(st.GetValue(ids), KVAPI_OK);
    EXPECT_EQ(ids->m_Items, (std::vector<KvAtsc3TxIdItem>{{2, -20.0}, {0, -30.0}}));
    ASSERT_EQ(m_sd->StopDemod(), KVAPI_OK);
    ASSERT_EQ(m_sd->SetDemodControl(StPars(69), false, 0, 8e6, 1), KVAPI_OK);
    m_sd->SetDemodClassOverride(&kStFailClass);
    ASSERT_EQ(m_sd->Reset(1), KVAPI_OK);
    ASSERT_NE(m_sd->SetDemodControl(StPars(69), false, 0, 8e6, 1), KVAPI_OK);
    EXPECT_EQ(Stat(781).m_Result, KVAPI_E_IDLE);
}

TEST_F(SoftDemodStatisticsTest, DabEnsembleFromTheFicWithTheRecordsMode)
{
    using StBytes = std::vector<uint8_t>;
    // Puts the one-byte FIG header before the data, with the type in the upper three bits and the
    // length in the lower five. Data must therefore stay below 32 bytes; the label, type 1 with 21
    // bytes, gets 0x35.
    const auto fig = [](int type, const StBytes& data) {
        StBytes f = {uint8_t(type << 5 | int(data.size()))};
        f.insert(f.end(), data.begin(), data.end());
        return f;
    };
    const auto fib = [](std::initializer_list<StBytes> figs) {
        StBytes b;
        for (const StBytes& f : figs)
            b.insert(b.end(), f.begin(), f.end());
        // Fills the block up to the 30 data bytes of a FIB. The first 0xFF after the FIGs acts as
        // the end marker. More than 30 bytes would be cut off, but the longest block here has 22.
        b.resize(30, 0xFF);
        return b;
    };
    StBytes label = {'E', 'N', 'S', 'E', 'M', 'B', 'L', 'E'};
    label.resize(16, ' ');
    StBytes labelFig = {0x00, 0xE1, 0x23};
    labelFig.insert(labelFig.end(), label.begin(), label.end());
    labelFig.insert(labelFig.end(), {0xFF, 0x00});
    const std::vector<StBytes> fibs = {
        fib({fig(0, {0x00, 0xE1, 0x23, 0x02, 0x05})}),  // ensemble 0xE123
        // SubChId 1 short form, table index 8; service 0xE123 with audio on SubChId 1.
        fib({fig(0, {0x01, 0x04, 0x00, 0x08})}),
        fib({fig(0, {0x02, 0xE1, 0x23, 0x01, 0x3F, 0x06})}),
        fib({fig(1, labelFig)}),
    };
    SoftDemodulation& sd = Open(53);
    m_lib.dab.locked = 1;
    m_lib.dab.mode = 1;
    // Reception is started before the FIC blocks are fed in, and stopped again at the end of the
    // test.
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    for (size_t k = 0; k < fibs.size(); ++k)
        SoftDemodulation::OnFicData(&sd, fibs[k].data(), 0, int(k % 3));
    KvStatistic st = Stat(776);
    const KvDabEnsembleInfo* e = nullptr;
    ASSERT_EQ(st.GetValue(e), KVAPI_OK);
    // The ensemble ID 0xE123 is split into its top four bits, 0xE = 14, and the remaining 0x123.
    // The service ID further down is split the same way.
    EXPECT_EQ(e->m_Words[0], 14);
    EXPECT_EQ(e->m_Words[1], 0x123);
    // The label was sent padded with blanks to 16 characters, so the padding has been removed from
    // the result.
    EXPECT_EQ(e->m_Label, "ENSEMBLE");
    EXPECT_EQ(e->m_Words2[2], 1);
    ASSERT_EQ(e->m_Services.size(), 1u);
    EXPECT_EQ(e->m_Services[0].m_Words[3], 0x123);
    ASSERT_EQ(e->m_Services[0].m_Components.size(), 1u);
    // These come from the bytes 0x3F and 0x06 of the service FIG: the type is the low six bits,
    // 63, and the sub-channel is 6 >> 2 = 1.
    EXPECT_EQ(e->m_Services[0].m_Components[0].m_Type, 63);
    EXPECT_EQ(e->m_Services[0].m_Components[0].m_SubChannelId, 1);
    ASSERT_EQ(e->m_SubChannels.count(1), 1u);
    EXPECT_GT(e->m_SubChannels.at(1), 0);
    // The decoded ensemble data is still there, but it is withheld as soon as the library reports
    // no lock.
    m_lib.dab.locked = 0;
    EXPECT_EQ(Stat(776).m_Result, KVAPI_E_NOT_LOCKED);
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
}
