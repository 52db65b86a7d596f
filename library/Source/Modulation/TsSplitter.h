// Cuts one PLP's share out of a transport stream that carries the services of several
// PLPs: listed PIDs pass, the PAT is regenerated for the PLP's service, SDT and EIT are
// converted (or the SDT regenerated) so that each PLP carries consistent service
// information, and everything else becomes null packets.
#pragma once

#include <cstdint>
#include <memory>

#include "Modulation/PsiInserters.h"
#include "Modulation/TableConverter.h"

namespace Kvapi {

class TsSplitter
{
public:
    TsSplitter();
    virtual ~TsSplitter() = default;

    /// A PLP that carries its own service: the listed PIDs and the PMT PID pass.
    void Configure(int unused0, int unused1, int serviceId, int pmtPid, int newTsId, bool sdtMode, int modType,
                   const int* pids, int numPids);
    /// Rules or an SDT section for one service of the same input; false when a table is full.
    bool AddService(int tsId, int onid, int serviceId, int unused, int newTsId, int loopLength, const uint8_t* loop);
    bool FinishService();
    /// A common PLP: only the listed PIDs pass, no PAT.
    void SetPidFilter(bool sdtMode, int modType, const int* pids, int numPids);
    bool AddOtherService(int tsId, int onid, int serviceId, int unused, int newTsId, int loopLength,
                         const uint8_t* loop);
    bool FinishOther();
    /// Rewrites whole packets of `packetSize` (188 or 204) bytes in place; a trailing part
    /// packet is left as it is.
    void Process(uint8_t* buffer, int length, int packetSize);

private:
    void SetPids(bool sdtMode, int modType, const int* pids, int numPids);
    bool AddEitRules(int tsId, int onid, int serviceId, int newTsId, int toPresent, int toSchedule);
    bool AddKeepRules();

    std::unique_ptr<TableConverter> m_EitConv;
    int32_t m_ModType = -1;
    int32_t m_ServiceId = -1;
    std::unique_ptr<PatInserter> m_Pat;
    std::unique_ptr<uint8_t[]> m_PassMap;
    std::unique_ptr<TableConverter> m_SdtConv;
    std::unique_ptr<SdtTableIns> m_SdtIns;
    bool m_SdtMode = false;
};

} // namespace Kvapi
