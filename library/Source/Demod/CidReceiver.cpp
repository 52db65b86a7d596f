/*
 * Ties the carrier-ID receiver together in three layers: a map of demodulators by signal id, the
 * receiver that owns input, buffer, acquisition and that map, and the movable public object that
 * checks the device before building a receiver. Acquisition and demodulators share one sample
 * buffer and one event queue. CidReceiver counts the activities that need the input: the first one
 * starts it and the last one to leave stops it and resets the buffer. Start, stop and query calls
 * on the public object return KVAPI_E_NOT_ATTACHED while it holds no receiver.
 */
#include "Demod/CidReceiver.h"

#include <stdexcept>

#include "Demod/CidEventQueue.h"
#include "KvCaps.h"
#include "KvDevice.h"
#include "Xp/Base/XpCpu.h"
#include "Xp/Base/XpRefCount.h"

namespace Kvapi {

// --- demodulator manager ----------------------------------------------------------------

KVAPI_RESULT CidDemodManager::Start(int id, int position, double frequency)
{
    // Init must come first, because a demodulator is given both pointers when it is built.
    if (m_Queue == nullptr || m_Buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    CidDemodulator* d = nullptr;
    {
        // The lock covers only finding or creating the entry, so HistoryAt is not held up while
        // the demodulator starts. The map owns the objects through unique_ptr, so adding other ids
        // does not move this one.
        std::lock_guard<std::mutex> guard(m_Lock);
        auto it = m_Demods.find(id);
        if (it == m_Demods.end())
            it = m_Demods.emplace(id, std::make_unique<CidDemodulator>(id, m_Queue, m_Buffer)).first;
        d = it->second.get();
    }
    return d->Start(position, frequency);
}

KVAPI_RESULT CidDemodManager::Stop(int id)
{
    std::unique_ptr<CidDemodulator> gone;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        CidDemodulator& d = *m_Demods.at(id);
        // A demodulator that is not running stays in the map and the call changes nothing.
        if (!d.Running())
            return KVAPI_E_INVALID;
        // Taking ownership out of the map first means neither HistoryAt nor Find can reach the
        // object once the lock is released.
        gone = std::move(m_Demods.at(id));
        m_Demods.erase(id);
    }
    // Joined outside the lock: the acquisition may be asking for histories meanwhile.
    (void)gone->Stop();
    return KVAPI_OK;
}

std::map<int, CidHistoryEntry> CidDemodManager::HistoryAt(int position)
{
    std::map<int, CidHistoryEntry> out;
    // Held for the whole walk, so Stop cannot remove a demodulator while it is being asked. Those
    // with no history at this position are left out of the result.
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const auto& d : m_Demods) {
        CidHistoryEntry e;
        if (d.second->GetHistory(position, e))
            out[d.first] = e;
    }
    return out;
}

std::vector<int> CidDemodManager::Ids() const
{
    // Callers get a copy, which lets them call Stop for each id: Stop takes this same lock and
    // erases from the map.
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<int> ids;
    for (const auto& d : m_Demods)
        ids.push_back(d.first);
    return ids;
}

CidDemodulator* CidDemodManager::Find(int id) const
{
    // The lock ends with the call and the map keeps ownership, so the pointer must not be used
    // after a Stop of the same id.
    std::lock_guard<std::mutex> guard(m_Lock);
    const auto it = m_Demods.find(id);
    return it == m_Demods.end() ? nullptr : it->second.get();
}

// --- receiver ---------------------------------------------------------------------------

CidReceiver::~CidReceiver()
{
    // Threads still running are stopped before their parts go.
    (void)m_Acquisition.Stop();
    for (int id : m_Demods.Ids())
        (void)m_Demods.Stop(id);
    m_Input.Stop();
}

void CidReceiver::Wire(CidEventQueue* queue)
{
    // Both attach paths end here. The acquisition gets the demodulator manager as its source of
    // histories, and the user count starts at 0, since nothing needs the input until an
    // acquisition or demodulator starts.
    m_Queue = queue;
    (void)m_Acquisition.Init(queue, &m_Buffer, &m_Demods);
    m_Demods.Init(queue, &m_Buffer);
    m_Users = 0;
}

KVAPI_RESULT CidReceiver::AttachDevice(KvDevice* device, int port, CidEventQueue* queue)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Wiring follows even when the configuration fails; the result still goes back, and
    // KvCidReceiver::Attach then drops the whole receiver.
    const KVAPI_RESULT r = m_Input.ConfigureDevice(device, port, true, &m_Buffer, queue);
    Wire(queue);
    return r;
}

KVAPI_RESULT CidReceiver::AttachExternal(KvCidSampleCallback callback, int rate, CidEventQueue* queue)
{
    // Checked before the callback is moved, so a rejected rate leaves nothing configured.
    if (rate != CidSampleInput::kIntermediateRate && rate != CidSampleInput::kOutputRate &&
        rate != CidSampleInput::kHighRate)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = m_Input.ConfigureExternal(std::move(callback), rate, &m_Buffer);
    Wire(queue);
    m_External = true;
    return r;
}

KVAPI_RESULT CidReceiver::Detach()
{
    // A user is given back only for a stop that reports OK, which keeps the count in step with the
    // starts.
    if (m_Acquisition.Stop() == KVAPI_OK)
        ReleaseUser();
    for (int id : m_Demods.Ids()) {
        const KVAPI_RESULT r = m_Demods.Stop(id);
        if (r != KVAPI_OK)
            return r;
        ReleaseUser();
    }
    // Runs whatever the user count says, so the input is stopped before its channel is detached.
    StopInput();
    // An external source has no device channel to give back.
    if (!m_External) {
        const KVAPI_RESULT r = m_Input.DetachChannel();
        // Results up to 4095 do not count as a failure here, and the detach still reports OK.
        if (r > 4095)
            return r;
    }
    return KVAPI_OK;
}

void CidReceiver::StopInput()
{
    // The input stops before the reset so that it does not write into the emptied buffer. A count
    // of 0 makes the next AcquireUser start the input again.
    m_Input.Stop();
    m_Buffer.Reset();
    m_Users = 0;
}

KVAPI_RESULT CidReceiver::AcquireUser()
{
    // Only the step from 0 to 1 starts the input: an acquisition and two demodulators make 3 users
    // but one start. A failed start puts the count back to 0, so the next caller tries again.
    if (m_Users++ == 0) {
        const KVAPI_RESULT r = m_Input.Start();
        if (r != KVAPI_OK) {
            m_Users = 0;
            return r;
        }
    }
    return KVAPI_OK;
}

void CidReceiver::ReleaseUser()
{
    // A surplus release is ignored, so the count cannot go negative.
    if (m_Users <= 0)
        return;
    // The decrement yields the old value, so 1 means the last user is leaving. Only then is the
    // input stopped, and the buffer is reset only if that stop reports OK.
    if (m_Users-- == 1 && m_Input.Stop() == KVAPI_OK) {
        m_Buffer.Reset();
        m_Users = 0;
    }
}

KVAPI_RESULT CidReceiver::StartAcquisition(int64_t frequency)
{
    const int demods = int(m_Demods.Ids().size());
    // Device mode retunes: refused while demodulators still follow signals, before
    // anything is stopped.
    if (!m_External && demods > 0)
        return KVAPI_E_BUSY;
    // No ReleaseUser here, because StopInput below clears the count anyway.
    if (m_Acquisition.State() != 0)
        (void)m_Acquisition.Stop();
    // Running demodulators copy under the buffer's lock and find their reader gone after
    // the reset, so none reads a released block; each counts a loss of lock.
    StopInput();
    if (!m_External) {
        // The frequency is set only on a stopped input; one that still runs is not retuned.
        if (m_Input.Running())
            return KVAPI_E_ATTACHED;
        m_Input.SetTuningFrequency(frequency);
    }
    // The count is 0 after StopInput, so this starts the input. With two demodulators still
    // present the count ends at 3.
    KVAPI_RESULT r = AcquireUser();
    if (r != KVAPI_OK)
        return r;
    // The demodulators keep their users across the restart.
    m_Users += demods;
    r = m_Acquisition.Start();
    if (r != KVAPI_OK)
        ReleaseUser();
    return r;
}

KVAPI_RESULT CidReceiver::StopAcquisition()
{
    if (m_Acquisition.Stop() == KVAPI_OK)
        ReleaseUser();
    return KVAPI_OK;
}

KVAPI_RESULT CidReceiver::StartDemod(int id)
{
    // The demodulator starts from the position and frequency that the acquisition holds for this
    // signal. The input is claimed before the demodulator starts, and given back if that start
    // fails.
    const CidSignalInfo info = m_Acquisition.GetSignalInfo(id);
    KVAPI_RESULT r = AcquireUser();
    if (r != KVAPI_OK)
        return r;
    r = m_Demods.Start(id, info.m_Position, info.m_Frequency);
    if (r != KVAPI_OK)
        ReleaseUser();
    return r;
}

KVAPI_RESULT CidReceiver::StopDemod(int id)
{
    // A refused stop keeps its user. An id without demodulator throws inside the manager, before
    // the count is touched.
    const KVAPI_RESULT r = m_Demods.Stop(id);
    if (r == KVAPI_OK)
        ReleaseUser();
    return r;
}

// --- public object ----------------------------------------------------------------------

namespace {

bool CidCpuHasAvx2()
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return f.m_avx2 != 0;
}

} // namespace

KvCidReceiver::KvCidReceiver() = default;

KvCidReceiver::~KvCidReceiver()
{
    Release();
}

// Only the pointers change hands: receiver and queue keep their addresses, so running threads that
// refer to them carry on undisturbed.
KvCidReceiver::KvCidReceiver(KvCidReceiver&& other) noexcept
    : m_Descriptor(other.m_Descriptor), m_Events(std::move(other.m_Events)), m_Impl(std::move(other.m_Impl)),
      m_External(other.m_External), m_Second(other.m_Second), m_Usage(other.m_Usage)
{
    XpResetRefCount(&other.m_Usage);
}

KvCidReceiver& KvCidReceiver::operator=(KvCidReceiver&& other) noexcept
{
    // Without this test, assigning an object to itself would destroy the receiver in Release
    // before moving it.
    if (this != &other) {
        Release();
        m_Descriptor = other.m_Descriptor;
        m_Events = std::move(other.m_Events);
        m_Impl = std::move(other.m_Impl);
        m_External = other.m_External;
        m_Second = other.m_Second;
        m_Usage = other.m_Usage;
        XpResetRefCount(&other.m_Usage);
    }
    return *this;
}

void KvCidReceiver::Release()
{
    // The implementation first: its threads post to the queue until they end.
    m_Impl.reset();
    m_Events.reset();
    XpResetRefCount(&m_Usage);
}

KVAPI_RESULT KvCidReceiver::Attach(KvDevice* device, int port, bool exclusive)
{
    if (!CidCpuHasAvx2())
        return KVAPI_E_CPU_NO_AVX2;
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    DeviceDescriptor dd{};
    if (device->GetDescriptor(&dd) != KVAPI_OK)
        return KVAPI_E_DEVICE;
    // Ports count from 1 to m_NumPorts.
    if (port <= 0 || port > dd.m_NumPorts)
        return KVAPI_E_NO_SUCH_PORT;
    // Has eight entries more than there are ports. The loop below also stops at the vector's size,
    // so a larger reported count does not read past the end.
    std::vector<HwFunctionDescriptor> functions(size_t(dd.m_NumPorts) + 8);
    int count = 0;
    (void)device->GetHwFuncDescs(int(functions.size()), &count, functions.data());
    const HwFunctionDescriptor* function = nullptr;
    // If several functions name the same port, the last one is used.
    for (int i = 0; i < count && i < int(functions.size()); ++i)
        if (functions[size_t(i)].m_Port == port)
            function = &functions[size_t(i)];
    const KvCaps caps = function != nullptr ? function->m_Caps : KvCaps();
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    // Either capability will do as an input, but carrier-ID reception is then required as well.
    if (!caps.Has(CAP_INPUT) && !caps.Has(CAP_IP))
        return KVAPI_E_NO_KV_INPUT;
    if (!caps.Has(CAP_RX_CID))
        return KVAPI_E_NOT_SUPPORTED;
    // m_Impl is empty here, but an earlier Detach leaves its event queue in place, and this clears
    // it.
    Release();
    m_Impl = std::make_unique<CidReceiver>();
    m_Events = std::make_unique<KvCidEventQueue>();
    const KVAPI_RESULT r = m_Impl->AttachDevice(device, port, &m_Events->Queue());
    if (r != KVAPI_OK) {
        Release();
        return r;
    }
    m_Descriptor = function != nullptr ? *function : HwFunctionDescriptor{};
    m_Second = false;
    m_External = false;
    XpTakeRefCount(&m_Usage);
    return r;
}

KVAPI_RESULT KvCidReceiver::Attach(KvDevice* device, KvCidSampleCallback callback, int sampleRate)
{
    if (!CidCpuHasAvx2())
        return KVAPI_E_CPU_NO_AVX2;
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    // The device supplies only the descriptor and the capabilities; the samples come from the
    // callback.
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    HwFunctionDescriptor desc{};
    (void)device->GetDescriptor(&desc.m_Device);
    // The descriptor is filled by hand because no port is opened; port 0 lies outside the range
    // the other Attach accepts.
    desc.m_PortClass = 2;
    desc.m_ClassIndex = 0;
    desc.m_Port = 0;
    DeviceDescriptor dd = desc.m_Device;
    std::vector<HwFunctionDescriptor> functions(size_t(dd.m_NumPorts > 0 ? dd.m_NumPorts : 0) + 8);
    int count = 0;
    (void)device->GetHwFuncDescs(int(functions.size()), &count, functions.data());
    // Capabilities of all listed functions are joined, so carrier-ID support on one of them is
    // enough.
    KvCaps all;
    for (int i = 0; i < count && i < int(functions.size()); ++i)
        all = KvCaps::Or(all, functions[size_t(i)].m_Caps);
    desc.m_Caps = all;
    if (!all.Has(CAP_RX_CID))
        return KVAPI_E_NOT_SUPPORTED;
    // Built in locals, so the members change only after the attach has succeeded.
    auto impl = std::make_unique<CidReceiver>();
    auto events = std::make_unique<KvCidEventQueue>();
    const KVAPI_RESULT r = impl->AttachExternal(std::move(callback), sampleRate, &events->Queue());
    // A failed attach leaves nothing behind: the receiver is not attached afterwards.
    if (r != KVAPI_OK)
        return r;
    Release();
    m_Impl = std::move(impl);
    m_Events = std::move(events);
    m_Descriptor = desc;
    m_External = true;
    return r;
}

KVAPI_RESULT KvCidReceiver::Detach()
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = m_Impl->Detach();
    // After a failed detach the receiver is kept, so the call can be repeated. The event queue
    // stays until the next Attach or Release.
    if (r == KVAPI_OK) {
        m_Impl.reset();
        XpResetRefCount(&m_Usage);
    }
    return r;
}

KVAPI_RESULT KvCidReceiver::StartAcquisition(int64_t frequency)
{
    return m_Impl ? m_Impl->StartAcquisition(frequency) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvCidReceiver::StopAcquisition()
{
    return m_Impl ? m_Impl->StopAcquisition() : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvCidReceiver::GetAcquisitionProgress(int& percent)
{
    return m_Impl ? m_Impl->Acquisition().GetProgress(&percent) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvCidReceiver::GetSignals(std::vector<int>& ids)
{
    return m_Impl ? m_Impl->Acquisition().GetSignals(ids) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvCidReceiver::StartDemod(int id)
{
    return m_Impl ? m_Impl->StartDemod(id) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvCidReceiver::StopDemod(int id)
{
    return m_Impl ? m_Impl->StopDemod(id) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvCidReceiver::GetDemodStatus(int id, KvCidDemodStatus& status)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    const CidDemodulator* d = m_Impl->Demods().Find(id);
    // An unknown id is no error here: it gives a default status and KVAPI_OK, whereas GetSpectrum
    // refuses it.
    status = d != nullptr ? d->GetStatus() : KvCidDemodStatus();
    return KVAPI_OK;
}

KVAPI_RESULT KvCidReceiver::GetDemodulators(std::vector<int>& ids)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    ids = m_Impl->Demods().Ids();
    return KVAPI_OK;
}

KVAPI_RESULT KvCidReceiver::GetSpectrum(int id, bool& available, KvCidSpectrum& spectrum)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    const CidDemodulator* d = m_Impl->Demods().Find(id);
    if (d == nullptr)
        return KVAPI_E_INVALID_ARG;
    available = d->GetSpectrum(spectrum);
    return KVAPI_OK;
}

} // namespace Kvapi
