// Lock state of the library demodulator and the measurement history: per stream of the
// signal a window of counter snapshots, from which the error rates are computed.
#include <cmath>

#include "Demod/SoftDemodQueries.h"
#include "Demod/SoftDemodulation.h"
#include "Xp/Threads/IXpCritSec.h"
#include "demod/sigmd_dec.h"
#include "fec/dvb_outer_dec.h"

namespace Kvapi {

namespace {

// AddSnapshot pushes first and trims after, so the push that reaches 50 drops the oldest entry at
// once. A rate therefore spans at most 48 refresh intervals.
constexpr size_t kSwHistoryMax = 50;  // at most 49 remain between refreshes

// Holds the lock for the enclosing scope, so early returns and breaks release it as well. A null
// lock is accepted and makes the guard do nothing.
class SwStatusLock
{
public:
    explicit SwStatusLock(IXpCritSec* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~SwStatusLock()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    // A copied guard would unlock the same section twice.
    SwStatusLock(const SwStatusLock&) = delete;
    SwStatusLock& operator=(const SwStatusLock&) = delete;

private:
    // Not owned; it has to outlive the guard.
    IXpCritSec* m_lock;
};

// Joins a counter kept as two 32-bit words into one signed value. Signed results let GetErrorRate
// notice a counter that went backwards, because the difference turns negative instead of wrapping.
int64_t SwU64(const uint32_t w[2])
{
    return dvb_outer_count(w);
}

// A 64-bit counter of a packed record, read without binding a reference.
template <class T>
int64_t SwPacked(T v)
{
    return int64_t(v);
}

// A NaN counts only while the record marks its MER as valid, so a demodulator that has not
// measured yet is not reported as unlocked for that reason.
bool SwNanMer(int valid, float mer)
{
    return valid != 0 && std::isnan(mer);
}

// The slot order is shared with the code that fills m_Outer by hand and with GetErrorRate, which
// reads slots 1, 2 and 4. Changing it here alone would mix up the rates.
void SwOuterInto(const dvb_outer_stats& o, int32_t& locked, int64_t (&out)[5])
{
    locked = o.locked;
    out[0] = SwU64(o.search_bytes);
    out[1] = SwU64(o.packets);
    out[2] = SwU64(o.rs_uncorrectable);
    out[3] = SwU64(o.rs_corrected_bytes);
    out[4] = SwU64(o.rs_corrected_bits);
}

// Default query table. Its address also serves as an identity: HasQueryTarget compares m_Queries
// with it to tell the library's own functions from a substitute table.
const SoftDemodLibQueries g_SwLibQueries = [] {
    SoftDemodLibQueries q;
    q.m_DvbS = dvbs_demod_get_info;
    q.m_DvbC = dvbc_demod_get_info;
    q.m_J83b = qamb_demod_get_info;
    q.m_DvbT = dvbt_demod_get_info;
    q.m_Atsc = atsc_demod_get_info;
    q.m_DvbT2 = dvbt2_demod_get_info;
    q.m_Isdbt = isdbt_demod_get_info;
    q.m_DvbS2 = dvbs2_demod_get_info;
    q.m_DvbC2 = dvbc2_demod_get_info;
    q.m_Dab = dab_demod_get_info;
    q.m_Atsc3 = atsc3_demod_get_info;
    q.m_DabSubch = dab_demod_plp_get_info;
    q.m_DabTii = dab_demod_tii_get;
    q.m_T2TxSig = dvbt2_demod_txsig_aux_get;
    q.m_T2GetL1 = dvbt2_demod_get_L1;
    q.m_T2FreeL1 = dvbt2_demod_free_L1;
    q.m_C2GetL1 = dvbc2_demod_get_L1;
    q.m_C2FreeL1 = dvbc2_demod_free_L1;
    q.m_A3GetL1 = atsc3_demod_get_L1;
    q.m_A3FreeL1 = atsc3_demod_free_L1;
    q.m_T2Reset = dvbt2_demod_reset_info;
    q.m_C2Reset = dvbc2_demod_reset_info;
    q.m_A3Reset = atsc3_demod_reset_info;
    q.m_Free = sigmd_free;
    return q;
}();

} // namespace

const SoftDemodLibQueries& SoftDemodLibraryQueries()
{
    return g_SwLibQueries;
}

// Null restores the library table. The pointer is stored, not the contents, so a substitute table
// must stay alive while it is set. Taking the lock keeps the table from changing in the middle of
// a RefreshStatus pass.
void SoftDemodulation::SetLibQueries(const SoftDemodLibQueries* queries)
{
    SwStatusLock lock(m_Lock.get());
    m_Queries = queries != nullptr ? queries : &g_SwLibQueries;
}

bool SoftDemodulation::HasQueryTarget() const
{
    // With a class override set, the library table does not count as a target; a substitute table
    // is needed. The test is by address, so even an identical copy of the library table passes as
    // a substitute.
    return m_Demod != nullptr && (m_ClassOverride == nullptr || m_Queries != &g_SwLibQueries);
}

// Folds the modulation types into the codes that IsLocked, RefreshStatus and GetErrorRate switch
// on. For example, type 51 gives 11 and type 72 gives 69. Unknown types give -1, which ends in the
// default branches or in KVAPI_E_NOT_SUPPORTED.
int SoftDemodulation::StandardOf() const
{
    const KvDemodPars& p = m_DemodPars;
    const int t = p.GetModType();
    if (t == 0)
        return 0;
    // Code 5 means just "not Annex A or C". Code that needs Annex B, as in RefreshStatus and
    // GetErrorRate, has to ask IsJ83AnnexB in addition.
    if (t >= 4 && t <= 8)
        return p.IsJ83AnnexAC() ? 4 : 5;
    if (t == 9 || t == 10 || t == 12 || t == 52 || t == 53)
        return t;
    if (t == 11 || t == 51)
        return 11;
    // Asked after the fixed numbers above, so a type listed there keeps its own code whatever
    // IsDvbS2 says.
    if (p.IsDvbS2())
        return 32;
    if (t == 69 || t == 72)
        return 69;
    return -1;
}

// --- info queries ------------------------------------------------------------------------

#define KV_SW_INFO(Name, Type, Field)                 \
    bool SoftDemodulation::Name(Type& info)          \
    {                                                \
        {                                            \
            SwStatusLock lock(m_Lock.get());         \
            m_Queries->Field(m_Demod, &info);        \
        }                                            \
        return SwLockRule(info);                     \
    }

namespace {

// One overload per record type, so the getters generated below can share a single body and let the
// argument type choose the lock field.
bool SwLockRule(const atsc_demod_info& i) { return i.locked != 0; }
bool SwLockRule(const atsc3_demod_info& i) { return i.lock_state != 0; }
bool SwLockRule(const isdbt_demod_info& i) { return i.tmcc_locked != 0; }
bool SwLockRule(const dab_demod_info& i) { return i.locked != 0; }
// MER is not looked at here or in the J.83B rule; IsLocked adds that test itself. GetDvbCInfo can
// therefore return true while IsLocked returns false.
bool SwLockRule(const dvbc_demod_info& i) { return i.locked != 0; }
bool SwLockRule(const qamb_demod_info& i) { return i.mpeg_sync != 0; }
bool SwLockRule(const dvbc2_demod_info& i) { return i.state != 0; }
bool SwLockRule(const dvbs_demod_info& i) { return i.locked != 0 && !SwNanMer(i.mer_valid, i.mer_db); }
bool SwLockRule(const dvbs2_demod_info& i) { return i.locked != 0 && !SwNanMer(i.mer_valid, i.mer_db); }
bool SwLockRule(const dvbt_demod_info& i)
{
    return i.tps_locked != 0 && !SwNanMer(i.mer_data_valid, i.mer_data);
}
// Weaker than the condition in RefreshStatus, which waits for l1_post_lock. IsLocked can be true
// while no PLP history is being collected yet.
bool SwLockRule(const dvbt2_demod_info& i) { return i.p1_lock != 0; }

} // namespace

// Each getter holds the lock just for the query and judges the caller's record after releasing it.
// The demodulator pointer is passed on as it is, so HasQueryTarget should be asked first, as
// IsLocked does. Records with a plps block leave it to the caller, who returns it through FreeLib.
KV_SW_INFO(GetAtscInfo, atsc_demod_info, m_Atsc)
KV_SW_INFO(GetAtsc3Info, atsc3_demod_info, m_Atsc3)
KV_SW_INFO(GetIsdbtInfo, isdbt_demod_info, m_Isdbt)
KV_SW_INFO(GetDabInfo, dab_demod_info, m_Dab)
KV_SW_INFO(GetDvbCInfo, dvbc_demod_info, m_DvbC)
KV_SW_INFO(GetJ83bInfo, qamb_demod_info, m_J83b)
KV_SW_INFO(GetDvbC2Info, dvbc2_demod_info, m_DvbC2)
KV_SW_INFO(GetDvbSInfo, dvbs_demod_info, m_DvbS)
KV_SW_INFO(GetDvbS2Info, dvbs2_demod_info, m_DvbS2)
KV_SW_INFO(GetDvbTInfo, dvbt_demod_info, m_DvbT)
KV_SW_INFO(GetDvbT2Info, dvbt2_demod_info, m_DvbT2)

#undef KV_SW_INFO

void SoftDemodulation::FreeLib(void* block)
{
    if (block == nullptr)
        return;
    // Releasing goes through the current table under the same lock as the queries, so it cannot
    // overlap with them.
    SwStatusLock lock(m_Lock.get());
    m_Queries->m_Free(block);
}

// Runs a fresh query on each call and does not touch the history. Without a query target the
// answer is false.
bool SoftDemodulation::IsLocked()
{
    if (!HasQueryTarget())
        return false;
    switch (StandardOf()) {
    case 0: { dvbs_demod_info i{}; return GetDvbSInfo(i); }
    case 4: { dvbc_demod_info i{}; return GetDvbCInfo(i) && !SwNanMer(i.mer_valid, i.mer_db); }
    case 5: { qamb_demod_info i{}; return GetJ83bInfo(i) && !SwNanMer(i.mer_valid, i.mer_db); }
    case 9: { dvbt_demod_info i{}; return GetDvbTInfo(i); }
    case 10: { atsc_demod_info i{}; return GetAtscInfo(i); }
    case 11: {
        // Zeroing the record keeps plps null unless the query sets it, so FreeLib can be called
        // whether or not there is a lock.
        dvbt2_demod_info i{};
        const bool locked = GetDvbT2Info(i);
        FreeLib(i.plps);
        return locked;
    }
    case 12: { isdbt_demod_info i{}; return GetIsdbtInfo(i); }
    case 32: { dvbs2_demod_info i{}; return GetDvbS2Info(i); }
    case 52: {
        dvbc2_demod_info i{};
        const bool locked = GetDvbC2Info(i);
        FreeLib(i.plps);
        return locked;
    }
    case 53: { dab_demod_info i{}; return GetDabInfo(i); }
    case 69: {
        atsc3_demod_info i{};
        const bool locked = GetAtsc3Info(i);
        FreeLib(i.plps);
        return locked;
    }
    default:
        return false;
    }
}

// --- history -------------------------------------------------------------------------------

void SoftDemodulation::AddSnapshot(int key, const StatSnapshot& snap)
{
    // Creates the entry on first use. The caller must already hold m_Lock, as RefreshStatus does.
    StatHistory& h = m_History[key];
    h.m_Key = key;
    // Marks the entry as updated in this pass; entries with an older stamp are erased at the end
    // of RefreshStatus.
    h.m_Stamp = m_RefreshCount;
    h.m_Snapshots.push_back(snap);
    while (h.m_Snapshots.size() >= kSwHistoryMax)
        h.m_Snapshots.erase(h.m_Snapshots.begin());
}

// Takes one snapshot per stream that currently delivers counters, then forgets the streams that
// got none. A stream that loses lock thus starts a new window later instead of measuring across
// the gap. The lock is held throughout, so blocks are released through the table directly and not
// through FreeLib, which would take it again.
void SoftDemodulation::RefreshStatus()
{
    SwStatusLock lock(m_Lock.get());
    if (!HasQueryTarget())
        return;
    // Counted after the target check: a call without a target leaves the history as it was.
    ++m_RefreshCount;
    const SoftDemodLibQueries& q = *m_Queries;
    switch (StandardOf()) {
    case 0: {
        dvbs_demod_info i{};
        q.m_DvbS(m_Demod, &i);
        if (i.locked == 1) {
            StatSnapshot s;
            s.m_OuterLocked = i.locked;
            s.m_Outer[0] = i.search_bytes;
            s.m_Outer[1] = i.packets;
            s.m_Outer[2] = i.rs_uncorrectable;
            s.m_Outer[3] = i.rs_corrected_bytes;
            s.m_Outer[4] = i.rs_corrected_bits;
            s.m_Vit[0] = i.vit_bits;
            s.m_Vit[1] = i.vit_bit_errors;
            AddSnapshot(0, s);
        }
        break;
    }
    case 4: {
        dvbc_demod_info i{};
        q.m_DvbC(m_Demod, &i);
        if (i.locked == 1) {
            StatSnapshot s;
            s.m_OuterLocked = i.locked;
            s.m_Outer[0] = i.search_bytes;
            s.m_Outer[1] = i.packets;
            s.m_Outer[2] = i.rs_uncorrectable;
            s.m_Outer[3] = i.rs_corrected_bytes;
            s.m_Outer[4] = i.rs_corrected_bits;
            AddSnapshot(0, s);
        }
        break;
    }
    case 5: {
        // Leaving the switch here still runs the sweep below, which clears any history from an
        // earlier standard.
        if (!m_DemodPars.IsJ83AnnexB())
            break;
        qamb_demod_info i{};
        q.m_J83b(m_Demod, &i);
        if (i.mpeg_sync == 1) {
            StatSnapshot s;
            s.m_J83bSync = i.mpeg_sync;
            s.m_J83b[0] = i.rs_blocks;
            s.m_J83b[1] = i.rs_corrected_bits;
            s.m_J83b[2] = i.packets;
            s.m_J83b[3] = i.checksum_errors;
            AddSnapshot(0, s);
        }
        break;
    }
    case 9: {
        dvbt_demod_info i{};
        q.m_DvbT(m_Demod, &i);
        if (i.tps_locked != 0) {
            StatSnapshot s;
            SwOuterInto(i.ts, s.m_OuterLocked, s.m_Outer);
            s.m_Vit[0] = SwU64(i.viterbi.bits);
            s.m_Vit[1] = SwU64(i.viterbi.bit_errors);
            // Both keys are added together, so a query for index 1 finds an entry instead of
            // returning KVAPI_E_NOT_FOUND.
            AddSnapshot(0, s);
            // The record's second stream block is not filled by the demodulator.
            AddSnapshot(1, StatSnapshot{});
        }
        break;
    }
    case 10: {
        atsc_demod_info i{};
        q.m_Atsc(m_Demod, &i);
        if (i.locked == 1) {
            StatSnapshot s;
            s.m_OuterLocked = i.locked;
            // Slot 0 has no source here and stays at its default; no rate reads it. Blocks take
            // the place of packets in slot 1.
            s.m_Outer[1] = i.rs_blocks;
            s.m_Outer[2] = i.rs_uncorrectable;
            s.m_Outer[3] = i.rs_corrected_bytes;
            s.m_Outer[4] = i.rs_corrected_bits;
            AddSnapshot(0, s);
        }
        break;
    }
    case 11: {
        dvbt2_demod_info i{};
        q.m_DvbT2(m_Demod, &i);
        if (i.l1_post_lock != 0 && i.plps != nullptr)
            for (int k = 0; k < i.num_plps; ++k) {
                const t2_plp_stats& st = i.plps[k].stats;
                StatSnapshot s;
                s.m_Ldpc[0] = SwU64(st.blocks);
                s.m_Ldpc[1] = SwU64(st.uncorrectable);
                s.m_Ldpc[2] = SwU64(st.info_bits);
                s.m_Ldpc[3] = SwU64(st.pre_fec_errors);
                s.m_LdpcCorrBits = SwU64(st.corrected_bits);
                // Keyed by the PLP id, not the array position, so a window stays with its PLP if
                // the list order changes.
                AddSnapshot(i.plps[k].plp_id, s);
            }
        // Outside the lock condition, because the query may hand over a block even when its
        // counters are not used.
        if (i.plps != nullptr)
            q.m_Free(i.plps);
        break;
    }
    case 12: {
        isdbt_demod_info i{};
        q.m_Isdbt(m_Demod, &i);
        if (i.tmcc_locked != 0)
            for (int layer = 0; layer < 3; ++layer) {
                const isdbt_demod_layer_stats& ls = i.layer_stats[layer];
                // An inactive layer gets no snapshot, so its old window is dropped in this pass.
                if (ls.active == 0)
                    continue;
                StatSnapshot s;
                // The snapshot is stored even when the layer has no TS lock. The flag travels with
                // it, and GetErrorRate refuses the packet-based rates if it is zero at either end
                // of the window.
                s.m_OuterLocked = ls.ts_locked;
                s.m_Outer[0] = SwU64(ls.zero);
                s.m_Outer[1] = SwU64(ls.packets);
                s.m_Outer[2] = SwU64(ls.rs_uncorrectable);
                s.m_Outer[3] = SwU64(ls.rs_corrected_bytes);
                s.m_Outer[4] = SwU64(ls.rs_corrected_bits);
                s.m_Vit[0] = SwU64(ls.viterbi_bits);
                s.m_Vit[1] = SwU64(ls.viterbi_errors);
                AddSnapshot(layer, s);
            }
        break;
    }
    case 32: {
        dvbs2_demod_info i{};
        q.m_DvbS2(m_Demod, &i);
        // Added without a lock test, so this window survives a loss of lock. If the counters stand
        // still over the whole window, GetErrorRate reports 1.0.
        StatSnapshot s;
        s.m_Ldpc[0] = i.fec.frames;
        s.m_Ldpc[1] = i.fec.frames_failed;
        s.m_Ldpc[2] = i.fec.data_bits;
        s.m_Ldpc[3] = i.fec.raw_bit_errors;
        s.m_LdpcCorrBits = i.fec.corrected_bits;
        AddSnapshot(0, s);
        break;
    }
    case 52: {
        dvbc2_demod_info i{};
        q.m_DvbC2(m_Demod, &i);
        if (i.state != 0 && i.plps != nullptr)
            for (int k = 0; k < i.nb_plps; ++k) {
                const dvbc2_plp_info& e = i.plps[k];
                StatSnapshot s;
                s.m_Ldpc[0] = SwPacked(e.decoded);
                s.m_Ldpc[1] = SwPacked(e.failed);
                s.m_Ldpc[2] = SwPacked(e.bits_checked);
                s.m_Ldpc[3] = SwPacked(e.bit_errors);
                s.m_LdpcCorrBits = SwPacked(e.corrected_sum);
                AddSnapshot(SwPacked(e.plp_id), s);
            }
        if (i.plps != nullptr)
            q.m_Free(i.plps);
        break;
    }
    case 53: {
        dab_demod_info i{};
        q.m_Dab(m_Demod, &i);
        if (i.locked == 0)
            break;
        StatSnapshot ens;
        ens.m_Vit[0] = SwU64(i.fic_bits);
        ens.m_Vit[1] = SwU64(i.fic_bit_errors);
        // The ensemble's FIC counters use key -1, apart from the subchannels. GetErrorRate passes
        // the index through for DAB, so index -1 reads them.
        AddSnapshot(-1, ens);
        for (const auto& [n, e] : m_Streams) {
            // Just subchannel streams of kind 1 with an open handle can be queried; the others get
            // no entry.
            if (e.m_Sel.m_StreamType != KVAPI_STREAM_DAB_SUBCH || e.m_Kind != 1 || e.m_Handle == nullptr)
                continue;
            dab_subch_info si{};
            q.m_DabSubch(m_Demod, e.m_Handle, &si);
            StatSnapshot s;
            s.m_Vit[0] = SwU64(si.bits);
            s.m_Vit[1] = SwU64(si.bit_errors);
            // Other subchannels have no packet layer here, so their outer counters keep the
            // defaults and only the Viterbi counters are filled.
            if (si.dmb == 1) {
                s.m_OuterLocked = si.ts_sync;
                s.m_Outer[0] = SwU64(si.zero);
                s.m_Outer[1] = SwU64(si.packets);
                s.m_Outer[2] = SwU64(si.rs_uncorrectable);
                s.m_Outer[3] = SwU64(si.rs_corrected_bytes);
                s.m_Outer[4] = SwU64(si.rs_corrected_bits);
            }
            // The key is the stream's parameter 4, not its number in m_Streams, so callers of
            // GetErrorRate must pass that value.
            AddSnapshot(e.m_Sel.m_Pars[4], s);
        }
        break;
    }
    case 69: {
        atsc3_demod_info i{};
        q.m_Atsc3(m_Demod, &i);
        if (SwLockRule(i) && i.plps != nullptr)
            for (int k = 0; k < i.num_plps; ++k) {
                const atsc3_plp_info& e = i.plps[k];
                StatSnapshot s;
                s.m_Ldpc[0] = int64_t(e.fec_block_count);
                s.m_Ldpc[1] = int64_t(e.fec_block_error_count);
                s.m_Ldpc[2] = int64_t(e.bit_count);
                s.m_Ldpc[3] = int64_t(e.bit_error_count);
                s.m_LdpcCorrBits = int64_t(e.corrected_bit_count);
                AddSnapshot(e.plp_id, s);
            }
        if (i.plps != nullptr)
            q.m_Free(i.plps);
        break;
    }
    default:
        break;
    }
    // If refresh 7 stored PLPs 0 and 1 but refresh 8 only PLP 0, entry 1 still carries stamp 7 and
    // is erased. Continuing from the iterator that erase returns keeps the loop valid.
    for (auto it = m_History.begin(); it != m_History.end();)
        it = it->second.m_Stamp != m_RefreshCount ? m_History.erase(it) : std::next(it);
}

// Works on stored snapshots alone, so its result is as recent as the last RefreshStatus. The rate
// is the growth of an error counter divided by the growth of its total between the oldest and
// newest snapshot. On an error return, value is left untouched.
KVAPI_RESULT SoftDemodulation::GetErrorRate(int index, int statId, double& value)
{
    const int stdc = StandardOf();
    int key = index;
    // ISDB-T callers name the layers 1, 2 and 4, while RefreshStatus stores them under 0, 1 and 2.
    // Index 3 is rejected, as is 0. Other standards use the index as the key.
    if (stdc == 12) {
        if (index == 1)
            key = 0;
        else if (index == 2)
            key = 1;
        else if (index == 4)
            key = 2;
        else
            return KVAPI_E_INVALID_PARS;
    }
    enum class Kind { Ldpc, RsBer, J83bBer, RsPer, J83bPer, VitRs, VitPre, VitPer };
    Kind kind;
    const bool ldpcStd = stdc == 11 || stdc == 32 || stdc == 52 || stdc == 69;
    const bool rsStd = stdc == 4 || stdc == 10;
    const bool j83b = stdc == 5 && m_DemodPars.IsJ83AnnexB();
    const bool vitStd = stdc == 0 || stdc == 9 || stdc == 12 || stdc == 53;
    // The ids differ in which counters they divide; that is settled in the switch below. 257 and
    // 269 give the same result.
    if (ldpcStd && (statId == 257 || statId == 269 || statId == 270 || statId == 278))
        kind = Kind::Ldpc;
    else if (rsStd && statId == 259)
        kind = Kind::RsBer;
    else if (j83b && statId == 259)
        kind = Kind::J83bBer;
    else if (rsStd && statId == 264)
        kind = Kind::RsPer;
    else if (j83b && statId == 264)
        kind = Kind::J83bPer;
    else if (vitStd && (statId == 258 || statId == 259))
        kind = Kind::VitRs;
    else if (vitStd && statId == 260)
        kind = Kind::VitPre;
    else if (vitStd && statId == 264)
        kind = Kind::VitPer;
    else
        return KVAPI_E_NOT_SUPPORTED;

    // Copied under the lock so that a concurrent refresh cannot trim the window during the
    // arithmetic.
    StatSnapshot o, n;
    {
        SwStatusLock lock(m_Lock.get());
        auto it = m_History.find(key);
        if (it == m_History.end() || it->second.m_Snapshots.empty())
            return KVAPI_E_NOT_FOUND;
        o = it->second.m_Snapshots.front();
        n = it->second.m_Snapshots.back();
    }
    int64_t num = 0, den = 0;
    bool needLock = false;
    // Tests the two ends only; a loss of lock recorded between them goes unnoticed here.
    bool bothLocked = o.m_OuterLocked != 0 && n.m_OuterLocked != 0;
    switch (kind) {
    case Kind::Ldpc:
        if (statId == 270)
            num = n.m_Ldpc[3] - o.m_Ldpc[3];
        else if (statId == 278)
            num = n.m_Ldpc[1] - o.m_Ldpc[1];
        else
            num = n.m_LdpcCorrBits - o.m_LdpcCorrBits;
        // Id 278 counts blocks, the others bits: 2 uncorrectable blocks out of 400 give 0.005.
        den = statId == 278 ? n.m_Ldpc[0] - o.m_Ldpc[0] : n.m_Ldpc[2] - o.m_Ldpc[2];
        break;
    case Kind::RsBer:
        num = n.m_Outer[4] - o.m_Outer[4];
        // Each packet adds 1504 to the denominator: 1504 corrected bits over 1000 packets give
        // 1504 / 1504000 = 0.001.
        den = 1504 * (n.m_Outer[1] - o.m_Outer[1]);
        break;
    case Kind::J83bBer:
        num = n.m_J83b[1] - o.m_J83b[1];
        // Here the weight is 889 per block: 1778 corrected bits over 2000 blocks give 1778 /
        // 1778000 = 0.001.
        den = 889 * (n.m_J83b[0] - o.m_J83b[0]);
        break;
    case Kind::RsPer:
    case Kind::VitPer:
        needLock = true;
        num = n.m_Outer[2] - o.m_Outer[2];
        den = n.m_Outer[1] - o.m_Outer[1];
        break;
    case Kind::J83bPer:
        needLock = true;
        // Annex B snapshots carry their own sync flag and do not fill m_OuterLocked, so the value
        // computed above is replaced.
        bothLocked = o.m_J83bSync != 0 && n.m_J83bSync != 0;
        num = n.m_J83b[3] - o.m_J83b[3];
        den = n.m_J83b[2] - o.m_J83b[2];
        break;
    case Kind::VitRs:
        // Same formula as RsBer, but a lock at both ends is required: these snapshots may be
        // stored while the outer decoder is unlocked.
        needLock = true;
        num = n.m_Outer[4] - o.m_Outer[4];
        den = 1504 * (n.m_Outer[1] - o.m_Outer[1]);
        break;
    case Kind::VitPre:
        // Needs no outer lock, so it also works for the DAB ensemble entry, which has no packet
        // counters.
        num = n.m_Vit[1] - o.m_Vit[1];
        den = n.m_Vit[0] - o.m_Vit[0];
        break;
    }
    // Comes before the division check, so a missing lock is reported as such and not as a rate of
    // 1.0.
    if (needLock && !bothLocked)
        return KVAPI_E_NOT_LOCKED;
    // The total does not grow with a single snapshot, where both ends are the same, or with
    // stalled counters; a counter reset can make a difference negative. These cases report the
    // worst rate, 1.0, with KVAPI_OK.
    if (den <= 0 || num < 0) {
        value = 1.0;
        return KVAPI_OK;
    }
    value = double(static_cast<long double>(num) / static_cast<long double>(den));
    return KVAPI_OK;
}

} // namespace Kvapi
