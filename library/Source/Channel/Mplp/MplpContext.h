// The state of one multi-PLP output: the parameter model, the software modulator, the
// port's capabilities, the staging ring of the transport-stream sinks, the T2-MI rate
// gauge, the writer of the I/Q sink and the I/Q packetizer; and the three sinks the
// modulator hands its output to (I/Q to a modulator port, T2-MI and I/Q in transport
// packets to an ASI or IP port).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Channel/Mplp/AsyncWriter.h"
#include "Channel/Mplp/IqTsPacketizer.h"
#include "Channel/Mplp/MplpModulation.h"
#include "HwFunctionDescriptor.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvOutpChannel;

class MplpContext
{
public:
    /// The PID of the I/Q packets.
    static constexpr int kIqPid = 1000;

    /// channel null: virtual, without writer. port is the port's descriptor (its device
    /// type number and capabilities).
    MplpContext(KvOutpChannel* channel, const HwFunctionDescriptor& port);
    ~MplpContext();
    MplpContext(const MplpContext&) = delete;
    MplpContext& operator=(const MplpContext&) = delete;

    KVAPI_RESULT SetModControl(int type, const void* record);
    KVAPI_RESULT SetTxControl(int state);

    IMplpSwMod& Modulator() { return *m_Modulator; }
    AsyncWriter* Writer() { return m_Writer.get(); }
    const KvCaps& Caps() const { return m_Caps; }
    int64_t StagingSize() const { return m_StageSize; }

    static bool IqSink(void* context, const MplpOutputMsg* msg);
    static bool T2MiSink(void* context, const MplpOutputMsg* msg);
    static bool IqInTsSink(void* context, const MplpOutputMsg* msg);

private:
    KVAPI_RESULT SetupIq(int type, const void* record);
    KVAPI_RESULT SetupT2Mi(const MplpRecordFigures& figures);
    KVAPI_RESULT SetupIqInTs(const void* record, const MplpRecordFigures& figures);
    /// Checks the port FIFO against a staging ring of size bytes and (re)makes the ring.
    KVAPI_RESULT PrepareStaging(int64_t size);
    int64_t StagePending() const
    {
        const int64_t d = m_StageWrite - m_StageRead;
        return d < 0 ? d + m_StageSize : d;
    }
    int64_t StageFree() const { return m_StageSize - StagePending() - 4; }
    /// Stages all of data, or nothing (false) when it does not fit.
    bool Stage(const uint8_t* data, int64_t bytes);
    /// Flushes until bytes fit, retrying while the port FIFO is full; false once the
    /// channel stops.
    bool MakeRoom(int64_t bytes);
    /// Writes everything pending when the port FIFO takes it all; false when it cannot or
    /// the port refuses a write (what it refused stays pending).
    bool Flush();
    void GaugeRate(int64_t flushed);

    KvOutpChannel* m_Channel;
    HwFunctionDescriptor m_Port;
    KvCaps m_Caps;
    std::unique_ptr<IMplpModPars> m_Pars;
    std::unique_ptr<IMplpSwMod> m_Modulator;
    int m_Type = 0;
    MplpRecordFigures m_Figures;
    // Staging ring of the transport-stream sinks: only the modulator's thread moves it
    // while the modulator runs.
    uint8_t* m_Stage = nullptr;
    int64_t m_StageSize = 0;
    int64_t m_StageRead = 0;
    int64_t m_StageWrite = 0;
    std::atomic<bool> m_Stopping{false};  ///< ends the sinks' waits for the port
    std::unique_ptr<IMplpRateGauge> m_Gauge;
    std::unique_ptr<AsyncWriter> m_Writer;
    IqTsPacketizer m_Packetizer;
};

} // namespace Kvapi
