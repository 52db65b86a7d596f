// The USB HD channel of the matrix frame engine: the ring, stream and thread of
// HdChannelUsb, with smoothed frame times, slots always chosen by SetNextFrame and the ANC
// of SD and HD lines kept as raw words, read back as per-line symbol streams.
#pragma once

#include "Channel/Sdi/HdChannelUsb.h"

namespace Kvapi {

class HdChannelUsbMx : public HdChannelUsb
{
public:
    explicit HdChannelUsbMx(const MxFramePropsSdi& props) : HdChannelUsb(props, true) {}

    /// The matrix ANC record: m_Buffer and m_BufSize the first (Y) stream, m_Buffer2 and
    /// m_BufSize2 the second (C) one, m_Flag the timing-reference flag, m_Flag2 the split
    /// flag; 16-bit symbols.
    KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) override;
    /// Sizes of both streams, the second in m_BufSize2.
    KVAPI_RESULT GetAncAreaSize(KvFrameBufTrParsAnc2& pars, int* size) override;
    KVAPI_RESULT Resync() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT SetDataCallback(DataCallback, void*) override { return KVAPI_E_NOT_IMPLEMENTED; }

protected:
    KVAPI_RESULT CheckReadKind(bool lines, int kind, int format) const override;
};

} // namespace Kvapi
