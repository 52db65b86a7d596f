// Data path and buffer status of the modulator channel: to the software modulation
// engine on the host path, to the port's control or the HAL on the hardware path.
#include "Device/Hal/IModControl.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

KVAPI_RESULT ModOutpChannel::Write(const uint8_t* data, int bytes) { return WriteStream(data, bytes, 0); }

KVAPI_RESULT ModOutpChannel::GetFifoLoad(int* load) { return GetStreamFifoLoad(load, 0); }

// The path decides who judges the stream number: the engine gets it unchanged, while the hardware
// path has a single stream and refuses anything but 0. There a port control takes precedence over
// the base channel.
KVAPI_RESULT ModOutpChannel::WriteStream(const uint8_t* data, int bytes, int stream)
{
    if (m_ModPath == 1)
        return m_SwMod.Write(data, bytes, stream);
    if (stream != 0)
        return KVAPI_E_INVALID_ARG;
    if (m_ModControl)
        return m_ModControl->Write(data, bytes, nullptr);
    return NonIpOutpChannel::Write(data, bytes);
}

KVAPI_RESULT ModOutpChannel::WriteTimed(const uint8_t* data, int bytes, int num, int den)
{
    // Timed writes exist on the engine path alone; the time goes down as a normalized fraction.
    if (m_ModPath != 1)
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwMod.WriteTimed(data, bytes, KvFraction(num, den).Normalized());
}

KVAPI_RESULT ModOutpChannel::GetStreamFifoLoad(int* load, int stream)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    // An idle channel reports a load of 0 before the stream number is looked at, so a bad stream
    // is not refused while idle.
    if (IsIdle()) {
        *load = 0;
        return KVAPI_OK;
    }
    if (m_ModPath == 1)
        return m_SwMod.GetFifoLoad(*load, stream);
    if (stream != 0)
        return KVAPI_E_INVALID_ARG;
    if (m_ModControl)
        return m_ModControl->GetFifoLoad(*load);
    return NonIpOutpChannel::GetFifoLoad(load);
}

KVAPI_RESULT ModOutpChannel::GetSwModBufferStatus(bool* engine, int* a, int* b, int* c)
{
    if (engine == nullptr || a == nullptr || b == nullptr || c == nullptr)
        return KVAPI_E_INVALID_ARG;
    *engine = m_ModPath == 1;
    // Off the engine path the call succeeds with a, b and c left unwritten, so a caller must look
    // at engine before using them.
    if (!*engine)
        return KVAPI_OK;
    return m_SwMod.GetBufferStatus(*a, *b, *c);
}

KVAPI_RESULT ModOutpChannel::GetSwModBufferStatusNow(bool* engine, int* a, int* b, int* c, int* d)
{
    if (engine == nullptr || a == nullptr || b == nullptr || c == nullptr || d == nullptr)
        return KVAPI_E_INVALID_ARG;
    *engine = m_ModPath == 1;
    // As in GetSwModBufferStatus, success with engine false leaves the four counters unwritten.
    if (!*engine)
        return KVAPI_OK;
    return m_SwMod.GetBufferStatusNow(*a, *b, *c, *d);
}

} // namespace Kvapi
