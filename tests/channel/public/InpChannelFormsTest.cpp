// The public input channel's forms of the input-channel interface over a new-generation
// receiver: the four-value demodulation control through a KvDemodPars, the per-kind stream
// selections through the general record, and the classic receivers' operations refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Channel/Base/IInpChannel2.h"
#include "KvDemodPars.h"
#include "KvStreamSel.h"

using namespace Kvapi;

namespace {

// Answers the general-record operations from its members and logs them; the rest is not
// what the forms call.
class GeneralRecordReceiver : public IInpChannel2
{
public:
    // Operation names in call order, some with their argument. Tests compare the whole vector,
    // which proves both what a form called and that it made no further logged call.
    std::vector<std::string> m_Calls;
    KvDemodPars m_Pars;  ///< what GetDemodControl answers, and what the sets leave
    // Written by Tune alone; SetTunerFrequency puts its value in the log instead.
    int64_t m_Hz = 0;
    // Both the answer of GetStreamSelection and the place where SetStreamSelection leaves its
    // record.
    KvStreamSelPars m_Selection{};
    // Shared by the general-record operations. They log and copy their data before returning it,
    // so a failure set here still comes with filled outputs, and a form that ignored the result
    // would be caught passing them on.
    KVAPI_RESULT m_Result = KVAPI_OK;
    int m_RxMode = 0;
    // Kept apart from m_Result so that reading the receive mode can fail while setting a selection
    // would still succeed.
    KVAPI_RESULT m_RxModeResult = KVAPI_OK;

    // From here on, most overrides exist because the interface requires them. They answer
    // KVAPI_E_INTERNAL, a code that no test here expects, so a form that strayed into one and
    // returned its result would fail the test.
    KvCaps GetCaps() override { return {}; }
    KVAPI_RESULT CheckReadSize(const void*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT ClearFifo() override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT ClearFlags(int) override { return KVAPI_E_INTERNAL; }
    KvBb2Device* GetDevice() override { return nullptr; }
    bool IsExclusive() override { return true; }
    KVAPI_RESULT GetFifoLoad(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetFlags(int*, int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetIoConfig(IoConfigRecord*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetMaxFifoSize(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetRxControl(int*) override { return KVAPI_E_INTERNAL; }
    // Stores the mode even when the result is a failure, so a caller has to heed the result and
    // not the value.
    KVAPI_RESULT GetRxMode(int* mode) override
    {
        m_Calls.push_back("GetRxMode");
        *mode = m_RxMode;
        return m_RxModeResult;
    }
    KVAPI_RESULT GetStatus(int*, int*, int*, int*, int*, int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetTsRateBps(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT Attach(KvBb2Device*, int, bool) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT CheckNotRemoved() override { return KVAPI_OK; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT Read(uint8_t*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT ProbePort(KvBb2Device*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT Reset(int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>&) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT SetRxControl(int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT SetRxMode(int) override { return KVAPI_E_INTERNAL; }

    KVAPI_RESULT GetDemodControl(KvDemodPars* pars) override
    {
        m_Calls.push_back("GetDemodControl");
        *pars = m_Pars;
        return m_Result;
    }
    // Copies the set rather than keeping the pointer, because a form may pass a temporary that is
    // gone when the test looks.
    KVAPI_RESULT SetDemodControl(const KvDemodPars* pars) override
    {
        m_Calls.push_back("SetDemodControl");
        m_Pars = *pars;
        return m_Result;
    }
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars* pars) override
    {
        m_Calls.push_back("Tune");
        m_Hz = hz;
        m_Pars = *pars;
        return m_Result;
    }
    KVAPI_RESULT GetStreamSelection(KvStreamSelPars* selection) override
    {
        m_Calls.push_back("GetStreamSelection");
        *selection = m_Selection;
        return m_Result;
    }
    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars* selection) override
    {
        m_Calls.push_back("SetStreamSelection");
        m_Selection = *selection;
        return m_Result;
    }
    // Takes the mode and nothing else, so the log can show that the extra classic argument was
    // dropped on the way.
    KVAPI_RESULT SetErrorStatMode(int mode) override
    {
        m_Calls.push_back("SetErrorStatMode " + std::to_string(mode));
        return m_Result;
    }
    KVAPI_RESULT SetTunerFrequency(int64_t hz) override
    {
        m_Calls.push_back("SetTunerFrequency " + std::to_string(hz));
        return m_Result;
    }
};

// Flattens a parameter set to {type, x0, x1, x2} so that two sets can be compared with one vector
// check. It uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failed read, outputs left unwritten stay 0.
std::vector<int> ModControlOf(const KvDemodPars& pars)
{
    int t = 0, x0 = 0, x1 = 0, x2 = 0;
    EXPECT_EQ(pars.GetModControl(&t, &x0, &x1, &x2), KVAPI_OK);
    return {t, x0, x1, x2};
}

} // namespace

// Follows one fake through a read, a failing read, a set, a tune and two refused types. The log is
// compared once after the first four, so their order matters.
TEST(InpChannelFormsTest, FourValueControlGoesThroughTheParameterSet)
{
    GeneralRecordReceiver rx;
    // Filled directly on the member and not through the interface, so that nothing enters the call
    // log.
    ASSERT_EQ(rx.m_Pars.SetModControl(9, 4, 0x21234, -1), KVAPI_OK);
    int t = 0, x0 = 0, x1 = 0, x2 = 0;
    EXPECT_EQ(rx.GetModControl(&t, &x0, &x1, &x2), KVAPI_OK);
    EXPECT_EQ((std::vector<int>{t, x0, x1, x2}), ModControlOf(rx.m_Pars));
    EXPECT_EQ(t, 9);
    EXPECT_EQ(x0, 4);

    rx.m_Result = KVAPI_E_NOT_LOCKED;  // the receiver's failure, outputs untouched
    // The fake still fills the set it is given, so the 77s can survive only if the form copies its
    // four outputs after checking the result.
    t = x0 = x1 = x2 = 77;
    EXPECT_EQ(rx.GetModControl(&t, &x0, &x1, &x2), KVAPI_E_NOT_LOCKED);
    EXPECT_EQ((std::vector<int>{t, x0, x1, x2}), (std::vector<int>{77, 77, 77, 77}));
    rx.m_Result = KVAPI_OK;

    EXPECT_EQ(rx.SetModControl(9, 2, 0x10021, -1), KVAPI_OK);
    // The expected values pass through SetModControl of a fresh set as well, so the check holds
    // however the set stores the four numbers.
    EXPECT_EQ(ModControlOf(rx.m_Pars), ModControlOf([] {
                  KvDemodPars want;
                  EXPECT_EQ(want.SetModControl(9, 2, 0x10021, -1), KVAPI_OK);
                  return want;
              }()));
    // Differs from the preceding set in x0, 3 against 2, so index 1 below shows that Tune
    // delivered a new parameter set and not the earlier one.
    EXPECT_EQ(rx.TuneModControl(474000000, 9, 3, 0x21234, -1), KVAPI_OK);
    EXPECT_EQ(rx.m_Hz, 474000000);
    EXPECT_EQ(ModControlOf(rx.m_Pars)[1], 3);
    // The failed read counts too, since the fake logs before it answers; hence GetDemodControl
    // appears twice.
    EXPECT_EQ(rx.m_Calls, (std::vector<std::string>{"GetDemodControl", "GetDemodControl",
                                                     "SetDemodControl", "Tune"}));

    // A modulation type the set does not know never reaches the receiver.
    rx.m_Calls.clear();
    EXPECT_EQ(rx.SetModControl(-5, 0, 0, 0), KVAPI_E_INVALID_MODTYPE);
    EXPECT_EQ(rx.TuneModControl(1, -5, 0, 0, 0), KVAPI_E_INVALID_MODTYPE);
    EXPECT_TRUE(rx.m_Calls.empty());
}

// Checks the mapping between typed selections and the general record: the type number has to match
// the kind, and the fields travel in m_Pars.
TEST(InpChannelFormsTest, KindSelectionsGoThroughTheGeneralRecord)
{
    GeneralRecordReceiver rx;
    // Type 16 is the one accepted for KvDvbT2StreamSel; m_Pars[0] becomes m_PlpId and m_Pars[1]
    // becomes m_CommonPlpId.
    rx.m_Selection.m_StreamType = 16;
    rx.m_Selection.m_Pars[0] = 7;
    rx.m_Selection.m_Pars[1] = 3;
    KvDvbT2StreamSel t2;
    EXPECT_EQ(rx.GetKindSelection(&t2), KVAPI_OK);
    EXPECT_EQ(t2.m_PlpId, 7);
    EXPECT_EQ(t2.m_CommonPlpId, 3);

    // A record of another kind is refused and the caller's record left as it was.
    KvT2MiStreamSel t2mi;
    t2mi.m_Pid = 0x40;
    t2mi.m_Second = 2;
    EXPECT_EQ(rx.GetKindSelection(&t2mi), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(t2mi.m_Pid, 0x40);
    EXPECT_EQ(t2mi.m_Second, 2);
    // The stored record is still type 16 and fits t2, so the receiver's failure is the only
    // possible cause of this error.
    rx.m_Result = KVAPI_E_NOT_LOCKED;
    EXPECT_EQ(rx.GetKindSelection(&t2), KVAPI_E_NOT_LOCKED);
    rx.m_Result = KVAPI_OK;

    // DVB-S2 takes the frame type while the receive mode stores L3 frames.
    const struct
    {
        // Mode 0 yields type 12, while 21 and 22 yield 13. The row with 0x1000 added shows that
        // further mode bits must not hide the 22. In the last row the mode read fails, and nothing
        // may be set although 21 was delivered.
        int rxMode;
        KVAPI_RESULT modeResult;
        KVAPI_RESULT want;
        int type;  ///< type handed on, -1: nothing set
    } cases[] = {
        {0, KVAPI_OK, KVAPI_OK, 12},
        {21, KVAPI_OK, KVAPI_OK, 13},
        {0x1000 | 22, KVAPI_OK, KVAPI_OK, 13},
        {21, KVAPI_E_NOT_ATTACHED, KVAPI_E_NOT_ATTACHED, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rxMode);
        // Clears what the previous case stored. The last row relies on a fresh record reading type
        // -1 and m_Pars[0] 0.
        rx.m_Selection = {};
        rx.m_RxMode = c.rxMode;
        rx.m_RxModeResult = c.modeResult;
        KvDvbS2StreamSel s2;
        s2.m_Isi = 33;
        EXPECT_EQ(rx.SetKindSelection(&s2), c.want);
        EXPECT_EQ(rx.m_Selection.m_StreamType, c.type);
        EXPECT_EQ(rx.m_Selection.m_Pars[0], c.type != -1 ? 33 : 0);
    }
    // Other kinds never ask the receive mode.
    rx.m_Calls.clear();
    // m_RxModeResult still holds KVAPI_E_NOT_ATTACHED from the last case, so a form that asked for
    // the receive mode here and passed on the failure could not return OK.
    const KvDvbTStreamSel dvbt;
    EXPECT_EQ(rx.SetKindSelection(&dvbt), KVAPI_OK);
    EXPECT_EQ(rx.m_Selection.m_StreamType, 15);
    EXPECT_EQ(rx.m_Calls, (std::vector<std::string>{"SetStreamSelection"}));
}

// Covers two forms that drop an argument, the interface's fixed answers, and the operations it
// refuses without calling the receiver.
TEST(InpChannelFormsTest, ClassicOperationsAreRefusedAndTheClassicArgumentsDropped)
{
    GeneralRecordReceiver rx;
    // The 99 must vanish: the log entry reads "SetErrorStatMode 3". In the same way the tuner
    // index 1 on the next line leaves no trace.
    EXPECT_EQ(rx.SetErrorStatModeWithArg(3, 99), KVAPI_OK);
    EXPECT_EQ(rx.SetTunerFrequencyOfTuner(1200000000, 1), KVAPI_OK);
    EXPECT_EQ(rx.m_Calls, (std::vector<std::string>{"SetErrorStatMode 3",
                                                     "SetTunerFrequency 1200000000"}));
    // The fake overrides none of these four, so the answers are the interface's own.
    EXPECT_TRUE(rx.HasCoreProxy());
    EXPECT_EQ(rx.GetPortCount(), 0);
    EXPECT_EQ(rx.RefreshIoConfig(), KVAPI_OK);
    EXPECT_FALSE(rx.FifoFull());

    // Nonzero start values, so that a refused operation which cleared its outputs first would be
    // noticed below.
    int a = 5, b = 6;
    uint32_t w = 0;
    uint8_t buf[2] = {};
    const std::function<KVAPI_RESULT()> classic[] = {
        [&] { return rx.BlindScan(0, &a, nullptr, 1, 2, 3); },
        [&] { return rx.QueryRxValue(1, &a); },
        [&] { return rx.QueryPortState(&a, &b); },
        [&] { return rx.SetAdcSampleRate(27000000); },
        [&] { return rx.SetRxOption(1); },
        [&] { return rx.SetTunerMode(1); },
        [&] { return rx.I2cLock(10); },
        [&] { return rx.I2cUnlock(); },
        [&] { return rx.I2cRead(0x40, buf, 2); },
        [&] { return rx.I2cWrite(0x40, buf, 2); },
        [&] { return rx.I2cWriteRead(0x40, buf, 1, 0x41, buf, 1); },
        [&] { return rx.ReadRegister(4, &w); },
        [&] { return rx.ReadRegisterField(4, 0xF, 2, &w); },
        [&] { return rx.WriteRegister(4, 1); },
        [&] { return rx.WriteRegisterField(4, 0xF, 2, 1); },
        [&] { return rx.SetLoopBackMode(1); },
        [&] { return rx.WriteLoopBackData(buf, 2); },
    };
    // The two forwarded calls above are in the log; without this the final check for an empty log
    // would fail.
    rx.m_Calls.clear();
    // The lambdas have no names, so the zero-based index is printed instead: 6, for instance, is
    // I2cLock.
    for (size_t i = 0; i < std::size(classic); ++i)
        EXPECT_EQ(classic[i](), KVAPI_E_NOT_SUPPORTED) << i;
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_TRUE(rx.m_Calls.empty());
}
