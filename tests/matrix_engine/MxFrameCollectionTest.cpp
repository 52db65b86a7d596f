/*
 * Builds frame collections from probe sides and small row descriptions, then checks what each
 * frame was given, who holds references to it and how its ANC tables answer. The probe sides count
 * the build calls and hand out actions whose reference counts can be read, while ThreeRows
 * supplies the configurations and the description a collection is constructed from. A test
 * constructs the collection first and calls Prepare before it uses frame numbers, references or
 * ANC packets, since Prepare puts the frames into their starting state. Results are read straight
 * from the frame members. Objects a collection refers to are declared before it, so that they are
 * destroyed after it.
 */
#include <gtest/gtest.h>

#include <thread>

#include <sys/resource.h>

#include "EngineFixture.h"
#include "KvMxAncPacket.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImplData.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Test {
namespace {

using Hlm1_0::IMxInputSide;
using Hlm1_0::IMxOutputEncode;
using Hlm1_0::IMxOutputSide;
using Hlm1_0::MxAction;
using Hlm1_0::MxFrameCollection;
using Hlm1_0::MxFrameDesc;
using Hlm1_0::MxFrameImpl;

/// Sides that hand every frame one probe transfer the test also holds.
class ProbeInputSide : public IMxInputSide
{
public:
    // Gives back the reference from new. The probe has to outlive the collection under test, whose
    // release of the transfer is checked through this pointer.
    ~ProbeInputSide() override { m_Transfer->Release(); }
    // One call covers the rows that share this input, so configs also holds the disabled row: its
    // size is 3 in the three-row test.
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl&, const std::vector<MxRowConfig*>& configs,
                                     std::vector<MxAction*>& actions, bool wholeFrame) override
    {
        ++m_Builds;
        m_Configs = configs.size();
        m_Whole = wholeFrame;
        // The action list releases one reference when it goes. Without this AddRef that release
        // would destroy the transfer while the probe still points to it.
        m_Transfer->AddRef();
        actions.push_back(m_Transfer);
        return KVAPI_OK;
    }
    // Two threads make the collection pass two lists to BuildDecodeActions, which m_Lists records.
    int32_t GetNumDecodeThreads() const override { return 2; }
    KVAPI_RESULT BuildDecodeActions(MxFrameImpl&, MxRowConfig&, std::vector<std::vector<MxAction*>>& lists) override
    {
        ++m_DecodeBuilds;
        m_Lists = lists.size();
        return KVAPI_OK;
    }
    std::vector<MxAncParseState>* GetAncParseStates() override { return nullptr; }
    // Starts with one reference, owned by this object. A count of 2 therefore means that exactly
    // one transfer list holds it.
    ProbeAction* m_Transfer = new ProbeAction(MxAction::kTf);
    int m_Builds = 0, m_DecodeBuilds = 0;
    size_t m_Configs = 0, m_Lists = 0;
    bool m_Whole = false;
};

class ProbeOutputSide : public IMxOutputSide
{
public:
    // The inputActions size tells whether input transfers were built before the outputs: 1 with an
    // input side, 0 without.
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl&, MxRowConfig&, std::vector<MxAction*>& actions, bool wholeFrame,
                                     std::vector<MxAction*> inputActions) override
    {
        ++m_Builds;
        m_Whole = wholeFrame;
        m_Inputs = inputActions.size();
        // The reference from new goes to the list. The probe keeps no pointer here, so no AddRef
        // is needed as it is on the input side.
        actions.push_back(new ProbeAction(MxAction::kTf));
        return KVAPI_OK;
    }
    int m_Builds = 0;
    size_t m_Inputs = 0;
    bool m_Whole = false;
};

class ProbeEncode : public IMxOutputEncode
{
public:
    // Shows up as the number of encode action lists, three in the frame that sends.
    int32_t GetNumThreads() const override { return 3; }
    std::vector<MxAncBuildState>* GetAncBuildStates() override { return nullptr; }
};

/// Rows 0..2 share an input; row 0 also has two outputs.
class ProbeRows : public Hlm1_0::IMxRowSides
{
public:
    // The same pointer for each row is what marks the input as shared, and the collection has to
    // build its transfers once for that pointer.
    IMxInputSide* GetRowInputSide(int32_t) override { return &m_Input; }
    // Null for rows 1 and 2, so their frames must come out without encode data even though row 1
    // is enabled.
    IMxOutputEncode* GetRowOutputEncode(int32_t row) override { return row == 0 ? &m_Encode : nullptr; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t row) override
    {
        return row == 0 ? std::vector<IMxOutputSide*>{&m_Out1, &m_Out2} : std::vector<IMxOutputSide*>{};
    }
    ProbeInputSide m_Input;
    ProbeEncode m_Encode;
    ProbeOutputSide m_Out1, m_Out2;
};

KvMxRowConfig AncRow(bool enable)
{
    KvMxRowConfig c;
    c.m_Enable = enable;
    c.m_Aux.m_Enable = true;
    c.m_Aux.m_DecodeAll = true;
    // In mode 0 the frame accepts packets through AddAncPacket; in mode 1 that call answers
    // KVAPI_E_CONFIG.
    c.m_Aux.m_Anc.m_Mode = 0;
    return c;
}

// Two enabled rows and a disabled one, with the description that lists them. The configurations
// live in this object, so it is kept alive for as long as a collection uses them.
struct ThreeRows
{
    explicit ThreeRows(const KvVideoStandard& std, int linkStd = -1)
        : m_Props(std, linkStd), m_A(AncRow(true), m_Props), m_B(AncRow(true), m_Props), m_C(AncRow(false), m_Props)
    {
        m_Desc.m_Rows = {{m_A.m_P, 0}, {m_B.m_P, 1}, {m_C.m_P, 2}};
        m_Desc.m_VidStd = std;
        m_Desc.m_LinkStd = linkStd;
        // An arbitrary number that the collection must take over as its own m_Version.
        m_Desc.m_Version = 3;
    }
    // Members are initialised in the order of their declaration, so m_Props has to stay above the
    // configurations built from it.
    MxVidStdPropsSdi m_Props;
    HeldRowConfig m_A, m_B, m_C;
    MxFrameDesc m_Desc;
};

// Rows 0 and 1 must share one set of input transfers. The inner block ends the collection's life,
// so that the counts can be compared before and after its destruction.
TEST(MxFrameCollection, EnabledRowsShareOneInputTransferSetAndReleaseItOnce)
{
    ProbeRows rows;
    ThreeRows desc(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    {
        CountingCollectionOwner owner;
        // With kind 1 and sides present, both input and output parts are built.
        MxFrameCollection c(&rows, 1, desc.m_Desc, &owner);
        ASSERT_EQ(c.m_Frames.size(), 3u);
        EXPECT_EQ(c.m_Version, 3);
        EXPECT_EQ(rows.m_Input.m_Builds, 1);
        EXPECT_EQ(rows.m_Input.m_Configs, 3u);
        EXPECT_TRUE(rows.m_Input.m_Whole);
        MxFrameImpl& f0 = *c.m_Frames[0];
        MxFrameImpl& f1 = *c.m_Frames[1];
        MxFrameImpl& f2 = *c.m_Frames[2];
        ASSERT_NE(f0.m_pInputDma, nullptr);
        EXPECT_EQ(f0.m_pInputDma, f1.m_pInputDma);
        // One reference for each of the two enabled frames; the disabled frame takes none.
        EXPECT_EQ(f0.m_pInputDma->GetRefCount(), 2);
        // The probe's own reference plus that of the single shared list. Separate lists for the
        // two rows would give 3.
        EXPECT_EQ(rows.m_Input.m_Transfer->GetRefCount(), 2);
        // The disabled row has common data only.
        EXPECT_NE(f2.m_pCommonData, nullptr);
        EXPECT_EQ(f2.m_pInputDma, nullptr);
        EXPECT_EQ(f2.m_pDecData, nullptr);
        EXPECT_EQ(f2.m_pEncData, nullptr);
        // Decode actions depend on the row, so they are built for each enabled row although the
        // transfers were built once.
        EXPECT_EQ(rows.m_Input.m_DecodeBuilds, 2);
        EXPECT_EQ(rows.m_Input.m_Lists, 2u);
        // Row 0 sends: one DMA data per output side, each seeing the input transfers.
        EXPECT_EQ(f0.m_OutputDma.size(), 2u);
        EXPECT_EQ(rows.m_Out1.m_Builds, 1);
        // The one input transfer reaches the output side, so the second output is not built from
        // an empty list.
        EXPECT_EQ(rows.m_Out2.m_Inputs, 1u);
        ASSERT_NE(f0.m_pEncData, nullptr);
        // One action list for each of the three threads that ProbeEncode reports.
        EXPECT_EQ(static_cast<MxFrameImpl::EncData*>(f0.m_pEncData)->m_ActionLists.size(), 3u);
        EXPECT_EQ(f1.m_pEncData, nullptr);
        for (MxFrameImpl* f : c.m_Frames)
            EXPECT_TRUE(f->m_DataBuilt);
        // Row configurations: the description's reference and one per frame.
        EXPECT_EQ(desc.m_A.m_P->GetRefCount(), 2);
    }
    // Only the probe's reference is left. A value of 2 would mean the shared data leaked, and a
    // release by each of the two frames would have taken one too many.
    EXPECT_EQ(rows.m_Input.m_Transfer->GetRefCount(), 1);
    EXPECT_EQ(desc.m_A.m_P->GetRefCount(), 1);
}

// The rows offer an input side, but kind 2 must leave it alone and build the outputs only, for the
// whole frame and with no input actions.
TEST(MxFrameCollection, KindTwoBuildsNoInputSide)
{
    ProbeRows rows;
    ThreeRows desc(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    MxFrameCollection c(&rows, 2, desc.m_Desc, nullptr);
    EXPECT_EQ(rows.m_Input.m_Builds, 0);
    for (MxFrameImpl* f : c.m_Frames) {
        EXPECT_EQ(f->m_pInputDma, nullptr);
        EXPECT_EQ(f->m_pDecData, nullptr);
    }
    EXPECT_EQ(c.m_Frames[0]->m_OutputDma.size(), 2u);
    EXPECT_TRUE(rows.m_Out1.m_Whole);
    EXPECT_EQ(rows.m_Out1.m_Inputs, 0u);
}

TEST(MxFrameCollection, LineBuffersAndAudioChannelsPerStandard)
{
    const struct { int code; bool decWss, decL21, encWss, encL21; } cases[] = {
        {KVAPI_VIDSTD_525I59_94, true, true, false, true},
        {KVAPI_VIDSTD_625I50, true, false, true, false},
        {KVAPI_VIDSTD_1080I50, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ProbeRows rows;
        KvMxRowConfig row = AncRow(true);
        row.m_Aux.m_Wss.m_Mode = 0;
        row.m_Aux.m_Line21.m_Mode = 0;
        const MxVidStdPropsSdi props(KvVideoStandard{c.code, 0}, -1);
        HeldRowConfig config(row, props);
        MxFrameDesc desc;
        // Row index 0 is the one for which ProbeRows returns an encoder, and the encode checks
        // below depend on that.
        desc.m_Rows = {{config.m_P, 0}};
        desc.m_VidStd = KvVideoStandard{c.code, 0};
        MxFrameCollection coll(&rows, 0, desc, nullptr);
        const MxFrameImpl& f = *coll.m_Frames[0];
        ASSERT_NE(f.m_pDecData, nullptr);
        ASSERT_NE(f.m_pEncData, nullptr);
        // Both WSS buffers are tested in one expression, so a standard that expects them fails if
        // just one is missing.
        EXPECT_EQ(f.m_pDecData->m_pWss[0] != nullptr && f.m_pDecData->m_pWss[1] != nullptr, c.decWss);
        EXPECT_EQ(f.m_pDecData->m_pLine21[0] != nullptr, c.decL21);
        EXPECT_EQ(f.m_pEncData->m_pWss[0] != nullptr, c.encWss);
        EXPECT_EQ(f.m_pEncData->m_pLine21[1] != nullptr, c.encL21);
        if (c.decWss) {
            EXPECT_EQ(f.m_pDecData->m_pWss[0]->m_pDesc->m_PixelFormat, Y_8B);
            EXPECT_EQ(f.m_pDecData->m_pWss[0]->m_State, MxDataBuf::kMemory);
        }
        if (c.encL21) {
            EXPECT_EQ(f.m_pEncData->m_pLine21[0]->m_pDesc->m_PixelFormat, YUV422P2_8B);
            EXPECT_EQ(f.m_pEncData->m_pLine21[0]->m_pDesc->m_Planes[0].m_StartLine, 2);
        }
        // Audio disabled: every channel of the standard with the default configuration, no
        // sample memory.
        ASSERT_EQ(f.m_pCommonData->m_AudioBufs.size(), f.m_Audio.m_Channels.size());
        // The channel count comes from the standard's frame properties, not from the disabled
        // audio configuration.
        EXPECT_EQ(f.m_Audio.m_Channels.size(), size_t(f.m_Props.GetFrameProps().GetNumAudioChannels()));
        for (const MxDataBufAudio* b : f.m_pCommonData->m_AudioBufs) {
            EXPECT_EQ(b->m_ChannelCfg.m_Mode, 1);
            EXPECT_EQ(b->m_pChannel->m_pSamples, nullptr);
        }
    }
}

// No row sides are needed here: a null pointer gives a collection whose frames have no input,
// output or encode work.
TEST(MxFrameCollection, AllocateGivesAlignedTouchedBlocks)
{
    ThreeRows desc(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    MxFrameCollection c(nullptr, 0, desc.m_Desc, nullptr);
    // Counted from what the constructor left, so the check below covers just the requests made in
    // this test.
    const size_t before = c.m_Blocks.size();
    // Zero size, zero alignment and negative size are refused with null and must not leave a block
    // behind.
    EXPECT_EQ(c.Allocate(0, 32), nullptr);
    EXPECT_EQ(c.Allocate(100, 0), nullptr);
    EXPECT_EQ(c.Allocate(-5, 32), nullptr);
    for (int32_t align : {32, 64, 4096}) {
        // 12293 bytes is not a multiple of any of the three alignments, so the size has to be
        // handled for the caller.
        void* p = c.Allocate(3 * 4096 + 5, align);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % uintptr_t(align), 0u);
    }
    // Three successful requests add three blocks; the three refused ones add none.
    EXPECT_EQ(c.m_Blocks.size(), before + 3);

    // Every page of a block is mapped for writing when Allocate returns: the frame's first
    // run takes no page faults. (A read maps only the shared zero page.)
    constexpr int32_t kSize = 16 << 20;
    // volatile keeps the compiler from dropping the writes below, whose values are not read again.
    auto* big = static_cast<volatile uint8_t*>(c.Allocate(kSize, 4096));
    ASSERT_NE(big, nullptr);
    auto faults = [] {
        // RUSAGE_THREAD limits the count to this thread, so page faults taken elsewhere in the
        // process do not disturb the result.
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return u.ru_minflt + u.ru_majflt;
    };
    const long first = faults();
    // One write for each 4096-byte page is enough to fault it in: 16 MiB gives 4096 writes.
    for (int32_t off = 0; off < kSize; off += 4096)
        big[off] = uint8_t(off >> 12);
    // Two faults of slack allow for pages outside the block. A block that had not been touched
    // could cost as many as one fault for each page.
    EXPECT_LE(faults() - first, 2) << "of " << kSize / 4096 << " pages";
}

// The collection's count is shared by its frames, and whichever thread drops the last reference
// returns it to the owner. Twenty rounds repeat the race and show that a returned collection can
// be prepared again.
TEST(MxFrameCollection, LastReleaseReturnsTheCollectionExactlyOnce)
{
    ThreeRows desc(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    CountingCollectionOwner owner;
    MxFrameCollection c(nullptr, 0, desc.m_Desc, &owner);
    for (int round = 0; round < 20; ++round) {
        c.Prepare(100 + round, KV_FRMSTATUS_OK);
        EXPECT_TRUE(c.m_InUse);
        // Prepare takes one reference for each of the three frames.
        EXPECT_EQ(c.GetRefCount(), 3);
        // Each frame gets one extra user, and every user gives it back from its own thread.
        std::vector<std::thread> users;
        for (MxFrameImpl* f : c.m_Frames) {
            // Taken before the threads start. If it came after, the releases of the last frame
            // could reach zero early and return the collection twice in one round.
            f->AddRef();
            users.emplace_back([f] { f->Release(); });
            users.emplace_back([f] { f->Release(); });
        }
        for (auto& t : users)
            t.join();
        // Six releases from six threads must add exactly one return per round.
        EXPECT_EQ(owner.m_Returns.load(), round + 1);
        EXPECT_FALSE(c.m_InUse);
        EXPECT_EQ(owner.m_Last, &c);
    }
}

TEST(MxFrameCollection, PrepareResetsEveryFrame)
{
    KvMxRowConfig row = AncRow(true);
    row.m_Video.m_Enable = true;
    row.m_Audio.m_Enable = true;
    const MxVidStdPropsSdi props(KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0}, -1);
    HeldRowConfig config(row, props);
    MxFrameDesc desc;
    desc.m_Rows = {{config.m_P, 0}};
    desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0};
    // Declared before c, so it is still alive when c is destroyed.
    MxFrameCollection held(nullptr, 0, desc, nullptr);
    MxFrameCollection c(nullptr, 0, desc, nullptr);
    // One frame, hence one reference, and that reference is the one the held pointer below stands
    // for.
    held.Prepare(1, KV_FRMSTATUS_OK);
    MxFrameImpl& f = *c.m_Frames[0];
    // No AddRef: the frame takes over the reference from held.Prepare, which the next Prepare on c
    // has to give back.
    f.m_pHeldFrame = held.m_Frames[0];
    // From here on each field gets a value that differs from its reset state, so a field that
    // Prepare forgets is noticed.
    f.m_BufIdx = 4;
    f.m_Skip = true;
    f.m_TransferDone = true;
    f.m_Wss1.m_Type = 1;
    f.m_Line21_2.m_Valid = true;
    f.m_UserData.push_back(&f);
    c.Prepare(-1, KV_FRMSTATUS_LATE);
    EXPECT_EQ(f.m_FrameNumber, -1);
    EXPECT_EQ(f.m_Status, KV_FRMSTATUS_LATE);
    // The held frame was released once, from 1 to 0, before its pointer was cleared.
    EXPECT_EQ(held.GetRefCount(), 0);
    EXPECT_EQ(f.m_pHeldFrame, nullptr);
    EXPECT_EQ(f.m_BufIdx, -1);
    EXPECT_FALSE(f.m_Skip);
    EXPECT_FALSE(f.m_TransferDone);
    EXPECT_EQ(f.m_Wss1.m_Type, 0);
    EXPECT_FALSE(f.m_Line21_2.m_Valid);
    EXPECT_TRUE(f.m_UserData.empty());
    // These flags follow the row configuration, where video and audio were enabled and raw data
    // was not.
    EXPECT_TRUE(f.m_HasVideo);
    EXPECT_TRUE(f.m_HasAudio);
    EXPECT_FALSE(f.m_HasRaw);
    // 525 lines: five cadence entries, |-1| mod 5 + 1.
    ASSERT_EQ(f.m_Props.GetFrameProps().GetAudioCadence().size(), 5u);
    // Frame -1 gives 1 mod 5 + 1 = 2; the absolute value keeps the position from falling below 1.
    EXPECT_EQ(f.GetAudioCadencePos(), 2);
    ASSERT_EQ(f.m_Audio.m_Channels.size(), 16u);
    // Positions count from 1 and the array from 0, so position 2 reads entry 1.
    EXPECT_EQ(f.m_Audio.m_Channels[0].m_NumSamplesFrame,
              f.m_Props.GetFrameProps().GetAudioCadence()[1].m_NumSamples);
    EXPECT_EQ(f.m_Audio.m_Services[3].m_AudioFrameNumber, 2);
}

// A default MxVidStdPropsSdi brings an empty cadence. There is no length to divide the frame
// number by, so frame -7 gets position 1 and no audio channels.
TEST(MxFrameCollection, FrameWithoutCadenceStaysAtPositionOne)
{
    HeldRowConfig config(AncRow(true), MxVidStdPropsSdi());
    MxFrameDesc desc;
    desc.m_Rows = {{config.m_P, 0}};
    MxFrameCollection c(nullptr, 0, desc, nullptr);
    c.Prepare(-7, KV_FRMSTATUS_OK);
    EXPECT_EQ(c.m_Frames[0]->GetAudioCadencePos(), 1);
    EXPECT_TRUE(c.m_Frames[0]->m_Audio.m_Channels.empty());
}

// Builds a packet with SDID 1. The word count can be set past the limit of 255 to provoke a size
// error.
KvMxAncPacket Packet(int did, int line, int words = 3)
{
    KvMxAncPacket p;
    p.m_Did = did;
    p.m_Sdid = 1;
    p.m_Line = line;
    p.m_NumWords = words;
    // Static, so the pointer stays valid after the return. The packets share this zeroed buffer,
    // and its 256 words cover the largest count the tests use.
    static uint16_t data[256] = {};
    p.m_pData = data;
    return p;
}

// Covers the checks on type, line, size, stream and link, with frames of HD, SD, 1080P50B and
// quad-link standards because the permitted streams and links depend on the standard.
TEST(MxFrameAnc, AddChecksInOrder)
{
    ThreeRows hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    ThreeRows sd(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    ThreeRows levelB(KvVideoStandard{KVAPI_VIDSTD_1080P50B, 0});
    ThreeRows quad(KvVideoStandard{KVAPI_VIDSTD_2160P50, 0}, 1);
    MxFrameCollection hdc(nullptr, 0, hd.m_Desc, nullptr), sdc(nullptr, 0, sd.m_Desc, nullptr),
        bc(nullptr, 0, levelB.m_Desc, nullptr), qc(nullptr, 0, quad.m_Desc, nullptr);
    for (MxFrameCollection* c : {&hdc, &sdc, &bc, &qc})
        c->Prepare(0, 0);
    MxFrameImpl& h = *hdc.m_Frames[0];
    MxFrameImpl& s = *sdc.m_Frames[0];
    MxFrameImpl& b = *bc.m_Frames[0];
    MxFrameImpl& q = *qc.m_Frames[0];
    // Type 2 is HANC and 4 is VANC; 3 is refused. Lines run from 1 to 1125 in 1080i and a packet
    // has at most 255 words. The SD frame accepts stream -1 but not 1, and the 1080P50B frame also
    // knows stream 8. A single link accepts -1 or 0, whereas the quad-link frame needs the link
    // named.
    const struct { MxFrameImpl* frame; KvMxAncPacket packet; int type, stream, link; KVAPI_RESULT want; } cases[] = {
        {&h, Packet(0x41, 9), 3, 1, -1, KVAPI_E_INVALID_ANC},
        {&h, Packet(0x41, 0), 2, 1, -1, KVAPI_E_INVALID_LINE},
        {&h, Packet(0x41, 1126), 2, 1, -1, KVAPI_E_INVALID_LINE},
        {&h, Packet(0x41, 9, 256), 2, 1, -1, KVAPI_E_INVALID_SIZE},
        {&h, Packet(0x41, 9), 2, 4, -1, KVAPI_E_INVALID_STREAM},
        {&s, Packet(0x41, 9), 2, 1, -1, KVAPI_E_INVALID_STREAM},
        {&b, Packet(0x41, 9), 4, 8, -1, KVAPI_OK},
        {&h, Packet(0x41, 9), 2, 2, 1, KVAPI_E_INVALID_LINK},
        {&q, Packet(0x41, 9), 2, 2, -1, KVAPI_E_INVALID_LINK},
        {&q, Packet(0x41, 9), 2, 2, 3, KVAPI_OK},
        {&s, Packet(0x41, 9, 255), 4, -1, -1, KVAPI_OK},
        {&h, Packet(0x41, 1125), 2, 1, 0, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet.m_Line * 100 + c.type * 10 + c.stream);
        KvMxAncPacket p = c.packet;
        EXPECT_EQ(c.frame->AddAncPacket(p, c.type, c.stream, c.link), c.want);
    }
    // The quad-link packet went to link 3's table only.
    EXPECT_EQ(q.m_pCommonData->m_AncToc[3].m_Hanc.size(), 1u);
    EXPECT_TRUE(q.m_pCommonData->m_AncToc[0].m_Hanc.empty());

    // A row that does not write its own packets refuses them first.
    KvMxRowConfig passOn = AncRow(true);
    passOn.m_Aux.m_Anc.m_Mode = 1;
    HeldRowConfig cfg(passOn, hd.m_Props);
    MxFrameDesc one;
    one.m_Rows = {{cfg.m_P, 0}};
    one.m_VidStd = hd.m_Desc.m_VidStd;
    MxFrameCollection pc(nullptr, 0, one, nullptr);
    KvMxAncPacket p = Packet(0x41, 0);
    EXPECT_EQ(pc.m_Frames[0]->AddAncPacket(p, 3, 9, 9), KVAPI_E_CONFIG);
}

TEST(MxFrameAnc, GetCountsFillsAndRefusesShortArrays)
{
    ThreeRows hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    MxFrameCollection c(nullptr, 0, hd.m_Desc, nullptr);
    c.Prepare(0, 0);
    MxFrameImpl& f = *c.m_Frames[0];
    for (int line : {9, 10, 11}) {
        KvMxAncPacket p = Packet(0x41, line);
        ASSERT_EQ(f.AddAncPacket(p, 2, 1, -1), KVAPI_OK);
    }
    for (int line : {12, 13}) {
        KvMxAncPacket p = Packet(0x61, line);
        ASSERT_EQ(f.AddAncPacket(p, 4, 2, -1), KVAPI_OK);
    }
    KvMxAncPacket out[8];
    // Mask 6 asks for HANC and VANC together. First 10 with 3 lines covers 10 to 12 and finds 3
    // packets; first 11 with -1 runs to the end and finds 11, 12 and 13. First 1124 with 3 lines
    // would end at 1126, past the last line.
    const struct { KvMxAncPacket* array; int32_t capacity; int mask; int first, num; KVAPI_RESULT want; int32_t wantCount; } cases[] = {
        {out, 8, 6, -1, -1, KVAPI_OK, 5},
        {nullptr, 0, 6, -1, -1, KVAPI_OK, 5},   // counting only
        {out, 0, 6, -1, -1, KVAPI_E_BUF_TOO_SMALL, 3},  // the HANC shortage answers at once
        {out, 3, 6, -1, -1, KVAPI_E_BUF_TOO_SMALL, 5},  // HANC fits, VANC does not
        {out, 2, 2, -1, -1, KVAPI_E_BUF_TOO_SMALL, 3},
        {out, 8, 4, -1, -1, KVAPI_OK, 2},
        {out, 8, 0, -1, -1, KVAPI_OK, 0},
        {out, 8, 6, 10, 3, KVAPI_OK, 3},
        {out, 8, 6, 11, -1, KVAPI_OK, 3},
        {out, 8, 6, 0, -1, KVAPI_E_INVALID_LINE, 0},
        {out, 8, 6, 1124, 3, KVAPI_E_INVALID_LINE, 0},
        {out, 8, 1, -1, -1, KVAPI_E_INVALID_ANC, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.capacity * 100 + k.mask * 10 + k.first);
        // Goes in as the array's capacity and comes back as the number of packets found, or needed
        // when the array is too short.
        int32_t count = k.capacity;
        EXPECT_EQ(f.GetAncPackets(-1, -1, k.array, count, k.mask, -1, -1, k.first, k.num), k.want);
        // For other errors the returned count is not compared, so the zeros in those table rows
        // are only fillers.
        if (k.want == KVAPI_OK || k.want == KVAPI_E_BUF_TOO_SMALL) {
            EXPECT_EQ(count, k.wantCount);
        }
    }
    int32_t count = 8;
    ASSERT_EQ(f.GetAncPackets(-1, -1, out, count, 6, -1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(out[0].m_Line, 9);
    EXPECT_EQ(out[3].m_Did, 0x61);
    EXPECT_EQ(out[4].m_Line, 13);
    // The call above overwrote count, so the capacity is set again.
    count = 8;
    // A DID has eight bits, which makes 256 the first value out of range; -1 matches any DID.
    EXPECT_EQ(f.GetAncPackets(256, -1, out, count, 6, -1, -1, -1, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(f.GetAncPackets(-1, -1, out, count, 6, 4, -1, -1, -1), KVAPI_E_INVALID_STREAM);
    EXPECT_EQ(f.GetAncPackets(-1, -1, out, count, 6, -1, 1, -1, -1), KVAPI_E_INVALID_LINK);
}

// Deleting needs an exact target. A DID of -1, mask 6 and a first line of -1 are wildcards or
// combinations that GetAncPackets takes and DeleteAncPackets refuses.
TEST(MxFrameAnc, DeleteRefusesWhatGetAccepts)
{
    ThreeRows hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    MxFrameCollection c(nullptr, 0, hd.m_Desc, nullptr);
    c.Prepare(0, 0);
    MxFrameImpl& f = *c.m_Frames[0];
    KvMxAncPacket p = Packet(0x41, 9);
    ASSERT_EQ(f.AddAncPacket(p, 2, 1, -1), KVAPI_OK);
    const struct { int did, sdid, first, num, type, stream, mode, link; KVAPI_RESULT want; } cases[] = {
        {-1, -1, 1, -1, 2, 1, 2, -1, KVAPI_E_INVALID_ARG},
        {0x41, -2, 1, -1, 2, 1, 2, -1, KVAPI_E_INVALID_ARG},
        {0x41, -1, 1, -1, 6, 1, 2, -1, KVAPI_E_INVALID_ANC},
        {0x41, -1, 1, -1, 2, 3, 2, -1, KVAPI_E_INVALID_STREAM},
        {0x41, -1, 1, -1, 2, 1, 0, -1, KVAPI_E_INVALID_MODE},
        {0x41, -1, -1, -1, 2, 1, 2, -1, KVAPI_E_INVALID_LINE},
        {0x41, -1, 1, 0, 2, 1, 2, -1, KVAPI_E_INVALID_LINE},
        {0x41, -1, 1, 1126, 2, 1, 2, -1, KVAPI_E_INVALID_LINE},
        {0x41, -1, 1, -1, 2, 1, 2, 1, KVAPI_E_INVALID_LINK},
        {0x41, -1, 1, -1, 2, 1, 1, -1, KVAPI_OK},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.did * 10 + k.mode);
        EXPECT_EQ(f.DeleteAncPackets(k.did, k.sdid, k.first, k.num, k.type, k.stream, k.mode, k.link), k.want);
    }
    // Deletion in mode 1 marks the packet and leaves it in the table, so index 0 still exists.
    EXPECT_EQ(f.m_pCommonData->m_AncToc[0].m_Hanc[0].m_MarkDelete, 1);
}

} // namespace
} // namespace Kvapi::Test
