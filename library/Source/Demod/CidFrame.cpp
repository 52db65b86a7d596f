/*
 * Turns one hard decision per code period into checked frames posted as events. CidFrameStep
 * drives it: PushDecision decodes the bit and looks for the sync word in a 22-bit window, then
 * HandOldest passes the window's oldest bit through the descrambler to the assembler. That delay
 * lets a sync word be recognised while its first bit is still to be handed on. OnFrame splits the
 * full assembler into two codewords, checks them and, if they fail, votes over the frames kept.
 * Both steps share m_LastSync, so a HandOldest belongs after the PushDecision of the same
 * decision.
 */
#include "Demod/CidFrame.h"

#include "Demod/BchCodec.h"
#include "Demod/CidEventQueue.h"

namespace Kvapi {

namespace {

constexpr uint8_t kCidCrcPoly = 0xD5;
// Newest first.
constexpr uint8_t kCidSyncPattern[kCidSyncBits] = {1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0};
constexpr uint8_t kCidDescramblerInit[9] = {1, 0, 0, 0, 0, 0, 1, 0, 0};

} // namespace

void CidBitBuffer::Resize(int bytes)
{
    m_Bytes.assign(size_t(bytes > 0 ? bytes : 0), 0);
    m_Count = 0;
}

void CidBitBuffer::Write(uint64_t value, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        if (m_Count >= Capacity())
            return;
        const int bit = int((value >> i) & 1u);
        // With m_Count at 10 this picks byte 1 and shift 5. The bit is cleared before it is set,
        // so the result does not depend on what the byte held.
        uint8_t& byte = m_Bytes[size_t(m_Count / m_BitsPerByte)];
        const int shift = m_BitsPerByte - 1 - m_Count % m_BitsPerByte;
        byte = uint8_t((byte & ~(1u << shift)) | (unsigned(bit) << shift));
        ++m_Count;
    }
}

uint64_t CidBitBuffer::Read(int pos, int n) const
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int p = pos + i;
        int bit = 0;
        if (p >= 0 && p < Capacity())
            bit = (m_Bytes[size_t(p / m_BitsPerByte)] >> (m_BitsPerByte - 1 - p % m_BitsPerByte)) & 1;
        v = (v << 1) | uint64_t(bit);
    }
    return v;
}

void CidBitBuffer::Clear()
{
    m_Count = 0;
    for (uint8_t& b : m_Bytes)
        b = 0;
}

// Both codewords share one layout: data in bits 0..60, the CRC in 61..68 and the BCH value in
// 79..110. Bits 69..78 are not copied into any field.
CidFrameFields CidFieldsOf(const CidFrameRecord& frame)
{
    CidFrameFields f{};
    f.m_Field0A = uint32_t(frame.m_A.Read(0, 32));
    f.m_Field0B = uint32_t(frame.m_B.Read(0, 32));
    f.m_Field1A = uint8_t(frame.m_A.Read(32, 5));
    f.m_Field2A = int32_t(frame.m_A.Read(37, 24));
    f.m_CrcA = int32_t(frame.m_A.Read(61, 8));
    f.m_BchA = int32_t(uint32_t(frame.m_A.Read(79, 32)));
    f.m_Field1B = int32_t(frame.m_B.Read(32, 5));
    f.m_Field2B = int32_t(frame.m_B.Read(37, 24));
    f.m_CrcB = int32_t(frame.m_B.Read(61, 8));
    f.m_BchB = int32_t(uint32_t(frame.m_B.Read(79, 32)));
    return f;
}

CidFrameSync::CidFrameSync()
{
    for (int k = 0; k < kCidSyncBits; ++k)
        m_Pattern[size_t(k)] = kCidSyncPattern[k];
}

// All 22 bits must agree, or all must differ; one deviating bit is no match. Read oldest first the
// pattern is 0x147147, which is kCidSyncValue, and its 22-bit complement is kCidSyncInverted.
bool CidFrameSync::Match(const std::deque<uint8_t>& window)
{
    int equal = 0;
    for (int k = 0; k < kCidSyncBits && size_t(k) < window.size(); ++k)
        equal += window[size_t(k)] == m_Pattern[size_t(k)] ? 1 : 0;
    if (equal == kCidSyncBits) {
        m_SyncValue = kCidSyncValue;
        return true;
    }
    // The size test matters because an empty window also yields zero equal bits.
    if (equal == 0 && window.size() >= size_t(kCidSyncBits)) {
        m_SyncValue = kCidSyncInverted;
        return true;
    }
    return false;
}

CidFrameSync::Result CidFrameSync::Step(const std::deque<uint8_t>& window)
{
    Result r;
    if (!m_Locked) {
        if (Match(window)) {
            m_Locked = true;
            m_LockFlag = true;
            m_Counter = 0;
            r.m_MatchNow = true;
        }
    } else {
        const int32_t before = m_Counter++;
        // The match left the counter at 0, so 243 is seen on the 244th step after it, just when
        // the next sync word fills the window. Nothing is compared in between, so data resembling
        // the sync word cannot move the frame start; a single miss here drops the lock.
        if (before == kCidFrameBits - 1) {
            m_SyncValue = 0;
            m_Counter = 0;
            if (Match(window)) {
                r.m_MatchNow = true;
            } else {
                m_Locked = false;
                m_LockFlag = false;
            }
        }
    }
    r.m_SyncValue = m_SyncValue;
    r.m_Lock = m_LockFlag;
    return r;
}

void CidFrameSync::Reset()
{
    m_Locked = false;
    m_LockFlag = false;
    m_Counter = 0;
    m_SyncValue = 0;
}

// The reset call carries the first sync bit, hence the counter starts at 1. Bits 1..22 pass
// unchanged, bits 23..244 are descrambled, and after that the output is 0 until the next reset.
uint8_t CidDescrambler::Step(uint8_t x, bool reset)
{
    if (reset) {
        m_Register.assign(kCidDescramblerInit, kCidDescramblerInit + 9);
        m_State = 1;
        m_Counter = 1;
        return x;
    }
    ++m_Counter;
    switch (m_State) {
    case 1:
        if (m_Counter == kCidSyncBits)
            m_State = 2;
        return x;
    case 2: {
        // The register is fed with its own output, not with received data, so a wrong received bit
        // spoils only that one output bit. From the start values the sequence begins 0, 0, 1, 0.
        const uint8_t s = uint8_t(m_Register[4] ^ m_Register[8]);
        m_Register.push_front(s);
        m_Register.pop_back();
        if (m_Counter == kCidFrameBits)
            m_State = 0;
        return uint8_t(x ^ s);
    }
    default:
        return 0;
    }
}

CidFrameDecoder::CidFrameDecoder()
{
    // Each entry is the CRC register after shifting eight bits out, top bit first. Entry 1 reaches
    // 0x80 after seven shifts, and the eighth gives 0xD5.
    for (int i = 0; i < 256; ++i) {
        unsigned c = unsigned(i);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80u) != 0 ? ((c << 1) ^ kCidCrcPoly) & 0xFFu : (c << 1) & 0xFFu;
        m_Table[size_t(i)] = uint8_t(c);
    }
    if (BchCodec::Create(m_Bch) == KVAPI_OK && BchCodec::InitDecoder(m_Bch, 7, 193, 6) != KVAPI_OK)
        BchCodec::Destroy(m_Bch);
}

CidFrameDecoder::~CidFrameDecoder()
{
    BchCodec::Destroy(m_Bch);
}

// The received CRC field is run through as well, which is why an intact codeword leaves 0. The 69
// bits are eight whole bytes through the table and five single bits, each entering at the top of
// the register.
uint8_t CidFrameDecoder::Crc(const CidBitBuffer& codeword) const
{
    unsigned crc = 0xFF;
    for (int i = 0; i < 8; ++i)
        crc = m_Table[(crc ^ unsigned(codeword.Read(8 * i, 8))) & 0xFFu];
    for (int p = 64; p < 69; ++p) {
        crc ^= unsigned(codeword.Bit(p)) << 7;
        crc = (crc & 0x80u) != 0 ? ((crc << 1) ^ kCidCrcPoly) & 0xFFu : (crc << 1) & 0xFFu;
    }
    return uint8_t(crc);
}

int CidFrameDecoder::Bch(const CidBitBuffer& codeword, bool* dataCorrected) const
{
    if (dataCorrected != nullptr)
        *dataCorrected = false;
    if (m_Bch == nullptr)
        return -1;
    // Decoding works on a copy, so the codeword stays as received and can be compared with the
    // corrected bytes below.
    std::vector<uint8_t> copy = codeword.Bytes();
    if (copy.size() * 8 < size_t(kCidCodewordBits))
        return -1;
    int result = -1;
    if (BchCodec::Decode(m_Bch, copy.data(), kCidCodewordBits, &result) != KVAPI_OK)
        return -1;
    // Corrections in bits 69..110 are not reported here, so they do not make Check reject the
    // codeword.
    if (dataCorrected != nullptr && result > 0) {
        // Bits 0..68: the first eight bytes and the top five bits of the ninth.
        const std::vector<uint8_t>& sent = codeword.Bytes();
        uint8_t diff = uint8_t((copy[8] ^ sent[8]) & 0xF8u);
        for (size_t i = 0; i < 8; ++i)
            diff |= uint8_t(copy[i] ^ sent[i]);
        *dataCorrected = diff != 0;
    }
    return result;
}

bool CidFrameDecoder::Check(CidFrameRecord& frame) const
{
    // A codeword is intact when its CRC holds and the BCH finds nothing to mend in the
    // checked bits: a CRC-blind error pattern still shows as a correction there.
    bool dataA = false;
    bool dataB = false;
    frame.m_CrcA = Crc(frame.m_A);
    const int bchA = Bch(frame.m_A, &dataA);
    frame.m_CrcB = Crc(frame.m_B);
    const int bchB = Bch(frame.m_B, &dataB);
    const bool intactA = frame.m_CrcA == 0 && bchA >= 0 && !dataA;
    const bool intactB = frame.m_CrcB == 0 && bchB >= 0 && !dataB;
    // If only the first codeword is broken its own status is kept; if the second is broken, or
    // both are, the second's is.
    frame.m_BchStatus = intactB ? bchA : bchB;
    // Both codewords carry fields: a frame with either one wrong is not good.
    return intactA && intactB;
}

CidFramePath::CidFramePath() = default;

bool CidFramePath::PushDecision(int d)
{
    // The bit is 1 where the decision changed, so 1, 0, 0, 1 after a previous 1 gives 0, 1, 0, 1.
    // Inverting all decisions, the previous one included, gives the same bits.
    const int bit = (d ^ m_PrevDecision) & 1;
    m_PrevDecision = d & 1;
    m_Window.push_front(uint8_t(bit));
    m_Window.pop_back();
    m_LastSync = m_Sync.Step(m_Window);
    return m_LastSync.m_Lock;
}

void CidFramePath::HandOldest(bool inDeliveredState, CidEventQueue* queue, int32_t signalId)
{
    // A match starts a frame: bits of a broken one are dropped rather than shifting the next.
    if (m_LastSync.m_MatchNow)
        m_Assembler.Clear();
    // On a match the oldest window bit is the first sync bit, so restarting the descrambler here
    // lines it up with the frame.
    const uint8_t x = m_Descrambler.Step(m_Window.back(), m_LastSync.m_MatchNow);
    m_Assembler.Write(x, 1);
    if (m_Assembler.Count() >= kCidFrameBits)
        OnFrame(inDeliveredState, queue, signalId);
}

void CidFramePath::OnFrame(bool inDeliveredState, CidEventQueue* queue, int32_t signalId)
{
    CidFrameRecord frame;
    frame.m_SyncValue = m_LastSync.m_SyncValue;
    // Bits 0..21 are the sync word; the codewords are bits 22..132 and 133..243. Each 111-bit
    // codeword moves in two pieces because one Read or Write carries at most 64 bits.
    frame.m_A.Write(m_Assembler.Read(22, 56), 56);
    frame.m_A.Write(m_Assembler.Read(78, 55), 55);
    frame.m_B.Write(m_Assembler.Read(133, 56), 56);
    frame.m_B.Write(m_Assembler.Read(189, 55), 55);
    m_Assembler.Clear();

    const bool checks = m_Decoder.Check(frame);
    // Frames are voted on only with others of the same sync value, since a normal and an inverted
    // frame would cancel bit by bit.
    if (m_History.empty() || frame.m_SyncValue != m_HistorySync)
        m_History.clear();
    m_HistorySync = frame.m_SyncValue;
    m_History.push_back(frame);

    CidFrameResult received;
    received.m_Fields = CidFieldsOf(frame);
    received.m_CrcRemainderA = frame.m_CrcA;
    received.m_CrcRemainderB = frame.m_CrcB;
    received.m_Reserved = frame.m_Reserved;
    received.m_BchStatus = frame.m_BchStatus;
    received.m_Ok = checks;

    CidFrameResult combined;
    if (checks) {
        combined.m_Fields = received.m_Fields;
        combined.m_Ok = true;
        m_FrameDelivered = true;
    } else if (m_History.size() >= 3) {
        CidFrameRecord vote;
        vote.m_SyncValue = m_History.front().m_SyncValue;
        for (int which = 0; which < 2; ++which) {
            CidBitBuffer& out = which == 0 ? vote.m_A : vote.m_B;
            for (int p = 0; p < kCidCodewordBits; ++p) {
                int ones = 0;
                for (const CidFrameRecord& h : m_History)
                    ones += (which == 0 ? h.m_A : h.m_B).Bit(p);
                const int zeros = int(m_History.size()) - ones;
                // The current frame is already in the history and votes too. A tie gives 1, as
                // with two ones among four frames. Three frames, each wrong in a different bit,
                // vote to a correct codeword.
                out.Write(ones >= zeros ? 1u : 0u, 1);
            }
        }
        const bool voteChecks = m_Decoder.Check(vote);
        combined.m_Fields = CidFieldsOf(vote);
        combined.m_CrcRemainderA = vote.m_CrcA;
        combined.m_CrcRemainderB = vote.m_CrcB;
        combined.m_Reserved = vote.m_Reserved;
        combined.m_BchStatus = vote.m_BchStatus;
        combined.m_Ok = voteChecks;
        if (voteChecks && !inDeliveredState)
            m_FrameDelivered = true;
    } else {
        // Too few frames to vote: the frame stands as received, and it did not check.
        combined = received;
    }
    if (queue != nullptr)
        queue->Push(std::make_shared<KvCidDemodNewFrame>(signalId, int32_t(m_History.size()), received.m_Fields,
                                                         received, combined));
}

// The descrambler needs no reset here, because the next sync match restarts it.
void CidFramePath::Reset()
{
    m_Sync.Reset();
    m_LastSync = CidFrameSync::Result();
    m_PrevDecision = 1;
    m_Assembler.Clear();
    m_History.clear();
    m_HistorySync = 0;
}

int CidFrameStep(CidFramePath& path, int state, int d, CidEventQueue* queue, int32_t signalId)
{
    const bool lock = path.PushDecision(d);
    if (state == 5) {
        // Without lock in state 5 no bit is handed on, so the assembler stays untouched while
        // searching.
        if (!lock)
            return 5;
        path.HandOldest(false, queue, signalId);
        return 6;
    }
    // A frame's last bit is handed on one decision before the next sync word is tested, so losing
    // lock here does not cost the frame just completed.
    int next = lock ? state : 5;
    path.HandOldest(state == 7, queue, signalId);
    // Once a frame came, a lost sync word alone does not leave state 7.
    if (path.FrameDelivered())
        next = 7;
    return next;
}

} // namespace Kvapi
