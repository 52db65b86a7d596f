// Received ancillary data: the parser over SD, HD and level-B HANC and VANC areas in both
// walking modes, lines of it one at a time, and the three SD VBI decoders over 720-sample
// lines. Every area sits in a block of exactly its size, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "KvMxRowConfig.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxRowConfig.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

// A concrete frame whose overrides do nothing or refuse. What the decoders work with here, such as
// the row configuration and the teletext lines, sits in members of the base class.
class FuzzFrame : public IMxFrame
{
public:
    using IMxFrame::IMxFrame;
    KVAPI_RESULT AddAncPacket(KvMxAncPacket&, int, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DeleteAncPackets(int, int, int, int, int, int, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetAncPackets(int, int, KvMxAncPacket*, int32_t&, int, int, int, int, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT MarkRawVbiLines(const std::vector<int>&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRawVbiLines(std::vector<MxAncLineInfo*>&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRawVbiLines(const std::vector<int>&, std::vector<MxAncLineInfo*>&) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    void Reset() override {}
    int GetAudioCadencePos() override { return 0; }
};

// Little-endian pairs cut to 10 bits: FF 07 gives 0x7FF and is stored as 0x3FF. An odd last byte
// is dropped.
std::vector<uint16_t> Words(const uint8_t* data, size_t size)
{
    std::vector<uint16_t> w(size / 2);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = uint16_t((data[2 * i] | data[2 * i + 1] << 8) & 0x3FF);
    return w;
}

void FuzzParser(uint8_t selector, const uint8_t* data, size_t size)
{
    static const int kCodes[4] = {KVAPI_VIDSTD_625I50, KVAPI_VIDSTD_525I59_94, KVAPI_VIDSTD_1080I50,
                                  KVAPI_VIDSTD_1080P50B};
    const int code = kCodes[selector & 3];
    const bool hanc = (selector & 4) != 0, ref = (selector & 8) != 0, byLine = (selector & 16) != 0;
    FuzzFrame frame(nullptr, 0, KvVideoStandard{code, 0}, -1);
    frame.m_LevelBPhase = selector & 32 ? 2 : 1;
    KvMxRowConfig row;
    row.m_Aux.m_Enable = true;
    row.m_Aux.m_DecodeAll = true;
    row.m_Aux.m_VidIndex.m_Line1 = 10;
    row.m_Aux.m_Vitc.m_Line1 = 11;
    frame.m_pRowConfig = new MxRowConfig(row);  // the frame releases it
    const MxFramePropsSdi& geo = frame.m_Props.GetFrameProps();
    const bool hd = !geo.IsSd();

    std::vector<std::unique_ptr<KvMxAudioChannel>> channels;
    // Sized once and not grown afterwards, so the sample pointers handed to the channels stay
    // valid. The capacity of 64 set below must match this size.
    std::vector<std::vector<int32_t>> samples(32, std::vector<int32_t>(64));
    std::vector<MxDataBufAudio*> bufs;
    for (int c = 0; c < 32; c++) {
        channels.push_back(std::make_unique<KvMxAudioChannel>());
        channels.back()->m_pSamples = samples[size_t(c)].data();
        channels.back()->m_Capacity = 64;
        auto* b = new MxDataBufAudio(channels.back().get());
        b->m_ChannelCfg.m_Enable = 1;
        // Channels 0, 3, 6 and so on get mode 1 and the others mode 0, so one run mixes both.
        b->m_ChannelCfg.m_Mode = c % 3 == 0 ? 1 : 0;
        bufs.push_back(b);
    }

    MxDataBufAnc* buf = new MxDataBufAnc();
    buf->m_AncType = hanc ? 2 : 4;
    buf->m_FirstLine = 1 + selector / 64;
    buf->m_NumLines = geo.CountLines();
    buf->m_NumPlanes = hd ? 2 : 1;
    buf->m_PixelFormat = hd ? YUV422P2_16B : UYVY422_16B;
    buf->m_NumSymsPerLine = hanc ? geo.GetNumSymsHanc(true) : geo.GetNumSymsVideo();
    buf->m_State = MxDataBuf::kMemory;
    // Both areas from the input, each in a block of exactly its words.
    const std::vector<uint16_t> all = Words(data, size);
    // HD splits the words over two planes, and an odd one goes to the second: 101 words become 50
    // and 51. SD keeps them in one plane.
    const size_t half = hd ? all.size() / 2 : all.size();
    std::vector<std::unique_ptr<uint16_t[]>> areas;
    for (int p = 0; p < buf->m_NumPlanes; p++) {
        const size_t n = p == 0 ? half : all.size() - half;
        // An empty area still gets a one-word block, so its pointer is valid, while the sizes
        // below state 0 words.
        areas.emplace_back(new uint16_t[n > 0 ? n : 1]);
        std::copy(all.begin() + long(p == 0 ? 0 : half), all.begin() + long(p == 0 ? half : all.size()),
                  areas.back().get());
        buf->m_Planes[p].m_pData = reinterpret_cast<uint8_t*>(areas.back().get());
        buf->m_Planes[p].m_Size = int32_t(n * 2);
        buf->m_Planes[p].m_NumSymsUsed = int32_t(n);
        // In bytes, for one plane: 1440 symbols on a single plane give 2880. The line count comes
        // from the standard and not from the input, so the area may end long before the last line
        // and the parser has to stop at m_NumSymsUsed.
        buf->m_Planes[p].m_Pitch = ref ? 0 : buf->m_NumSymsPerLine / buf->m_NumPlanes * 2;
    }
    MxAncToc toc;
    MxAncParseState state;
    FuzzCheck(state.Bind(frame, buf, &toc, &bufs) == KVAPI_OK);
    auto parser = MxAncParser::Create(geo);
    KVAPI_RESULT r;
    if (byLine) {
        const int32_t perStream = buf->m_NumSymsPerLine / buf->m_NumPlanes;
        // ParseLine is given a full line, so it is called only if the area, or both areas for HD,
        // hold that many words; a shorter input counts as KVAPI_OK. HD passes the second plane
        // first and the length of both streams together.
        if (hd && half >= size_t(perStream) && all.size() - half >= size_t(perStream))
            r = parser->ParseLine(state, areas[1].get(), areas[0].get(), 2 * perStream);
        else if (!hd && half >= size_t(perStream))
            r = parser->ParseLine(state, areas[0].get(), nullptr, perStream);
        else
            r = KVAPI_OK;
    } else {
        r = parser->Parse(state);
    }
    // The checks below run after a failure too, so whatever was recorded before the error must
    // also be in bounds.
    FuzzCheck(r == KVAPI_OK || r == KVAPI_E_OUT_OF_SYNC || r == KVAPI_E_INVALID_BUF);
    for (const auto* list : {&toc.m_Hanc, &toc.m_Vanc})
        for (const MxAncTocEntry& e : *list) {
            // A packet must lie wholly within one plane. The planes are separate blocks, so each
            // is tested on its own.
            bool inside = false;
            for (int p = 0; p < buf->m_NumPlanes; p++) {
                const uint16_t* a = areas[size_t(p)].get();
                const size_t n = size_t(buf->m_Planes[p].m_NumSymsUsed);
                inside |= e.m_pPacket >= a && e.m_pPacket + e.m_NumWords <= a + n;
            }
            FuzzCheck(inside);
        }
    for (int c = 0; c < 32; c++)
        FuzzCheck(channels[size_t(c)]->m_NumSamples >= 0 && channels[size_t(c)]->m_NumSamples <= 64);
    // Allocated with new and given up through Release. The samples and areas they point to belong
    // to the vectors above, which are still alive here.
    for (MxDataBufAudio* b : bufs)
        b->Release();
    buf->Release();
}

// One line is 720 samples of two 16-bit symbols: 1440 words or 2880 bytes. Shorter input is
// skipped and bytes beyond that are ignored.
void FuzzVbi(uint8_t selector, const uint8_t* data, size_t size)
{
    if (size < 2880)
        return;
    const std::vector<uint16_t> w = Words(data, 2880);
    std::unique_ptr<uint16_t[]> line(new uint16_t[1440]);
    std::copy(w.begin(), w.end(), line.get());
    FuzzFrame frame(nullptr, 0, KvVideoStandard{selector & 1 ? KVAPI_VIDSTD_525I59_94 : KVAPI_VIDSTD_625I50, 0}, -1);
    MxAncParseState state;
    // Filled in by hand instead of through Bind, as there is no buffer here: the frame, its
    // teletext list and a line number are set.
    state.m_pFrame = &frame;
    state.m_pTeletext = &frame.m_TeletextLines;
    state.m_Line = 7;
    KvMxVidIndex vi;
    const KVAPI_RESULT a = DecodeVideoIndexLine(state, line.get(), vi);
    // A refused line must not leave the record marked valid.
    FuzzCheck(a == KVAPI_OK || (a == KVAPI_E_INVALID_ANC && !vi.m_Valid));
    KvMxVitc vitc;
    const KVAPI_RESULT b = DecodeVitcLine(state, line.get(), vitc);
    FuzzCheck(b == KVAPI_OK || b == KVAPI_E_INVALID || b == KVAPI_E_INVALID_ARG);
    FuzzCheck(DecodeTeletextLine(state, line.get()) == KVAPI_OK);
    // The frame is new and has seen one line, so more than one entry would mean that the line was
    // stored twice.
    FuzzCheck(frame.m_TeletextLines.size() <= 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The low bit of the first byte picks the decoders and the second byte is their selector,
    // which is why two bytes are required.
    if (data[0] & 1)
        FuzzVbi(data[1], data + 2, size - 2);
    else
        FuzzParser(data[1], data + 2, size - 2);
    return 0;
}
