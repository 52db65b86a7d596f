// Wide-screen signalling (625 lines) and line-21 captions (525 lines) carried in the
// picture: codecs over one 8-bit line and the actions that run them per frame.
#pragma once

#include <cstdint>

#include "KvMxAuxData.h"
#include "Matrix/MxAction.h"

namespace Kvapi {

class MxDataBufVideo;

namespace Hlm1_0 {

/// Samples a decoder reads and the narrowest line an encoder writes.
constexpr int32_t kMxVbiLineSamples = 720;
constexpr int32_t kMxWssMaxBits = 14;

/// Luma samples of one line; the encoders write exactly width samples, the decoders read
/// the first 720. A line narrower than 720 samples is refused with KVAPI_E_INVALID_BUF.
KVAPI_RESULT WssEncodeSamples(const KvMxWss& wss, uint8_t* luma, int32_t width);
KVAPI_RESULT WssDecodeSamples(KvMxWss& wss, const uint8_t* luma, int32_t width);
KVAPI_RESULT Line21EncodeSamples(const KvMxLine21& line21, uint8_t* luma, int32_t width);
KVAPI_RESULT Line21DecodeSamples(KvMxLine21& line21, const uint8_t* luma, int32_t width);

/// The same over a one-line two-plane 8-bit buffer (the encoders set the chroma plane
/// to 0x80).
KVAPI_RESULT WssEncodeLine(const KvMxWss& wss, MxDataBufVideo& line);
KVAPI_RESULT WssDecodeLine(KvMxWss& wss, const MxDataBufVideo& line);
KVAPI_RESULT Line21EncodeLine(const KvMxLine21& line21, MxDataBufVideo& line);
KVAPI_RESULT Line21DecodeLine(KvMxLine21& line21, const MxDataBufVideo& line);

class MxActionWssDec : public MxAction
{
public:
    explicit MxActionWssDec(KvMxWss* wss) : MxAction(kWssDec), m_pWss(wss) {}
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;
    KvMxWss* m_pWss;
};

class MxActionWssEnc : public MxAction
{
public:
    explicit MxActionWssEnc(KvMxWss* wss) : MxAction(kWssEnc), m_pWss(wss) {}
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;
    KvMxWss* m_pWss;
};

class MxActionLine21Dec : public MxAction
{
public:
    explicit MxActionLine21Dec(KvMxLine21* line21) : MxAction(kLine21Dec), m_pLine21(line21) {}
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;
    KvMxLine21* m_pLine21;
};

/// Sends a caption pair once: the record is no longer valid after the run.
class MxActionLine21Enc : public MxAction
{
public:
    explicit MxActionLine21Enc(KvMxLine21* line21) : MxAction(kLine21Enc), m_pLine21(line21) {}
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;
    KvMxLine21* m_pLine21;
};

} // namespace Hlm1_0
} // namespace Kvapi
