/*
 * Collects the payload of one PID into a unit buffer and cuts each finished unit into link-layer
 * packets. A packet with the start flag both ends the running unit and opens the next, so a unit
 * is flushed only when its successor begins. In state 0 packets without that flag are ignored;
 * state 1 means a unit is being collected.
 */
#include "Channel/Demod/TsToAlp.h"

#include <cstring>

namespace Kvapi {

TsToAlp::TsToAlp(IConverterOutput* output)
    : m_Unit(new uint8_t[kUnitSize]), m_Output(output)
{
}

void TsToAlp::Append(const uint8_t* data, int length)
{
    if (length > kUnitSize - m_Fill) {
        Reset();  // an oversized unit is dropped; the next unit start begins anew
        return;
    }
    std::memcpy(m_Unit.get() + m_Fill, data, size_t(length));
    m_Fill += length;
}

void TsToAlp::AddPacket(const uint8_t* p, const SecNsTime* arrival, uint8_t ainca)
{
    if (p == nullptr)
        return;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (p[0] != 0x47 || pid != kPid || (p[1] & 0x80) != 0)
        return;
    if ((p[1] & 0x40) != 0) {
        // The pointer counts the bytes that still belong to the old unit: with 10, bytes 4 to 13
        // finish it and the 174 bytes from byte 14 open the next.
        const int pointer = p[3];
        if (pointer > 184) {
            Reset();
            return;
        }
        if (m_State == 1) {
            Append(p + 4, pointer);
            FlushUnit(ainca);
            m_Fill = 0;
        }
        m_State = 1;
        m_UnitTime = arrival != nullptr ? *arrival : SecNsTime{};
        Append(p + 4 + pointer, 184 - pointer);
        return;
    }
    // Continuation packets carry payload from byte 3 on, 185 bytes up to the end of the 188.
    if (m_State == 1)
        Append(p + 3, 185);
}

bool TsToAlp::MeasureConfigured(const uint8_t* p, int remaining, int* total)
{
    const int config = (p[0] >> 3) & 3;
    if (config == 0) {
        *total += 2;
        return true;
    }
    if (remaining <= 2)
        return false;
    const uint8_t h = p[2];
    if (config == 3) {
        // The 12-bit entries are rounded up to whole bytes: three take 36 bits, so (36 + 4) / 8
        // gives 5.
        const int count = ((h >> 1) & 7) + 1;
        *total += (h >> 4) * 2048 + 3 + (12 * count + 4) / 8 + (h & 1);
        return true;
    }
    int headerSize = 3;
    if (config == 1) {
        *total += (h >> 3) * 2048 + 3;
        if ((h & 2) != 0) {
            headerSize = 4;
            *total += 1;
        }
    } else if ((h & 2) != 0) {
        headerSize = 4;
        *total += 4;
    } else {
        *total += 3;
    }
    if ((h & 1) != 0) {
        if (headerSize + 1 >= remaining)
            return false;
        *total += 3 + p[headerSize + 1];
        // The PLP id sits after the extension's length; a unit that ends before it
        // announces nothing.
        if (p[headerSize] == 0xF1 && headerSize + 2 < remaining)
            m_StreamId = p[headerSize + 2] >> 2;
    }
    return true;
}

void TsToAlp::FlushUnit(uint8_t ainca)
{
    const uint8_t* unit = m_Unit.get();
    int pos = 0;
    int remaining = m_Fill;
    // Two header bytes are needed to measure a packet, four to tell a marker.
    while (remaining >= 2) {
        const uint8_t* p = unit + pos;
        const uint8_t b0 = p[0], b1 = p[1];
        int total = ((b0 & 7) << 8) | b1;
        const bool marker =
            remaining >= 4 && b0 == 0x08 && b1 == 0x00 && p[2] == 0x05 && (p[3] == 0xF0 || p[3] == 0xF1);
        const int type = b0 >> 5;
        if (!marker && type == 7) {
            int n = (b0 >> 1) & 0xF;
            if (n == 0)
                n = 16;
            // For n = 2 the total is 373 with both flags set, 376 with only the low bit of b0, and
            // 375 without it.
            if ((b0 & 1) != 0)
                total = n > 1 && (b1 & 0x80) != 0 ? (n - 1) * 184 + 189 : n * 187 + 2;
            else
                total = n * 187 + 1;
        } else {
            if (!marker && type == 4 && ainca != 1)
                total += 5;
            if (!marker && type == 6)
                total += 2;
            if (!MeasureConfigured(p, remaining, &total))
                return;
        }
        // A packet running past the unit's end is not written, and the subtraction below then ends
        // the loop. A marker is not written either, so its stream id waits for the next packet
        // that is.
        if (!marker && total <= remaining) {
            if (m_Output != nullptr)
                m_Output->Write(m_UnitTime, m_StreamId, reinterpret_cast<const char*>(p), total);
            m_StreamId = -1;
        }
        pos += total;
        remaining -= total;
    }
}

} // namespace Kvapi
