// A JTAG port behind device registers: a TAP controller with a scan chain of one device
// (instruction register, IDCODE and BYPASS) and the control and data registers through
// which the library clocks it, one bit per control write or up to 32 bits per data write.
#pragma once

#include <cstdint>
#include <vector>

namespace KvSim {

class SimJtagTap
{
public:
    enum State {
        Reset, Idle, SelectDr, CaptureDr, ShiftDr, Exit1Dr, PauseDr, Exit2Dr, UpdateDr,
        SelectIr, CaptureIr, ShiftIr, Exit1Ir, PauseIr, Exit2Ir, UpdateIr,
    };
    static constexpr int IrLength = 10;
    static constexpr uint32_t IdcodeInstruction = 0x006;

    explicit SimJtagTap(uint32_t idcode) : m_idcode(idcode) {}

    /// One rising TCK edge with these TMS and TDI levels.
    void Clock(int tms, int tdi);
    /// The TDO level before the next edge: the shifted register's low bit while shifting.
    int Tdo() const;
    State GetState() const { return m_state; }
    uint32_t Instruction() const { return m_ir; }
    int Clocks() const { return m_clocks; }
    void SetIdcode(uint32_t idcode) { m_idcode = idcode; }

private:
    uint32_t m_idcode;
    State m_state = Reset;
    uint32_t m_ir = IdcodeInstruction;
    uint64_t m_shift = 0;
    int m_length = 1;
    int m_clocks = 0;
};

/// The register front: control register (TDO 0x02, TMS 0x04, TCK 0x08, TDI 0x10, enable
/// 0x20, busy 0x40, bits 8-13 the bit count of a data transfer) and, with data transfers,
/// the data register 0x1C. Without data transfers a rising TCK clocks the TAP; with them
/// a control write with TCK set clocks it once.
class SimJtagPort
{
public:
    static constexpr uint32_t DataRegister = 0x1C;

    SimJtagPort(SimJtagTap& tap, uint32_t controlRegister, bool dataTransfers)
        : m_tap(tap), m_controlRegister(controlRegister), m_transfers(dataTransfers)
    {
    }

    bool Owns(uint32_t reg) const
    {
        return reg == m_controlRegister || (m_transfers && reg == DataRegister);
    }
    int ReadReg(uint32_t reg, uint32_t& value);
    int WriteReg(uint32_t reg, uint32_t value);

    /// Busy for this many control reads after each data transfer; a negative count: always.
    void SetBusyReads(int reads) { m_busyReads = reads; }
    bool Enabled() const { return (m_control & 0x20) != 0; }
    uint32_t Control() const { return m_control; }
    int DataAccesses() const { return m_dataAccesses; }
    int ControlWrites() const { return m_controlWrites; }

private:
    SimJtagTap& m_tap;
    uint32_t m_controlRegister;
    bool m_transfers;
    uint32_t m_control = 0;
    uint32_t m_data = 0;
    int m_busyReads = 0;
    int m_busy = 0;
    int m_dataAccesses = 0;
    int m_controlWrites = 0;
};

} // namespace KvSim
