// The SDI matrix: up to four devices whose matrix ports make up to eight rows with one
// video standard and one frame numbering, started together and kept within two frames of
// each other by a sync thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Channel/Sdi/MatrixRow.h"
#include "IoConfigRecord.h"
#include "KvSdiMatrix.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IXpCritSec;
class IXpEvent;
class IXpThread;
class KvDevice;

class SdiMatrixImpl : public KvSdiMatrix
{
public:
    static constexpr int MaxDevices = 4;
    static constexpr int MaxRows = 8;
    static constexpr int64_t StartFrame = 1000;
    static constexpr uint32_t SyncPeriodMs = 250;

    struct PortConfig
    {
        IMatrixRow* m_Row = nullptr;
        bool m_Input = true;
        int32_t m_Value = -1;  ///< an output's delay in frames
    };
    struct DeviceData
    {
        Device* m_Device = nullptr;  ///< the matrix's own reference
        std::map<int32_t, PortConfig> m_Ports;
    };
    /// What the sync thread keeps of one row.
    struct RowState
    {
        bool m_Stalled = false;
        int64_t m_Current = -1;
        int64_t m_Previous = -1;
    };

    /// The rows come from the factory (the public matrix makes frame buffers); without one
    /// attaching answers KVAPI_E_NOT_IMPLEMENTED.
    explicit SdiMatrixImpl(MatrixRowFactory rows = nullptr);
    ~SdiMatrixImpl() override;
    SdiMatrixImpl(const SdiMatrixImpl&) = delete;
    SdiMatrixImpl& operator=(const SdiMatrixImpl&) = delete;

    /// Adds the device's matrix ports as rows; *rows is the new row count.
    KVAPI_RESULT Attach(KvDevice* device, int32_t* rows) override;
    KVAPI_RESULT Detach() override;
    KVAPI_RESULT NotImplementedOp(int32_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    /// Throws KvExc (KVAPI_E_INVALID_ROW, KVAPI_E_INTERNAL).
    IMatrixRow* GetPort(int32_t row);
    KVAPI_RESULT Start(bool run);
    // The public object's slots, under its own names.
    KVAPI_RESULT SetParam(int32_t value) override { return NotImplementedOp(value); }
    IMatrixRow* GetRow(int32_t row) override { return GetPort(row); }
    KVAPI_RESULT SetStarted(bool run) override { return Start(run); }
    /// The frames that are safe to use: first = last - margin.
    KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last) override;
    KVAPI_RESULT Configure(const IoConfigRecord& record) override;
    virtual KVAPI_RESULT SetVideoStandard(int32_t standard);
    virtual bool IsDeviceAttached(const Device* device) const;
    virtual KVAPI_RESULT SetPortConfig(int64_t serial, int32_t port, bool input, int32_t value,
                                       IMatrixRow* row);
    virtual KVAPI_RESULT RemovePortConfig(int64_t serial, int32_t port);

    /// One cycle of the sync thread over the row states (one per row it watches): reads
    /// the frames of the rows with an input and resynchronises at most one row. The row
    /// resynchronised, or -1.
    int SyncCycle(std::vector<RowState>& states);

    int32_t PortCount() const { return m_PortCount; }
    int32_t VideoStandard() const { return m_VideoStandard; }
    bool InputsOnly() const { return m_InputsOnly; }
    bool Started() const { return m_Started; }

private:
    static void SyncThreadEntry(void* matrix);
    void SyncThreadMain();
    KVAPI_RESULT Stop();

    MatrixRowFactory m_RowFactory;
    std::map<int64_t, DeviceData> m_Devices;
    std::unique_ptr<IXpCritSec> m_Lock;
    std::unique_ptr<IMatrixRow> m_Rows[MaxRows];
    bool m_Started = false;
    int32_t m_PortCount = 0;
    int32_t m_VideoStandard = -1;
    std::atomic<bool> m_InputsOnly{true};
    std::unique_ptr<IXpThread> m_Thread;
    std::unique_ptr<IXpEvent> m_StopEvent;
};

} // namespace Kvapi
