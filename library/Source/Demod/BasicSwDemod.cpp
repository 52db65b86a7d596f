/*
 * Runs a software demodulator and turns the stream it delivers into a byte ring that the user
 * empties with Read. SetDemodControl sets the modulation and opens a default stream, SetRxMode and
 * the stream selection methods refine it, and SetRxControl starts or idles reception. Deliveries
 * for stream 1 arrive at OnTsData and are framed by WriteOutput according to the receive mode and
 * packet size, which the control calls set. Ring writers and EmptyRing take the lock, while Read
 * relies on the atomic positions. Records that do not fit are dropped whole and raise the overflow
 * flag.
 */
#include "Demod/BasicSwDemod.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kBswTsUnitsPerSecond = 54000000;
constexpr int kBswPadSize = 204;
constexpr int kBswGseHeader = 16;
// Mode bit that asks for a time stamp. The low five bits, taken with & 31, hold the base mode, so
// 0x1000011 is mode 17 with stamps.
constexpr int kBswStampBit = 0x1000000;

uint8_t* BswDefaultRingAlloc(size_t bytes)
{
    return new (std::nothrow) uint8_t[bytes];
}

BasicSwDemod::RingAllocFn g_BswRingAlloc = &BswDefaultRingAlloc;

// Scoped lock that accepts a null pointer, in which case it neither locks nor unlocks.
class BswLockGuard
{
public:
    explicit BswLockGuard(IXpCritSec* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~BswLockGuard()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    BswLockGuard(const BswLockGuard&) = delete;
    BswLockGuard& operator=(const BswLockGuard&) = delete;

private:
    IXpCritSec* m_lock;
};

// Writes the lowest byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
void BswPut32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// {num, den} seconds in 1/54 MHz units, truncated to 32 bits.
uint32_t BswTimeUnits(int64_t num, int64_t den)
{
    if (den <= 0)
        return 0;
    const int64_t q = num / den;
    const int64_t r = num % den;
    // Splitting off the whole seconds keeps the products small: 3/2 gives 54000000 + 27000000 =
    // 81000000. The 32-bit result wraps after about 79.5 seconds, so 80 seconds reads as 25032704.
    const int64_t v = q * kBswTsUnitsPerSecond + (r * kBswTsUnitsPerSecond) / den;
    return uint32_t(uint64_t(v));
}

// Builds a selection for stream 1, the stream whose data reaches the ring. The values fill m_Pars
// in list order, so the list must not be longer than that array.
KvStreamSelPars BswSel(int type, std::initializer_list<int32_t> pars)
{
    KvStreamSelPars s;
    s.m_StreamId = 1;
    s.m_StreamType = type;
    int i = 0;
    for (int32_t p : pars)
        s.m_Pars[i++] = p;
    return s;
}

// Mode 20 has no stamped form here: 0x1000014 is absent, so SetRxMode refuses it.
bool BswIsPacketMode(int mode)
{
    switch (mode) {
    case 17: case 18: case 19: case 20: case 25:
    case 0x1000011: case 0x1000012: case 0x1000013: case 0x1000019:
        return true;
    default:
        return false;
    }
}

bool BswIsL3Mode(int mode)
{
    return mode == 21 || mode == 22 || mode == 0x1000015 || mode == 0x1000016;
}

} // namespace

// Swaps the allocator that later constructors use and returns the previous one, so a caller can
// put it back; null restores the default. Rings already allocated stay as they are.
BasicSwDemod::RingAllocFn BasicSwDemod::SetRingAllocator(RingAllocFn fn)
{
    RingAllocFn old = g_BswRingAlloc;
    g_BswRingAlloc = fn != nullptr ? fn : &BswDefaultRingAlloc;
    return old;
}

BasicSwDemod::BasicSwDemod(IKvHal* hal, int typeNumber, RxDataPath* path, SdrRxFwItf* sdr)
    : m_SoftDemod(std::make_unique<SoftDemodulation>(typeNumber, nullptr, nullptr, &BasicSwDemod::OnTsData, this,
                                                     &BasicSwDemod::OnTsRate, this, nullptr, nullptr))
{
    m_SoftDemod->SetHal(hal);
    m_SoftDemod->SetRxDataPath(path);
    m_SoftDemod->SetSdrFw(sdr);
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock)
        m_Lock->Create();
    // 4099 spare bytes leave room to align the ring to a page.
    m_RingStore.reset(g_BswRingAlloc(size_t(kRingSize) + 4099));
    if (m_RingStore) {
        const uintptr_t raw = reinterpret_cast<uintptr_t>(m_RingStore.get());
        // The outer modulo turns an aligned address into a skip of 0. An address 1 past a page
        // boundary skips 4095, the largest step, which is within the spare bytes. m_RingStore
        // keeps the original pointer for freeing.
        m_RingBase = m_RingStore.get() + ((4096 - raw % 4096) % 4096);
        m_RingSize = kRingSize;
    }
}

BasicSwDemod::~BasicSwDemod()
{
    if (m_SoftDemod->GetRxControl() == 0)
        m_SoftDemod->StopDemod();
    // The demodulator thread writes the ring: it ends with the SoftDemodulation.
    m_SoftDemod.reset();
    if (m_Lock)
        m_Lock->Close();
}

// --- control ---------------------------------------------------------------------------

KVAPI_RESULT BasicSwDemod::SetDemodControl(const KvDemodPars& pars, bool realIf, double ifFreq, double sampleRate,
                                           int32_t srcRateDiv)
{
    // Without a ring nothing could be delivered.
    if (m_RingBase == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = m_SoftDemod->SetDemodControl(pars, realIf, ifFreq, sampleRate, srcRateDiv); r != KVAPI_OK)
        return r;
    // Comes after the parameters are accepted, because the default stream is derived from what the
    // demodulator now holds. An earlier stream selection is replaced.
    return SetDefaultStream();
}

KVAPI_RESULT BasicSwDemod::SetDemodControlRate(const KvDemodPars& pars, double sampleRate, int32_t srcRateDiv)
{
    return SetDemodControl(pars, false, 0, sampleRate, srcRateDiv);
}

// Picks the stream and the packet size from the modulation. The size is stored before the stream
// opens, so the first delivery is already cut by it; -1 marks output without fixed packets, which
// WritePackets discards. PLP 0 is asked for by number, because the automatic choice would need L1
// signalling from the received signal.
KVAPI_RESULT BasicSwDemod::SetDefaultStream()
{
    const KvDemodPars& p = m_SoftDemod->DemodPars();
    const int t = p.GetModType();
    if (t == KVAPI_MOD_DVBS) {
        m_PacketSize = 188;
        return ReopenStream1(BswSel(KVAPI_STREAM_DVBS_TS, {}));
    }
    // Takes in the modulation constants from QAM16 to QAM256, so their numeric order matters and
    // no other modulation may lie between them.
    if (t >= KVAPI_MOD_QAM16 && t <= KVAPI_MOD_QAM256) {
        m_PacketSize = 188;
        return ReopenStream1(BswSel(KVAPI_STREAM_QAM_TS, {}));
    }
    if (t == KVAPI_MOD_DVBT) {
        m_PacketSize = 188;
        return ReopenStream1(BswSel(KVAPI_STREAM_DVBT_TS, {}));
    }
    if (t == KVAPI_MOD_ATSC) {
        m_PacketSize = 188;
        return ReopenStream1(BswSel(KVAPI_STREAM_ATSC_TS, {}));
    }
    if (t == KVAPI_MOD_DVBT2 || t == KVAPI_MOD_T2MI) {
        m_PacketSize = 188;
        return SelectDvbT2Plp(0, KVAPI_STREAMSEL_AUTO, KVAPI_STREAM_DVBT2_PLP);
    }
    if (t == KVAPI_MOD_ISDBT) {
        m_PacketSize = 204;
        return ReopenStream1(BswSel(KVAPI_STREAM_ISDBT_TS, {}));
    }
    if (p.IsDvbS2()) {
        m_PacketSize = 188;
        return ReopenStream1(BswSel(KVAPI_STREAM_DVBS2_TS, {KVAPI_STREAMSEL_AUTO}));
    }
    if (t == KVAPI_MOD_DVBC2) {
        m_PacketSize = 188;
        return SelectDvbC2Plp(0, 0, KVAPI_STREAMSEL_AUTO, KVAPI_STREAM_DVBC2_PLP);
    }
    if (t == KVAPI_MOD_DAB) {
        m_PacketSize = -1;
        return SetStreamSelectionDab();
    }
    if (t == KVAPI_MOD_ATSC3 || t == KVAPI_MOD_ATSC3_STLTP) {
        m_PacketSize = -1;
        return SelectAtsc3Plp(0);
    }
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT BasicSwDemod::SetRxControl(int value)
{
    if (value == 1 && !m_SoftDemod->IsLibDemodOpen())
        return KVAPI_E_INVALID_MODPARS;
    if (m_RingBase == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (value == 0) {
        // Also resets the DAB FIC database.
        m_SoftDemod->SetRxControl(KVAPI_RXCTRL_IDLE);
        // Emptied once the demodulator has been told to idle, so that data from this run is not
        // read as the start of the next.
        EmptyRing();
        return KVAPI_OK;
    }
    // With packet size -1 there is no packet length to cut by, so only the raw, L3 and GSE modes
    // can start. Masking with 31 lets the stamped forms pass: 0x1000015 becomes 21.
    const int low = m_RxMode.load() & 31;
    // A refused start leaves reception off.
    if (value == 1 && m_PacketSize == -1 && low != 20 && low != 21 && low != 22 && low != 27)
        return KVAPI_E_INVALID_MODE;
    if (auto r = m_SoftDemod->SetRxControl(value); r != KVAPI_OK)
        return r;
    if (value == 1) {
        int rate = 0;
        // The rate callback may not have run yet, so the stored rate is filled in here; a failed
        // query leaves it unchanged.
        if (m_SoftDemod->GetTsRateBps(1, rate) == KVAPI_OK)
            m_TsRate = rate;
    }
    return KVAPI_OK;
}

// Checks the mode against the current modulation and reopens stream 1 when a different kind of
// payload is needed. The present PLP or ISI is read back first and reused, so the change does not
// move to another one. If no suitable selection is open, the call fails and the mode stays as it
// was.
KVAPI_RESULT BasicSwDemod::SetRxMode(int mode)
{
    KvDemodPars det;
    if (auto r = m_SoftDemod->GetDemodControl(&det); r != KVAPI_OK)
        return r;
    const bool s2 = det.IsDvbS2();
    const bool same = (mode & 31) == (m_RxMode.load() & 31);
    if (BswIsPacketMode(mode)) {
        // Other modulations keep their stream in a packet mode, and only the framing changes. With
        // DVB-S2 the open stream may be an L3 one, so a different base mode reopens it as a
        // transport stream.
        if (!s2 || same) {
            m_RxMode = mode;
            return KVAPI_OK;
        }
        int isi = 0;
        if (auto r = GetStreamSelectionType12(isi); r != KVAPI_OK)
            return r;
        // Mode and size are set before the reopen, so that WriteOutput frames the first data of
        // the new stream by the new rules.
        m_RxMode = mode;
        m_PacketSize = 188;
        return ReopenStream1(BswSel(KVAPI_STREAM_DVBS2_TS, {isi}));
    }
    if (BswIsL3Mode(mode)) {
        if (!s2)
            return KVAPI_E_INVALID_MODE;
        if (same) {
            // Only the time-stamp bit may differ: the stream stays.
            m_RxMode = mode;
            return KVAPI_OK;
        }
        int isi = 0;
        if (auto r = GetStreamSelectionType12(isi); r != KVAPI_OK)
            return r;
        m_RxMode = mode;
        m_PacketSize = -1;
        return ReopenStream1(BswSel(KVAPI_STREAM_DVBS2_L3, {isi}));
    }
    if (mode == 27 || mode == 0x100001B) {
        if (det.IsDvbC2()) {
            int ds = 0, plp = 0, common = 0;
            if (auto r = GetStreamSelectionType7(ds, plp, common); r != KVAPI_OK)
                return r;
            m_RxMode = mode;
            m_PacketSize = -1;
            return ReopenStream1(BswSel(KVAPI_STREAM_DVBC2_BB_GSE, {ds, plp, common}));
        }
        if (s2) {
            int isi = 0;
            if (auto r = GetStreamSelectionType12(isi); r != KVAPI_OK)
                return r;
            m_RxMode = mode;
            m_PacketSize = -1;
            return ReopenStream1(BswSel(KVAPI_STREAM_DVBS2_GSE, {isi}));
        }
        if (det.GetModType() == KVAPI_MOD_DVBT2) {
            int plp = 0, common = 0;
            if (auto r = GetStreamSelectionType16(plp, common); r != KVAPI_OK)
                return r;
            m_RxMode = mode;
            m_PacketSize = -1;
            return ReopenStream1(BswSel(KVAPI_STREAM_DVBT2_BB_GSE, {plp, common}));
        }
        // The remaining modulations keep their open stream and only take the new framing.
        m_RxMode = mode;
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT BasicSwDemod::Reset(int mode)
{
    // The ring and both flag words are cleared even if the demodulator refuses the reset; its
    // result is kept and returned at the end.
    KVAPI_RESULT r = m_SoftDemod->Reset(mode);
    EmptyRing();
    m_SoftDemod->ClearFlags(-1);
    m_Flags = 0;
    m_LatchedFlags = 0;
    return r;
}

KVAPI_RESULT BasicSwDemod::StopDemod()
{
    if (m_SoftDemod->GetRxControl() != 0)
        return KVAPI_E_NOT_IDLE;
    return m_SoftDemod->StopDemod();
}

KVAPI_RESULT BasicSwDemod::GetStatus(int& packetMode, int& second, int& carrier, int& fourth, int& lock,
                                     int& sixth)
{
    const bool locked = IsLocked();
    // Reports 0 without lock, 2 for 188-byte packets and 3 for the rest, which includes the packet
    // size -1 of DAB and ATSC 3.0.
    packetMode = !locked ? 0 : (m_PacketSize.load() == 188 ? 2 : 3);
    second = 0;
    carrier = locked ? 1 : 0;
    fourth = -1;
    lock = locked ? 1 : 0;
    sixth = -1;
    return KVAPI_OK;
}

KVAPI_RESULT BasicSwDemod::GetLockState(int& first, int& second, int& third)
{
    const bool locked = IsLocked();
    first = locked ? 1 : 0;
    second = first;
    third = -1;
    return KVAPI_OK;
}

KVAPI_RESULT BasicSwDemod::GetTsRateBps(int& bitRate)
{
    int rate = 0;
    if (auto r = m_SoftDemod->GetTsRateBps(1, rate); r != KVAPI_OK)
        return r;
    // Only for 204-byte packets in mode 20. The factor adds the 16 further bytes of each packet:
    // 18800000 becomes 20400000. The product is formed in 64 bits because 32 bits would overflow
    // above about 10.5 Mbit/s.
    if (m_PacketSize.load() == 204 && (m_RxMode.load() & 31) == 20)
        rate = int(int64_t(rate) * 204 / 188);
    bitRate = rate;
    return KVAPI_OK;
}

// --- ring --------------------------------------------------------------------------------

int BasicSwDemod::GetFifoLoad() const
{
    const int w = m_RingWrite.load(std::memory_order_acquire);
    const int r = m_RingRead.load(std::memory_order_acquire);
    // Equal positions mean an empty ring. With the writer wrapped to 100 and the reader 50 bytes
    // before the end, the load is 150.
    return w >= r ? w - r : m_RingSize - (r - w);
}

void BasicSwDemod::EmptyRing()
{
    // Holds off the ring writers while the read position is moved up to the write position.
    BswLockGuard guard(m_Lock.get());
    m_RingRead.store(m_RingWrite.load());
}

KVAPI_RESULT BasicSwDemod::Read(uint8_t* buffer, int length)
{
    if (m_SoftDemod->GetRxControl() == 0)
        return KVAPI_E_IDLE;
    if (length < 0)
        return KVAPI_E_INVALID_PARS;
    if (buffer == nullptr && length > 0)
        return KVAPI_E_INVALID_BUF;
    // All or nothing: with fewer bytes than asked for, the call fails and consumes nothing, so a
    // caller looks at GetFifoLoad first.
    if (GetFifoLoad() < length)
        return KVAPI_E_INTERNAL;
    int rd = m_RingRead.load(std::memory_order_relaxed);
    // Copies up to the ring's end and then the rest from its start; when nothing wraps, the second
    // copy has length 0.
    const int first = std::min(length, m_RingSize - rd);
    std::memcpy(buffer, m_RingBase + rd, size_t(first));
    std::memcpy(buffer + first, m_RingBase, size_t(length - first));
    rd += length;
    if (rd >= m_RingSize)
        rd -= m_RingSize;
    // Stored after the copies, because this hands the space back to the writer, which may
    // overwrite it at once.
    m_RingRead.store(rd, std::memory_order_release);
    return KVAPI_OK;
}

KVAPI_RESULT BasicSwDemod::GetFlags(int& flags, int& latched) const
{
    int f = 0, l = 0;
    m_SoftDemod->GetFlags(f, l);
    // Overflow arises in this class's ring, outside the demodulator, so the flags of both are
    // combined.
    flags = f | m_Flags.load();
    latched = l | m_LatchedFlags.load();
    return KVAPI_OK;
}

KVAPI_RESULT BasicSwDemod::ClearFlags(int mask)
{
    m_SoftDemod->ClearFlags(mask);
    m_Flags = 0;
    m_LatchedFlags &= ~mask;
    return KVAPI_OK;
}

// Appends two pieces as one record under a single lock. The write position moves once, after both
// copies, so the reader cannot see a header without its payload. Pieces of length 0 are skipped.
void BasicSwDemod::WriteRing(const uint8_t* a, int aLen, const uint8_t* b, int bLen)
{
    BswLockGuard guard(m_Lock.get());
    if (m_RingBase == nullptr)
        return;
    const int total = aLen + bLen;
    // Four bytes stay unused, so a full ring cannot end up with equal positions, which would read
    // as empty. A record that does not fit is dropped whole, which keeps the framing intact for
    // the reader. The current flag goes away with the next record that fits, while the latched one
    // waits for ClearFlags or Reset.
    if (m_RingSize - 4 - GetFifoLoad() < total) {
        m_Flags |= KVAPI_RX_FLAG_OVFL;
        m_LatchedFlags |= KVAPI_RX_FLAG_OVFL;
        return;
    }
    m_Flags &= ~KVAPI_RX_FLAG_OVFL;
    int wr = m_RingWrite.load(std::memory_order_relaxed);
    for (const auto& [p, n] : {std::pair<const uint8_t*, int>{a, aLen}, std::pair<const uint8_t*, int>{b, bLen}}) {
        if (n <= 0)
            continue;
        const int first = std::min(n, m_RingSize - wr);
        std::memcpy(m_RingBase + wr, p, size_t(first));
        std::memcpy(m_RingBase, p + first, size_t(n - first));
        wr += n;
        if (wr >= m_RingSize)
            wr -= m_RingSize;
    }
    m_RingWrite.store(wr, std::memory_order_release);
}

// Follows the space rule of WriteRing, but lets build produce the bytes, directly in the ring when
// they fit before its end. Otherwise they are built in m_Records and copied in two parts, since
// build expects one unbroken buffer. On overflow build does not run, so records dropped here do
// not advance m_PacketCounter.
template <class Build>
void BasicSwDemod::WriteRingBuilt(int total, Build&& build)
{
    BswLockGuard guard(m_Lock.get());
    if (m_RingBase == nullptr)
        return;
    if (m_RingSize - 4 - GetFifoLoad() < total) {
        m_Flags |= KVAPI_RX_FLAG_OVFL;
        m_LatchedFlags |= KVAPI_RX_FLAG_OVFL;
        return;
    }
    m_Flags &= ~KVAPI_RX_FLAG_OVFL;
    int wr = m_RingWrite.load(std::memory_order_relaxed);
    if (wr + total <= m_RingSize) {
        build(m_RingBase + wr);
    } else {
        m_Records.resize(size_t(total));
        build(m_Records.data());
        const int first = m_RingSize - wr;
        std::memcpy(m_RingBase + wr, m_Records.data(), size_t(first));
        std::memcpy(m_RingBase, m_Records.data() + first, size_t(total - first));
    }
    wr += total;
    if (wr >= m_RingSize)
        wr -= m_RingSize;
    m_RingWrite.store(wr, std::memory_order_release);
}

uint32_t BasicSwDemod::SignalTimeStamp(int64_t tsNum, int64_t tsDen) const
{
    // A negative numerator means that the delivery brings no time of its own, and the demodulator
    // is asked for its signal time instead.
    if (tsNum >= 0)
        return BswTimeUnits(tsNum, tsDen);
    int64_t num = 0, den = 1;
    m_SoftDemod->GetSignalTime(num, den);
    return BswTimeUnits(num, den);
}

void BasicSwDemod::OnTsData(void* opaque, const KvStreamSelPars* sel, const uint8_t* data, int length,
                            int64_t tsNum, int64_t tsDen)
{
    auto* self = static_cast<BasicSwDemod*>(opaque);
    // Stream 2 carries the DAB FIC opened beside the main stream and must not be mixed into the
    // ring.
    if (sel == nullptr || sel->m_StreamId != 1 || data == nullptr || length <= 0)
        return;
    self->WriteOutput(data, length, tsNum, tsDen);
}

void BasicSwDemod::OnTsRate(void* opaque, const KvStreamSelPars*, int32_t bitRate)
{
    static_cast<BasicSwDemod*>(opaque)->m_TsRate = bitRate;
}

void BasicSwDemod::WriteOutput(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen)
{
    // The stamp bit is masked off here; the writers look at the full mode again to decide about
    // stamps.
    const int low = m_RxMode.load() & 31;
    if (low == 20)
        WriteRing(data, length);
    else if (low == 21 || low == 22)
        WriteL3(data, length, tsNum, tsDen);
    else if (low == 27)
        WriteGse(data, length, tsNum, tsDen);
    else
        WritePackets(data, length, tsNum, tsDen);
}

void BasicSwDemod::WritePackets(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen)
{
    const int size = m_PacketSize.load();
    if (size <= 0)
        return;
    // Counts whole packets only: 400 bytes at 188 are 2 packets, and the 24 bytes left over do not
    // go into the records built below.
    const int count = length / size;
    const int mode = m_RxMode.load();
    if (count == 0)
        return;
    // These modes take the packets as delivered, so the buffer is copied in one go. The counter
    // still advances, and a later change to a trailer mode goes on from it.
    if (mode == 19 || (mode == 17 && size == 188) || (mode == 18 && size == 204)) {
        WriteRing(data, length);
        m_PacketCounter = uint16_t(m_PacketCounter + count);
        return;
    }
    const bool stamped = (mode & kBswStampBit) != 0;
    int body = 0;      // bytes of the packet carried
    int padTo = 0;     // record payload size
    bool trailer = false;
    // Mode 17 cuts a 204-byte packet to its first 188 bytes; mode 18 fills a 188-byte packet up
    // with 16 zeros.
    switch (mode) {
    case 17: body = 188; padTo = 188; break;
    case 18: body = std::min(size, 204); padTo = 204; break;
    case 25: body = std::min(size, 204); padTo = kBswPadSize; trailer = true; break;
    case 0x1000011: body = 188; padTo = 188; break;
    case 0x1000012: body = std::min(size, 204); padTo = 204; break;
    case 0x1000013: body = size; padTo = size; break;
    case 0x1000019: body = std::min(size, 204); padTo = kBswPadSize; trailer = true; break;
    default: return;
    }
    body = std::min(body, size);
    // Mode 0x1000019 gives 4 + 204 + 4 = 212 bytes per record, for 188-byte and 204-byte packets
    // alike.
    const int rec = (stamped ? 4 : 0) + padTo + (trailer ? 4 : 0);
    // Computed once per delivery, so the packets in it share one stamp.
    const uint32_t stamp = stamped ? BswTimeUnits(tsNum, tsDen) : 0;
    WriteRingBuilt(rec * count, [&](uint8_t* out) {
        for (int i = 0; i < count; ++i) {
            const uint8_t* pkt = data + size_t(i) * size_t(size);
            uint8_t* o = out;
            if (stamped) {
                BswPut32(o, stamp);
                o += 4;
            }
            std::memcpy(o, pkt, size_t(body));
            std::memset(o + body, 0, size_t(padTo - body));
            o += padTo;
            if (trailer) {
                // The trailer is a fixed byte, the source packet size and the 16-bit counter, low
                // byte first. The size fits one byte because it is 188 or 204 here.
                o[0] = 0x58;
                o[1] = uint8_t(size);
                o[2] = uint8_t(m_PacketCounter);
                o[3] = uint8_t(m_PacketCounter >> 8);
            }
            ++m_PacketCounter;
            out += rec;
        }
    });
}

void BasicSwDemod::WriteL3(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen)
{
    const int mode = m_RxMode.load();
    // In this pair of modes a payload of up to 14 bytes is dropped; mode 22 and its stamped form
    // still write it.
    if ((mode == 21 || mode == 0x1000015) && length <= 14)
        return;
    if ((mode & kBswStampBit) == 0) {
        WriteRing(data, length);
        return;
    }
    uint8_t head[4];
    BswPut32(head, SignalTimeStamp(tsNum, tsDen));
    WriteRing(head, 4, data, length);
}

void BasicSwDemod::WriteGse(const uint8_t* data, int length, int64_t tsNum, int64_t tsDen)
{
    // Fixed 16-byte header: the letters GSEP, the payload length, a stamp or 0, and a zero word,
    // with the numbers low byte first. The reader needs the length to find the next header, since
    // the ring itself keeps no record bounds.
    uint8_t head[kBswGseHeader] = {'G', 'S', 'E', 'P'};
    BswPut32(head + 4, uint32_t(length));
    BswPut32(head + 8, (m_RxMode.load() & kBswStampBit) != 0 ? SignalTimeStamp(tsNum, tsDen) : 0);
    BswPut32(head + 12, 0);
    WriteRing(head, kBswGseHeader, data, length);
}

// --- stream selection ----------------------------------------------------------------------

KVAPI_RESULT BasicSwDemod::ReopenStream1(const KvStreamSelPars& sel, bool storeOnSuccessOnly)
{
    // Stream 2 is closed as well, because an FIC stream left over from DAB would otherwise outlive
    // the selection it belongs to.
    m_SoftDemod->CloseStream(1);
    m_SoftDemod->CloseStream(2);
    const KVAPI_RESULT r = m_SoftDemod->OpenStream(sel);
    // With storeOnSuccessOnly a failed open leaves m_StreamSel on the old selection; without it
    // the refused selection is stored.
    if (r == KVAPI_OK || !storeOnSuccessOnly)
        m_StreamSel = sel;
    return r;
}

KVAPI_RESULT BasicSwDemod::GetStreamSelection(KvStreamSelPars& sel)
{
    std::vector<KvStreamSelPars> open;
    if (m_SoftDemod->GetOpenStreams(open) != KVAPI_OK)
        return KVAPI_E_INVALID_MODE;
    // The open streams are only searched for id 1; the answer itself is the stored selection.
    for (const KvStreamSelPars& s : open)
        if (s.m_StreamId == 1 && m_StreamSel.m_StreamId == 1) {
            sel = m_StreamSel;
            return KVAPI_OK;
        }
    return KVAPI_E_INVALID_MODE;
}

namespace {

// Common body of the typed getters. fn sees the parameters only if stream 1 is open with one of
// the given types, so on failure the caller's outputs stay untouched.
template <class Fn>
KVAPI_RESULT BswTyped(BasicSwDemod& d, std::initializer_list<int> types, Fn fn)
{
    KvStreamSelPars s;
    if (auto r = d.GetStreamSelection(s); r != KVAPI_OK)
        return r;
    if (std::find(types.begin(), types.end(), s.m_StreamType) == types.end())
        return KVAPI_E_INVALID_MODE;
    fn(s.m_Pars);
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType1(int& plp)
{
    return BswTyped(*this, {KVAPI_STREAM_ATSC3_PLP}, [&](const int32_t* p) { plp = p[0]; });
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType4(int32_t (&pars)[6])
{
    return BswTyped(*this, {KVAPI_STREAM_DAB_SUBCH}, [&](const int32_t* p) { std::copy(p, p + 6, pars); });
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType5()
{
    return BswTyped(*this, {KVAPI_STREAM_DAB_ENSEMBLE}, [](const int32_t*) {});
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType7(int& dslice, int& plp, int& commonPlp)
{
    // The parameter order is data slice, PLP, common PLP, the same in which SelectDvbC2Plp stores
    // them.
    return BswTyped(*this, {KVAPI_STREAM_DVBC2_PLP}, [&](const int32_t* p) {
        dslice = p[0];
        plp = p[1];
        commonPlp = p[2];
    });
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType11()
{
    return BswTyped(*this, {KVAPI_STREAM_DVBS_TS}, [](const int32_t*) {});
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType12(int& isi)
{
    // The ISI is parameter 0 in both types, which lets SetRxMode carry it over between packet and
    // L3 modes.
    return BswTyped(*this, {KVAPI_STREAM_DVBS2_TS, KVAPI_STREAM_DVBS2_L3},
                    [&](const int32_t* p) { isi = p[0]; });
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType15()
{
    return BswTyped(*this, {KVAPI_STREAM_DVBT_TS}, [](const int32_t*) {});
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType16(int& plp, int& commonPlp)
{
    return BswTyped(*this, {KVAPI_STREAM_DVBT2_PLP}, [&](const int32_t* p) {
        plp = p[0];
        commonPlp = p[1];
    });
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType21()
{
    return BswTyped(*this, {KVAPI_STREAM_ISDBT_TS}, [](const int32_t*) {});
}

KVAPI_RESULT BasicSwDemod::GetStreamSelectionType25(int& p0, int& p1)
{
    return BswTyped(*this, {KVAPI_STREAM_T2MI}, [&](const int32_t* p) {
        p0 = p[0];
        p1 = p[1];
    });
}

KVAPI_RESULT BasicSwDemod::SetStreamSelection(const KvStreamSelPars& in)
{
    KvStreamSelPars sel = in;
    // The caller's stream id is overridden, because the ring takes data from stream 1 only.
    sel.m_StreamId = 1;
    const int32_t* p = in.m_Pars;
    switch (in.m_StreamType) {
    case KVAPI_STREAM_ATSC_TS: case KVAPI_STREAM_DVBS_TS: case KVAPI_STREAM_DVBT_TS: case KVAPI_STREAM_ISDBT_TS:
    case KVAPI_STREAM_QAM_TS:
        return ReopenStream1(sel);
    case KVAPI_STREAM_ATSC3_PLP:
        return SelectAtsc3Plp(p[0]);
    case KVAPI_STREAM_DAB_SUBCH: {
        // SetStreamSelectionType4 takes a reference to an array of exactly six, which a plain
        // pointer cannot bind to, hence the copy.
        int32_t six[6];
        std::copy(p, p + 6, six);
        return SetStreamSelectionType4(six);
    }
    case KVAPI_STREAM_DAB_ENSEMBLE:
        return SetStreamSelectionDab();
    case KVAPI_STREAM_DVBC2_PLP:
        return SelectDvbC2Plp(p[0], p[1], p[2], KVAPI_STREAM_DVBC2_PLP);
    case KVAPI_STREAM_DVBS2_TS: case KVAPI_STREAM_DVBS2_L3:
        return SetStreamSelectionDvbS2(p[0], in.m_StreamType);
    case KVAPI_STREAM_DVBT2_PLP:
        return SelectDvbT2Plp(p[0], p[1], KVAPI_STREAM_DVBT2_PLP);
    case KVAPI_STREAM_T2MI:
        return ReopenStream1(BswSel(KVAPI_STREAM_T2MI, {p[0], p[1]}));
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

KVAPI_RESULT BasicSwDemod::SetStreamSelectionDab()
{
    // The ensemble goes first: ReopenStream1 closes stream 2 and would take down an FIC stream
    // opened before it.
    if (auto r = ReopenStream1(BswSel(KVAPI_STREAM_DAB_ENSEMBLE, {}), true); r != KVAPI_OK)
        return r;
    KvStreamSelPars fic = BswSel(KVAPI_STREAM_DAB_FIC, {});
    fic.m_StreamId = 2;
    return m_SoftDemod->OpenStream(fic);
}

KVAPI_RESULT BasicSwDemod::SetStreamSelectionType4(const int32_t (&pars)[6])
{
    KvStreamSelPars sel = BswSel(KVAPI_STREAM_DAB_SUBCH, {});
    std::copy(pars, pars + 6, sel.m_Pars);
    // The FIC stream is opened only once the subchannel is accepted. If the FIC open then fails,
    // its result is returned while stream 1 stays open.
    if (auto r = ReopenStream1(sel, true); r != KVAPI_OK)
        return r;
    KvStreamSelPars fic = BswSel(KVAPI_STREAM_DAB_FIC, {});
    fic.m_StreamId = 2;
    return m_SoftDemod->OpenStream(fic);
}

KVAPI_RESULT BasicSwDemod::SetStreamSelectionDvbS2(int isi, int type)
{
    // Checked before ReopenStream1, so an ISI out of range leaves the open stream running.
    if (!((isi >= 0 && isi <= 255) || isi == KVAPI_STREAMSEL_NONE || isi == KVAPI_STREAMSEL_AUTO))
        return KVAPI_E_PLP_ID;
    return ReopenStream1(BswSel(type, {isi}));
}

KVAPI_RESULT BasicSwDemod::SelectAtsc3Plp(int plp)
{
    // The automatic choice is resolved here to a real id, the first PLP of the first subframe in
    // the L1 data. Without that data the call fails before the open stream is closed.
    if (plp == KVAPI_STREAMSEL_AUTO) {
        KvStatistic st(KVAPI_STAT_A3_L1_DATA);
        if (auto r = m_SoftDemod->GetStatisticsN(1, &st); r != KVAPI_OK)
            return r;
        // The request can succeed while the single statistic fails, so both results are checked.
        if (st.m_Result != KVAPI_OK)
            return st.m_Result;
        const KvAtsc3L1Data* l1 = nullptr;
        if (st.GetValue(l1) != KVAPI_OK || l1 == nullptr || l1->m_L1Detail.m_Subframes.empty() ||
            l1->m_L1Detail.m_Subframes[0].m_Plps.empty())
            return KVAPI_E_PLP_ID;
        plp = l1->m_L1Detail.m_Subframes[0].m_Plps[0].m_Id;
    }
    return ReopenStream1(BswSel(KVAPI_STREAM_ATSC3_PLP, {plp}));
}

KVAPI_RESULT BasicSwDemod::SelectDvbC2Plp(int dslice, int plp, int commonPlp, int type)
{
    // The common PLP can only be none or automatic; a specific id is refused.
    if (commonPlp != KVAPI_STREAMSEL_NONE && commonPlp != KVAPI_STREAMSEL_AUTO)
        return KVAPI_E_PLP_ID;
    if (plp == KVAPI_STREAMSEL_AUTO) {
        KvStatistic st(KVAPI_STAT_C2_L1_PART2);
        if (auto r = m_SoftDemod->GetStatisticsN(1, &st); r != KVAPI_OK)
            return r;
        if (st.m_Result != KVAPI_OK)
            return st.m_Result;
        const KvC2L1Part2Data* l1 = nullptr;
        if (st.GetValue(l1) != KVAPI_OK || l1 == nullptr)
            return KVAPI_E_PLP_ID;
        // Slices without PLPs are passed over: with slice 3 empty and slice 5 holding PLP 1, the
        // choice is slice 5 and PLP 1. The caller's dslice is then replaced, since a PLP is
        // addressed together with its slice.
        const auto it = std::find_if(l1->m_DSlices.begin(), l1->m_DSlices.end(),
                                     [](const KvC2DataSlice& d) { return !d.m_Plps.empty(); });
        if (it == l1->m_DSlices.end() || it->m_Plps[0].m_PlpId == -1)
            return KVAPI_E_PLP_ID;
        dslice = it->m_Id;
        plp = it->m_Plps[0].m_PlpId;
    }
    return ReopenStream1(BswSel(type, {dslice, plp, commonPlp}));
}

KVAPI_RESULT BasicSwDemod::SelectDvbT2Plp(int plp, int commonPlp, int type)
{
    if (commonPlp != KVAPI_STREAMSEL_NONE && commonPlp != KVAPI_STREAMSEL_AUTO)
        return KVAPI_E_PLP_ID;
    if (plp == KVAPI_STREAMSEL_AUTO) {
        KvStatistic st(KVAPI_STAT_T2_L1_DATA);
        if (auto r = m_SoftDemod->GetStatisticsN(1, &st); r != KVAPI_OK)
            return r;
        if (st.m_Result != KVAPI_OK)
            return st.m_Result;
        const KvT2L1Data* l1 = nullptr;
        if (st.GetValue(l1) != KVAPI_OK || l1 == nullptr || l1->m_L1Post.m_Plps.empty())
            return KVAPI_E_PLP_ID;
        // Takes the first PLP listed in L1-post; commonPlp goes into the selection as the caller
        // gave it.
        plp = l1->m_L1Post.m_Plps[0].m_PlpId;
    }
    return ReopenStream1(BswSel(type, {plp, commonPlp}));
}

} // namespace Kvapi
