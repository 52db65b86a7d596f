// The application's handle on the matrix: up to 16 rows, each attached to one input port
// or to output ports, run frame by frame on the devices' reference clock with one call of
// the application's callbacks per frame period.
#pragma once

#include <memory>

#include "KvMxFrame.h"
#include "KvMxPort.h"
#include "KvMxRowConfig.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class IMxProcess;
class IXpCritSec;

/// Called once per frame period, on the matrix's own threads.
using KvMxCallback = void (*)(KvMxData* data, void* opaque);

/// Every operation runs under one recursive lock. Until a row is attached everything but
/// the attach operations answers KVAPI_E_NOT_ATTACHED; while started everything but Stop
/// answers KVAPI_E_STARTED.
class KvMxProcess
{
public:
    KvMxProcess();
    ~KvMxProcess();
    KvMxProcess(const KvMxProcess&) = delete;
    KvMxProcess& operator=(const KvMxProcess&) = delete;

    KVAPI_RESULT AddCallback(KvMxCallback callback, void* opaque);
    /// Detaches every row; the next attach chooses the back end again.
    KVAPI_RESULT Reset();
    /// Rows 0 to 15. The back end is made from the first port's devices.
    KVAPI_RESULT AttachRowToInput(int row, KvMxPort& port, bool shared);
    /// delay 0 to 10 frames.
    KVAPI_RESULT AttachRowToOutput(int row, KvMxPort& port, int delay);
    bool IsStarted();
    KVAPI_RESULT Reserved6();
    KVAPI_RESULT Reserved7();
    KVAPI_RESULT Reserved11();
    /// Frame periods the callback has for one frame, 1 to 8.
    KVAPI_RESULT SetNumPhases(int phases);
    KVAPI_RESULT SetRowConfig(int row, const KvMxRowConfig& config);
    KVAPI_RESULT SetRowVidStd(int row, const KvVideoStandard& standard);
    KVAPI_RESULT GetMinDelay(int& delay, double& processingTime);
    KVAPI_RESULT GetMinDelayWithMargin(int& delay, double& processingTime);
    KVAPI_RESULT SetDelay(int delay);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    KVAPI_RESULT SetProcessOptions(const KvMxProcessOptions& options);
    KVAPI_RESULT PrintProfilingInfo();

private:
    KVAPI_RESULT CheckConfigurable() const;
    KVAPI_RESULT PrepareAttach(KvMxPort& port);

    std::unique_ptr<IMxProcess> m_pBackEnd;
    std::unique_ptr<IXpCritSec> m_pLock;
};

} // namespace Kvapi
