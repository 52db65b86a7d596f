// The back end of a matrix process: the frame engine for devices with frame memory or the
// pipeline for devices driven through function blocks. The facade forwards to it.
#pragma once

#include "KvMxProcess.h"
#include "KvMxRowConfig.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class MxPortData;

class IMxProcess
{
public:
    IMxProcess() = default;
    IMxProcess(const IMxProcess&) = delete;
    IMxProcess& operator=(const IMxProcess&) = delete;

    virtual KVAPI_RESULT AddCallback(KvMxCallback callback, void* opaque) = 0;
    virtual KVAPI_RESULT Reset() = 0;
    virtual KVAPI_RESULT AttachRowToInput(int row, MxPortData& port) = 0;
    virtual KVAPI_RESULT AttachRowToOutput(int row, MxPortData& port, int delay) = 0;
    /// Physical ports one row needs for the standard.
    virtual int GetNumPortsForVidStd(const KvVideoStandard&) { return 1; }
    virtual bool IsStarted() { return m_Started; }
    virtual KVAPI_RESULT Reserved6() = 0;
    virtual KVAPI_RESULT Reserved7() = 0;
    virtual KVAPI_RESULT SetNumPhases(int phases) = 0;
    virtual KVAPI_RESULT SetRowConfig(int row, const KvMxRowConfig& config) = 0;
    virtual KVAPI_RESULT SetRowVidStd(int row, const KvVideoStandard& standard) = 0;
    virtual KVAPI_RESULT Reserved11() = 0;
    virtual KVAPI_RESULT GetMinDelay(int& delay, double& processingTime) = 0;
    virtual KVAPI_RESULT GetMinDelayWithMargin(int& delay, double& processingTime) = 0;
    virtual KVAPI_RESULT SetDelay(int delay) = 0;
    virtual KVAPI_RESULT Start() = 0;
    virtual KVAPI_RESULT Stop() = 0;
    virtual KVAPI_RESULT SetProcessOptions(const KvMxProcessOptions& options) = 0;
    virtual KVAPI_RESULT PrintProfilingInfo() = 0;
    virtual ~IMxProcess() = default;

    /// Set by a successful Start, cleared by Stop.
    bool m_Started = false;
};

} // namespace Kvapi
