// The carrier-ID receiver's parts tied together: sample input, sample buffer, acquisition,
// the demodulators by signal id and the count of activities that need the input thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Demod/CidAcquisition.h"
#include "Demod/CidDemodulator.h"
#include "Demod/CidSampleBuffer.h"
#include "Demod/CidSampleInput.h"
#include "KvCidReceiver.h"

namespace Kvapi {

class CidEventQueue;

class CidDemodManager : public ICidDemodHistory
{
public:
    void Init(CidEventQueue* queue, CidSampleBuffer* buffer)
    {
        m_Queue = queue;
        m_Buffer = buffer;
    }
    KVAPI_RESULT Start(int id, int position, double frequency);
    /// Throws std::out_of_range("map::at") for an id without demodulator.
    KVAPI_RESULT Stop(int id);
    std::map<int, CidHistoryEntry> HistoryAt(int position) override;
    std::vector<int> Ids() const;
    /// Null for an id without demodulator.
    CidDemodulator* Find(int id) const;

private:
    CidEventQueue* m_Queue = nullptr;
    CidSampleBuffer* m_Buffer = nullptr;
    mutable std::mutex m_Lock;  // the map: the acquisition thread reads it too
    std::map<int, std::unique_ptr<CidDemodulator>> m_Demods;
};

class CidReceiver
{
public:
    CidReceiver() = default;
    ~CidReceiver();
    CidReceiver(const CidReceiver&) = delete;
    CidReceiver& operator=(const CidReceiver&) = delete;

    KVAPI_RESULT AttachDevice(KvDevice* device, int port, CidEventQueue* queue);
    KVAPI_RESULT AttachExternal(KvCidSampleCallback callback, int rate, CidEventQueue* queue);
    KVAPI_RESULT Detach();
    KVAPI_RESULT StartAcquisition(int64_t frequency);
    KVAPI_RESULT StopAcquisition();
    KVAPI_RESULT StartDemod(int id);
    KVAPI_RESULT StopDemod(int id);

    CidAcquisition& Acquisition() { return m_Acquisition; }
    CidDemodManager& Demods() { return m_Demods; }
    CidSampleBuffer& Buffer() { return m_Buffer; }
    int InputUsers() const { return m_Users; }

private:
    void Wire(CidEventQueue* queue);
    KVAPI_RESULT AcquireUser();
    void ReleaseUser();
    void StopInput();

    CidEventQueue* m_Queue = nullptr;
    CidSampleInput m_Input;
    CidSampleBuffer m_Buffer;
    CidAcquisition m_Acquisition;
    CidDemodManager m_Demods;
    int m_Users = 0;
    bool m_External = false;
};

} // namespace Kvapi
