/*
 * Steps a JTAG TAP state machine and drives it from register accesses. SimJtagTap::Clock is the
 * one place where the TAP moves; the port calls it once for a control write that clocks, or once
 * per bit of a data write, reading Tdo before each clock. The bits captured by a data write stay
 * in m_data for a later data read.
 */
#include "sim/SimJtag.h"

namespace KvSim {

namespace {

using S = SimJtagTap::State;

// Next state for TMS 0 and TMS 1.
constexpr S Next[16][2] = {
    {S::Idle, S::Reset},         {S::Idle, S::SelectDr},      {S::CaptureDr, S::SelectIr},
    {S::ShiftDr, S::Exit1Dr},    {S::ShiftDr, S::Exit1Dr},    {S::PauseDr, S::UpdateDr},
    {S::PauseDr, S::Exit2Dr},    {S::ShiftDr, S::UpdateDr},   {S::Idle, S::SelectDr},
    {S::CaptureIr, S::Reset},    {S::ShiftIr, S::Exit1Ir},    {S::ShiftIr, S::Exit1Ir},
    {S::PauseIr, S::UpdateIr},   {S::PauseIr, S::Exit2Ir},    {S::ShiftIr, S::UpdateIr},
    {S::Idle, S::SelectDr},
};

} // namespace

void SimJtagTap::Clock(int tms, int tdi)
{
    m_clocks++;
    // The shift belongs to the state being left, so the edge that leaves a shift state with TMS 1
    // still shifts the last bit.
    if (m_state == ShiftDr || m_state == ShiftIr) {
        m_shift >>= 1;
        // TDI enters at the top of the m_length bits: with 10 bits at bit 9, reaching bit 0 after
        // nine more shifts.
        if (tdi)
            m_shift |= uint64_t(1) << (m_length - 1);
    }
    m_state = Next[m_state][tms ? 1 : 0];
    switch (m_state) {
    case Reset:
        m_ir = IdcodeInstruction;
        break;
    case CaptureIr:
        m_length = IrLength;
        m_shift = 0x1;
        break;
    case UpdateIr:
        m_ir = uint32_t(m_shift) & ((1u << IrLength) - 1);
        break;
    case CaptureDr:
        if (m_ir == IdcodeInstruction) {
            m_length = 32;
            m_shift = m_idcode;
        } else {
            // Any other instruction selects a one-bit register, which delays TDI by one clock.
            m_length = 1;
            m_shift = 0;
        }
        break;
    default:
        break;
    }
}

int SimJtagTap::Tdo() const
{
    return (m_state == ShiftDr || m_state == ShiftIr) ? int(m_shift & 1) : 0;
}

int SimJtagPort::ReadReg(uint32_t reg, uint32_t& value)
{
    if (reg == DataRegister && m_transfers) {
        m_dataAccesses++;
        value = m_data;
        return 0;
    }
    // TDO and busy are worked out on each read, so stored copies of these bits are masked out
    // first.
    value = m_control & ~uint32_t(0x42);
    if (Enabled() && m_tap.Tdo())
        value |= 0x02;
    if (m_busyReads < 0 || m_busy > 0) {
        value |= 0x40;
        if (m_busy > 0)
            m_busy--;
    }
    return 0;
}

int SimJtagPort::WriteReg(uint32_t reg, uint32_t value)
{
    if (reg == DataRegister && m_transfers) {
        m_dataAccesses++;
        const int n = int((m_control >> 8) & 0x3F);
        uint32_t captured = 0;
        for (int i = 0; i < n && i < 32 && Enabled(); i++) {
            captured |= uint32_t(m_tap.Tdo()) << i;
            // TMS rises with the last bit alone, so one transfer can shift and then leave the
            // shift state.
            const int tms = i == n - 1 && (m_control & 0x04) ? 1 : 0;
            m_tap.Clock(tms, int((value >> i) & 1));
        }
        m_data = captured;
        m_busy = m_busyReads;
        return 0;
    }
    m_controlWrites++;
    const bool rising = (value & 0x08) && !(m_control & 0x08);
    // The new value counts too: one write may set enable and clock together.
    if (Enabled() || (value & 0x20)) {
        if (m_transfers && (value & 0x08))
            m_tap.Clock((value & 0x04) ? 1 : 0, (value & 0x10) ? 1 : 0);
        else if (!m_transfers && rising && (value & 0x20))
            m_tap.Clock((value & 0x04) ? 1 : 0, (value & 0x10) ? 1 : 0);
    }
    // The start bit of a single clock does not stay set.
    m_control = m_transfers ? value & ~uint32_t(0x08) : value;
    return 0;
}

} // namespace KvSim
