// The multi-PLP modulator's object, FIFOs and streams, its set-up, start and stop, the
// setters and the channel-modelling hand-over.
#include "Modulation/MplpSwMod.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "atsc3/atsc3_mod_params.h"
#include "dvbc2/dvbc2_enc.h"
#include "dvbt2/dvbt2_enc.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

namespace {

// With 10 ms per step, WaitForWriters gives up after 500 sleeps, about 5 s.
constexpr int kMplpWriterWaitSteps = 500;  // 10 ms apart

uint32_t MplpNoiseSeed()
{
    // Successive starts get different noise sequences.
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Copies count inputs, refusing a count the record's list cannot hold.
KVAPI_RESULT MplpAppendInputs(const KvPlpInputPars* from, int count, int capacity, KvPlpInputPars* list,
                              int* n)
{
    // The record's own count is checked before anything is read, so a negative or too large count
    // never indexes past the record's list.
    if (count < 0 || count > capacity)
        return KVAPI_E_NUM_PLP;
    for (int i = 0; i < count; i++) {
        // The running total is shared by successive calls, as for the components of one DVB-T2
        // record, so the overall limit has to be tested per entry and not just per list.
        if (*n >= MplpSwMod::kMaxInputs)
            return KVAPI_E_NUM_PLP;
        list[(*n)++] = from[i];
    }
    return KVAPI_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// FIFO

int32_t MplpFifo::Distance(int reader) const
{
    // The unread byte count is the writer position minus the reader position, taken around the
    // ring. With a size of 2097152, a writer at 100 and a reader at 2097052 give 2097152 - 2096952
    // = 200. Equal positions mean empty.
    const int32_t w = m_Writer.load(std::memory_order_acquire);
    const int32_t r = m_Readers[reader].load(std::memory_order_acquire);
    return w >= r ? w - r : m_Size - (r - w);
}

int32_t MplpFifo::Free() const
{
    // Four bytes are held back so that a full ring never brings the writer onto a reader, which
    // would read as empty. The slowest reader decides the result, because a byte must stay until
    // the last stream sharing the FIFO has passed it. Without readers the result stays at size
    // minus 4.
    int32_t free = m_Size - 4;
    for (int i = 0; i < m_NumReaders; i++) {
        const int32_t f = m_Size - 4 - Distance(i);
        if (f < free)
            free = f;
    }
    return free;
}

// Takes what fits and returns that count, which may be 0, so a caller with more data has to come
// back with the rest. It expects a single writer: two at once would load the same position and
// overwrite each other's bytes.
int32_t MplpFifo::Put(const uint8_t* data, int32_t length)
{
    const int32_t free = Free();
    const int32_t k = length < free ? length : free;
    if (k <= 0)
        return 0;
    const int32_t w = m_Writer.load(std::memory_order_relaxed);
    // The copy is split at the buffer end. With the writer at 2097100 and 100 bytes to store, 52
    // go to the end and 48 to the start, and the new position is 2097200 - 2097152 = 48.
    const int32_t first = k < m_Size - w ? k : m_Size - w;
    std::memcpy(m_Buffer.get() + w, data, size_t(first));
    std::memcpy(m_Buffer.get(), data + first, size_t(k - first));
    int32_t next = w + k;
    if (next >= m_Size)
        next -= m_Size;
    // The position is published after both copies. The release store pairs with the acquire load
    // in Distance, so a reader that sees the new position also sees the bytes before it.
    m_Writer.store(next, std::memory_order_release);
    return k;
}

// Does not check that n bytes are there: the caller must first learn from Distance that they are,
// or it gets stale ring contents. The position stays put, so a packet header can be looked at
// before deciding to take the packet.
void MplpFifo::Peek(int reader, uint8_t* out, int32_t n) const
{
    const int32_t r = m_Readers[reader].load(std::memory_order_relaxed);
    const int32_t first = n < m_Size - r ? n : m_Size - r;
    std::memcpy(out, m_Buffer.get() + r, size_t(first));
    std::memcpy(out + first, m_Buffer.get(), size_t(n - first));
}

// Hands the n bytes back to the writer, so whatever Peek delivered must have been copied out
// already. A single subtraction does the wrap, which is why n may not exceed the ring size.
void MplpFifo::Advance(int reader, int32_t n)
{
    int32_t r = m_Readers[reader].load(std::memory_order_relaxed) + n;
    if (r >= m_Size)
        r -= m_Size;
    m_Readers[reader].store(r, std::memory_order_release);
}

// The positions are cleared one after the other, not as one atomic step, so a reader or writer
// working at the same time could see a mix of old and new ones. The buffer contents are left as
// they are; equal positions are enough to make the ring empty.
void MplpFifo::Reset()
{
    m_Writer.store(0, std::memory_order_release);
    for (int i = 0; i < m_NumReaders; i++)
        m_Readers[i].store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Object

MplpSwMod::MplpSwMod() : m_Staging(std::make_unique<uint8_t[]>(kStagingSize))
{
    m_Thread = Xp::Instance().CreateThread();
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock)
        m_Lock->Create();
}

MplpSwMod::~MplpSwMod()
{
    // The worker runs on this object, so it has to be joined before the members go. StopWorker
    // does that and also frees the resources; the other branch covers an object that is not
    // running.
    if (m_Started.load())
        StopWorker();
    else if (WaitForWriters())
        FreeResources();  // what a failed Start left
    if (m_Lock)
        m_Lock->Close();
}

KVAPI_RESULT MplpSwMod::SetModControl(int type, const void* record, int deviceValue)
{
    if (m_Started.load())
        return KVAPI_E_NOT_IDLE;
    const KVAPI_RESULT r = m_Pars.SetModControl(type, -1, -1, -1, record);
    // The device value is written after the record has been handed over and regardless of the
    // result, which is still the one returned.
    m_Pars.m_HwTypeNumber = deviceValue;
    m_Pars.m_HwSubType = deviceValue;
    return r;
}

KVAPI_RESULT MplpSwMod::GetModControl(int* type, const void** record) const
{
    *type = m_Pars.m_Data.m_ModType;
    *record = m_Pars.m_Data.m_pXtraPars;
    return KVAPI_OK;
}

// A sink has to be in place before Start, since Setup refuses to go on without one. It cannot be
// exchanged while started, so function and context always belong together during a run.
KVAPI_RESULT MplpSwMod::SetOutput(MplpOutputFunc sink, void* context)
{
    if (m_Started.load())
        return KVAPI_E_NOT_IDLE;
    m_Sink = sink;
    m_SinkContext = context;
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::SetChannelModelling(bool enable, const KvCmPars& set, int channel)
{
    if (!m_Started.load()) {
        const KVAPI_RESULT r = m_Pars.SetChannelModelling(enable, set, channel);
        // Result codes that are not failures are folded into plain success for the caller.
        return KvapiFailed(r) ? r : KVAPI_OK;
    }
    // Setup derives the library's multi-output mode and the number of modelled channels from the
    // enable flags, so these cannot change during a run. Only the settings of a channel that is
    // already enabled can be replaced.
    if (enable != m_Pars.m_Data.GetCmEnable(channel))
        return KVAPI_E_NOT_IDLE;
    if (!enable)
        return KVAPI_OK;
    // The settings are replaced under the lock and the flag is raised only when they were
    // accepted, so code that takes the same lock after seeing the flag finds a complete set.
    m_Lock->Lock();
    const KVAPI_RESULT r = m_Pars.SetChannelModelling(true, set, channel);
    if (!KvapiFailed(r))
        m_CmUpdate.store(true);
    m_Lock->Unlock();
    return KvapiFailed(r) ? r : KVAPI_OK;
}

// Holds a single pending time: a second call before the first was picked up replaces it. The lock
// keeps seconds and nanoseconds of one call together.
KVAPI_RESULT MplpSwMod::QueueAtsc3Setting(int32_t seconds, int32_t nanoseconds)
{
    if (!m_Started.load())
        return KVAPI_E_IDLE;
    if (m_Pars.m_Data.m_ModType != 69)
        return KVAPI_E_NOT_SUPPORTED;
    m_Lock->Lock();
    m_Atsc3Seconds = seconds;
    m_Atsc3Nanoseconds = nanoseconds;
    m_Atsc3TimePending.store(true);
    m_Lock->Unlock();
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::Start()
{
    if (m_Started.load())
        return KVAPI_OK;
    // An earlier stop may have left a write inside the old FIFOs, and freeing them now would pull
    // the buffer from under it.
    if (!WaitForWriters())
        return KVAPI_E_IN_USE;
    // A failed Start does not clean up after itself, so whatever it built is dropped here before
    // building again.
    FreeResources();
    if (const KVAPI_RESULT r = Setup(); r != KVAPI_OK)
        return r;
    m_NoData.store(false);
    // The FIFOs hold a pointer to this flag and waits end on it, so it has to be cleared before
    // the worker starts; left set from the last stop, it would end the new run at once.
    m_StopRequest.store(false);
    if (m_Thread == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_Thread->Start(&MplpSwMod::WorkerMain, this); r != KVAPI_OK)
        return r;
    // Tells StopWorker that there is a thread to join. StartInputsOnly sets m_Started without it.
    m_WorkerRunning = true;
    m_Started.store(true);
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::StartInputsOnly(const KvPlpInputPars* inputs, int n, int libPacketSize)
{
    if (m_Started.load())
        return KVAPI_E_NOT_IDLE;
    if (!WaitForWriters())
        return KVAPI_E_IN_USE;
    FreeResources();
    // A count of 0 passes this test but is refused in BuildStreams, which finds no FIFO index and
    // returns KVAPI_E_INVALID_FIFO_IDX.
    if (n < 0 || n > kMaxInputs || (n > 0 && inputs == nullptr))
        return KVAPI_E_NUM_PLP;
    // BuildStreams takes the PLP ids from this map, which GatherInputs fills on the normal path;
    // here stream i simply gets id i.
    for (int i = 0; i < kMaxStreams; i++)
        m_PlpIdMap[i] = i;
    if (const KVAPI_RESULT r = BuildStreams(inputs, n); r != KVAPI_OK)
        return r;
    m_LibPacketSize = libPacketSize;
    m_StopRequest.store(false);
    m_Started.store(true);
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::Stop()
{
    if (m_Started.load())
        StopWorker();
    return KVAPI_OK;
}

void MplpSwMod::StopWorker()
{
    // The order matters: the request first, so that waits end, then the join, so that the worker
    // no longer touches FIFOs or library handle, then m_Started, and the freeing last of all.
    m_StopRequest.store(true);
    if (m_WorkerRunning) {
        m_Thread->Join();
        m_Thread->Release();
        m_WorkerRunning = false;
    }
    m_Started.store(false);
    // A write that is still inside leaves within its next 10 ms wait, which sees the
    // stop; should one stay, the FIFOs are kept for the next Start or the destructor.
    if (WaitForWriters())
        FreeResources();
}

// The counter is tested before each sleep, so the call returns at once when no write is inside.
bool MplpSwMod::WaitForWriters()
{
    for (int i = 0; m_WritesInside.load() != 0; i++) {
        if (i == kMplpWriterWaitSteps)
            return false;
        XpSleep(10);
    }
    return true;
}

void MplpSwMod::FreeResources()
{
    // The multiplexers go before the FIFOs because each initialised one holds the address of its
    // FIFO as its output. The worker must be gone and no write may be inside when this runs.
    // Calling it again is harmless, as the counts are 0 and the handle is null by then.
    m_Muxes.reset();
    m_Fifos.reset();
    m_FifoDataTypes.reset();
    m_Streams.reset();
    m_NumFifos = 0;
    m_NumStreams = 0;
    if (m_Handle != nullptr) {
        sigmd_mod_close(m_Handle);
        m_Handle = nullptr;
    }
}

// Returns -1 both for an index outside the FIFOs and for a FIFO that no input uses.
int MplpSwMod::FifoDataType(int fifo) const
{
    return fifo >= 0 && fifo < m_NumFifos ? m_FifoDataTypes[fifo] : -1;
}

const MplpStream* MplpSwMod::Stream(int i) const
{
    return i >= 0 && i < m_NumStreams ? &m_Streams[i] : nullptr;
}

// ---------------------------------------------------------------------------
// Set-up

KVAPI_RESULT MplpSwMod::Setup()
{
    if (const KVAPI_RESULT r = m_Pars.CheckMultiChannel(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Pars.m_Data.CheckValidity(); r != KVAPI_OK)
        return r;
    if (m_Sink == nullptr)
        return KVAPI_E_INTERNAL;
    // GatherInputs sets the tap only for DVB-T2 and DVB-C2 records that enable one, so the tap of
    // an earlier run has to be cleared here.
    m_TapOpaque = nullptr;
    m_TapFunc = nullptr;
    // GatherInputs writes by index and may fill up to kMaxInputs entries, so the list has its full
    // size from the start.
    std::vector<KvPlpInputPars> inputs(kMaxInputs);
    int n = 0;
    if (const KVAPI_RESULT r = GatherInputs(inputs.data(), &n); r != KVAPI_OK)
        return r;
    // Must follow GatherInputs, which also fills the PLP id map that the streams take their ids
    // from.
    if (const KVAPI_RESULT r = BuildStreams(inputs.data(), n); r != KVAPI_OK)
        return r;
    ModLibPars* lib = m_Pars.GetLibPars();
    if (lib == nullptr || lib->m_pPars == nullptr)
        return KVAPI_E_INTERNAL;
    // The same block is used as the common header here and as the modulation's own structure
    // below, which relies on the header being the first thing in it.
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->write_cb = &MplpSwMod::OnLibOutputThunk;
    h->opaque = this;
    m_NumOutputs = m_Pars.GetLibOutputCount();
    if (m_NumOutputs <= 0)
        return KVAPI_E_INTERNAL;
    m_NumCmChannels = m_NumOutputs;
    const ModParsData& d = m_Pars.m_Data;
    bool simulate = d.m_CmNoiseEnable;
    // Noise, or modelling on a single output, is enough to switch the library to multi-output
    // mode.
    for (int c = 0; c < m_NumOutputs; c++)
        simulate = simulate || d.GetCmEnable(c);
    h->multi_output = simulate ? 1 : 0;
    h->noise_seed = static_cast<int32_t>(MplpNoiseSeed());
    switch (d.m_ModType) {
    case 69: {
        auto* p = static_cast<atsc3_mod_params*>(lib->m_pPars);
        p->read_input = &MplpSwMod::PullAtsc3Thunk;
        p->read_input_opaque = this;
        break;
    }
    case 11: {
        auto* p = static_cast<dvbt2_params*>(lib->m_pPars);
        p->comp0.gse_read_cb = &MplpSwMod::PullPacketThunk;
        p->comp0.gse_opaque = this;
        p->comp1.gse_read_cb = &MplpSwMod::PullPacketThunk;
        p->comp1.gse_opaque = this;
        // Changes the library parameters and the number of modelled channels, so it has to come
        // before the library is opened and before ApplyChannelModelling walks the channels.
        if (const KVAPI_RESULT r = SetupMisoSimulation(); r != KVAPI_OK)
            return r;
        SetupT2MiPostProcessing();
        break;
    }
    case 52: {
        auto* p = static_cast<dvbc2_params*>(lib->m_pPars);
        p->gse_read_cb = &MplpSwMod::PullPacketThunk;
        p->gse_read_opaque = this;
        break;
    }
    default: break;
    }
    // The status snapshots are cleared so that a new run does not report figures of the previous
    // one.
    std::memset(m_C2Snapshot, 0, sizeof(m_C2Snapshot));
    std::memset(m_MisSnapshot, 0, sizeof(m_MisSnapshot));
    m_T2Snapshot[0] = MplpDvbT2Status{};
    m_T2Snapshot[1] = MplpDvbT2Status{};
    m_NoData.store(false);
    // This is the packet size on the library side, taken from its input format. It is separate
    // from each stream's m_PacketSize, which follows the data type of the input; -1 stands for a
    // format without a fixed TS packet size.
    m_LibPacketSize = h->input_format == 8 ? 188 : h->input_format == 9 ? 204 : -1;
    // Callbacks, seed and mode have to be in the block by now. Noise and paths follow through the
    // handle, which is why the channel modelling is applied after the opening.
    m_Handle = sigmd_mod_open(lib->m_pClass, lib->m_pPars);
    if (m_Handle == nullptr)
        return KVAPI_E_INTERNAL;
    return ApplyChannelModelling();
}

KVAPI_RESULT MplpSwMod::GatherInputs(KvPlpInputPars* list, int* n)
{
    const ModParsData& d = m_Pars.m_Data;
    const void* rec = d.m_pXtraPars;
    // A virtual output that is not enabled counts as 16-bit integer IQ, whatever data type its
    // record carries.
    auto virtType = [](const KvVirtOutputPars& v) { return v.m_Enabled ? v.m_DataType : KVAPI_VIRTOUT_IQ_INT16; };
    std::memset(m_PlpIdMap, 0, sizeof(m_PlpIdMap));
    // Only the first 256 entries are ever read: BuildStreams refuses more inputs.
    auto identityMap = [this]() {
        for (int i = 0; i < kMaxStreams; i++)
            m_PlpIdMap[i] = i;
    };
    if (rec == nullptr)
        return KVAPI_E_INVALID_MODPARS;
    switch (d.m_ModType) {
    case 69: {
        const auto& r = *static_cast<const KvAtsc3Pars*>(rec);
        if (const KVAPI_RESULT e = MplpAppendInputs(r.m_PlpInputs, r.m_NumPlpInputs, KvAtsc3Pars::kMaxPlpInputs,
                                                    list, n);
            e != KVAPI_OK)
            return e;
        identityMap();
        m_OutputType = virtType(r.m_VirtOutput);
        return KVAPI_OK;
    }
    case 9: {
        const auto& r = *static_cast<const KvDvbTPars*>(rec);
        // Hierarchical modulation carries two transport streams, so a non-zero hierarchy yields
        // two inputs instead of one.
        const int count = r.m_Hierarchy != 0 ? 2 : 1;
        for (int i = 0; i < count; i++)
            list[(*n)++].Init(i, KVAPI_PLPIN_TS188);
        identityMap();
        m_OutputType = 0;
        return KVAPI_OK;
    }
    case 11: {
        const auto& r = *static_cast<const KvDvbT2Pars*>(rec);
        const int comps = r.m_NumComponents;
        // Checked before the loops below use the count to index the component array.
        if (comps < 0 || comps > KvDvbT2Pars::kMaxComponents)
            return KVAPI_E_INVALID_PARS;
        // The record itself serves as the first component and m_Components holds the further ones.
        // Their inputs are appended in that order, which also fixes the stream numbers.
        auto appendComp = [&](const KvDvbT2ComponentPars& c) {
            return MplpAppendInputs(c.m_PlpInputs.data(), c.m_NumPlps, int(c.m_PlpInputs.size()), list, n);
        };
        if (const KVAPI_RESULT e = appendComp(r); e != KVAPI_OK)
            return e;
        for (int c = 0; c < comps; c++)
            if (const KVAPI_RESULT e = appendComp(r.m_Components[c]); e != KVAPI_OK)
                return e;
        identityMap();
        // One tap serves the whole modulator: the record's own if enabled, otherwise the first
        // enabled one among the components.
        const KvTpWritePars* tap = r.m_TpWrite.m_Enabled ? &r.m_TpWrite : nullptr;
        for (int c = 0; tap == nullptr && c < comps; c++)
            if (r.m_Components[c].m_TpWrite.m_Enabled)
                tap = &r.m_Components[c].m_TpWrite;
        if (tap != nullptr) {
            m_TapOpaque = tap->m_TpWriteOpaque;
            m_TapFunc = tap->m_TpWriteData;
        }
        const bool t2mi = r.m_T2MiOutput.m_Enabled;
        if (r.m_VirtOutput.m_Enabled) {
            m_OutputType = r.m_VirtOutput.m_DataType;
            // With T2-MI output on, the virtual output has to carry T2-MI in 188-byte packets;
            // another data type would contradict it and is refused.
            if (t2mi && m_OutputType != KVAPI_VIRTOUT_T2MI_TS188)
                return KVAPI_E_INVALID_OUTP_TYPE;
        } else {
            m_OutputType = t2mi ? KVAPI_VIRTOUT_T2MI_TS188 : KVAPI_VIRTOUT_IQ_INT16;
        }
        return KVAPI_OK;
    }
    case 52: {
        const auto& r = *static_cast<const KvDvbC2Pars*>(rec);
        if (const KVAPI_RESULT e = MplpAppendInputs(r.m_PlpInputs, r.m_NumPlpInputs, KvDvbC2Pars::kMaxPlpInputs,
                                                    list, n);
            e != KVAPI_OK)
            return e;
        if (r.m_TpWrite.m_Enabled) {
            m_TapOpaque = r.m_TpWrite.m_TpWriteOpaque;
            m_TapFunc = r.m_TpWrite.m_TpWriteData;
        }
        // DVB-C2 streams do not get their own index as id but one combined from data slice and
        // PLP. Entry i of the map belongs to input i, so the inputs must be listed in the order in
        // which the map is built.
        if (const KVAPI_RESULT e = BuildDvbC2Map(r, m_PlpIdMap); e != KVAPI_OK)
            return e;
        m_OutputType = virtType(r.m_VirtOutput);
        return KVAPI_OK;
    }
    case 37: {
        const auto& r = *static_cast<const KvDvbS2MisPars*>(rec);
        if (const KVAPI_RESULT e = MplpAppendInputs(r.m_PlpInputs, r.m_NumStreams, KvDvbS2MisPars::kMaxPlpInputs,
                                                    list, n);
            e != KVAPI_OK)
            return e;
        identityMap();
        m_OutputType = virtType(r.m_VirtOutput);
        return KVAPI_OK;
    }
    case 70:
        list[(*n)++].Init(0, KVAPI_PLPIN_ISDBS3);
        identityMap();
        m_OutputType = 0;
        return KVAPI_OK;
    case 56: {
        const auto& r = *static_cast<const KvIsdbTmmPars*>(rec);
        if (const KVAPI_RESULT e = MplpAppendInputs(r.m_TsInputs, r.m_NumTs, KvIsdbTmmPars::kMaxTs, list, n);
            e != KVAPI_OK)
            return e;
        identityMap();
        m_OutputType = virtType(r.m_VirtOutput);
        return KVAPI_OK;
    }
    default: return KVAPI_E_INVALID_MODPARS;
    }
}

KVAPI_RESULT MplpSwMod::BuildDvbC2Map(const KvDvbC2Pars& rec, int32_t map[kMapSize])
{
    if (rec.m_NumDSlices < 0 || rec.m_NumDSlices > KvDvbC2Pars::kMaxDSlices)
        return KVAPI_E_INVALID_PARS;
    bool seen[256] = {};
    int index = 0;
    for (int s = 0; s < rec.m_NumDSlices; s++) {
        const KvDvbC2DSlicePars& ds = rec.m_DSlices[s];
        // A slice with equal offsets has no width. It is skipped without using up a map index, so
        // no input belongs to it.
        if (ds.m_OffsetLeft == ds.m_OffsetRight)
            continue;
        // Stays true for a slice without PLPs too, so such a slice is skipped like one whose PLPs
        // are all rate-exempt.
        bool allLast = true;
        for (const KvDvbC2PlpPars& p : ds.m_Plps)
            allLast = allLast && p.m_RateExempt;
        if (allLast)
            continue;
        for (const KvDvbC2PlpPars& p : ds.m_Plps) {
            // The id indexes the seen table, the running index the map.
            if (p.m_Id < 0 || p.m_Id > 255)
                return KVAPI_E_INVALID_PARS;
            // A bundled PLP appears in several slices but is fed by one input, so only its first
            // appearance gets an entry. The table lives across slices for that reason.
            if (p.m_Bundled && seen[p.m_Id])
                continue;
            if (index >= kMapSize)
                return KVAPI_E_INVALID_PARS;
            seen[p.m_Id] = p.m_Bundled;
            // Packs both ids into one number: slice 2 with PLP 5 gives 2 * 256 + 5 = 517. As the
            // PLP id is at most 255, it never spills into the slice part.
            map[index++] = ds.m_Id * 256 + p.m_Id;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::BuildStreams(const KvPlpInputPars* inputs, int n)
{
    int largest = -1;
    for (int i = 0; i < n; i++) {
        if (inputs[i].m_FifoIdx < 0)
            return KVAPI_E_INVALID_FIFO_IDX;
        if (inputs[i].m_FifoIdx > largest)
            largest = inputs[i].m_FifoIdx;
    }
    // The largest index is still -1 when the list is empty, so an empty list ends here too.
    if (largest < 0 || largest >= MplpFifo::kMaxReaders)
        return KVAPI_E_INVALID_FIFO_IDX;
    if (n >= kMaxStreams)
        return KVAPI_E_NUM_PLP;
    m_Streams = std::make_unique<MplpStream[]>(size_t(n));
    m_NumStreams = n;
    for (int i = 0; i < n; i++) {
        MplpStream& s = m_Streams[i];
        switch (inputs[i].m_DataType) {
        case KVAPI_PLPIN_TS188: s.m_PacketSize = 188; break;
        case KVAPI_PLPIN_TS204: s.m_PacketSize = 204; break;
        // Packets of these types have no fixed TS packet size, which -1 marks.
        case KVAPI_PLPIN_GSE: case KVAPI_PLPIN_ALP: case KVAPI_PLPIN_ISDBS3: s.m_PacketSize = -1; break;
        default: return KVAPI_E_INVALID_INP_TYPE;
        }
        s.m_Splitter = std::make_unique<TsSplitter>();
        s.m_PlpId = m_PlpIdMap[i];
    }
    // The FIFOs run from 0 to the largest index without gaps. Inputs on FIFOs 0 and 2 give three
    // FIFOs, and FIFO 1 keeps type -1 and has no reader.
    const int numFifos = largest + 1;
    m_FifoDataTypes = std::make_unique<int32_t[]>(size_t(numFifos));
    for (int k = 0; k < numFifos; k++)
        m_FifoDataTypes[k] = -1;
    // Streams sharing a FIFO read the same bytes, so their inputs must agree on the data type; the
    // first one sets it.
    for (int i = 0; i < n; i++) {
        int32_t& t = m_FifoDataTypes[inputs[i].m_FifoIdx];
        if (t == -1)
            t = inputs[i].m_DataType;
        else if (t != inputs[i].m_DataType)
            return KVAPI_E_INVALID_INP_TYPE;
    }
    // The new array is built in a local variable and stored together with its count at the end. If
    // memory runs out halfway, the count is still 0 and no accessor indexes a missing array.
    m_Fifos.reset();
    m_NumFifos = 0;
    auto fifos = std::unique_ptr<MplpFifo[]>(new (std::nothrow) MplpFifo[size_t(numFifos)]);
    if (fifos == nullptr) {
        m_FifoDataTypes.reset();
        return KVAPI_E_OUT_OF_MEM;
    }
    for (int k = 0; k < numFifos; k++) {
        MplpFifo& f = fifos[k];
        for (int i = 0; i < n; i++) {
            if (inputs[i].m_FifoIdx != k)
                continue;
            m_Streams[i].m_FifoIdx = k;
            // Readers are numbered in input order: if inputs 0 and 3 use FIFO 0, they become its
            // readers 0 and 1. Each has its own position, so one stream does not consume bytes of
            // the other. With fewer than 256 inputs the numbers always fit the reader array.
            m_Streams[i].m_ReaderIdx = f.m_NumReaders++;
        }
        f.m_Buffer.reset(new (std::nothrow) uint8_t[MplpFifo::kSize]);
        if (f.m_Buffer == nullptr) {
            m_FifoDataTypes.reset();
            return KVAPI_E_OUT_OF_MEM;
        }
        f.m_Size = MplpFifo::kSize;
        f.m_Stop = &m_StopRequest;
        // Has to follow the counting above, because Reset clears just the positions of the counted
        // readers.
        f.Reset();
    }
    m_Fifos = std::move(fifos);
    m_NumFifos = numFifos;
    const int type = m_Pars.m_Data.m_ModType;
    for (int i = 0; i < n; i++) {
        const KvBigTsSplitPars& b = inputs[i].m_BigTsSplit;
        if (!b.m_Enabled || b.m_IsCommonPlp)
            continue;
        const std::vector<int32_t> pids = b.m_Pids;
        m_Streams[i].m_Splitter->Configure(b.m_TsId, b.m_OnwId, b.m_ServiceId, b.m_PmtPid, b.m_NewTsId, b.m_SplitSdtIn,
                                           type, pids.data(), int(pids.size()));
        // Adds every service split from the same FIFO, including the stream's own, so each
        // splitter knows the complete set carried in the big TS.
        for (int j = 0; j < n; j++) {
            const KvBigTsSplitPars& o = inputs[j].m_BigTsSplit;
            if (inputs[j].m_FifoIdx != inputs[i].m_FifoIdx || !o.m_Enabled || o.m_IsCommonPlp)
                continue;
            // The SDT loop data is used only when its length is valid; otherwise the service is
            // added with a length of 0.
            const int loop = o.SdtLoopLengthValid() ? o.m_SdtLoopDataLength : 0;
            m_Streams[i].m_Splitter->AddService(o.m_TsId, o.m_OnwId, o.m_ServiceId, o.m_PmtPid, o.m_NewTsId, loop,
                                                o.m_SdtLoopData);
        }
        m_Streams[i].m_Splitter->FinishService();
    }
    // A common PLP has no service of its own to select. It gets a PID filter, and the services of
    // the other streams on its FIFO are registered as foreign ones.
    for (int i = 0; i < n; i++) {
        const KvBigTsSplitPars& b = inputs[i].m_BigTsSplit;
        if (!b.m_Enabled || !b.m_IsCommonPlp)
            continue;
        const std::vector<int32_t> pids = b.m_Pids;
        m_Streams[i].m_Splitter->SetPidFilter(b.m_SplitSdtIn, type, pids.data(), int(pids.size()));
        for (int j = 0; j < n; j++) {
            const KvBigTsSplitPars& o = inputs[j].m_BigTsSplit;
            if (inputs[j].m_FifoIdx != inputs[i].m_FifoIdx || !o.m_Enabled || o.m_IsCommonPlp)
                continue;
            const int loop = o.SdtLoopLengthValid() ? o.m_SdtLoopDataLength : 0;
            m_Streams[i].m_Splitter->AddOtherService(o.m_TsId, o.m_OnwId, o.m_ServiceId, o.m_PmtPid, o.m_NewTsId,
                                                     loop, o.m_SdtLoopData);
        }
        m_Streams[i].m_Splitter->FinishOther();
    }
    // Comes last because the multiplexers keep the addresses of the FIFOs, which must be in their
    // final place.
    if (type == 56)
        return SetupIsdbTmmMuxes(inputs, n);
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::SetupIsdbTmmMuxes(const KvPlpInputPars* inputs, int n)
{
    const auto& rec = *m_Pars.m_Data.Rec<KvIsdbTmmPars>();
    m_Muxes = std::make_unique<std::unique_ptr<IsdbtMux>[]>(size_t(m_NumFifos));
    // Multiplexer k reads input k of the list and segment group k of the record: a FIFO
    // index beyond either has neither.
    const int groups = rec.m_NumTs < KvIsdbTmmPars::kMaxTs ? rec.m_NumTs : KvIsdbTmmPars::kMaxTs;
    if (m_NumFifos > n || m_NumFifos > groups)
        return KVAPI_E_INVALID_FIFO_IDX;
    for (int k = 0; k < m_NumFifos; k++) {
        m_Muxes[k] = std::make_unique<IsdbtMux>();
        const KvIsdbtPars& group = rec.m_Ts[k];
        // A group that is not multiplexed keeps a multiplexer that was never initialised, so
        // having an object does not by itself mean that data passes through it.
        if (!group.m_Multiplex)
            continue;
        ModPars temp;
        if (const KVAPI_RESULT r = temp.SetModControl(KVAPI_MOD_ISDBT, group.m_ParXtra0, -1, -1, &group); KvapiFailed(r))
            return r;
        switch (inputs[k].m_DataType) {
        case KVAPI_PLPIN_TS188: temp.m_Data.m_TxMode = 17; break;
        case KVAPI_PLPIN_TS204: temp.m_Data.m_TxMode = 19; break;
        default: return KVAPI_E_INVALID_INP_TYPE;
        }
        // The multiplexer writes its output into FIFO k, from which the streams read as usual. The
        // FIFO must therefore outlive it.
        if (const KVAPI_RESULT r = m_Muxes[k]->Init(&temp, &MplpSwMod::FifoWriteAllThunk, &m_Fifos[k]);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MplpSwMod::SetupMisoSimulation()
{
    const auto& rec = *m_Pars.m_Data.Rec<KvDvbT2Pars>();
    bool miso = rec.m_Miso == 3;
    for (int c = 0; c < rec.m_NumComponents && c < KvDvbT2Pars::kMaxComponents; c++)
        miso = miso || rec.m_Components[c].m_Miso == 3;
    ModParsData& d = m_Pars.m_Data;
    // The simulation is needed only when a component uses MISO mode 3 and modelling is on for one
    // of the first two channels; otherwise the parameters stay untouched.
    if (!miso || !(d.GetCmEnable(0) || d.GetCmEnable(1)))
        return KVAPI_OK;
    if (rec.m_NumComponents > 0)
        return KVAPI_E_MULTI_COMPS;
    ModLibPars* lib = m_Pars.GetLibPars();
    auto* p = static_cast<dvbt2_params*>(lib->m_pPars);
    p->miso_mode = 3;
    p->h.tx_count = 2;
    p->h.rx_count = 1;
    p->h.multi_output = 1;
    p->h.noise_seed = static_cast<int32_t>(MplpNoiseSeed());
    // Each output now comes from two transmitters with a channel of their own, so one output has
    // channels 0 and 1.
    m_NumCmChannels = 2 * m_NumOutputs;
    // Dividing the amplitude by the square root of 2 halves the power of each transmitter. A level
    // of 1.0 becomes about 0.707, and the two together carry the former power.
    p->h.level = p->h.level / 1.4142135f;
    if (d.GetCmEnable(0) && d.m_CmPars[0].m_EnableAwgn)
        d.m_CmPars[0].m_Snr -= 3.0;
    // The settings are changed in place: going through the setter would drop the prepared
    // block this set-up is filling.
    KvCmPars plain;
    plain.m_EnableAwgn = false;
    plain.m_EnablePaths = false;
    plain.m_Paths.clear();
    for (int c = 0; c < 2; c++) {
        if (c == 1 && d.m_CmEnable[1])
            continue;
        d.m_CmEnable[c] = true;
        d.m_CmPars[c] = plain;
    }
    return KVAPI_OK;
}

void MplpSwMod::SetupT2MiPostProcessing()
{
    const auto& rec = *m_Pars.m_Data.Rec<KvDvbT2Pars>();
    const KvT2MiOutputPars& o = rec.m_T2MiOutput;
    if (!o.m_Enabled)
        return;
    // The library runs a rate of 0 at its default rate: the post-processor keeps to it.
    const int rate = o.m_TsRate != 0 ? o.m_TsRate : T2MiPostProcessor::kDefaultRate;
    // The second PID is passed only when the record has further components; -1 says there is none.
    m_PostProc.Init(rate, o.m_TsRate == 0, o.m_Pid, rec.m_NumComponents > 0 ? o.m_Pid2 : -1, o.m_PcrPid, o.m_PmtPid);
    m_PostProc.SetOutput(&MplpSwMod::OnT2MiPacketThunk, this);
}

KVAPI_RESULT MplpSwMod::ApplyChannelModelling()
{
    const ModParsData& d = m_Pars.m_Data;
    const float fs = m_Pars.GetLibSampleRate().ToFloat();
    std::vector<sigmd_path> paths;
    for (int c = 0; c < m_NumCmChannels; c++) {
        // Collects, in dB, how far the signal of this channel has to be lowered; it goes into the
        // amplitude of the paths below.
        double g = d.m_CmNoiseEnable ? d.m_CmNoiseDb : 0.0;
        const bool cm = d.GetCmEnable(c);
        const KvCmPars* set = cm ? &d.m_CmPars[c] : nullptr;
        if (set != nullptr && set->m_EnableAwgn) {
            const double s = set->m_Snr;
            // Makes room for the noise so that signal and noise together keep the former power.
            // For an SNR of 10 dB, l is 10 * log10(11) = 10.41 and g grows by 0.41: the signal
            // keeps 0.909 of the power, the noise 10.41 dB down adds 0.091, and the two are still
            // 10 dB apart.
            const double l = 10.0 * std::log10(std::pow(10.0, s / 10.0) + 1.0);
            sigmd_mod_set_noise(m_Handle, c, 1, static_cast<float>(l), 1);
            g += l - s;
        } else {
            sigmd_mod_set_noise(m_Handle, c, 0, 0.0f, 1);
        }
        if (!cm && !d.m_CmNoiseEnable)
            continue;
        paths.clear();
        if (set != nullptr && set->m_EnablePaths) {
            for (const KvCmPath& p : set->m_Paths) {
                sigmd_path q{};
                q.type = p.m_Type;
                // Microseconds become whole samples, rounded to the nearest: 1.5 at 8 MHz gives
                // 12, and 1.3 gives 10.4 and thus 10.
                q.delay = static_cast<int32_t>(p.m_Delay * 1e-6 * fs + 0.5);
                // Divides by 20, not 10, because the result is an amplitude: a total of 6 dB gives
                // about 0.5.
                q.amplitude = static_cast<float>(std::pow(10.0, -(g + p.m_Attenuation) / 20.0));
                q.phase = static_cast<float>(p.m_Phase * 3.14159265358979323846 / 180.0);
                // The Doppler figure is divided by the sample rate and so counted per sample. Type
                // 1 takes it as a shift, types 2 and 3 as the doppler field; for other types both
                // stay 0.
                if (p.m_Type == 1)
                    q.shift = static_cast<float>(p.m_Doppler / fs);
                else if (p.m_Type == 2 || p.m_Type == 3)
                    q.doppler = static_cast<float>(p.m_Doppler / fs);
                paths.push_back(q);
            }
        } else {
            // Without a path list the signal still has to be lowered by g, so a single undelayed
            // path carries that gain.
            paths.push_back(sigmd_path{0, 0, static_cast<float>(std::pow(10.0, -g / 20.0)), 0.0f, 0.0f, 0.0f});
        }
        if (sigmd_mod_set_paths(m_Handle, c, paths.data(), int(paths.size())) < 0)
            return KVAPI_E_INTERNAL;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
