// Doubles for the engine's frames: a channel that records the transfers it is handed,
// row sides that hand out fixed actions, and a cache that counts returned collections.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "Channel/Sdi/HdChannel.h"
#include "KvFrameBufTrPars.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi::Test {

// The six transfer calls end in Record, so a test can check which transfer was asked for, in what
// order and with which buffer. The other calls answer KVAPI_E_NOT_SUPPORTED, except GetNumFrames,
// which answers 0, so code that goes beyond plain transfers gets a refusal and not a false
// success.
class RecordingHdChannel : public HdChannel
{
public:
    explicit RecordingHdChannel(bool output) : HdChannel(output) {}

    struct Call
    {
        int m_Op;  ///< 0 video, 1 ANC, 2 raw; +10 when writing
        // Only the address is kept, not the bytes, so compare it while the buffer under test still
        // exists.
        uint8_t* m_Buffer;
        // The size the caller passed in: Record copies it before an ANC read replaces m_BufSize
        // with the delivered bytes.
        int32_t m_Size;
        int32_t m_Timeout;
    };

    KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& p, int t) override { return Record(1, p, t); }
    KVAPI_RESULT WriteAncArea(KvFrameBufTrParsAnc2& p, int t) override { return Record(11, p, t); }
    KVAPI_RESULT ReadLines(KvFrameBufTrParsRaw& p, int t) override { return Record(2, p, t); }
    KVAPI_RESULT WriteLines(KvFrameBufTrParsRaw& p, int t) override { return Record(12, p, t); }
    KVAPI_RESULT ReadVideo(KvFrameBufTrParsVideo& p, int t) override { return Record(0, p, t); }
    KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo& p, int t) override { return Record(10, p, t); }

    KVAPI_RESULT Attach(Device*, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ClearFlags(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Prepare(Device*, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DetectVidStd(KvVideoStandard*) override { return KVAPI_E_NOT_SUPPORTED; }
    int GetNumFrames() override { return 0; }
    KVAPI_RESULT GetCurFrame(int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFlags(int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFrameInfo(int64_t, int*, int*, int64_t*, int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortStatus(HdPortStatus*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetVideoSize(KvFrameBufTrParsVideo&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetAncAreaSize(KvFrameBufTrParsAnc2&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetLinesSize(KvFrameBufTrParsRaw&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadByMode(KvFrameBufTrParsSect&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Resync() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetPortMapping() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetIoConfig(IoConfigRecord&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxMode(int, int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Start(int64_t, uint8_t, uint8_t, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetNextFrame(int64_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Stop() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFrameRange(int64_t*, int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WaitFrame(int64_t*, int64_t*, int64_t*, int64_t*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WriteByMode(KvFrameBufTrParsSect&, int) override { return KVAPI_E_NOT_SUPPORTED; }

    std::vector<Call> m_Calls;
    // Returned by reads and writes alike once the call has been logged, so a transfer that is told
    // to fail still leaves its entry in m_Calls.
    KVAPI_RESULT m_Answer = KVAPI_OK;
    /// Bytes an ANC read reports per plane.
    int32_t m_AncBytes[2] = {0, 0};

private:
    KVAPI_RESULT Record(int op, KvFrameBufTrPars& p, int timeout)
    {
        m_Calls.push_back({op, p.m_Buffer, p.m_BufSize, timeout});
        // Only ReadAncArea passes op 1, which makes the downcast valid; an ANC write, op 11, has
        // the same type but keeps its sizes. The sizes are filled in even when m_Answer is a
        // failure, which lets a test check that the caller looks at the result first.
        if (op == 1) {
            auto& anc = static_cast<KvFrameBufTrParsAnc2&>(p);
            anc.m_BufSize = m_AncBytes[0];
            anc.m_BufSize2 = m_AncBytes[1];
        }
        return m_Answer;
    }
};

/// A collection owner that counts returns and keeps the collection for the test.
class CountingCollectionOwner : public Hlm1_0::IMxCollectionOwner
{
public:
    void ReturnFrameCollection(Hlm1_0::MxFrameCollection* c) override
    {
        m_Returns.fetch_add(1);
        // Nothing is deleted here and a second return overwrites the pointer; m_Returns shows
        // whether that happened.
        m_Last = c;
    }
    std::atomic<int> m_Returns{0};
    Hlm1_0::MxFrameCollection* m_Last = nullptr;
};

/// An action that only records that it ran and answers a set result.
class ProbeAction : public Hlm1_0::MxAction
{
public:
    // The kind selects nothing that runs here, but the code that NotRunCode answers depends on it.
    explicit ProbeAction(int32_t kind, KVAPI_RESULT answer = KVAPI_OK) : MxAction(kind), m_Answer(answer) {}
    KVAPI_RESULT Execute(IMxFrame&, bool prereqsOk) override
    {
        // A failed prerequisite leaves m_Ran alone, which is how a test tells a skipped action
        // from one that ran and failed. In both branches the assignment in the argument stores
        // m_Result before Finish is entered.
        if (!prereqsOk)
            return Finish(m_Result = NotRunCode());
        m_Ran.fetch_add(1);
        return Finish(m_Result = m_Answer);
    }
    KVAPI_RESULT m_Answer;
    // Atomic because actions may run on several threads; it adds up over frames, as nothing here
    // sets it back.
    std::atomic<int> m_Ran{0};
};

/// Holds the creation reference of a row configuration.
struct HeldRowConfig
{
    // Resolve runs before the constructor ends, so a frame description built from m_P gets a
    // configuration already resolved for its standard.
    explicit HeldRowConfig(const KvMxRowConfig& c, const MxVidStdPropsSdi& props) : m_P(new MxRowConfig(c))
    {
        m_P->Resolve(props);
    }
    ~HeldRowConfig() { m_P->Release(); }
    // A copy would call Release a second time for the one reference that new created.
    HeldRowConfig(const HeldRowConfig&) = delete;
    HeldRowConfig& operator=(const HeldRowConfig&) = delete;
    MxRowConfig* m_P;
};

} // namespace Kvapi::Test
