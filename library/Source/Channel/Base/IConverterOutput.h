// Where a transport-packet converter delivers its packets.
#pragma once

#include "Common/SecNsTime.h"

namespace Kvapi {

class IConverterOutput
{
public:
    virtual ~IConverterOutput() = default;
    /// Bytes the sink takes now; the converter never writes more in one packet.
    virtual int GetFreeSpace() = 0;
    /// `time` is the receive time of the record the bytes come from; `tag` is always -1.
    virtual void Write(const SecNsTime& time, int tag, const char* data, int numBytes) = 0;
};

} // namespace Kvapi
