// The multi-PLP modulator's data path: the owner's writes into the input FIFOs, the worker
// that feeds the library, the packet pulls of the library, the output to the sink, and
// the FIFO, status and capability queries.
#include <cstring>
#include <exception>

#include "Modulation/MplpSwMod.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Base/XpFunctions.h"
#include "atsc3/atsc3_mod_params.h"
#include "dvbc2/dvbc2_enc.h"
#include "dvbs2/dvbs2_mux.h"
#include "dvbt2/dvbt2_enc.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

namespace {

constexpr int kMplpWorkerPriority = 3;
// Passed over 1 as the library time for ISDB-S3 blocks, so that the clock test in PullPacket does
// not pace them and the worker takes a block once a whole one waits.
constexpr int64_t kMplpNoTimeLimit = 9223372036854775807LL;

// Counts an owner write in and out, so that a stop frees the FIFOs only once it left.
class MplpWriteScope
{
public:
    explicit MplpWriteScope(std::atomic<int>& count) : m_Count(count) { m_Count.fetch_add(1); }
    ~MplpWriteScope() { m_Count.fetch_sub(1); }
    MplpWriteScope(const MplpWriteScope&) = delete;
    MplpWriteScope& operator=(const MplpWriteScope&) = delete;

private:
    std::atomic<int>& m_Count;
};

// Writes byte by byte, lowest first, so the record layout does not depend on the host: 0x1234 is
// stored as 34 12 00 00.
void MplpPutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void MplpPutLe64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Runs from the top byte down, as each step shifts what it has and adds the next lower byte.
uint64_t MplpGetLe64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Reduced, the sign on the numerator; a zero denominator gives 1/0.
KvFraction MplpReduced(int64_t num, int64_t den)
{
    // Handled apart so that a zero denominator from the library or a stored record skips the
    // normalisation.
    if (den == 0)
        return KvFraction(1, 0);
    return KvFraction(num, den).Normalized();
}

} // namespace

// ---------------------------------------------------------------------------
// Input writes

KVAPI_RESULT MplpSwMod::CheckFifo(int fifo) const
{
    return fifo < 0 || fifo >= m_NumFifos ? KVAPI_E_INVALID_FIFO_IDX : KVAPI_OK;
}

// The index must have passed CheckFifo, as it is used here unchecked. The modulation type is
// tested first, so that the ISDB-Tmm record is read only when the parameters hold that type.
bool MplpSwMod::IsdbTmmMuxed(int fifo) const
{
    return m_Pars.m_Data.m_ModType == 56 && m_Muxes != nullptr && m_Muxes[fifo] != nullptr &&
           m_Pars.m_Data.Rec<KvIsdbTmmPars>()->m_Ts[fifo].m_Multiplex;
}

// Blocks until every byte is stored or the FIFO's stop flag is set. If the first Put takes 600 of
// 1000 bytes, the loop sleeps and offers the last 400 from data + 600. The count stored is
// reported through `written` even when the result is false. Without a stop flag only a reader that
// makes room ends the wait.
bool MplpSwMod::FifoWriteAll(MplpFifo& fifo, const uint8_t* data, int length, int* written)
{
    int done = fifo.Put(data, length);
    while (done < length) {
        if (fifo.m_Stop != nullptr && fifo.m_Stop->load())
            break;
        XpSleep(10);
        done += fifo.Put(data + done, length - done);
    }
    if (written != nullptr)
        *written = done;
    return done == length;
}

void MplpSwMod::FifoWriteAllThunk(void* fifo, const uint8_t* data, int length)
{
    FifoWriteAll(*static_cast<MplpFifo*>(fifo), data, length, nullptr);
}

KVAPI_RESULT MplpSwMod::WriteData(int fifo, const uint8_t* data, int length)
{
    // The count goes up before the flags are read. The other way round, a stop could find no
    // writer inside just after this call had passed the test, and free the FIFOs under it.
    MplpWriteScope scope(m_WritesInside);
    if (!m_Started.load() || m_StopRequest.load())
        return KVAPI_E_IDLE;
    if (const KVAPI_RESULT r = CheckFifo(fifo); r != KVAPI_OK)
        return r;
    const int type = m_FifoDataTypes[fifo];
    if (type != 0 && type != 1)
        return KVAPI_E_INVALID_INP_TYPE;
    // Zero bytes are valid even with a null pointer; a null pointer with a length above zero is
    // not.
    if (length < 0 || (length > 0 && data == nullptr))
        return KVAPI_E_INVALID_SIZE;
    if (IsdbTmmMuxed(fifo))
        return m_Muxes[fifo]->Write(data, length);
    // A stop that ends the wait leaves bytes untaken: a failure, not success.
    return FifoWriteAll(m_Fifos[fifo], data, length, nullptr) ? KVAPI_OK : KVAPI_E_IDLE;
}

// Stores one packet as a record: length in 4 bytes, duration numerator and denominator in 8 each,
// then the payload. PullPacket reads this layout back, so both must change together. The lengths
// are checked here because the reader finds the next record only by the stored length.
KVAPI_RESULT MplpSwMod::WritePacket(int fifo, const uint8_t* data, int length, const KvFraction& duration)
{
    MplpWriteScope scope(m_WritesInside);
    if (!m_Started.load() || m_StopRequest.load())
        return KVAPI_E_IDLE;
    if (const KVAPI_RESULT r = CheckFifo(fifo); r != KVAPI_OK)
        return r;
    switch (m_FifoDataTypes[fifo]) {
    case KVAPI_PLPIN_ALP:
        if (length < 2 || length > kMaxPacket || data == nullptr || !AlpLengthValid(data, length))
            return KVAPI_E_INVALID_SIZE;
        break;
    case KVAPI_PLPIN_GSE:
        if (length > 4008)
            return KVAPI_E_INVALID_SIZE;
        // An empty GSE packet counts as written but stores no record.
        if (length <= 0)
            return KVAPI_OK;
        if (data == nullptr)
            return KVAPI_E_INVALID_SIZE;
        break;
    case KVAPI_PLPIN_ISDBS3:
        if (length != kIsdbS3Block || data == nullptr)
            return KVAPI_E_INVALID_SIZE;
        break;
    default: return KVAPI_E_INVALID_INP_TYPE;
    }
    // The record is built in one staging buffer shared by all FIFOs, so only one WritePacket may
    // run at a time.
    uint8_t* rec = m_Staging.get();
    MplpPutLe32(rec, uint32_t(length));
    MplpPutLe64(rec + 4, uint64_t(duration.m_num));
    MplpPutLe64(rec + 12, uint64_t(duration.m_den));
    std::memcpy(rec + MplpFifo::kHeader, data, size_t(length));
    return FifoWriteAll(m_Fifos[fifo], rec, length + MplpFifo::kHeader, nullptr) ? KVAPI_OK : KVAPI_E_IDLE;
}

// Works out from the header bits how long the ALP packet must be and compares that with `c`. Bytes
// beyond the first two are read only after `c` shows that they exist.
bool MplpSwMod::AlpLengthValid(const uint8_t* p, int c)
{
    if (c < 2)
        return false;
    const int b0 = p[0], b1 = p[1];
    const int t = b0 >> 5;
    const int l = (b0 & 0x07) * 256 + b1;
    if (t == 7) {
        // The packet count has four bits, with 0 standing for 16. Each TS packet takes 187 bytes,
        // being stored without its sync byte. A first byte of 0xE4 gives n = 2 and no second
        // header byte, so 187 * 2 + 1 = 375.
        int n = (b0 >> 1) & 0x0F;
        if (n == 0)
            n = 16;
        int expected;
        if ((b0 & 1) == 0)
            expected = 187 * n + 1;
        else if (n > 1 && (b1 & 0x80) != 0)
            expected = 184 * (n - 1) + 189;
        else
            expected = 187 * n + 2;
        return c == expected;
    }
    // Starts from the 11-bit length in the first two bytes; the switch then adds the header that
    // goes with the form of the packet. Bytes 0x01 0x2C give l = 300 and, in the shortest form, a
    // packet of 302 bytes.
    int e = t == 4 ? l + 5 : t == 6 ? l + 2 : l;
    switch (b0 & 0x18) {
    case 0x00: e += 2; break;
    case 0x08: {
        if (c == 2)
            return false;
        const int b2 = p[2];
        // The top five bits of the third byte extend the length above its 11 bits: a value of 0x08
        // adds 2048, so l = 300 gives 2048 + 300 + 3 = 2351.
        e += ((b2 * 256) & 0xF800) + 3;
        int h = 3;
        if (b2 & 0x02) {
            e += 1;
            h = 4;
        }
        if (b2 & 0x01) {
            // The extension's size byte lies at h + 1, behind the optional byte that moved h from
            // 3 to 4. Without this test a short packet would be read past its end.
            if (h + 1 >= c)
                return false;
            e += 3 + p[h + 1];
        }
        break;
    }
    case 0x10: {
        if (c == 2)
            return false;
        const int b2 = p[2];
        int h;
        if (b2 & 0x02) {
            e += 4;
            h = 4;
        } else {
            e += 3;
            h = 3;
        }
        if (b2 & 0x01) {
            if (h + 1 >= c)
                return false;
            e += 3 + p[h + 1];
        }
        break;
    }
    default: {
        if (c == 2)
            return false;
        const int b2 = p[2];
        const int k = ((b2 >> 1) & 0x07) + 1;
        // Each of the k lengths takes 12 bits, and adding 4 before the division rounds up to whole
        // bytes: k = 1 takes 2 bytes, k = 2 takes 3 and k = 3 takes 5.
        e += (12 * k + 4) / 8 + 3 + (b2 & 0x01);
        break;
    }
    }
    // Type 4 is also accepted with just the two-byte header and its payload, without the 5 extra
    // bytes counted above.
    return c == e || (t == 4 && c == l + 2);
}

// ---------------------------------------------------------------------------
// FIFO queries

int32_t MplpSwMod::MuxReserve(int fifo) const
{
    // Counts what the multiplexer holds as 204-byte packets, with one more for the started packet:
    // 400 bytes give 400 / 188 + 1 = 3 packets, so 612 bytes. Even an empty multiplexer reserves
    // 204. GetFifoFree subtracts this and GetFifoLoad adds it, so the two stay in step.
    const IsdbtMux& mux = *m_Muxes[fifo];
    const int q = mux.HeldBytes() + mux.PartialBytes();
    return (q / 188 + 1) * 204;
}

KVAPI_RESULT MplpSwMod::GetFifoFree(int fifo, int* bytes) const
{
    if (const KVAPI_RESULT r = CheckFifo(fifo); r != KVAPI_OK)
        return r;
    int free = m_Fifos[fifo].Free();
    if (IsdbTmmMuxed(fifo))
        free -= MuxReserve(fifo);
    const int type = m_FifoDataTypes[fifo];
    // ALP and GSE owners ask how large a packet fits, so the room for the record header is taken
    // off. When less than a header is free, the raw count stays.
    if (free >= MplpFifo::kHeader && (type == 2 || type == 3))
        free -= MplpFifo::kHeader;
    *bytes = free;
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::GetFifoLoad(int fifo, int* bytes) const
{
    if (const KVAPI_RESULT r = CheckFifo(fifo); r != KVAPI_OK)
        return r;
    int load = m_Fifos[fifo].Load();
    if (IsdbTmmMuxed(fifo))
        load += MuxReserve(fifo);
    *bytes = load;
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::GetFifoSize(int fifo, int* bytes) const
{
    if (const KVAPI_RESULT r = CheckFifo(fifo); r != KVAPI_OK)
        return r;
    *bytes = m_Fifos[fifo].m_Size - 4;
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::ResetFifo(int fifo)
{
    if (const KVAPI_RESULT r = CheckFifo(fifo); r != KVAPI_OK)
        return r;
    m_Fifos[fifo].Reset();
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::ResetFifos()
{
    for (int k = 0; k < m_NumFifos; k++)
        m_Fifos[k].Reset();
    return KVAPI_OK;
}

// ---------------------------------------------------------------------------
// Worker

void MplpSwMod::WorkerMain(void* self)
{
    // Runs on the new thread itself, as the call sets the priority of the current thread.
    XpSetCurrentThreadPriority(kMplpWorkerPriority);
    static_cast<MplpSwMod*>(self)->WorkerLoop();
}

int MplpSwMod::LibWrite(int stream, const void* data, int length)
{
    // The sink runs inside the library's write: what escapes it counts as a failed write.
    try {
        return sigmd_mod_write(m_Handle, stream, data, length);
    } catch (const std::exception&) {
        return -1;
    }
}

// Each pass applies pending settings, offers input to the library and refreshes the status. The
// stop flag is tested between streams as well, so that a stop need not wait for a whole pass.
void MplpSwMod::WorkerLoop()
{
    // Worked out once, so the FIFO data types must not change while the worker runs.
    bool tsInputs = false, blockInputs = false;
    for (int k = 0; k < m_NumFifos; k++) {
        tsInputs = tsInputs || m_FifoDataTypes[k] == 0 || m_FifoDataTypes[k] == 1;
        blockInputs = blockInputs || m_FifoDataTypes[k] == 4;
    }
    std::unique_ptr<uint8_t[]> block = blockInputs ? std::make_unique<uint8_t[]>(kIsdbS3Block) : nullptr;
    while (!m_StopRequest.load()) {
        // The flag is read without the lock to keep idle passes cheap. The settings are used and
        // the flag cleared under the lock, so that a setter holding the same lock can neither be
        // seen half done nor have its new request wiped.
        if (m_CmUpdate.load()) {
            m_Lock->Lock();
            ApplyChannelModelling();
            m_CmUpdate.store(false);
            m_Lock->Unlock();
        }
        if (m_Atsc3TimePending.load()) {
            m_Lock->Lock();
            atsc3_mod_set_time(m_Handle, m_Atsc3Seconds, m_Atsc3Nanoseconds);
            m_Atsc3TimePending.store(false);
            m_Lock->Unlock();
        }
        // Stays false when the library took nothing in this pass; RefreshStatus turns that into
        // the no-data state.
        bool fed = false;
        if (tsInputs)
            for (int i = 0; i < m_NumStreams && !m_StopRequest.load(); i++)
                if (m_Streams[i].m_PacketSize != -1)
                    FeedTsStream(i, fed);
        if (blockInputs)
            for (int i = 0; i < m_NumStreams && !m_StopRequest.load(); i++) {
                if (m_Streams[i].m_PacketSize != -1)
                    continue;
                // A packet size of -1 marks a stream of records. Blocks are pulled here and pushed
                // into the library, while other packet types are fetched by the library through
                // the pull thunks.
                const int n = PullPacket(i, block.get(), kIsdbS3Block, kMplpNoTimeLimit, 1);
                if (n <= 0)
                    continue;
                if (LibWrite(i, block.get(), n) < 0)
                    XpSleep(10);
                else
                    fed = true;
            }
        // Without TS inputs no data write drives the library on its own, so an empty write on
        // stream -1 gives it its turn.
        if (!tsInputs && !m_StopRequest.load()) {
            if (LibWrite(-1, nullptr, 0) < 0)
                XpSleep(10);
            else
                fed = true;
        }
        RefreshStatus(fed);
    }
}

// Offers the staged bytes and refills only once all are taken. If the library takes 752 of 1880
// bytes, the next pass offers the remaining 1128. A failed write leaves the read position alone,
// so the same bytes are tried again.
void MplpSwMod::FeedTsStream(int i, bool& fed)
{
    MplpStream& s = m_Streams[i];
    if (s.m_StageRead >= s.m_StageBytes && RefillTsStream(i) == 0)
        return;
    const int r = LibWrite(i, s.m_Stage + s.m_StageRead, s.m_StageBytes - s.m_StageRead);
    if (r < 0) {
        XpSleep(10);
    } else if (r > 0) {
        s.m_StageRead += r;
        fed = true;
    }
}

// Fills the stage with whole packets and returns the byte count, 0 on a stop. It waits inside the
// call until a packet is there, and the worker serves no other stream meanwhile.
int MplpSwMod::RefillTsStream(int i)
{
    if (i < 0 || i >= m_NumStreams || m_Streams[i].m_PacketSize == -1)
        return 0;
    MplpStream& s = m_Streams[i];
    MplpFifo& f = m_Fifos[s.m_FifoIdx];
    const int r = s.m_ReaderIdx;
    int32_t d = 0;
    for (;;) {
        if (m_StopRequest.load())
            return 0;
        d = f.Distance(r);
        // Resynchronise on the packet start: skip what is not a sync byte.
        while (d > 0) {
            uint8_t b = 0;
            f.Peek(r, &b, 1);
            if (b == 0x47)
                break;
            f.Advance(r, 1);
            d--;
        }
        if (d >= s.m_PacketSize)
            break;
        XpSleep(10);
    }
    // Takes the most whole packets that both the FIFO and the stage allow. With 188-byte packets
    // and 1000 bytes waiting, 5 packets or 940 bytes are read and 60 stay for the next refill.
    int n = s.m_PacketSize * ((d < MplpStream::kStageSize ? d : MplpStream::kStageSize) / s.m_PacketSize);
    f.Peek(r, s.m_Stage, n);
    f.Advance(r, n);
    // The splitter and the tap get the packets at their input size, so both must come before the
    // packets are cut to 188 bytes below.
    s.m_Splitter->Process(s.m_Stage, n, s.m_PacketSize);
    if (m_TapFunc != nullptr) {
        const int type = m_Pars.m_Data.m_ModType;
        if (type == 11 || type == 52)
            m_TapFunc(m_TapOpaque, type == 11 ? 1 : 17, s.m_PlpId, s.m_Stage, n, 0, 0.0f, 0);
    }
    if (m_LibPacketSize == s.m_PacketSize) {
        // kept as they are
    } else if (m_LibPacketSize == 188 && s.m_PacketSize == 204) {
        const int packets = n / 204;
        // Closes the 16-byte gaps in place, so that 3 packets shrink from 612 to 564 bytes. Source
        // and target overlap, hence memmove, and going upwards no packet is overwritten before it
        // has moved. Packet 0 is already in place.
        for (int k = 1; k < packets; k++)
            std::memmove(s.m_Stage + 188 * k, s.m_Stage + 204 * k, 188);
        n = packets * 188;
    } else {
        // For any other pair of sizes the bytes read are dropped, and FeedTsStream writes nothing
        // in this pass.
        n = 0;
    }
    s.m_StageBytes = n;
    s.m_StageRead = 0;
    return n;
}

void MplpSwMod::RefreshStatus(bool fed)
{
    // The worker's half of a handshake with ReadSnapshot. Each side raises its own flag before it
    // looks at the other's, so at least one notices the other. If a reader is active, the refresh
    // is skipped and the old snapshot stands until a later pass.
    m_Updating.store(true);
    if (!m_Reading.load()) {
        m_NoData.store(!fed);
        const int type = m_Pars.m_Data.m_ModType;
        if (type == 52) {
            dvbc2_mod_info info{};
            if (dvbc2_mod_get_info(m_Handle, &info) >= 0) {
                m_C2Snapshot[0] = uint64_t(info.overflows);
                m_C2Snapshot[1] = uint64_t(info.underflows);
            }
        } else if (type == 11) {
            const bool comps = m_Pars.m_Data.Rec<KvDvbT2Pars>()->m_NumComponents > 0;
            // With components there are two outputs, each asked by index; otherwise only the first
            // snapshot is filled. A query that fails keeps the earlier numbers.
            for (int o = 0; o < (comps ? 2 : 1); o++) {
                dvbt2_mod_info info{};
                const int r = comps ? dvbt2_mod_get_plp_info(m_Handle, &info, o) : dvbt2_mod_get_info(m_Handle, &info);
                if (r < 0)
                    continue;
                MplpDvbT2Status& st = m_T2Snapshot[o];
                st.m_Counters[0] = uint64_t(info.bbframes_dropped);
                st.m_Counters[1] = uint64_t(info.frames_cut);
                st.m_Counters[2] = uint64_t(info.tto_errors);
                st.m_Counters[3] = uint64_t(info.t2mi_overflows);
                const float rate = info.t2mi_rate_now;
                st.m_Rate = int32_t(rate * 8.0f);
            }
        } else if (type == 37) {
            multi_mod_get_info(m_Handle, m_MisSnapshot);
        }
    }
    m_Updating.store(false);
}

// ---------------------------------------------------------------------------
// Packet pull

int MplpSwMod::PullPacketThunk(void* self, int arg, uint8_t* buffer, int capacity, const int64_t time[2])
{
    return static_cast<MplpSwMod*>(self)->PullPacket(arg, buffer, capacity, time[0], time[1]);
}

int MplpSwMod::PullAtsc3Thunk(void* self, int input, uint8_t* buffer, int capacity, const atsc3_input_time* time)
{
    // The sample count over the sample rate is the library's time in seconds.
    return static_cast<MplpSwMod*>(self)->PullPacket(input, buffer, capacity, time->samples, time->sample_rate);
}

// Hands out at most one packet, or -1 when none is due or complete. The header is only peeked at
// until every test has passed, so a refused record stays whole for the next call.
int MplpSwMod::PullPacket(int a, uint8_t* out, int max, int64_t timeNum, int64_t timeDen)
{
    if (a < 0 || a >= m_NumStreams)
        return -1;
    MplpStream& s = m_Streams[a];
    if (s.m_PacketSize != -1)
        return -1;
    const int type = m_FifoDataTypes[s.m_FifoIdx];
    if (type != 2 && type != 3 && type != 4)
        return -1;
    const KvFraction t = MplpReduced(timeNum, timeDen);
    // The previous time moves only when the time changes, so that several pulls at one instant do
    // not lose it.
    if (!(t == s.m_LibTime)) {
        s.m_PrevLibTime = s.m_LibTime;
        s.m_LibTime = t;
    }
    MplpFifo& f = m_Fifos[s.m_FifoIdx];
    const int32_t d = f.Distance(s.m_ReaderIdx);
    if (d <= MplpFifo::kHeader)
        return -1;
    uint8_t hdr[MplpFifo::kHeader];
    f.Peek(s.m_ReaderIdx, hdr, MplpFifo::kHeader);
    const int32_t length = int32_t(uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 | uint32_t(hdr[2]) << 16 |
                                   uint32_t(hdr[3]) << 24);
    const KvFraction p = MplpReduced(int64_t(MplpGetLe64(hdr + 4)), int64_t(MplpGetLe64(hdr + 12)));
    // Paces delivery by the packets' durations. With the clock at 1.00, the time at 1.005 and a
    // duration of 0.01, the packet goes out and the clock moves to 1.01; the next pull at the same
    // time gets nothing.
    if (!(s.m_PacketClock < s.m_LibTime))
        return -1;
    // The writer stores whole records of checked lengths; anything else is not ours.
    if (length < 0 || length > kMaxPacket || d < length + MplpFifo::kHeader)
        return -1;
    f.Advance(s.m_ReaderIdx, MplpFifo::kHeader);
    // A packet longer than the caller's buffer is cut, yet the reader skips its full length to
    // land on the next header: with room for 1000 of 1400 bytes, 1000 are copied and 1400 passed.
    const int n = max < 0 ? 0 : length < max ? length : max;
    f.Peek(s.m_ReaderIdx, out, n);
    f.Advance(s.m_ReaderIdx, length);
    const KvFraction next = (s.m_PacketClock + p).Normalized();
    // After a gap in the input the clock would lag and release a burst. Once more than half a unit
    // behind the previous time it jumps there: at 10, a clock of 9.4 becomes 10 while 9.6 stays.
    if (next < s.m_PrevLibTime - KvFraction(1, 2))
        s.m_PacketClock = s.m_PrevLibTime;
    else
        s.m_PacketClock = next;
    return n;
}

// ---------------------------------------------------------------------------
// Output

void MplpSwMod::Offer(const MplpOutputMsg& msg)
{
    // Repeats the same message until the sink accepts it or a stop comes. The library waits in its
    // output call meanwhile, so a slow sink slows the modulator instead of losing data.
    while (!m_Sink(m_SinkContext, &msg)) {
        if (m_StopRequest.load())
            return;
        XpSleep(10);
    }
}

void MplpSwMod::OnLibOutputThunk(void* self, const void* data, int length, const void*)
{
    static_cast<MplpSwMod*>(self)->OnLibOutput(data, length);
}

void MplpSwMod::OnLibOutput(const void* data, int length)
{
    if (m_StopRequest.load())
        return;
    switch (m_OutputType) {
    case KVAPI_VIRTOUT_IQ_INT16:
    case KVAPI_VIRTOUT_IQ_FLOAT32: {
        MplpOutputMsg msg;
        msg.m_Type = m_OutputType;
        // With several outputs `data` is an array of buffer pointers, with one it is the samples,
        // wrapped here to look the same. The array lives on the stack, so the sink must not keep
        // the pointer after it returns.
        void* one[1] = {const_cast<void*>(data)};
        msg.m_Buffers = m_NumOutputs > 1 ? static_cast<void* const*>(data) : one;
        msg.m_NumOutputs = m_NumOutputs;
        // The library counts bytes per output.
        msg.m_NumSamples = length / (m_OutputType == KVAPI_VIRTOUT_IQ_INT16 ? 4 : 8);
        Offer(msg);
        break;
    }
    case KVAPI_VIRTOUT_T2MI_TS188: m_PostProc.Process(static_cast<const uint8_t*>(data), length); break;
    case KVAPI_VIRTOUT_DVBS2_L3: {
        MplpOutputMsg msg;
        msg.m_Type = KVAPI_VIRTOUT_DVBS2_L3;
        msg.m_Data = static_cast<const uint8_t*>(data);
        msg.m_Length = length;
        Offer(msg);
        break;
    }
    default: break;
    }
}

int MplpSwMod::OnT2MiPacketThunk(void* self, const uint8_t* packet, int length, uint64_t superframes)
{
    return static_cast<MplpSwMod*>(self)->OnT2MiPacket(packet, length, superframes);
}

int MplpSwMod::OnT2MiPacket(const uint8_t* packet, int length, uint64_t superframes)
{
    if (m_StopRequest.load())
        return 0;
    MplpOutputMsg msg;
    msg.m_Type = 2;
    msg.m_Data = packet;
    msg.m_Length = length;
    msg.m_Superframe = superframes;
    Offer(msg);
    return 0;
}

// ---------------------------------------------------------------------------
// Status and capabilities

template <class Status>
KVAPI_RESULT MplpSwMod::ReadSnapshot(int type, Status&& copy)
{
    if (!m_Started.load())
        return KVAPI_E_IDLE;
    if (m_Pars.m_Data.m_ModType != type)
        return KVAPI_E_NOT_SUPPORTED;
    // Raised before the wait, so that the worker starts no new refresh while the copy runs. It is
    // a flag and not a count, so only one status reader may be active at a time.
    m_Reading.store(true);
    while (m_Updating.load() && !m_StopRequest.load())
        XpSleep(0);
    copy(m_NoData.load() ? 1 : 0);
    m_Reading.store(false);
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::GetDvbT2Status(MplpDvbT2Status* output0, MplpDvbT2Status* output1)
{
    return ReadSnapshot(11, [&](int32_t noData) {
        MplpDvbT2Status* outs[2] = {output0, output1};
        for (int o = 0; o < 2; o++)
            if (outs[o] != nullptr) {
                *outs[o] = m_T2Snapshot[o];
                // Set after the copy, which would otherwise overwrite it with the snapshot's own
                // field.
                outs[o]->m_NoData = noData;
            }
    });
}

KVAPI_RESULT MplpSwMod::GetDvbC2Status(MplpCountersStatus* status)
{
    return ReadSnapshot(52, [&](int32_t noData) {
        status->m_NoData = noData;
        status->m_Counters[0] = m_C2Snapshot[0];
        status->m_Counters[1] = m_C2Snapshot[1];
    });
}

KVAPI_RESULT MplpSwMod::GetDvbS2MisStatus(MplpCountersStatus* status)
{
    return ReadSnapshot(37, [&](int32_t noData) {
        status->m_NoData = noData;
        status->m_Counters[0] = m_MisSnapshot[0];
        status->m_Counters[1] = m_MisSnapshot[1];
    });
}

// Merges all multiplexers by OR, so flags 1 and 4 read as 5. Other modulation types give zeros and
// success. An error ends the loop with only the earlier multiplexers merged.
KVAPI_RESULT MplpSwMod::GetIsdbTmmMuxStatus(int* flags, int* latched) const
{
    *flags = 0;
    *latched = 0;
    if (m_Pars.m_Data.m_ModType != 56 || m_Muxes == nullptr)
        return KVAPI_OK;
    for (int k = 0; k < m_NumFifos; k++) {
        if (m_Muxes[k] == nullptr)
            continue;
        uint32_t f = 0, l = 0;
        if (const KVAPI_RESULT r = m_Muxes[k]->GetStatus(f, l); r != KVAPI_OK)
            return r;
        *flags |= int(f);
        *latched |= int(l);
    }
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::ClearIsdbTmmMuxFlags(int bits)
{
    if (m_Pars.m_Data.m_ModType != 56 || m_Muxes == nullptr)
        return KVAPI_OK;
    // Stops at the first error, which leaves the flags of the later multiplexers as they were.
    for (int k = 0; k < m_NumFifos; k++)
        if (m_Muxes[k] != nullptr)
            if (const KVAPI_RESULT r = m_Muxes[k]->ClearFlags(uint32_t(bits)); r != KVAPI_OK)
                return r;
    return KVAPI_OK;
}

bool MplpSwMod::CheckCapabilities(const KvCaps& caps) const
{
    switch (m_Pars.m_Data.m_ModType) {
    case 69: return caps.Has(CAP_TX_ATSC3);
    case 52: return caps.Has(CAP_TX_DVBC2);
    case 37: return caps.Has(CAP_TX_DVBS2);
    case 9: return caps.Has(CAP_TX_DVBT);
    case 11: {
        const auto* rec = m_Pars.m_Data.Rec<KvDvbT2Pars>();
        // DVB-T2 with T2-MI output needs the T2-MI capability instead of the DVB-T2 one; a missing
        // record counts as no T2-MI.
        const bool t2mi = rec != nullptr && rec->m_T2MiOutput.m_Enabled;
        return caps.Has(t2mi ? CAP_TX_T2MI : CAP_TX_DVBT2);
    }
    case 56: return caps.Has(CAP_TX_ISDBTMM);
    case 70: return caps.Has(CAP_TX_ISDBS3);
    default: return false;
    }
}

} // namespace Kvapi
