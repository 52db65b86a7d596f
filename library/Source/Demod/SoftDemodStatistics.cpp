// Statistics of the software demodulator: scalar values from the library's info
// records, error rates from the measurement history, and the record-valued statistics
// (decoder counters, transmission parameters, layer-1 signalling, transmitter lists).
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "Demod/SoftDemodQueries.h"
#include "Demod/SoftDemodulation.h"
#include "Xp/Threads/IXpCritSec.h"
#include "fec/dvb_outer_dec.h"

namespace Kvapi {

namespace {

// Holds the statistics lock for one scope. A null lock turns both ends into no-ops, so callers can
// pass m_Lock.get() without checking it. Because the destructor releases, a return from inside the
// scope, such as the KVAPI_E_NOT_FOUND exit in the DAB sub-channel lookup, still unlocks.
class SwStatLock
{
public:
    explicit SwStatLock(IXpCritSec* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~SwStatLock()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    // A copy would call Unlock a second time for a single Lock, so copying and assignment are
    // disabled.
    SwStatLock(const SwStatLock&) = delete;
    SwStatLock& operator=(const SwStatLock&) = delete;

private:
    // Not owned. The lock object must outlive the holder.
    IXpCritSec* m_lock;
};

/// The receiver's copy of its L1 record, taken and handed back under the statistics lock and
/// converted by `conv` outside it; `none` when the receiver has no record. `take` runs under
/// the lock with the copy, for what must be read at the same moment.
template <class Rec, class Conv, class Take>
KVAPI_RESULT SwWithL1Copy(IXpCritSec* lock, Rec* (*get)(sigmd_demod_instance*), void (*release)(Rec*),
                          sigmd_demod_instance* demod, KVAPI_RESULT none, Take&& take, Conv&& conv)
{
    Rec* copy = nullptr;
    {
        // The inner braces end the lock before `conv` runs, so building the vectors and strings of
        // a large record does not keep other users of the lock waiting. `take` runs even when
        // `get` returned null.
        SwStatLock held(lock);
        copy = get(demod);
        take();
    }
    // Nothing was handed out in this case, so there is nothing to release. `none` lets the caller
    // choose the code: T2 passes KVAPI_E_NOT_INITIALIZED, C2 and ATSC 3.0 pass KVAPI_E_NOT_LOCKED.
    if (copy == nullptr)
        return none;
    const KVAPI_RESULT r = conv(*copy);
    {
        // The release takes the lock again because the first scope has ended. It has to follow
        // `conv`, which still reads through the copy and the arrays it points to.
        SwStatLock held(lock);
        release(copy);
    }
    return r;
}

// Joins a counter that the library delivers as two 32-bit words. The word order is decided by
// dvb_outer_count, so counters of this form should go through here and not be put together by
// hand.
int64_t SwStat64(const uint32_t w[2])
{
    return dvb_outer_count(w);
}

// Scales a level to whole tenths and cuts towards zero: 12.37 becomes 123 and -3.58 becomes -35.
int SwMerTenths(double v)
{
    // The limits are INT_MIN / 10 and INT_MAX / 10. Converting a double outside the int range, or
    // a NaN, to int is undefined in C++, so those inputs are turned into -1 before the cast.
    if (std::isnan(v) || v <= -214748364.8 || v >= 214748364.7)
        return -1;
    return int(v * 10);
}

// A 64-bit counter as an int statistic: saturates above, keeps the low word below 0.
int SwCounterInt(int64_t v)
{
    // A count of 3000000000 is reported as 2147483647 and does not wrap to a negative number.
    if (v > INT_MAX)
        return INT_MAX;
    // Going through unsigned types keeps exactly the low 32 bits: -1 stays -1, while -4294967291
    // has the low word 5 and gives 5.
    return int(uint32_t(uint64_t(v)));
}

// What one info query gives for the scalar statistics.
struct SwMeasures {
    // FillStatistic fills this from whichever info record belongs to the current standard, and one
    // common switch then turns it into a value or an error. The default of false makes a standard
    // that was not queried answer KVAPI_E_NOT_LOCKED.
    bool locked = false;
    // The has... flags say that the standard offers the quantity at all; when one is false the
    // statistic stays KVAPI_E_NOT_SUPPORTED. The ...Valid flags say that the library has a figure
    // right now. merFound starts true because standards with a single stream have nothing to
    // search; the PLP standards set it to false before looking for the requested PLP.
    bool hasMer = false, merValid = false, merFound = true;
    double mer = 0;
    bool hasSnr = false, snrValid = false;
    double snr = 0;
    bool hasFreq = false;
    double freq = 0;
    // A plain ratio, not parts per million; the factor 1e6 is applied when the statistic is
    // written.
    bool hasRate = false;
    double rate = 0;
    // statistic id -> counter
    std::vector<std::pair<int, int64_t>> counters;
};

// Supported lists after Lock: {id, index description}.
struct SwListItem {
    // Copied into m_StatisticId's entry by way of AppendStatistic. An id listed for a standard
    // should also have a branch for that standard in FillStatistic or FillRecordStatistic, or
    // callers are offered something that answers KVAPI_E_NOT_SUPPORTED.
    int16_t id;
    // Ends up in m_IdXtra[0] and describes the kind of index; it is not itself a usable index. A
    // DVB-S2 MER entry carries 3, and sending that 3 back unchanged gives KVAPI_E_INVALID_ISI,
    // since FillStatistic accepts 0 or -1 there.
    int8_t index;
};

// SNR is absent because the DVB-S branch of FillStatistic leaves hasSnr false, so a request for it
// would answer KVAPI_E_NOT_SUPPORTED.
const SwListItem kSwListDvbS[] = {{KVAPI_STAT_MER, -1}, {KVAPI_STAT_BER_POST_VIT, -1},
                                  {KVAPI_STAT_BER_PRE_RS, -1}, {KVAPI_STAT_BER_PRE_VIT, -1},
                                  {KVAPI_STAT_FREQ_SHIFT, -1}, {KVAPI_STAT_PER, -1},
                                  {KVAPI_STAT_RS_STATS, -1}, {KVAPI_STAT_SAMP_RATE_OFFSET, -1},
                                  {KVAPI_STAT_VIT_STATS, -1}};
// Shared by standards 4, 5 and 10. There are no Viterbi entries: FillRecordStatistic refuses
// KVAPI_STAT_VIT_STATS for these three. For standard 5 the Reed-Solomon entry is answered when the
// parameters say J.83 Annex B.
const SwListItem kSwListQam[] = {{KVAPI_STAT_MER, -1}, {KVAPI_STAT_BER_PRE_RS, -1},
                                 {KVAPI_STAT_FREQ_SHIFT, -1}, {KVAPI_STAT_PER, -1}, {KVAPI_STAT_RS_STATS, -1},
                                 {KVAPI_STAT_SAMP_RATE_OFFSET, -1}};
const SwListItem kSwListDvbT[] = {{KVAPI_STAT_MER, -1}, {KVAPI_STAT_BER_POST_VIT, -1},
                                  {KVAPI_STAT_BER_PRE_RS, -1}, {KVAPI_STAT_BER_PRE_VIT, -1},
                                  {KVAPI_STAT_TPS, -1}, {KVAPI_STAT_FREQ_SHIFT, -1}, {KVAPI_STAT_PER, -1},
                                  {KVAPI_STAT_SAMP_RATE_OFFSET, -1}, {KVAPI_STAT_RS_STATS, -1},
                                  {KVAPI_STAT_SNR, -1}, {KVAPI_STAT_VIT_STATS, -1}};
// The four scalar counters here (relock, T2-MI overflow, L1-pre and L1-post errors) have to match
// the ids put into SwMeasures::counters for standard 11, both with and without a query target.
const SwListItem kSwListDvbT2[] = {{KVAPI_STAT_MER, 3}, {KVAPI_STAT_BER_POST_LDPC, 3},
                                   {KVAPI_STAT_BER_PRE_BCH, 3}, {KVAPI_STAT_BER_PRE_LDPC, 3},
                                   {KVAPI_STAT_T2_L1_DATA, -1}, {KVAPI_STAT_T2_L1_POST_ERR_CNT, -1},
                                   {KVAPI_STAT_T2_L1_PRE_ERR_CNT, -1}, {KVAPI_STAT_T2_TXID, -1},
                                   {KVAPI_STAT_FER_POST_BCH, 3}, {KVAPI_STAT_FREQ_SHIFT, -1},
                                   {KVAPI_STAT_LDPC_STATS, 3}, {KVAPI_STAT_MA_DATA, 3},
                                   {KVAPI_STAT_MA_STATS, 3}, {KVAPI_STAT_PLP_NUM_BLOCKS, 3},
                                   {KVAPI_STAT_RELOCK_CNT, -1}, {KVAPI_STAT_SAMP_RATE_OFFSET, -1},
                                   {KVAPI_STAT_SNR, -1}, {KVAPI_STAT_T2MI_OVFS, -1}};
// The 0 on the per-layer entries is again a description. A request for decoder counters names its
// layer with 1, 2 or 4, and an index of 0 is answered with KVAPI_E_INVALID_PARS.
const SwListItem kSwListIsdbt[] = {{KVAPI_STAT_MER, -1}, {KVAPI_STAT_BER_POST_VIT, 0},
                                   {KVAPI_STAT_BER_PRE_RS, 0}, {KVAPI_STAT_BER_PRE_VIT, 0},
                                   {KVAPI_STAT_FREQ_SHIFT, -1}, {KVAPI_STAT_ISDBT_PARS, -1},
                                   {KVAPI_STAT_PER, 0}, {KVAPI_STAT_RS_STATS, 0},
                                   {KVAPI_STAT_SAMP_RATE_OFFSET, -1}, {KVAPI_STAT_SNR, -1},
                                   {KVAPI_STAT_VIT_STATS, 0}};
// KVAPI_STAT_PLP_NUM_BLOCKS is left out because FillRecordStatistic rejects it for standard 32.
const SwListItem kSwListDvbS2[] = {{KVAPI_STAT_MER, 3}, {KVAPI_STAT_BER_POST_LDPC, 3},
                                   {KVAPI_STAT_BER_PRE_BCH, 3}, {KVAPI_STAT_BER_PRE_LDPC, 3},
                                   {KVAPI_STAT_FER_POST_BCH, 3}, {KVAPI_STAT_FREQ_SHIFT, -1},
                                   {KVAPI_STAT_LDPC_STATS, 3}, {KVAPI_STAT_MA_DATA, 3},
                                   {KVAPI_STAT_MA_STATS, 3}, {KVAPI_STAT_SAMP_RATE_OFFSET, -1},
                                   {KVAPI_STAT_SNR, -1}};
const SwListItem kSwListDvbC2[] = {{KVAPI_STAT_MER, 3}, {KVAPI_STAT_BER_POST_LDPC, 3},
                                   {KVAPI_STAT_BER_PRE_BCH, 3}, {KVAPI_STAT_BER_PRE_LDPC, 3},
                                   {KVAPI_STAT_C2_DSLICE_DISC_CNT, -1}, {KVAPI_STAT_C2_L1_HDR_ERR_CNT, -1},
                                   {KVAPI_STAT_C2_L1_PART2_ERR_CNT, -1}, {KVAPI_STAT_C2_L1_PART2, -1},
                                   {KVAPI_STAT_C2_PLP_SIG_DATA, -1}, {KVAPI_STAT_FER_POST_BCH, 3},
                                   {KVAPI_STAT_FREQ_SHIFT, -1}, {KVAPI_STAT_LDPC_STATS, 3},
                                   {KVAPI_STAT_MA_DATA, 3}, {KVAPI_STAT_MA_STATS, 3},
                                   {KVAPI_STAT_RELOCK_CNT, -1}, {KVAPI_STAT_SNR, -1},
                                   {KVAPI_STAT_SAMP_RATE_OFFSET, -1}};
// There is no sample rate offset entry: the DAB branch of FillStatistic sets no rate, with or
// without a query target.
const SwListItem kSwListDab[] = {{KVAPI_STAT_MER, -1}, {KVAPI_STAT_BER_POST_VIT, 4},
                                 {KVAPI_STAT_BER_PRE_RS, 4}, {KVAPI_STAT_BER_PRE_VIT, 4},
                                 {KVAPI_STAT_DAB_ENSEMBLE, -1}, {KVAPI_STAT_DAB_TII, -1},
                                 {KVAPI_STAT_FREQ_SHIFT, -1}, {KVAPI_STAT_PER, 4}, {KVAPI_STAT_RS_STATS, 4},
                                 {KVAPI_STAT_SNR, -1}, {KVAPI_STAT_VIT_STATS, 4}};
// The mode adaptation statistics of the T2, S2 and C2 lists do not appear, because in that group
// FillRecordStatistic answers LDPC counters alone for standard 69.
const SwListItem kSwListAtsc3[] = {{KVAPI_STAT_MER, 3}, {KVAPI_STAT_ATSC3_L1B_ERR_CNT, -1},
                                   {KVAPI_STAT_ATSC3_L1D_ERR_CNT, -1}, {KVAPI_STAT_BER_POST_LDPC, 3},
                                   {KVAPI_STAT_BER_PRE_BCH, 3}, {KVAPI_STAT_BER_PRE_LDPC, 3},
                                   {KVAPI_STAT_FER_POST_BCH, 3}, {KVAPI_STAT_A3_L1_DATA, -1},
                                   {KVAPI_STAT_A3_TXID_INFO, -1}, {KVAPI_STAT_FREQ_SHIFT, -1},
                                   {KVAPI_STAT_LDPC_STATS, 3}, {KVAPI_STAT_RELOCK_CNT, -1},
                                   {KVAPI_STAT_SAMP_RATE_OFFSET, -1}, {KVAPI_STAT_SNR, -1}};

// Taking the table by reference lets the compiler deduce its length, so a table can grow without a
// count to update. Entries are added behind what the vector already holds, which keeps the lock
// entry first.
template <size_t N>
void SwAppendList(std::vector<KvStatistic>& v, const SwListItem (&list)[N])
{
    for (const SwListItem& it : list)
        SoftDemodulation::AppendStatistic(v, it.id, it.index);
}

// Picks the ids that FillStatistic sends to GetErrorRate. An error rate missing here would fall
// through to the record or scalar paths, which have no case for it, and would come back as
// KVAPI_E_NOT_SUPPORTED.
bool SwIsErrorRate(int id)
{
    switch (id) {
    case KVAPI_STAT_BER_POST_LDPC: case KVAPI_STAT_BER_POST_VIT: case KVAPI_STAT_BER_PRE_RS:
    case KVAPI_STAT_BER_PRE_VIT: case KVAPI_STAT_PER: case KVAPI_STAT_BER_PRE_BCH:
    case KVAPI_STAT_BER_PRE_LDPC: case KVAPI_STAT_FER_POST_BCH:
        return true;
    default:
        return false;
    }
}

// The four overloads must agree on the slots, since a reader of KvLdpcStats cannot tell the
// standards apart. m_Counters holds blocks, failed blocks, blocks with an iteration count and the
// sum of iterations; m_Values holds the smallest and largest count; m_Counters2 holds bits and bit
// errors. With 50 counted blocks and a sum of 400, the mean is 400 / 50 = 8 iterations.
KvLdpcStats SwLdpcOf(const t2_plp_stats& s)
{
    KvLdpcStats r;
    r.m_Counters[0] = SwStat64(s.blocks);
    r.m_Counters[1] = SwStat64(s.uncorrectable);
    r.m_Counters[2] = SwStat64(s.its_blocks);
    r.m_Counters[3] = SwStat64(s.its_sum);
    r.m_Values[0] = s.its_min;
    r.m_Values[1] = s.its_max;
    r.m_Counters2[0] = SwStat64(s.info_bits);
    r.m_Counters2[1] = SwStat64(s.pre_fec_errors);
    return r;
}

// In the C2 record the decoder counters sit directly in the PLP entry and are plain integers, so
// they are cast and not joined from word pairs.
KvLdpcStats SwLdpcOf(const dvbc2_plp_info& e)
{
    KvLdpcStats r;
    r.m_Counters[0] = int64_t(e.decoded);
    r.m_Counters[1] = int64_t(e.failed);
    r.m_Counters[2] = int64_t(e.its_frames);
    r.m_Counters[3] = int64_t(e.its_sum);
    r.m_Values[0] = int32_t(e.its_min);
    r.m_Values[1] = int32_t(e.its_max);
    r.m_Counters2[0] = int64_t(e.bits_checked);
    r.m_Counters2[1] = int64_t(e.bit_errors);
    return r;
}

// Like C2, the counters are members of the PLP entry itself. The block count for slot 2 is
// ldpc_stat_count, the divisor that belongs to ldpc_iter_sum, not the total in slot 0.
KvLdpcStats SwLdpcOf(const atsc3_plp_info& e)
{
    KvLdpcStats r;
    r.m_Counters[0] = int64_t(e.fec_block_count);
    r.m_Counters[1] = int64_t(e.fec_block_error_count);
    r.m_Counters[2] = int64_t(e.ldpc_stat_count);
    r.m_Counters[3] = int64_t(e.ldpc_iter_sum);
    r.m_Values[0] = e.ldpc_iter_min;
    r.m_Values[1] = e.ldpc_iter_max;
    r.m_Counters2[0] = int64_t(e.bit_count);
    r.m_Counters2[1] = int64_t(e.bit_error_count);
    return r;
}

// DVB-S2 passes the record for the whole receiver and not one PLP, which is why its caller has no
// PLP search.
KvLdpcStats SwLdpcOf(const dvbs2_fec_statistics& s)
{
    KvLdpcStats r;
    r.m_Counters[0] = s.frames;
    r.m_Counters[1] = s.frames_failed;
    r.m_Counters[2] = s.iter_frames;
    r.m_Counters[3] = s.iter_sum;
    r.m_Values[0] = s.iter_min;
    r.m_Values[1] = s.iter_max;
    r.m_Counters2[0] = s.data_bits;
    r.m_Counters2[1] = s.raw_bit_errors;
    return r;
}

// Translates the state of the baseband frame unpacker. These are present settings, not totals, so
// reading them does not go with a counter reset.
KvModAdaptData SwMaDataOf(const bbframe_ts_stats& w)
{
    KvModAdaptData r;
    r.m_Hem = w.mode != 0;
    r.m_Npd = w.npd != 0;
    // Three states in one number: 0 when issyi is clear, whatever issy_3 holds; 1 when issyi is
    // set and issy_3 is zero; 2 when both are set.
    r.m_Issy = w.issyi == 0 ? 0 : (w.issy_3 != 0 ? 2 : 1);
    r.m_Bufs = w.bufs;
    r.m_Tto = w.tto;
    r.m_BufStat = w.bufstat;
    return r;
}

// Slot order is header CRC errors, packet CRC errors, framing errors, alignment losses. T2, S2 and
// C2 share this function, so the order is the same for the three.
KvModAdaptStats SwMaStatsOf(const bbframe_ts_stats& w)
{
    KvModAdaptStats r;
    r.m_Counters[0] = SwStat64(w.header_crc_errors);
    r.m_Counters[1] = SwStat64(w.packet_crc_errors);
    r.m_Counters[2] = SwStat64(w.framing_errors);
    r.m_Counters[3] = SwStat64(w.alignment_losses);
    return r;
}

// Sets the slot order for Reed-Solomon records: search bytes, packets, uncorrectable packets,
// corrected bytes, corrected bits. The branches of FillRecordStatistic that fill KvRsDecStats by
// hand follow the same order and must be kept in step.
KvRsDecStats SwRsOf(const dvb_outer_stats& o)
{
    KvRsDecStats r;
    r.m_Locked = o.locked != 0;
    r.m_Counters[0] = SwStat64(o.search_bytes);
    r.m_Counters[1] = SwStat64(o.packets);
    r.m_Counters[2] = SwStat64(o.rs_uncorrectable);
    r.m_Counters[3] = SwStat64(o.rs_corrected_bytes);
    r.m_Counters[4] = SwStat64(o.rs_corrected_bits);
    return r;
}

// The library code is the position in the list. With the three DVB-T constellations, code 2 gives
// KVAPI_MOD_DVBT_QAM64, while 3 or a negative code gives -1. The order of a list passed in is
// therefore part of its meaning.
int SwMap(int code, std::initializer_list<int> values)
{
    if (code < 0 || size_t(code) >= values.size())
        return -1;
    return *(values.begin() + code);
}

// Reads a number stored as one bit per byte, most significant bit first: 0,1,1,1,1,1 gives 31.
// Just the lowest bit of each byte counts. There is no bounds check, so first + count must stay
// inside the array.
int SwBits(const uint8_t* bits, int first, int count)
{
    int v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 1) | (bits[first + i] & 1);
    return v;
}

// Mixes two sources: constellation, code rates, guard, mode and hierarchy come from the library's
// decoded codes, while the length indicator, the DVB-H flags and the last four bits are cut from
// the two stored TPS bit arrays.
KvTpsInfo SwTpsOf(const dvbt_demod_info& i)
{
    KvTpsInfo t;
    const uint8_t* f0 = i.tps_bits[0];
    const uint8_t* f1 = i.tps_bits[1];
    // Has to be set before the dvbh lambda is called, because the lambda decides by this value.
    t.m_LengthIndicator = SwBits(f0, 17, 6);
    t.m_Constellation = SwMap(i.constellation, {KVAPI_MOD_DVBT_QPSK, KVAPI_MOD_DVBT_QAM16, KVAPI_MOD_DVBT_QAM64});
    const std::initializer_list<int> rates = {KVAPI_MOD_CR_1_2, KVAPI_MOD_CR_2_3, KVAPI_MOD_CR_3_4, KVAPI_MOD_CR_5_6,
                                              KVAPI_MOD_CR_7_8};
    t.m_HpCodeRate = SwMap(i.code_rate_hp, rates);
    t.m_LpCodeRate = SwMap(i.code_rate_lp, rates);
    t.m_Guard = SwMap(i.guard_interval,
                      {KVAPI_MOD_DVBT_G_1_32, KVAPI_MOD_DVBT_G_1_16, KVAPI_MOD_DVBT_G_1_8, KVAPI_MOD_DVBT_G_1_4});
    t.m_Interleaving = i.interleaver_in_depth != 0 ? KVAPI_MOD_DVBT_INDEPTH : KVAPI_MOD_DVBT_NATIVE;
    // The list follows the library's codes and not the transform size: 1 is 8K and 2 is 4K.
    // Sorting it would swap the two modes.
    t.m_Mode = SwMap(i.fft_mode, {KVAPI_MOD_DVBT_2K, KVAPI_MOD_DVBT_8K, KVAPI_MOD_DVBT_4K});
    t.m_Hierarchy = SwMap(i.hierarchy, {KVAPI_MOD_DVBT_HIER_NONE, KVAPI_MOD_DVBT_HIER_ALPHA1,
                                        KVAPI_MOD_DVBT_HIER_ALPHA2, KVAPI_MOD_DVBT_HIER_ALPHA4});
    // -1 marks a missing cell id, so that it can be told from a cell id of 0.
    t.m_CellId = i.cell_id_valid != 0 ? int32_t(i.cell_id) : -1;
    const auto dvbh = [&](const uint8_t* f) {
        // The length indicator tells how much of the TPS word is in use. At 31 the two DVB-H bits
        // are not signalled and the answer is -1, meaning unknown; at 33 they are read, and 0 then
        // means that neither feature is on.
        if (t.m_LengthIndicator < 32)
            return -1;
        return ((f[48] & 1) ? KVAPI_MOD_DVBT_TIMESLICE : 0) + ((f[49] & 1) ? KVAPI_MOD_DVBT_MPEFEC : 0);
    };
    // The same bit positions carry the high-priority flags in the first array and the low-priority
    // flags in the second, so swapping f0 and f1 would exchange the two streams.
    t.m_HpDvbH = dvbh(f0);
    t.m_LpDvbH = dvbh(f1);
    t.m_OddBits = SwBits(f0, 50, 4);
    t.m_EvenBits = SwBits(f1, 50, 4);
    return t;
}

// Builds a record that owns its data: the lists are copied element by element, so the result stays
// valid after SwWithL1Copy has released the library's record.
KvT2L1Data SwT2L1Of(const dvbt2_l1_record& c)
{
    KvT2L1Data d;
    // The P1 part is marked valid without a test, because having a record at all is the condition
    // here. L1-pre and L1-post carry their own flags.
    d.m_P1 = {true, c.fft_size, c.miso, c.fef, c.profile};
    const dvbt2_l1_pre& p = c.pre;
    KvT2L1PreData& e = d.m_L1Pre;
    // The fields below are copied whether or not this flag is set, so a reader has to check
    // m_Valid before using them. The same holds for the L1-post part.
    e.m_Valid = c.l1_pre_valid != 0;
    e.m_Type = p.type;
    e.m_BwtExt = p.bwt_ext;
    e.m_S1 = p.s1;
    e.m_S2 = p.s2;
    e.m_L1Repetition = p.l1_repetition_flag;
    // Taken from the record itself and not from its L1-pre part, unlike the neighbouring fields.
    e.m_GuardInterval = c.guard_interval;
    e.m_Papr = p.papr;
    e.m_L1Mod = p.l1_mod;
    e.m_L1Cod = p.l1_cod;
    e.m_L1FecType = p.l1_fec_type;
    e.m_L1PostSize = int32_t(p.l1_post_size);
    e.m_L1PostInfoSize = int32_t(p.l1_info_post_size);
    e.m_PilotPattern = p.pilot_pattern;
    e.m_TxIdAvailability = p.tx_id_availability;
    e.m_CellId = p.cell_id;
    e.m_NetworkId = p.network_id;
    e.m_T2SystemId = p.t2_system_id;
    e.m_NumT2Frames = p.num_t2_frames;
    e.m_NumDataSymbols = p.num_data_symbols;
    e.m_RegenFlag = p.regen_flag;
    e.m_L1PostExtension = p.l1_post_extension;
    e.m_NumRf = p.num_rf;
    e.m_CurrentRfIdx = p.current_rf_idx;
    e.m_T2Version = p.t2_version;
    e.m_L1PostScrambled = p.l1_post_scrambled;
    e.m_T2BaseLite = p.t2_base_lite;
    KvT2L1PostData& o = d.m_L1Post;
    o.m_Valid = c.l1_post_valid != 0;
    o.m_SubSlicesPerFrame = c.sub_slices_per_frame;
    o.m_NumPlp = c.num_plp;
    o.m_NumAux = c.num_aux;
    // The list is limited to 7 entries. With num_rf at 9 the loop copies 7, while m_NumRf still
    // reports 9, so readers should go by the size of m_Rfs when they walk it.
    for (int k = 0; k < std::min<int>(p.num_rf, 7); ++k)
        o.m_Rfs.push_back({c.rf[k].rf_idx, int32_t(c.rf[k].frequency)});
    o.m_FefType = c.fef_type;
    o.m_FefLength = c.fef_length;
    o.m_FefInterval = c.fef_interval;
    // The array may be absent while num_plp is already set. In that case m_NumPlp keeps the
    // signalled number and m_Plps stays empty.
    if (c.plp != nullptr)
        for (int k = 0; k < c.num_plp; ++k) {
            const dvbt2_l1_plp& s = c.plp[k];
            KvT2PlpL1 q;
            q.m_PlpId = s.plp_id;
            q.m_PlpType = s.plp_type;
            q.m_PayloadType = s.plp_payload_type;
            q.m_FfFlag = s.ff_flag;
            q.m_FirstRfIdx = s.first_rf_idx;
            q.m_FirstFrameIdx = s.first_frame_idx;
            q.m_GroupId = s.plp_group_id;
            q.m_Cod = s.plp_cod;
            q.m_Mod = s.plp_mod;
            q.m_Rotation = s.plp_rotation;
            q.m_FecType = s.plp_fec_type;
            q.m_NumBlocksMax = s.plp_num_blocks;
            q.m_FrameInterval = s.frame_interval;
            q.m_TimeIlLength = s.time_il_length;
            q.m_TimeIlType = s.time_il_type;
            q.m_InBandAFlag = s.in_band_a_flag;
            q.m_InBandBFlag = s.in_band_b_flag;
            q.m_Reserved1 = s.reserved_1;
            q.m_PlpMode = s.plp_mode;
            q.m_StaticFlag = s.static_flag;
            q.m_StaticPaddingFlag = s.static_padding_flag;
            o.m_Plps.push_back(q);
        }
    if (c.aux != nullptr)
        for (int k = 0; k < c.num_aux; ++k)
            o.m_Auxs.push_back({c.aux[k].stream_type, int32_t(c.aux[k].private_conf)});
    return d;
}

// Copies a three-level structure: the frame parameters, the data slices and the PLPs inside each
// slice. The counts are taken over as signalled, and a null array leaves the matching list empty,
// so count and list size can differ.
KvC2L1Part2Data SwC2L1Of(const dvbc2_l1_part2& c)
{
    KvC2L1Part2Data d;
    d.m_NetworkId = c.network_id;
    d.m_C2SystemId = c.c2_system_id;
    d.m_StartFrequency = c.start_frequency;
    d.m_C2Bandwidth = c.c2_bandwidth;
    d.m_GuardInterval = c.guard_interval;
    d.m_C2FrameLength = c.c2_frame_length;
    d.m_ChangeCounter = c.change_counter;
    d.m_ReservedTone = c.reserved_tone;
    // The flag says whether the value on the next line has a meaning; the value is copied in both
    // cases.
    d.m_DemodFlag = c.tail_flag != 0;
    d.m_DemodValue = c.tail_value;
    d.m_NumDSlice = c.num_dslice;
    if (c.dslices != nullptr)
        for (int k = 0; k < c.num_dslice; ++k) {
            const dvbc2_l1_dslice& s = c.dslices[k];
            KvC2DataSlice o;
            o.m_Id = s.dslice_id;
            o.m_TunePos = s.tune_pos;
            o.m_OffsetLeft = s.offset_left;
            o.m_OffsetRight = s.offset_right;
            o.m_TiDepth = s.ti_depth;
            o.m_Type = s.type;
            o.m_FecHeaderType = s.fec_header_type;
            o.m_ConstConf = s.const_conf;
            o.m_LeftNotch = s.left_notch;
            o.m_NumPlp = s.num_plp;
            if (s.plps != nullptr)
                for (int j = 0; j < s.num_plp; ++j) {
                    const dvbc2_l1_plp& p = s.plps[j];
                    KvC2PlpL1P2 q;
                    q.m_PlpId = p.plp_id;
                    q.m_Bundled = p.plp_bundled;
                    q.m_PlpType = p.plp_type;
                    q.m_PayloadType = p.plp_payload_type;
                    q.m_GroupId = p.plp_group_id;
                    q.m_Start = p.plp_start;
                    q.m_FecType = p.plp_fec_type;
                    q.m_Mod = p.plp_mod;
                    q.m_Cod = p.plp_cod;
                    q.m_Reprocessing = p.psisi_reprocessing;
                    q.m_TsId = p.transport_stream_id;
                    q.m_OrigNetworkId = p.original_network_id;
                    o.m_Plps.push_back(q);
                }
            // The slice is moved so that its finished PLP list is not copied again. `o` must not
            // be read after this line.
            d.m_DSlices.push_back(std::move(o));
        }
    d.m_NumNotch = c.num_notch;
    if (c.notches != nullptr)
        for (int k = 0; k < c.num_notch; ++k)
            d.m_Notches.push_back({c.notches[k].start, c.notches[k].width});
    return d;
}

// Converts bootstrap, L1-Basic and L1-Detail in that order. frameAgeNs is not part of the
// signalling; the caller derives it from sample counts and it ends up in m_TimeOffset of the
// detail part, not in the basic part's field of the same name.
KvAtsc3L1Data SwA3L1Of(const atsc3_l1_info& c, int64_t frameAgeNs)
{
    KvAtsc3L1Data d;
    const atsc3_bs_values& b = c.bs;
    KvAtsc3Bootstrap& o = d.m_Bootstrap;
    o.m_MinorVersion = b.bs_minor_version;
    o.m_NumSymbols = b.bs_symbol_count;
    o.m_EaWakeUp = b.ea_wake_up;
    o.m_MinTimeToNext = b.min_time_to_next;
    o.m_SystemBandwidth = b.system_bandwidth;
    o.m_BsrCoefficient = b.bsr_coefficient;
    o.m_PreambleStructure = b.preamble_structure;
    o.m_L1BasicFecMode = b.l1b_fec_mode;
    o.m_PreambleFftSize = b.preamble_fft;
    o.m_PreambleGuard = b.preamble_gi;
    o.m_PreamblePilots = b.preamble_dx_index;
    const atsc3_l1_basic& l = c.l1b;
    KvAtsc3L1Basic& e = d.m_L1Basic;
    e.m_Version = l.version;
    e.m_MimoSpEncoding = l.mimo_sp_encoding;
    e.m_LlsFlag = l.lls_flag != 0;
    e.m_TimeInfoFlag = l.time_info_flag;
    e.m_ReturnChannel = l.return_channel_flag != 0;
    e.m_PaprReduction = l.papr_reduction;
    e.m_FrameLengthMode = l.frame_length_mode;
    e.m_FrameLength = l.frame_length;
    e.m_ExcessSamples = l.excess_samples_per_symbol;
    e.m_TimeOffset = l.time_offset;
    e.m_AdditionalSamples = l.additional_samples;
    e.m_NumSubframes = l.num_subframes;
    e.m_PreambleNumSymbols = l.preamble_num_symbols;
    e.m_PreambleReducedCarriers = l.preamble_reduced_carriers;
    e.m_L1DetailContentTag = l.l1d_content_tag;
    e.m_L1DetailSize = l.l1d_size_bytes;
    e.m_L1DetailFecType = l.l1d_fec_mode;
    e.m_L1DetailParityMode = l.l1d_additional_parity_mode;
    e.m_L1DetailTotalCells = l.l1d_total_cells;
    e.m_FirstSubMimo = l.first_sub_mimo != 0;
    e.m_FirstSubMiso = l.first_sub_miso;
    e.m_FirstSubFftSize = l.first_sub_fft_size;
    e.m_FirstSubReducedCarriers = l.first_sub_reduced_carriers;
    e.m_FirstSubGuard = l.first_sub_guard_interval;
    e.m_FirstSubNumSymbols = l.first_sub_num_ofdm_symbols;
    e.m_FirstSubPilotPattern = l.first_sub_sp_pattern;
    e.m_FirstSubPilotBoost = l.first_sub_sp_boost;
    e.m_FirstSubSbsFirst = l.first_sub_sbs_first != 0;
    e.m_FirstSubSbsLast = l.first_sub_sbs_last != 0;
    const atsc3_l1_detail& dt = c.l1d;
    KvAtsc3L1Detail& t = d.m_L1Detail;
    t.m_Version = dt.version;
    t.m_NumRf = dt.num_rf;
    // The 7 entries are copied regardless of num_rf, so num_rf is what tells a reader how many of
    // them apply.
    for (int k = 0; k < 7; ++k)
        t.m_BondedBsids[k] = dt.bonded_bsid[k];
    // A BSID counts when bsid_present is exactly 1; other values give -1, which keeps a missing
    // BSID apart from a BSID of 0.
    t.m_Bsid = dt.bsid_present == 1 ? int32_t(dt.bsid) : -1;
    t.m_TimeSec = int32_t(dt.time_sec);
    t.m_TimeMsec = dt.time_msec;
    t.m_TimeUsec = dt.time_usec;
    t.m_TimeNsec = dt.time_nsec;
    // Nanoseconds that have passed between the start of the frame and the latest samples fed in.
    // Together with the seconds, milliseconds, microseconds and nanoseconds above it lets a reader
    // bring the frame's time up to the present; 0 means that no age could be worked out.
    t.m_TimeOffset = frameAgeNs;
    if (dt.subframes != nullptr)
        for (int k = 0; k < dt.num_subframes; ++k) {
            const atsc3_l1_subframe& s = dt.subframes[k];
            KvAtsc3Subframe f;
            f.m_Mimo = s.mimo != 0;
            f.m_Miso = s.miso;
            f.m_FftSize = s.fft_size;
            f.m_ReducedCarriers = s.reduced_carriers;
            f.m_GuardInterval = s.guard_interval;
            f.m_NumOfdmSymbols = s.num_ofdm_symbols;
            f.m_PilotPattern = s.sp_pattern;
            f.m_PilotBoost = s.sp_boost;
            f.m_SbsFirst = s.sbs_first != 0;
            f.m_SbsLast = s.sbs_last != 0;
            f.m_Multiplex = s.subframe_multiplex;
            f.m_FreqInterleaver = s.frequency_interleaver != 0;
            f.m_SbsNullCells = s.sbs_null_cells;
            if (s.plps != nullptr)
                for (int j = 0; j < s.num_plps; ++j) {
                    const atsc3_l1_plp& p = s.plps[j];
                    KvAtsc3Plp q;
                    q.m_Id = p.plp_id;
                    q.m_LlsFlag = p.lls_flag != 0;
                    q.m_Layer = p.layer;
                    q.m_Start = int32_t(p.start);
                    q.m_Size = int32_t(p.size);
                    q.m_ScramblerType = p.scrambler_type;
                    // One library code holds two fields: bit 0 is the code length and bits 1 and 2
                    // are the outer code. A fec_type of 5, binary 101, gives length 1 and outer
                    // code 2.
                    q.m_FecCodeLength = p.fec_type & 1;
                    q.m_FecOuterCode = (p.fec_type >> 1) & 3;
                    q.m_Mod = p.mod;
                    q.m_Cod = p.cod;
                    q.m_TiMode = p.ti_mode;
                    q.m_FecBlockStart = p.fec_block_start;
                    q.m_CtiFecBlockStart = int32_t(p.cti_fec_block_start);
                    q.m_NumChannelBonded = p.num_channel_bonded;
                    q.m_ChannelBondingFormat = p.channel_bonding_format;
                    for (int r = 0; r < 8; ++r)
                        q.m_BondedRfIds[r] = p.bonded_rf_id[r];
                    q.m_PlpType = p.plp_type;
                    q.m_NumSubslices = p.num_subslices;
                    q.m_SubsliceInterval = int32_t(p.subslice_interval);
                    q.m_TiExtendedInterleaving = p.ti_extended_interleaving != 0;
                    q.m_CtiDepth = p.cti_depth;
                    q.m_CtiStartRow = p.cti_start_row;
                    q.m_HtiInterSubframe = p.hti_inter_subframe != 0;
                    q.m_HtiNumTiBlocks = p.hti_num_ti_blocks;
                    q.m_HtiNumFecBlocksMax = p.hti_num_fec_blocks_max;
                    // Copies the complete fixed array of 16, not just the blocks in use;
                    // m_HtiNumFecBlocksMax and the other interleaver fields are needed to
                    // interpret it.
                    for (int r = 0; r < 16; ++r)
                        q.m_HtiNumFecBlocks[r] = p.hti_num_fec_blocks[r];
                    q.m_HtiCellInterleaver = p.hti_cell_interleaver != 0;
                    q.m_LdmInjectionLevel = p.ldm_injection_level;
                    f.m_Plps.push_back(q);
                }
            t.m_Subframes.push_back(std::move(f));
        }
    return d;
}

// The parser's wide labels as UTF-8.
std::string SwUtf8(const std::wstring& w)
{
    // Treats a wide character as one code point and picks the byte count by its size. U+00E9
    // becomes C3 A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0 9F 98 80. Values of 0x110000
    // and above lie outside Unicode and are dropped without a replacement character.
    std::string out;
    for (wchar_t wc : w) {
        const uint32_t c = uint32_t(wc);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The parser's ensemble in the statistic's record: ensemble country, reference, ECC,
// ITI, label, LTO, extension flag, mode; per service CAId, country, ECC, reference, label,
// local flag; per component its transport mode, its service type (ASCTy for stream audio,
// else DSCTy), label and the sub-channel, FIDC or service component it travels in; the
// sub-channels by SubChId with their bit rates.
KvDabEnsembleInfo SwEnsembleOf(const DabFicParser::EnsembleInfo& e)
{
    KvDabEnsembleInfo r;
    r.m_Words[0] = e.m_Country;
    r.m_Words[1] = e.m_Reference;
    r.m_Words[2] = e.m_Ecc;
    r.m_Words[3] = e.m_Iti;
    r.m_Label = SwUtf8(e.m_Label);
    r.m_Words2[0] = e.m_Lto;
    r.m_Words2[1] = e.m_ExtFlag;
    r.m_Words2[2] = e.m_Mode;
    for (const auto& s : e.m_Services) {
        KvDabServiceInfo o;
        o.m_Words[0] = s.m_CaId;
        o.m_Words[1] = s.m_Country;
        o.m_Words[2] = s.m_Ecc;
        o.m_Words[3] = s.m_Reference;
        o.m_Label = SwUtf8(s.m_Label);
        o.m_Flags = s.m_Local ? 1 : 0;
        for (const auto& c : s.m_Components) {
            KvDabComponentInfo k;
            k.m_Id = c.m_TmId;
            // TmId 0 selects the audio type; the other transport modes, including 1, use the data
            // type.
            k.m_Type = c.m_TmId == 0 ? c.m_AscTy : c.m_DscTy;
            k.m_Label = SwUtf8(c.m_Label);
            // The meaning of this id depends on m_Id: it is an FIDC id for 2, a service component
            // id for 3 and a sub-channel id otherwise. A reader may look it up in m_SubChannels
            // just in that last case.
            k.m_SubChannelId = c.m_TmId == 2 ? c.m_FidcId : c.m_TmId == 3 ? c.m_ScId : c.m_SubChId;
            o.m_Components.push_back(std::move(k));
        }
        r.m_Services.push_back(std::move(o));
    }
    for (const auto& [id, sc] : e.m_SubChannels)
        r.m_SubChannels[id] = sc.m_BitRate;
    return r;
}

} // namespace

// Shared by the tables above and the lock entry. It sets slot 0 of m_IdXtra alone; the other slots
// keep what the KvStatistic constructor gave them.
void SoftDemodulation::AppendStatistic(std::vector<KvStatistic>& stats, int id, int index)
{
    KvStatistic st(id);
    st.m_IdXtra[0] = index;
    stats.push_back(st);
}

// Replaces the contents of `stats`. The lock entry is added before the standard is examined, so
// for an unknown standard the caller gets KVAPI_E_NOT_IMPLEMENTED together with a list of one
// entry.
KVAPI_RESULT SoftDemodulation::GetSupportedStatisticsV(std::vector<KvStatistic>& stats)
{
    stats.clear();
    AppendStatistic(stats, KVAPI_STAT_LOCK, -1);
    switch (StandardOf()) {
    case 0: SwAppendList(stats, kSwListDvbS); break;
    case 4: case 5: case 10: SwAppendList(stats, kSwListQam); break;
    case 9: SwAppendList(stats, kSwListDvbT); break;
    case 11: SwAppendList(stats, kSwListDvbT2); break;
    case 12: SwAppendList(stats, kSwListIsdbt); break;
    case 32: SwAppendList(stats, kSwListDvbS2); break;
    case 52: SwAppendList(stats, kSwListDvbC2); break;
    case 53: SwAppendList(stats, kSwListDab); break;
    case 69: SwAppendList(stats, kSwListAtsc3); break;
    default: return KVAPI_E_NOT_IMPLEMENTED;
    }
    return KVAPI_OK;
}

// On entry `count` is the room in the array, on return the number of entries there are. DVB-S has
// 10, the lock entry plus 9: a call with room for 4 returns KVAPI_E_BUF_TOO_SMALL, sets count to
// 10 and writes nothing to the array.
KVAPI_RESULT SoftDemodulation::GetSupportedStatistics(int& count, KvStatistic* stats)
{
    std::vector<KvStatistic> list;
    const KVAPI_RESULT r = GetSupportedStatisticsV(list);
    // Saved first, because the next line overwrites the caller's value, even when the list could
    // not be built.
    const int room = count;
    count = int(list.size());
    if (r != KVAPI_OK)
        return r;
    // Tested before the null check, so a caller can ask for the size with a count of 0 and no
    // array and be told that the buffer is too small.
    if (room < int(list.size()))
        return KVAPI_E_BUF_TOO_SMALL;
    if (stats == nullptr)
        return KVAPI_E_INVALID_BUF;
    std::copy(list.begin(), list.end(), stats);
    return KVAPI_OK;
}

// Works on a copy of the caller's array and writes it back afterwards, which brings along the
// values, the results per entry and the index that FillStatistic may have changed. A count of zero
// or less is a successful no-op, even with a null array.
KVAPI_RESULT SoftDemodulation::GetStatisticsN(int count, KvStatistic* stats)
{
    if (count <= 0)
        return KVAPI_OK;
    if (stats == nullptr)
        return KVAPI_E_INVALID_BUF;
    std::vector<KvStatistic> v(stats, stats + count);
    const KVAPI_RESULT r = GetStatistics(v);
    if (r == KVAPI_OK)
        std::copy(v.begin(), v.end(), stats);
    return r;
}

// Success here says just that the entries were processed. Whether a given value is usable is in
// its own m_Result, and one failing entry does not stop the others.
KVAPI_RESULT SoftDemodulation::GetStatistics(std::vector<KvStatistic>& stats)
{
    for (KvStatistic& st : stats)
        FillStatistic(st);
    return KVAPI_OK;
}

// Tries the cases in a fixed order: lock state, error rates, records, then scalars from one info
// query. A plain `return` in the scalar part means "not supported", because that result is set at
// the top and is replaced when a later step knows better.
void SoftDemodulation::FillStatistic(KvStatistic& st)
{
    st.m_Result = KVAPI_E_NOT_SUPPORTED;
    const int id = st.m_StatisticId;
    const int stdc = StandardOf();
    if (stdc < 0)
        return;
    if (id == KVAPI_STAT_LOCK) {
        // An unlocked receiver is a valid answer here: the value is false and the result is
        // KVAPI_OK, not KVAPI_E_NOT_LOCKED.
        st.SetValue(IsLocked());
        st.m_Result = KVAPI_OK;
        return;
    }
    if (SwIsErrorRate(id)) {
        // These five standards carry one stream, so the index is forced to 0 in the caller's own
        // entry. A request made from the supported list arrives with -1 and would otherwise pass
        // -1 to GetErrorRate. The other standards keep the index because it selects a PLP, layer
        // or sub-channel.
        if (stdc == 10 || stdc == 4 || stdc == 5 || stdc == 0 || stdc == 9)
            st.m_IdXtra[0] = 0;
        double v = 0;
        const KVAPI_RESULT r = GetErrorRate(st.m_IdXtra[0], id, v);
        if (r == KVAPI_OK)
            st.SetValue(v);
        st.m_Result = r;
        return;
    }
    // The split depends on the numeric order of the ids: those from KVAPI_STAT_C2_L1_PART2 upwards
    // are handled as records, smaller ones as scalars. A new scalar id above this limit would not
    // reach the code below.
    if (id >= KVAPI_STAT_C2_L1_PART2) {
        const KVAPI_RESULT r = FillRecordStatistic(st);
        st.m_Result = r;
        return;
    }
    const int index = st.m_IdXtra[0];
    // DVB-S2 is read as a single stream, for which 0 and -1 are both accepted. The check comes
    // before the library query, so a wrong index is reported even when the receiver is not locked.
    if (id == KVAPI_STAT_MER && stdc == 32 && index != 0 && index != -1) {
        st.m_Result = KVAPI_E_INVALID_ISI;
        return;
    }
    SwMeasures m;
    // One query per statistic: a list with MER, SNR and frequency shift asks the library three
    // times, so the three values can stem from slightly different moments.
    if (HasQueryTarget()) {
        switch (stdc) {
        case 0: {
            dvbs_demod_info i{};
            m.locked = GetDvbSInfo(i);
            m.hasMer = true, m.merValid = i.mer_valid != 0, m.mer = i.mer_db;
            m.hasFreq = true, m.freq = i.freq_offset_hz;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 4: {
            dvbc_demod_info i{};
            m.locked = GetDvbCInfo(i);
            m.hasMer = true, m.merValid = i.mer_valid != 0, m.mer = i.mer_db;
            m.hasFreq = true, m.freq = i.freq_offset_hz;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 5: {
            qamb_demod_info i{};
            m.locked = GetJ83bInfo(i);
            m.hasMer = true, m.merValid = i.mer_valid != 0, m.mer = i.mer_db;
            m.hasFreq = true, m.freq = i.freq_offset_hz;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 9: {
            dvbt_demod_info i{};
            m.locked = GetDvbTInfo(i);
            // The two figures of the DVB-T record are kept apart: the one measured on data cells
            // is reported as MER, the one measured on pilots as SNR. ISDB-T below does the same.
            m.hasMer = true, m.merValid = i.mer_data_valid != 0, m.mer = i.mer_data;
            m.hasSnr = true, m.snrValid = i.mer_pilots_valid != 0, m.snr = i.mer_pilots;
            m.hasFreq = true, m.freq = i.freq_offset;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 10: {
            atsc_demod_info i{};
            m.locked = GetAtscInfo(i);
            // For ATSC the library's SNR is reported as MER. hasSnr stays false, so asking for
            // KVAPI_STAT_SNR gives KVAPI_E_NOT_SUPPORTED.
            m.hasMer = true, m.merValid = i.snr_valid != 0, m.mer = i.snr_db;
            m.hasFreq = true, m.freq = i.freq_offset_hz;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 11: {
            dvbt2_demod_info i{};
            m.locked = GetDvbT2Info(i);
            // MER belongs to a PLP here, so it counts as missing until the requested PLP id has
            // been met. The index is compared with plp_id and is not a position in the array.
            m.hasMer = true, m.merFound = false;
            if (i.plps != nullptr)
                for (int k = 0; k < i.num_plps; ++k)
                    if (i.plps[k].plp_id == index) {
                        m.merFound = true, m.merValid = i.plps[k].mer_valid != 0, m.mer = i.plps[k].mer;
                        break;
                    }
            // The array comes from the library and has to go back on each pass, locked or not. The
            // MER was copied into `m` above, so nothing reads the array after this.
            FreeLib(i.plps);
            m.hasSnr = true, m.snrValid = i.cn_valid != 0, m.snr = i.cn;
            m.hasFreq = true, m.freq = i.freq_offset;
            m.hasRate = true, m.rate = i.rate_offset;
            // Pairs each scalar id with its library counter. The default case of the last switch
            // searches this list, so a further counter needs just an entry here and one in the
            // list for the case without a query target.
            m.counters = {{KVAPI_STAT_RELOCK_CNT, SwStat64(i.reacquisitions)},
                          {KVAPI_STAT_T2MI_OVFS, SwStat64(i.t2mi_overflows)},
                          {KVAPI_STAT_T2_L1_PRE_ERR_CNT, SwStat64(i.l1_pre_crc_errors)},
                          {KVAPI_STAT_T2_L1_POST_ERR_CNT, SwStat64(i.l1_post_crc_errors)}};
            break;
        }
        case 12: {
            isdbt_demod_info i{};
            m.locked = GetIsdbtInfo(i);
            m.hasMer = true, m.merValid = i.mer_data_valid != 0, m.mer = i.mer_data;
            m.hasSnr = true, m.snrValid = i.mer_pilots_valid != 0, m.snr = i.mer_pilots;
            m.hasFreq = true, m.freq = i.freq_offset;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 32: {
            dvbs2_demod_info i{};
            m.locked = GetDvbS2Info(i);
            m.hasMer = true, m.merValid = i.mer_valid != 0, m.mer = i.mer_db;
            // The SNR of DVB-S2 is the library's second figure, pl_mer_db, with its own valid
            // flag. It can be available while MER is not, and the other way round.
            m.hasSnr = true, m.snrValid = i.pl_mer_valid != 0, m.snr = i.pl_mer_db;
            m.hasFreq = true, m.freq = i.freq_offset_hz;
            m.hasRate = true, m.rate = i.rate_offset;
            break;
        }
        case 52: {
            dvbc2_demod_info i{};
            m.locked = GetDvbC2Info(i);
            m.hasMer = true, m.merFound = false;
            dvbc2_plp_info* plps = i.plps;
            const int n = i.nb_plps;
            if (plps != nullptr)
                for (int k = 0; k < n; ++k)
                    if (int(plps[k].plp_id) == index) {
                        m.merFound = true, m.merValid = plps[k].mer_valid != 0, m.mer = plps[k].mer;
                        break;
                    }
            FreeLib(plps);
            // The figure for the whole receiver serves as SNR, while MER is the one of the
            // selected PLP. ATSC 3.0 uses the same division.
            m.hasSnr = true, m.snrValid = i.mer_valid != 0, m.snr = i.mer;
            m.hasFreq = true, m.freq = i.freq_offset_hz;
            m.hasRate = true, m.rate = i.rate_offset;
            m.counters = {{KVAPI_STAT_RELOCK_CNT, int64_t(i.restarts)},
                          {KVAPI_STAT_C2_L1_HDR_ERR_CNT, int64_t(i.l1_header_failures)},
                          {KVAPI_STAT_C2_L1_PART2_ERR_CNT, int64_t(i.l1_crc_failures)},
                          {KVAPI_STAT_C2_DSLICE_DISC_CNT, int64_t(i.header_errors)}};
            break;
        }
        // hasRate is not set, so a request for the sample rate offset keeps KVAPI_E_NOT_SUPPORTED.
        case 53: {
            dab_demod_info i{};
            m.locked = GetDabInfo(i);
            m.hasMer = true, m.merValid = i.mer_valid != 0, m.mer = i.mer;
            m.hasSnr = true, m.snrValid = i.snr_valid != 0, m.snr = i.snr;
            m.hasFreq = true, m.freq = i.freq_offset;
            break;
        }
        case 69: {
            atsc3_demod_info i{};
            m.locked = GetAtsc3Info(i);
            m.hasMer = true, m.merFound = false;
            if (i.plps != nullptr)
                for (int k = 0; k < i.num_plps; ++k)
                    if (i.plps[k].plp_id == index) {
                        m.merFound = true, m.merValid = i.plps[k].plp_mer_valid != 0, m.mer = i.plps[k].plp_mer;
                        break;
                    }
            FreeLib(i.plps);
            m.hasSnr = true, m.snrValid = i.mer_valid != 0, m.snr = i.mer;
            m.hasFreq = true, m.freq = i.freq_offset;
            m.hasRate = true, m.rate = i.sample_rate_offset;
            m.counters = {{KVAPI_STAT_RELOCK_CNT, int64_t(i.sync_loss_count)},
                          {KVAPI_STAT_ATSC3_L1B_ERR_CNT, int64_t(i.l1b_crc_error_count)},
                          {KVAPI_STAT_ATSC3_L1D_ERR_CNT, int64_t(i.l1d_crc_error_count)}};
            break;
        }
        default:
            break;
        }
    } else {
        // Without a library demodulator every value reads as not locked.
        const bool snr = stdc == 9 || stdc == 11 || stdc == 12 || stdc == 32 || stdc == 52 || stdc == 53 ||
                         stdc == 69;
        // `locked` stays false, so the flags decide between two errors: a quantity the standard
        // has answers KVAPI_E_NOT_LOCKED, one it lacks answers KVAPI_E_NOT_SUPPORTED. They must
        // match the branches above, or the error would change as soon as a demodulator is
        // attached.
        m.hasMer = true;
        m.hasSnr = snr;
        m.hasFreq = true;
        m.hasRate = stdc != 53;
        // The zeros are not reported as values. The entries exist so that the search below
        // recognises the id and answers KVAPI_E_NOT_LOCKED.
        if (stdc == 11)
            m.counters = {{KVAPI_STAT_RELOCK_CNT, 0}, {KVAPI_STAT_T2MI_OVFS, 0},
                          {KVAPI_STAT_T2_L1_PRE_ERR_CNT, 0}, {KVAPI_STAT_T2_L1_POST_ERR_CNT, 0}};
        else if (stdc == 52)
            m.counters = {{KVAPI_STAT_RELOCK_CNT, 0}, {KVAPI_STAT_C2_L1_HDR_ERR_CNT, 0},
                          {KVAPI_STAT_C2_L1_PART2_ERR_CNT, 0}, {KVAPI_STAT_C2_DSLICE_DISC_CNT, 0}};
        else if (stdc == 69)
            m.counters = {{KVAPI_STAT_RELOCK_CNT, 0}, {KVAPI_STAT_ATSC3_L1B_ERR_CNT, 0},
                          {KVAPI_STAT_ATSC3_L1D_ERR_CNT, 0}};
    }
    switch (id) {
    case KVAPI_STAT_MER:
    case KVAPI_STAT_SNR: {
        const bool mer = id == KVAPI_STAT_MER;
        if (!(mer ? m.hasMer : m.hasSnr))
            return;
        // A PLP id that is not in the record gives the same result as a receiver without lock. The
        // test for a valid figure follows, so KVAPI_E_NOT_INITIALIZED means locked, but nothing
        // measured yet.
        if (!m.locked || (mer && !m.merFound)) {
            st.m_Result = KVAPI_E_NOT_LOCKED;
            return;
        }
        if (!(mer ? m.merValid : m.snrValid)) {
            st.m_Result = KVAPI_E_NOT_INITIALIZED;
            return;
        }
        // SNR takes MER's rule for values outside the int range.
        st.SetValue(SwMerTenths(mer ? m.mer : m.snr));
        st.m_Result = KVAPI_OK;
        return;
    }
    case KVAPI_STAT_FREQ_SHIFT:
    case KVAPI_STAT_SAMP_RATE_OFFSET: {
        if (!(id == KVAPI_STAT_FREQ_SHIFT ? m.hasFreq : m.hasRate))
            return;
        if (!m.locked) {
            st.m_Result = KVAPI_E_NOT_LOCKED;
            return;
        }
        // The frequency shift is passed on as the library gives it. The rate ratio is scaled to
        // parts per million: 0.0000125 becomes 12.5.
        st.SetValue(id == KVAPI_STAT_FREQ_SHIFT ? m.freq : m.rate * 1e6);
        st.m_Result = KVAPI_OK;
        return;
    }
    default:
        // An id that no entry matches leaves the loop and keeps KVAPI_E_NOT_SUPPORTED.
        for (const auto& [cid, v] : m.counters)
            if (cid == id) {
                if (!m.locked) {
                    st.m_Result = KVAPI_E_NOT_LOCKED;
                    return;
                }
                st.SetValue(SwCounterInt(v));
                st.m_Result = KVAPI_OK;
                return;
            }
        return;
    }
}

// Returns the result and leaves it to FillStatistic to store it in m_Result. Standards that lack
// the record are mostly rejected before the library is asked. The Get...Info calls return the lock
// state, so a false there becomes KVAPI_E_NOT_LOCKED.
KVAPI_RESULT SoftDemodulation::FillRecordStatistic(KvStatistic& st)
{
    const int id = st.m_StatisticId;
    const int stdc = StandardOf();
    const int index = st.m_IdXtra[0];
    const SoftDemodLibQueries& q = *m_Queries;
    // Turns the layer bit of a request into an array position: 1, 2 and 4 become 0, 1 and 2. A
    // combination such as 3 names two layers and gives -1, as does the 0 from the supported list.
    const auto isdbtLayer = [](int bit) { return bit == 1 ? 0 : bit == 2 ? 1 : bit == 4 ? 2 : -1; };

    switch (id) {
    case KVAPI_STAT_RS_STATS:
    case KVAPI_STAT_VIT_STATS: {
        const bool rs = id == KVAPI_STAT_RS_STATS;
        if (stdc == 12) {
            const int layer = isdbtLayer(index);
            if (layer < 0)
                return KVAPI_E_INVALID_PARS;
            isdbt_demod_info i{};
            // The order matters: the target test short-circuits, so the library is not queried
            // without a demodulator.
            if (!HasQueryTarget() || !GetIsdbtInfo(i))
                return KVAPI_E_NOT_LOCKED;
            const isdbt_demod_layer_stats& ls = i.layer_stats[layer];
            // A layer that carries nothing is reported as not locked, even though the receiver as
            // a whole is.
            if (ls.active == 0)
                return KVAPI_E_NOT_LOCKED;
            if (rs) {
                KvRsDecStats r;
                r.m_Locked = ls.ts_locked != 0;
                r.m_Counters[0] = SwStat64(ls.zero);
                r.m_Counters[1] = SwStat64(ls.packets);
                r.m_Counters[2] = SwStat64(ls.rs_uncorrectable);
                r.m_Counters[3] = SwStat64(ls.rs_corrected_bytes);
                r.m_Counters[4] = SwStat64(ls.rs_corrected_bits);
                return st.SetValue(r);
            }
            KvVitDecStats v;
            v.m_Counters[0] = SwStat64(ls.viterbi_bits);
            v.m_Counters[1] = SwStat64(ls.viterbi_errors);
            return st.SetValue(v);
        }
        if (stdc == 53) {
            if (!HasQueryTarget())
                return KVAPI_E_NOT_LOCKED;
            dab_demod_info i{};
            if (!GetDabInfo(i))
                return KVAPI_E_NOT_LOCKED;
            // For the Viterbi counters -1 stands for the Fast Information Channel, whose totals
            // are in the receiver's own record. A Reed-Solomon request with -1 goes on to the
            // stream search like other indexes.
            if (!rs && index == -1) {
                KvVitDecStats v;
                v.m_Counters[0] = SwStat64(i.fic_bits);
                v.m_Counters[1] = SwStat64(i.fic_bit_errors);
                return st.SetValue(v);
            }
            dab_subch_info si{};
            {
                // The lock covers the search and the library call together, because `found` points
                // into m_Streams and the handle belongs to that entry. The counters are copied to
                // `si`, and neither the pointer nor the handle is used after the scope.
                SwStatLock lock(m_Lock.get());
                const StreamEntry* found = nullptr;
                for (const auto& [n, e] : m_Streams)
                    if (e.m_Sel.m_StreamType == KVAPI_STREAM_DAB_SUBCH && e.m_Sel.m_Pars[4] == index) {
                        found = &e;
                        break;
                    }
                // An entry that matches the sub-channel but is of another kind, or has no library
                // handle yet, is treated like a missing one.
                if (found == nullptr || found->m_Kind != 1 || found->m_Handle == nullptr)
                    return KVAPI_E_NOT_FOUND;
                q.m_DabSubch(m_Demod, found->m_Handle, &si);
            }
            if (rs) {
                KvRsDecStats r;
                r.m_Locked = si.ts_sync != 0;
                r.m_Counters[0] = SwStat64(si.zero);
                r.m_Counters[1] = SwStat64(si.packets);
                r.m_Counters[2] = SwStat64(si.rs_uncorrectable);
                r.m_Counters[3] = SwStat64(si.rs_corrected_bytes);
                r.m_Counters[4] = SwStat64(si.rs_corrected_bits);
                return st.SetValue(r);
            }
            KvVitDecStats v;
            v.m_Counters[0] = SwStat64(si.bits);
            v.m_Counters[1] = SwStat64(si.bit_errors);
            return st.SetValue(v);
        }
        if (stdc == 0) {
            dvbs_demod_info i{};
            if (!HasQueryTarget() || !GetDvbSInfo(i))
                return KVAPI_E_NOT_LOCKED;
            if (rs) {
                KvRsDecStats r;
                r.m_Locked = i.locked != 0;
                // The DVB-S record has plain integers here, so SwStat64 is not needed. The slots
                // follow the order of SwRsOf.
                r.m_Counters[0] = i.search_bytes;
                r.m_Counters[1] = i.packets;
                r.m_Counters[2] = i.rs_uncorrectable;
                r.m_Counters[3] = i.rs_corrected_bytes;
                r.m_Counters[4] = i.rs_corrected_bits;
                return st.SetValue(r);
            }
            KvVitDecStats v;
            v.m_Counters[0] = i.vit_bits;
            v.m_Counters[1] = i.vit_bit_errors;
            return st.SetValue(v);
        }
        if (stdc == 9) {
            dvbt_demod_info i{};
            if (!HasQueryTarget() || !GetDvbTInfo(i))
                return KVAPI_E_NOT_LOCKED;
            if (rs)
                return st.SetValue(SwRsOf(i.ts));
            KvVitDecStats v;
            v.m_Counters[0] = SwStat64(i.viterbi.bits);
            v.m_Counters[1] = SwStat64(i.viterbi.bit_errors);
            return st.SetValue(v);
        }
        // What remains are standards without a Viterbi record, so from here on the code deals with
        // Reed-Solomon counters alone.
        if (!rs)
            return KVAPI_E_NOT_SUPPORTED;
        if (stdc == 4 || stdc == 10) {
            KvRsDecStats r;
            if (!HasQueryTarget())
                return KVAPI_E_NOT_LOCKED;
            if (stdc == 4) {
                dvbc_demod_info i{};
                if (!GetDvbCInfo(i))
                    return KVAPI_E_NOT_LOCKED;
                r.m_Locked = i.locked != 0;
                r.m_Counters[0] = i.search_bytes;
                r.m_Counters[1] = i.packets;
                r.m_Counters[2] = i.rs_uncorrectable;
                r.m_Counters[3] = i.rs_corrected_bytes;
                r.m_Counters[4] = i.rs_corrected_bits;
            } else {
                atsc_demod_info i{};
                if (!GetAtscInfo(i))
                    return KVAPI_E_NOT_LOCKED;
                r.m_Locked = i.locked != 0;
                // Slot 0 is skipped: this branch has no count of search bytes to put there, and
                // the slot keeps its initial value. The J.83 Annex B branch does the same.
                r.m_Counters[1] = i.rs_blocks;
                r.m_Counters[2] = i.rs_uncorrectable;
                r.m_Counters[3] = i.rs_corrected_bytes;
                r.m_Counters[4] = i.rs_corrected_bits;
            }
            return st.SetValue(r);
        }
        // Standard 5 also needs the Annex B parameter; without it the request ends at
        // KVAPI_E_NOT_SUPPORTED. The lock flag is the MPEG sync state, and slot 3 counts corrected
        // symbols, where the other branches count bytes.
        if (stdc == 5 && m_DemodPars.IsJ83AnnexB()) {
            qamb_demod_info i{};
            if (!HasQueryTarget() || !GetJ83bInfo(i))
                return KVAPI_E_NOT_LOCKED;
            KvRsDecStats r;
            r.m_Locked = i.mpeg_sync != 0;
            r.m_Counters[1] = i.rs_blocks;
            r.m_Counters[2] = i.rs_uncorrectable;
            r.m_Counters[3] = i.rs_corrected_symbols;
            r.m_Counters[4] = i.rs_corrected_bits;
            return st.SetValue(r);
        }
        return KVAPI_E_NOT_SUPPORTED;
    }
    case KVAPI_STAT_LDPC_STATS:
    case KVAPI_STAT_MA_DATA:
    case KVAPI_STAT_MA_STATS:
    case KVAPI_STAT_PLP_NUM_BLOCKS: {
        if (stdc == 32) {
            if (id == KVAPI_STAT_PLP_NUM_BLOCKS)
                return KVAPI_E_NOT_SUPPORTED;
            // Checked before the query, as for MER in FillStatistic, so a wrong stream index does
            // not look like a missing lock.
            if (index != 0 && index != -1)
                return KVAPI_E_INVALID_ISI;
            dvbs2_demod_info i{};
            if (!HasQueryTarget() || !GetDvbS2Info(i))
                return KVAPI_E_NOT_LOCKED;
            if (id == KVAPI_STAT_LDPC_STATS)
                return st.SetValue(SwLdpcOf(i.fec));
            if (id == KVAPI_STAT_MA_DATA)
                return st.SetValue(SwMaDataOf(i.ts_stats));
            return st.SetValue(SwMaStatsOf(i.ts_stats));
        }
        // Chooses which group of counters the library is asked to reset after the read.
        // KVAPI_STAT_MA_DATA maps to 0, no reset, because it holds settings and not totals. DVB-S2
        // has returned before this point, so reading its counters resets nothing.
        const int resetFlag = id == KVAPI_STAT_LDPC_STATS         ? 4
                              : id == KVAPI_STAT_MA_STATS        ? 8
                              : id == KVAPI_STAT_PLP_NUM_BLOCKS  ? 16
                                                                 : 0;
        if (stdc == 11) {
            dvbt2_demod_info i{};
            if (!HasQueryTarget())
                return KVAPI_E_NOT_LOCKED;
            const bool locked = GetDvbT2Info(i);
            dvbt2_plp_info e{};
            bool found = false;
            if (locked && i.plps != nullptr)
                for (int k = 0; k < i.num_plps && !found; ++k)
                    if (i.plps[k].plp_id == index) {
                        // The entry is copied out because the array is given back before the
                        // values are converted.
                        e = i.plps[k];
                        found = true;
                    }
            FreeLib(i.plps);
            if (!found)
                return KVAPI_E_NOT_LOCKED;
            // Reading is not free of side effects: the PLP's counters are reset after they were
            // copied, so a report covers the time since the previous request. Two consumers
            // polling the same PLP would take counts from each other. The reset comes after the
            // search, so an unknown PLP id triggers none.
            if (resetFlag != 0) {
                SwStatLock lock(m_Lock.get());
                q.m_T2Reset(m_Demod, resetFlag, index);
            }
            if (id == KVAPI_STAT_LDPC_STATS)
                return st.SetValue(SwLdpcOf(e.stats));
            if (id == KVAPI_STAT_MA_DATA)
                return st.SetValue(SwMaDataOf(e.ts));
            if (id == KVAPI_STAT_MA_STATS)
                return st.SetValue(SwMaStatsOf(e.ts));
            KvPlpNumBlocks b;
            b.m_NumBlocks = e.plp_num_blocks;
            b.m_NumBlocksMin = e.plp_num_blocks_min;
            b.m_NumBlocksMax = e.plp_num_blocks_max;
            return st.SetValue(b);
        }
        if (stdc == 52) {
            if (id == KVAPI_STAT_PLP_NUM_BLOCKS)
                return KVAPI_E_NOT_SUPPORTED;
            if (!HasQueryTarget())
                return KVAPI_E_NOT_LOCKED;
            dvbc2_demod_info i{};
            const bool locked = GetDvbC2Info(i);
            dvbc2_plp_info e{};
            bool found = false;
            dvbc2_plp_info* plps = i.plps;
            const int n = i.nb_plps;
            if (locked && plps != nullptr)
                for (int k = 0; k < n && !found; ++k)
                    if (int(plps[k].plp_id) == index) {
                        e = plps[k];
                        found = true;
                    }
            FreeLib(plps);
            if (!found)
                return KVAPI_E_NOT_LOCKED;
            // Same scheme as for T2: `e` already holds the totals, and the reset applies to the
            // PLP in `index`. It is skipped for KVAPI_STAT_MA_DATA.
            if (resetFlag != 0) {
                SwStatLock lock(m_Lock.get());
                q.m_C2Reset(m_Demod, resetFlag, index);
            }
            if (id == KVAPI_STAT_LDPC_STATS)
                return st.SetValue(SwLdpcOf(e));
            if (id == KVAPI_STAT_MA_DATA)
                return st.SetValue(SwMaDataOf(e.ts));
            return st.SetValue(SwMaStatsOf(e.ts));
        }
        if (stdc == 69 && id == KVAPI_STAT_LDPC_STATS) {
            if (!HasQueryTarget())
                return KVAPI_E_NOT_LOCKED;
            atsc3_demod_info i{};
            const bool locked = GetAtsc3Info(i);
            atsc3_plp_info e{};
            bool found = false;
            if (locked && i.plps != nullptr)
                for (int k = 0; k < i.num_plps && !found; ++k)
                    if (i.plps[k].plp_id == index) {
                        e = i.plps[k];
                        found = true;
                    }
            FreeLib(i.plps);
            if (!found)
                return KVAPI_E_NOT_LOCKED;
            {
                SwStatLock lock(m_Lock.get());
                // No test for 0 is needed: this branch is entered for the LDPC statistic alone, so
                // resetFlag is 4.
                q.m_A3Reset(m_Demod, resetFlag, index);
            }
            return st.SetValue(SwLdpcOf(e));
        }
        return KVAPI_E_NOT_SUPPORTED;
    }
    case KVAPI_STAT_TPS: {
        if (stdc != 9)
            return KVAPI_E_NOT_SUPPORTED;
        dvbt_demod_info i{};
        if (!HasQueryTarget() || !GetDvbTInfo(i))
            return KVAPI_E_NOT_LOCKED;
        return st.SetValue(SwTpsOf(i));
    }
    case KVAPI_STAT_ISDBT_PARS: {
        if (stdc != 12)
            return KVAPI_E_NOT_SUPPORTED;
        // Without a demodulator this request answers KVAPI_E_IDLE, where most records answer
        // KVAPI_E_NOT_LOCKED. The three L1 records below also use KVAPI_E_IDLE, so callers can
        // tell "not running" from "no lock" there.
        if (!HasQueryTarget())
            return KVAPI_E_IDLE;
        isdbt_demod_info i{};
        if (!GetIsdbtInfo(i))
            return KVAPI_E_NOT_LOCKED;
        KvIsdbtParamData d;
        d.m_BroadcastType = i.zero2;
        d.m_Mode = i.mode;
        d.m_GuardInterval = i.guard_interval;
        d.m_PartialReception = i.partial_reception;
        for (int k = 0; k < 3; ++k)
            d.m_Layers[k] = {i.layers[k].segments, i.layers[k].modulation, i.layers[k].code_rate,
                             i.layers[k].interleave};
        return st.SetValue(d);
    }
    case KVAPI_STAT_DAB_TII: {
        if (stdc != 53)
            return KVAPI_E_NOT_SUPPORTED;
        dab_demod_info i{};
        if (!HasQueryTarget() || !GetDabInfo(i))
            return KVAPI_E_NOT_LOCKED;
        KvDabTiiList list;
        {
            // The query, the copying and the release of the array happen under one hold of the
            // lock. `n` is used only when the library has set `arr`. A locked receiver that finds
            // no transmitter returns KVAPI_OK with an empty list.
            SwStatLock lock(m_Lock.get());
            dab_tii_info* arr = nullptr;
            const int n = q.m_DabTii(m_Demod, &arr);
            if (arr != nullptr) {
                for (int k = 0; k < n; ++k)
                    list.push_back({arr[k].pattern, arr[k].comb, double(arr[k].level)});
                q.m_Free(arr);
            }
        }
        return st.SetValue(list);
    }
    case KVAPI_STAT_T2_TXID: {
        if (stdc != 11)
            return KVAPI_E_NOT_SUPPORTED;
        dvbt2_demod_info i{};
        if (!HasQueryTarget())
            return KVAPI_E_NOT_LOCKED;
        // Asked for the lock state alone. The query still hands out a PLP array, which has to be
        // released before the early return.
        const bool locked = GetDvbT2Info(i);
        FreeLib(i.plps);
        if (!locked)
            return KVAPI_E_NOT_LOCKED;
        KvT2TxIdList list;
        {
            SwStatLock lock(m_Lock.get());
            dvbt2_txsig_entry* arr = nullptr;
            const int n = q.m_T2TxSig(m_Demod, &arr);
            if (arr != nullptr) {
                for (int k = 0; k < n; ++k)
                    list.push_back({arr[k].index, double(arr[k].power_db)});
                q.m_Free(arr);
            }
        }
        return st.SetValue(list);
    }
    case KVAPI_STAT_C2_PLP_SIG_DATA: {
        if (stdc != 52)
            return KVAPI_E_NOT_SUPPORTED;
        if (!HasQueryTarget())
            return KVAPI_E_NOT_LOCKED;
        dvbc2_demod_info i{};
        const bool locked = GetDvbC2Info(i);
        KvC2PlpSigData d;
        dvbc2_plp_info* plps = i.plps;
        const int n = i.nb_plps;
        if (locked && plps != nullptr)
            for (int k = 0; k < n; ++k)
                d.m_Plps.push_back({int32_t(plps[k].plp_id), int32_t(plps[k].fec_type), int32_t(plps[k].plp_mod),
                                    int32_t(plps[k].plp_cod), int32_t(plps[k].last_bit)});
        FreeLib(plps);
        if (!locked)
            return KVAPI_E_NOT_LOCKED;
        // Locked, but no PLP listed yet: a different answer from a missing lock, so a caller knows
        // that trying again can help.
        if (d.m_Plps.empty())
            return KVAPI_E_NOT_INITIALIZED;
        // Counts the entries that were copied, so number and list agree.
        d.m_NumPlp = int32_t(d.m_Plps.size());
        return st.SetValue(d);
    }
    case KVAPI_STAT_T2_L1_DATA: {
        if (stdc != 11)
            return KVAPI_E_NOT_SUPPORTED;
        if (!HasQueryTarget())
            return KVAPI_E_IDLE;
        // `take` is empty because nothing else has to be read at the same moment as the record.
        // The conversion and SetValue run outside the lock.
        return SwWithL1Copy(
            m_Lock.get(), q.m_T2GetL1, q.m_T2FreeL1, m_Demod, KVAPI_E_NOT_INITIALIZED, [] {},
            [&](const dvbt2_l1_record& c) { return st.SetValue(SwT2L1Of(c)); });
    }
    case KVAPI_STAT_C2_L1_PART2: {
        if (stdc != 52)
            return KVAPI_E_NOT_SUPPORTED;
        if (!HasQueryTarget())
            return KVAPI_E_IDLE;
        return SwWithL1Copy(
            m_Lock.get(), q.m_C2GetL1, q.m_C2FreeL1, m_Demod, KVAPI_E_NOT_LOCKED, [] {},
            [&](const dvbc2_l1_part2& c) { return st.SetValue(SwC2L1Of(c)); });
    }
    case KVAPI_STAT_A3_L1_DATA: {
        if (stdc != 69)
            return KVAPI_E_NOT_SUPPORTED;
        if (!HasQueryTarget())
            return KVAPI_E_IDLE;
        int64_t fed = 0;
        return SwWithL1Copy(
            m_Lock.get(), q.m_A3GetL1, q.m_A3FreeL1, m_Demod, KVAPI_E_NOT_LOCKED,
            [&] { fed = int64_t(m_NumSamples.load()); },
            [&](const atsc3_l1_info& c) {
                int64_t age = 0;
                // The age stays 0 without time information, without a known sample rate, or when
                // the frame start is not behind the fed position. Otherwise samples become
                // nanoseconds: 691200 samples at 6912000 per second give 100000000 ns, a tenth of
                // a second. The product is formed in long double because in 64-bit integers it
                // would overflow beyond about 9.2e9 samples.
                if (c.l1b.time_info_flag != 0 && fed > c.l1d.frame_start_sample && m_SampleRate > 0)
                    age = int64_t(static_cast<long double>(fed - c.l1d.frame_start_sample) * 1e9L /
                                  static_cast<long double>(m_SampleRate));
                return st.SetValue(SwA3L1Of(c, age));
            });
    }
    case KVAPI_STAT_A3_TXID_INFO: {
        if (stdc != 69)
            return KVAPI_E_NOT_SUPPORTED;
        std::vector<float> levels;
        int64_t scans = 0;
        float threshold = 0;
        {
            // Levels, scan count and threshold are read in one hold of the lock so that they
            // describe the same state. They come from m_TxIdScanner and not from a library record,
            // which is why there is no test for a query target or lock.
            SwStatLock lock(m_Lock.get());
            m_TxIdScanner.GetLevels(levels);
            m_TxIdScanner.GetScanCount(scans);
            threshold = m_TxIdScanner.Threshold();
        }
        KvAtsc3TxIdInfo info;
        // The 64-bit scan count is split into two words, low word first: 4294967301 scans give 5
        // and 1.
        info.m_Words[0] = int32_t(uint32_t(uint64_t(scans)));
        info.m_Words[1] = int32_t(uint32_t(uint64_t(scans) >> 32));
        // The position in the array is the transmitter id, so it is stored with the level before
        // sorting moves the items.
        for (size_t a = 0; a < levels.size(); ++a)
            if (levels[a] >= threshold)  // false for NaN
                info.m_Items.push_back({int32_t(a), double(levels[a])});
        // Strongest transmitter first. The stable sort keeps equal levels in ascending order of
        // id, so the list does not change its order between calls with the same levels. With NaN
        // filtered out above, the comparison is a valid ordering.
        std::stable_sort(info.m_Items.begin(), info.m_Items.end(),
                         [](const KvAtsc3TxIdItem& x, const KvAtsc3TxIdItem& y) { return x.m_Level > y.m_Level; });
        return st.SetValue(info);
    }
    case KVAPI_STAT_DAB_ENSEMBLE: {
        if (stdc != 53)
            return KVAPI_E_NOT_SUPPORTED;
        dab_demod_info i{};
        if (!HasQueryTarget() || !GetDabInfo(i))
            return KVAPI_E_NOT_LOCKED;
        DabFicParser::EnsembleInfo e;
        // The mode is known to the demodulator's info record and is put in from there; the
        // remaining fields are left to the FIC parser. The lock test above keeps an ensemble
        // parsed earlier from being reported once reception is lost.
        e.m_Mode = i.mode;
        m_FicParser.GetInfo(e);
        return st.SetValue(SwEnsembleOf(e));
    }
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

} // namespace Kvapi
