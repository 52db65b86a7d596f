// One port of a device as the library describes it to applications.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvCaps.h"

namespace Kvapi {

/// Port classes of HwFunctionDescriptor::m_PortClass.
enum KvPortClass : int32_t {
    KV_PORT_INVALID = -1,
    KV_PORT_NONE = 0,  ///< disabled or no data port
    KV_PORT_INPUT = 1,
    KV_PORT_OUTPUT = 2,
    KV_PORT_IP = 3,
    KV_PORT_DBLBUF = 4,    ///< double-buffered output
    KV_PORT_LOOPTHR = 8,   ///< loop-through output
};

/// Zero-filled before it is written, so every field a step does not write reads 0.
struct HwFunctionDescriptor
{
    DeviceDescriptor m_Device;
    int32_t m_PortClass;
    KvCaps m_Caps;
    int32_t m_ClassIndex;  ///< index among the input or among the output ports, else -1
    int32_t m_Port;        ///< 1-based
    uint8_t m_Ip[4];       ///< address of an IP port's host interface
    uint8_t m_IpV6[3][16];
    uint8_t m_Mac[6];
};

} // namespace Kvapi
