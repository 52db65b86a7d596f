// Records that the new-generation access layer fills from driver replies or turns into
// requests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kvapi {

/// One entry of the driver's device list (a device or one of its sub-devices).
struct KvBb2DeviceListEntry
{
    int m_TypeNumber = 0;
    int m_SubType = 0;
    int m_SubDevice = 0;
    int m_Word3 = 0;
    int m_Word4 = 0;
    int m_Word5 = 0;
    int64_t m_BlockSize = 0;  ///< bytes of the sub-device's information block
};

struct KvBb2DeviceInfo
{
    int m_Category = -1;  ///< 1: a device on USB
    int m_IdA = 0;
    std::string m_Name;
    int m_FirmwareVariant = 0;
    int m_FirmwareVersion = 0;
    int m_Revision = 0;
    int64_t m_Serial = 0;
    int m_SubType = 0;
    int m_TypeNumber = 0;
    int m_IdB = 0;
    int m_Further[11] = {};  ///< not written by the device-information query
    int m_UsbAddress = 0;
    int m_UsbInfoCode = 0;   ///< 0..3, -1 for any other code
};

struct KvBb2TemperatureInfo
{
    int m_ValueA = 0;
    int m_ValueB = 0;
    int m_ValueC = 0;
    bool m_Flag = false;
    int m_Current = 0;
    int m_State = 0;  ///< 0..3, -1 for any other state
    std::string m_Name;
};

/// One LED entry: five values, each sent as one byte.
struct KvBb2LedEntry
{
    int m_Values[5] = {};
};

/// Kinds of a register-batch operation.
enum KvBb2BrpKind : int {
    BRP_BUS_TRANSFER = 1,
    BRP_MASKED_READ = 2,
    BRP_READ = 3,
    BRP_MASKED_WRITE = 4,
    BRP_WRITE = 5,
};

/// Modes of a bus transfer.
enum KvBb2BusMode : int {
    BUS_READ = 1,
    BUS_WRITE_STATUS = 2,
    BUS_WRITE = 3,
    BUS_WRITE_READ = 4,
};

/// One operation of a register batch; only the fields of its kind are used.
struct KvBb2BrpOp
{
    int m_Kind = 0;
    int m_Address = -1;
    int m_Mask = -1;
    int m_Value = -1;
    uint8_t m_Selector = 0;
    int m_Mode = -1;        ///< bus transfer
    int m_ReadLength = 0;   ///< bus transfer: bytes to read
    std::vector<uint8_t> m_WriteData;

    static KvBb2BrpOp BusTransfer(int address, int mode, int readLength, std::vector<uint8_t> data)
    {
        KvBb2BrpOp op;
        op.m_Kind = BRP_BUS_TRANSFER;
        op.m_Address = address;
        op.m_Mode = mode;
        op.m_ReadLength = readLength;
        op.m_WriteData = std::move(data);
        return op;
    }
    static KvBb2BrpOp MaskedRead(int address, int mask, uint8_t selector = 0)
    {
        KvBb2BrpOp op;
        op.m_Kind = BRP_MASKED_READ;
        op.m_Address = address;
        op.m_Mask = mask;
        op.m_Selector = selector;
        return op;
    }
    static KvBb2BrpOp Read(int address)
    {
        KvBb2BrpOp op;
        op.m_Kind = BRP_READ;
        op.m_Address = address;
        return op;
    }
    static KvBb2BrpOp MaskedWrite(int address, int mask, int value, uint8_t selector = 0)
    {
        KvBb2BrpOp op;
        op.m_Kind = BRP_MASKED_WRITE;
        op.m_Address = address;
        op.m_Mask = mask;
        op.m_Value = value;
        op.m_Selector = selector;
        return op;
    }
    static KvBb2BrpOp Write(int address, int value)
    {
        KvBb2BrpOp op;
        op.m_Kind = BRP_WRITE;
        op.m_Address = address;
        op.m_Value = value;
        return op;
    }
};

/// The result of one operation, in batch order.
struct KvBb2BrpResult
{
    int m_Kind = 0;
    /// Bus transfers that return a status: the driver's byte + 1 for 0..4, else 0.
    int m_Status = 0;
    std::vector<uint8_t> m_Data;     ///< bus transfer: bytes read
    uint32_t m_MaskedValue = 0;      ///< masked read
    uint32_t m_Value = 0;            ///< read
};

} // namespace Kvapi
