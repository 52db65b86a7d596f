// The modulator channel's rules that need no card: which types a port's capabilities
// admit, the parameter operations and the transmit-control refusals.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

namespace {

// A channel without a HAL. It opens the capability set and the transmit state to the tests, so
// rules can be checked without attaching to anything.
class ModOutpTestChannel : public ModOutpChannel
{
public:
    ModOutpTestChannel() : ModOutpChannel(0) {}
    template <class List>
    void SetCaps(const List& caps)
    {
        // Replaces the whole set, so a second call drops what the first one granted. The SetCaps
        // of the HAL channels further down adds instead.
        m_Link.m_Caps = KvCaps();
        for (int c : caps)
            m_Link.m_Caps.OrAssign(KvCaps::FromIndex(c));
    }
    // A braced list cannot be deduced for the template parameter, so this overload catches it. The
    // explicit template argument selects the template; a plain SetCaps(caps) would call this
    // function again without end.
    void SetCaps(std::initializer_list<int> caps) { SetCaps<std::initializer_list<int>>(caps); }
    // Writes the state directly, without the checks and hardware steps of SetTxControl. The tests
    // use 1 for idle and 2 and 3 for the states beyond it.
    void SetState(int s) { m_TxControl = s; }
};

struct ModOutpCapCase
{
    const char* what;
    std::vector<int> caps;
    // A type of -1 means that no modulation is set at all. For the QAM types xtra0 is the annex.
    int type, xtra0;
    int channels;
    // Goes into m_HwIqFormats after the modulation is set; it matters to the type 15 rows with
    // sample format 2.
    int iqFormats;
    int sampleFormat;  // type 15 only
    bool expected;
};

} // namespace

// Sets the type through Pars(), which takes it whatever the capabilities are, and then asks
// IsModTypeSupported. The channel's own SetModControl would already refuse an unsupported type,
// and the rule could not be seen on its own.
TEST(ModOutpChannelCaps, TypeAgainstCapabilities)
{
    // Annex 2 needs QAMA, 3 needs QAMB and 1 needs QAMC, but annex 3 counts for type 6 and not for
    // type 5. For IQ format 2 the format values 1, 2 and 5, with bits below 8 only, are refused,
    // while 8, 57 and 449, each with a bit of 8 or higher, are accepted.
    const ModOutpCapCase cases[] = {
        {"DVB-S", {CAP_TX_DVBS}, 0, -1, 1, 1, 0, true},
        {"DVB-S without cap", {CAP_TX_DVBT}, 1, -1, 1, 1, 0, false},
        {"QAM annex A", {CAP_TX_QAMA}, 5, 2, 1, 1, 0, true},
        {"QAM annex A needs QAMA", {CAP_TX_QAMB, CAP_TX_QAMC}, 5, 2, 1, 1, 0, false},
        {"QAM 6 annex B", {CAP_TX_QAMB}, 6, 3, 1, 1, 0, true},
        {"QAM 5 annex B refused everywhere", {CAP_TX_QAMA, CAP_TX_QAMB, CAP_TX_QAMC}, 5, 3, 1, 1, 0, false},
        {"QAM annex 0 refused", {CAP_TX_QAMA, CAP_TX_QAMB, CAP_TX_QAMC}, 8, 0, 1, 1, 0, false},
        {"QAM annex C", {CAP_TX_QAMC}, 3, 1, 1, 1, 0, true},
        {"DVB-T", {CAP_TX_DVBT}, 9, -1, 1, 1, 0, true},
        {"ATSC", {CAP_TX_ATSC}, 10, -1, 1, 1, 0, true},
        {"ISDB-T", {CAP_TX_ISDBT}, 12, -1, 1, 1, 0, true},
        {"DTMB 49", {CAP_TX_DTMB}, 49, -1, 1, 1, 0, true},
        {"DVB-S2 QPSK", {CAP_TX_DVBS2}, 32, -1, 1, 1, 0, true},
        {"DVB-S2 APSK needs S2APSK", {CAP_TX_DVBS2}, 34, -1, 1, 1, 0, false},
        {"DVB-S2 APSK", {CAP_S2APSK}, 35, -1, 1, 1, 0, true},
        {"type 36", {CAP_S2APSK}, 36, 1000000, 1, 1, 0, true},
        {"type 68", {CAP_TX_DVBS2X}, 68, 1000000, 1, 1, 0, true},
        {"DVB-T2 with T2MI", {CAP_TX_DVBT2}, 51, -1, 1, 1, 0, true},
        {"DAB", {CAP_TX_DAB}, 53, -1, 1, 1, 0, true},
        {"unknown code 2", {CAP_TX_DVBS, CAP_TX_DVBT, CAP_TX_IQ}, 2, -1, 1, 1, 0, false},
        {"code 54", {CAP_TX_DAB, CAP_TX_MH}, 54, -1, 1, 1, 0, false},
        {"78126316 without any TX cap", {}, 78126316, -1, 1, 1, 0, true},
        {"two channels without SWMC", {}, 78126316, -1, 2, 1, 0, false},
        {"two channels with SWMC", {CAP_TX_SWMC, CAP_TX_DVBT}, 9, -1, 2, 1, 0, true},
        {"IQ format 0", {CAP_TX_IQ}, 15, 0, 1, 1, 0, true},
        {"IQ format 0 without TX_IQ", {CAP_TX_SFN}, 15, 0, 1, 1, 0, false},
        {"IQ format 2 without SFN", {CAP_TX_IQ}, 15, 0, 1, 449, 2, false},
        {"IQ format 2, formats 1", {CAP_TX_IQ, CAP_TX_SFN}, 15, 0, 1, 1, 2, false},
        {"IQ format 2, formats 2", {CAP_TX_IQ, CAP_TX_SFN}, 15, 0, 1, 2, 2, false},
        {"IQ format 2, formats 5", {CAP_TX_IQ, CAP_TX_SFN}, 15, 0, 1, 5, 2, false},
        {"IQ format 2, formats 8", {CAP_TX_IQ, CAP_TX_SFN}, 15, 0, 1, 8, 2, true},
        {"IQ format 2, formats 57", {CAP_TX_IQ, CAP_TX_SFN}, 15, 0, 1, 57, 2, true},
        {"IQ format 2, formats 449", {CAP_TX_IQ, CAP_TX_SFN}, 15, 0, 1, 449, 2, true},
        {"no modulation", {CAP_TX_DVBS, CAP_TX_DVBT}, -1, -1, 1, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModOutpTestChannel ch;
        ch.SetCaps(c.caps);
        ModPars& p = ch.Pars();
        // The last row skips this block, so it tests a channel whose parameters were not touched.
        if (c.type != -1) {
            // Direct IQ: rate in xtra1, sample format in the low byte of xtra2.
            const int x2 = c.type == 15 ? c.sampleFormat : -1;
            const int x1 = c.type == 15 ? 8000000 : -1;
            ASSERT_EQ(p.SetModControl(c.type, c.xtra0, x1, x2, nullptr), KVAPI_OK);
        }
        // Accepts two channels without looking at CAP_TX_SWMC; that capability is judged in
        // IsModTypeSupported, which is why this can be an ASSERT in the refused row too.
        ASSERT_EQ(p.SetMultiModConfig(c.channels, 8000000), KVAPI_OK);
        p.m_HwIqFormats = c.iqFormats;
        EXPECT_EQ(ch.IsModTypeSupported(), c.expected);
    }
}

// CAP_TX_T2SPLP admits a DVB-T2 record only while it stays plain, and each row spoils one field of
// a plain record. CAP_TX_DVBT2 admits all of them, so every row runs once under each capability.
TEST(ModOutpChannelCaps, SinglePlpDvbT2OnlyWhenPlain)
{
    struct
    {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(KvDvbT2Pars&);
        bool expected;
    } const cases[] = {
        {"defaults", [](KvDvbT2Pars&) {}, true},
        {"second PLP", [](KvDvbT2Pars& r) { r.m_NumPlps = 2; }, false},
        {"second component", [](KvDvbT2Pars& r) { r.m_NumComponents = 1; }, false},
        {"T2-MI output", [](KvDvbT2Pars& r) { r.m_T2MiOutput.m_Enabled = true; }, false},
        {"extension", [](KvDvbT2Pars& r) { r.m_FefEnable = true; }, false},
        {"PLP payload not TS", [](KvDvbT2Pars& r) { r.m_Plps[0].m_PayloadType = 0; }, false},
        {"first setting", [](KvDvbT2Pars& r) { r.m_T2Version = 1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvDvbT2Pars rec;
        // Gives a complete record to start from. The change comes last, so it is the only
        // difference from the accepted "defaults" row.
        rec.Init(2);
        rec.m_NumPlps = 1;
        c.change(rec);
        for (const bool full : {false, true}) {
            ModOutpTestChannel ch;
            if (full)
                ch.SetCaps({CAP_TX_DVBT2});
            else
                ch.SetCaps({CAP_TX_T2SPLP});
            // The record is stored as given; the channel's own operation would refuse
            // a multi-PLP record before the test.
            ch.Pars().SetModControl(11, -1, -1, -1, &rec);
            // With the full capability the answer is true for every row; with the single-PLP one
            // it is the row's own expectation.
            EXPECT_EQ(ch.IsModTypeSupported(), full || c.expected) << "full " << full;
        }
    }
}

// CAP_TX_DVBS2 and CAP_S2APSK together do not stretch to the S2X types; these need CAP_TX_DVBS2X.
TEST(ModOutpChannelCaps, DvbS2XNeedsItsCapability)
{
    for (const int type : {57, 60, 67}) {
        ModOutpTestChannel ch;
        ch.SetCaps({CAP_TX_DVBS2, CAP_S2APSK});
        ASSERT_EQ(ch.Pars().SetModControl(type, -1, -1, -1, nullptr), KVAPI_OK);
        // Makes sure the type really counts as S2X, so that the refusal below cannot come from
        // some other rule.
        ASSERT_TRUE(ch.Pars().m_Data.IsDvbS2X()) << type;
        EXPECT_FALSE(ch.IsModTypeSupported()) << type;
        // Changes the capabilities without setting the modulation again: IsModTypeSupported judges
        // the present set, not a result kept from SetModControl.
        ch.SetCaps({CAP_TX_DVBS2X});
        EXPECT_TRUE(ch.IsModTypeSupported()) << type;
    }
}

TEST(ModOutpChannelPars, SetModControlFamily)
{
    ModOutpTestChannel ch;
    // CAP_TX_ATSC3 is granted, yet type 69 is refused below, so that refusal does not come from a
    // missing capability. Type 12 is refused with no ISDB-T capability present.
    ch.SetCaps({CAP_TX_DVBT, CAP_TX_ATSC3, CAP_TX_QAMA});
    // Refused types leave no modulation set.
    EXPECT_EQ(ch.SetModControl(69, -1, -1, -1), KVAPI_E_NOT_SUPPORTED);
    int t = 0, x0 = 0, x1 = 0, x2 = 0;
    // Starts as a valid pointer so that the nullptr check proves that GetModControl wrote to it.
    const void* rec = &t;
    ASSERT_EQ(ch.GetModControl(&t, &x0, &x1, &x2, &rec), KVAPI_OK);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(ch.SetModControl(12, -1, -1, -1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.Pars().m_Data.m_ModType, -1);

    KvDvbTPars dvbt;
    dvbt.Init();
    ASSERT_EQ(ch.SetModControlDvbT(dvbt), KVAPI_OK);
    ASSERT_EQ(ch.GetModControl(&t, &x0, &x1, &x2, &rec), KVAPI_OK);
    EXPECT_EQ(t, 9);
    EXPECT_NE(rec, nullptr);
    // The channel hands out its own copy of the record, not the caller's address, so the caller's
    // record may go away after the call.
    EXPECT_NE(rec, static_cast<const void*>(&dvbt));

    // While not idle every form answers KVAPI_E_IDLE and keeps what it had.
    for (const int state : {2, 3}) {
        // State 2 counts as not idle just like state 3. SetTxMode is the odd one out: it answers
        // KVAPI_E_NOT_IDLE where the parameter calls answer KVAPI_E_IDLE.
        ch.SetState(state);
        EXPECT_EQ(ch.SetModControl(5, 2, -1, -1), KVAPI_E_IDLE);
        EXPECT_EQ(ch.SetModControlDvbT(dvbt), KVAPI_E_IDLE);
        KvCidPars cid;
        cid.Init();
        EXPECT_EQ(ch.SetCidPars(cid), KVAPI_E_IDLE);
        EXPECT_EQ(ch.SetFifoSize(1 << 20), KVAPI_E_IDLE);
        EXPECT_EQ(ch.SetTxMode(17, 0), KVAPI_E_NOT_IDLE);
        // The refused SetModControl asked for type 5; type 9 from before must still be there.
        // While not idle a refusal keeps the modulation, unlike the capability refusals in idle,
        // which clear it.
        EXPECT_EQ(ch.Pars().m_Data.m_ModType, 9);
    }
    // Back to idle, since the calls below would otherwise be turned away for the state before
    // their capability is looked at.
    ch.SetState(1);

    // The direct-IQ record that asks for its own code passes a port without TX_IQ.
    KvIqDirectPars iq;
    iq.Init();
    iq.m_SampRateNum = 8000000;
    // This value becomes the modulation type itself, as the next check shows.
    iq.m_Xtra0 = 78126315;
    EXPECT_EQ(ch.SetModControlIq(iq), KVAPI_OK);
    EXPECT_EQ(ch.Pars().m_Data.m_ModType, 78126315);
    // With -1 the record is judged as ordinary direct IQ, which this port lacks. The refusal also
    // clears the type that was accepted just before.
    iq.m_Xtra0 = -1;
    EXPECT_EQ(ch.SetModControlIq(iq), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.Pars().m_Data.m_ModType, -1);
}

// The refusals of the remaining parameter operations, in the order in which they are decided:
// missing capability first, then bad values, and the transmit state for a channel that is sending.
TEST(ModOutpChannelPars, ChannelsCarrierIdRollOffModelling)
{
    ModOutpTestChannel ch;
    ch.SetCaps({CAP_TX_DVBT});
    // 0 and -1 lie below the allowed 1 to 4 channels and 5 lies just above. A refusal keeps the
    // count at its initial 1.
    for (const int n : {0, 5, -1})
        EXPECT_EQ(ch.SetMultiModConfig(n, 8000000), KVAPI_E_NUM_CHAN) << n;
    EXPECT_EQ(ch.Pars().NumChannels(), 1);
    // Four channels are stored although CAP_TX_SWMC is missing, because this call checks the range
    // only.
    EXPECT_EQ(ch.SetMultiModConfig(4, 8000000), KVAPI_OK);
    EXPECT_EQ(ch.Pars().NumChannels(), 4);

    KvCidPars cid;
    cid.Init();
    cid.m_WordsGiven = true;
    cid.m_Enable = true;
    EXPECT_EQ(ch.SetCidPars(cid), KVAPI_E_CID_NOT_SUPPORTED);
    // Switching the carrier ID off is accepted without the capability; only enabling it is
    // refused.
    cid.m_Enable = false;
    EXPECT_EQ(ch.SetCidPars(cid), KVAPI_OK);

    // One coefficient more than the 64 that are accepted below. With the switch off the count is
    // not examined, so the first call passes.
    std::vector<KvRollOffCoef> coefs(65);
    EXPECT_EQ(ch.SetCustomRollOff(false, coefs), KVAPI_OK);
    EXPECT_EQ(ch.SetCustomRollOff(true, coefs), KVAPI_E_NOT_SUPPORTED);
    ch.SetCaps({CAP_TX_DVBT, CAP_ROLLOFF});
    // The capability is there now, so the count is looked at and 65 is refused. The next line
    // checks that the refused call did not switch the custom filter on.
    EXPECT_EQ(ch.SetCustomRollOff(true, coefs), KVAPI_E_INVALID_ROLLOFF);
    EXPECT_FALSE(ch.Pars().m_Data.GetCustomRollOffEnable());
    coefs.resize(64);
    EXPECT_EQ(ch.SetCustomRollOff(true, coefs), KVAPI_OK);
    EXPECT_TRUE(ch.Pars().m_Data.GetCustomRollOffEnable());

    KvCmPars model;
    EXPECT_EQ(ch.SetChannelModelling(true, model), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetChannelModellingNoise(true, 3.0), KVAPI_E_NOT_SUPPORTED);
    // Grants the modelling capability; the same model that was refused above is now accepted and
    // switches modelling on for channel 0.
    ch.SetCaps({CAP_TX_DVBT, CAP_CM});
    EXPECT_EQ(ch.SetChannelModelling(true, model), KVAPI_OK);
    EXPECT_TRUE(ch.Pars().m_Data.GetCmEnable(0));
    // While sending the switch may not change; with modelling on the model is replaced.
    ch.SetState(3);
    EXPECT_EQ(ch.SetChannelModelling(false, model), KVAPI_E_NOT_IDLE);
    EXPECT_TRUE(ch.Pars().m_Data.GetCmEnable(0));
    EXPECT_EQ(ch.SetChannelModelling(true, model), KVAPI_OK);
    // Noise is still off, because the earlier attempt was refused for lack of CAP_CM. Turning it
    // on would change the switch while sending; passing false leaves the switch alone and is
    // accepted.
    EXPECT_EQ(ch.SetChannelModellingNoise(true, 3.0), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(ch.SetChannelModellingNoise(false, 3.0), KVAPI_OK);
    EXPECT_FALSE(ch.Pars().m_Data.GetCmNoiseEnable());
}

// Follows SetTxControl and its neighbours on a channel without a HAL: each refusal has to come
// before any hardware call and must leave the state at 1.
TEST(ModOutpChannelTx, RefusalsBeforeAnyHardware)
{
    ModOutpTestChannel ch;
    ch.SetCaps({CAP_TX_DVBT, CAP_TX_ATSC3});
    // Not attached: a reset does nothing.
    EXPECT_EQ(ch.Reset(0), KVAPI_OK);
    int state = 0;
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    // Nothing has been modulated yet, so the missing parameters are reported before the type is
    // judged.
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_E_MODPARS_NOT_SET);
    ASSERT_EQ(ch.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    // ATSC 3.0 gets in only through the parameters themselves (the multi-PLP road).
    KvAtsc3Pars atsc3;
    atsc3.Init();
    // Pars() stores type 69 without judging it, which lets SetTxControl meet an unsupported type
    // and answer KVAPI_E_MODTYPE_UNSUP.
    ASSERT_EQ(ch.Pars().SetModControl(69, -1, -1, -1, &atsc3), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(2), KVAPI_E_MODTYPE_UNSUP);
    ASSERT_EQ(ch.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(ch.ModPath(), 0);

    // The order of the rows matters: 23 is the last mode accepted and the refused ones come after
    // it, so reading back 23 below proves that a refusal does not overwrite the mode. 0x31 is 17
    // with 0x20 added.
    struct
    {
        int mode;
        KVAPI_RESULT expected;
    } const modes[] = {{17, KVAPI_OK}, {0x31, KVAPI_OK}, {23, KVAPI_OK}, {18, KVAPI_E_INVALID_MODE},
                       {16, KVAPI_E_INVALID_MODE}, {22, KVAPI_E_INVALID_MODE}};
    for (const auto& m : modes)
        EXPECT_EQ(ch.SetTxMode(m.mode, 7), m.expected) << m.mode;
    int mode = 0, stuff = 0;
    ASSERT_EQ(ch.GetTxMode(&mode, &stuff), KVAPI_OK);
    EXPECT_EQ(mode, 23);
    EXPECT_EQ(stuff, 7);
    EXPECT_EQ(ch.SetTxPolarity(0), KVAPI_E_NOT_SUPPORTED);
    // Accepted because type 69 is still set from above. Clearing the modulation in the next step
    // makes the same call fail.
    EXPECT_EQ(ch.SetTsRateBps(KvFraction(1000000, 1)), KVAPI_OK);
    ch.Pars().SetModControl(-1, -1, -1, -1, nullptr);
    EXPECT_EQ(ch.SetTsRateBps(KvFraction(1000000, 1)), KVAPI_E_MODPARS_NOT_SET);
}

} // namespace Kvapi

#include "support/TestHal.h"

namespace Kvapi {

namespace {

/// The modulator operations the channel programs on a classic card, as text.
class ModOutpRecordingHal : public TestHal
{
public:
    // There is no lock here, unlike in ModClassicStage, so calls and reads must come from one
    // thread.
    std::vector<std::string> m_Calls;
    void Note(const std::string& s) { m_Calls.push_back(s); }
    static std::string N(int64_t v) { return std::to_string(v); }

    KVAPI_RESULT SetClockOctave(int d) override { Note("Octave " + N(d)); return KVAPI_OK; }
    KVAPI_RESULT SetClockWord(uint32_t w) override { Note("Word " + N(w)); return KVAPI_OK; }
    KVAPI_RESULT SetClockWord2(uint32_t w) override { Note("Word2 " + N(w)); return KVAPI_OK; }
    KVAPI_RESULT SetOutputStageMode(int m) override { Note("Stage " + N(m)); return KVAPI_OK; }
    KVAPI_RESULT SetPllAB(int a, int b) override { Note("AB " + N(a) + " " + N(b)); return KVAPI_OK; }
    KVAPI_RESULT SetPllNR(int a, int b, int r) override
    {
        Note("NR " + N(a) + " " + N(b) + " " + N(r));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetPllFractional(int e, int j, int i) override
    {
        Note("Frac " + N(e) + " " + N(j) + " " + N(i));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetNoise(int step, int amplitude) override
    {
        Note("Noise " + N(step) + " " + N(amplitude));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetNoiseType(int m) override { Note("NoiseType " + N(m)); return KVAPI_OK; }
    KVAPI_RESULT SetOutputMode(int m) override { Note("Mode " + N(m)); return KVAPI_OK; }
    KVAPI_RESULT SetOutputSwitch(int a, int b) override { Note("Switch " + N(a) + " " + N(b)); return KVAPI_OK; }
    KVAPI_RESULT SetSpectrumInversion(int on) override { Note("Inv " + N(on)); return KVAPI_OK; }
    KVAPI_RESULT SetDigitalScaleEnable(int on) override { Note("Scale " + N(on)); return KVAPI_OK; }
    KVAPI_RESULT SetDigitalLevel(int v) override { Note("Level " + N(v)); return KVAPI_OK; }
    KVAPI_RESULT SetAttenuator(int v) override { Note("Attn " + N(v)); return KVAPI_OK; }
    KVAPI_RESULT SetTwoStageAttenuator(int a, int b) override
    {
        Note("Attn2 " + N(a) + " " + N(b));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetLevelDac(int v) override { Note("Vga " + N(v)); return KVAPI_OK; }
    KVAPI_RESULT SetAttenuators(int a, int b, int c) override
    {
        Note("Attn3 " + N(a) + " " + N(b) + " " + N(c));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetDigitalGain(uint32_t g) override { Note("Gain " + N(g)); return KVAPI_OK; }
    KVAPI_RESULT SetRfOutputSwitch(uint8_t v) override { Note("RfSwitch " + N(v)); return KVAPI_OK; }
    // The frequency is cut to whole MHz in the log: 474.7 appears as 474.
    KVAPI_RESULT SetFineLevel(int w, int v, int g, int f, int g2, double mhz) override
    {
        Note("Fine " + N(w) + " " + N(v) + " " + N(g) + " " + N(f) + " " + N(g2) + " " + N(int64_t(mhz)));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetIqCorrection(uint8_t on, int a, int b, int c, int d) override
    {
        Note("Iq " + N(on) + " " + N(a) + " " + N(b) + " " + N(c) + " " + N(d));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetModReg84Hi(uint8_t flag, int value) override
    {
        Note("Select " + N(flag) + " " + N(value));
        return KVAPI_OK;
    }
    // A fixed answer that the InternalOperations test recognises as coming from the HAL.
    KVAPI_RESULT GetHwInfo(int* v) override
    {
        *v = 77;
        return KVAPI_OK;
    }
};

/// A classic port with a recording HAL and the hardware description attach would read.
class ModOutpHalChannel : public ModOutpChannel
{
public:
    // Skips attaching: it sets the HAL, the type number and the frequency limits directly. The
    // remaining hardware fields are opened by the using-declarations, and each test sets the ones
    // it needs.
    explicit ModOutpHalChannel(int type) : ModOutpChannel(0)
    {
        auto hal = std::make_unique<ModOutpRecordingHal>();
        // The raw pointer is for reading the log; m_Link owns the HAL, so the pointer lasts as
        // long as the HAL stays there.
        m_Hal = hal.get();
        m_Link.m_Hal = std::move(hal);
        m_Link.m_TypeNumber = type;
        // Limits in MHz. 15 to 1000 is the absolute range and 47 to 862 the specified one;
        // RfControlRanges depends on the gap between them.
        m_FreqAbsMin = 15;
        m_FreqAbsMax = 1000;
        m_FreqMin = 47;
        m_FreqMax = 862;
    }
    std::vector<std::string> Take() { return std::exchange(m_Hal->m_Calls, {}); }
    // Adds to the capabilities already present, so the tests can call it once for each entry of a
    // vector.
    void SetCaps(std::initializer_list<int> caps)
    {
        for (int c : caps)
            m_Link.m_Caps.OrAssign(KvCaps::FromIndex(c));
    }
    ModOutpRecordingHal* m_Hal;
    using ModOutpChannel::m_HasAdjLevel;
    using ModOutpChannel::m_HasVga;
    using ModOutpChannel::m_OneAttn;
    using ModOutpChannel::m_RfPllKind;
    using ModOutpChannel::m_SymSampGen;
    using ModOutpChannel::m_TwoAttn;
    using ModOutpChannel::ProgramOutputLevel;
    using ModOutpChannel::m_HasHwSelect;
    using ModOutpChannel::m_UseAd9129;
    using ModOutpChannel::m_ThreeAttn;
    using ModOutpChannel::m_FwVariant1Level;
    using ModOutpChannel::m_CompTables;
    using ModOutpChannel::m_MainCompTable;
};

using ModOutpCalls = std::vector<std::string>;

} // namespace

TEST(ModOutpChannelHal, SampleClockPerGeneratorDesign)
{
    // Words worked out by hand: (r << shift) / reference.
    const struct
    {
        int gen;
        // For 934 the word is rate x 2^(31 + octave) / 100,000,000, cut to an integer. 22,500,000
        // at octave 1 gives 966367641.6 and so 966367641. One hertz more drops to octave 0 and
        // gives 483183842, about half, since the octave makes up the factor of two.
        int64_t rate;
        // Doubles the rate on the 934 only: 11,250,001 is programmed as 22,500,002. On the 986
        // both settings give the same word.
        bool twice;
        ModOutpCalls calls;
    } cases[] = {
        {934, 22500000, false, {"Octave 1", "Word 966367641", "Stage 2"}},
        {934, 22500001, false, {"Octave 0", "Word 483183842", "Stage 1"}},
        {934, 11250001, true, {"Octave 0", "Word 483183863", "Stage 1"}},
        {934, 175783, false, {"Octave 8", "Word 966377262", "Stage 3"}},
        {986, 6875000, false, {"Word 590558003"}},
        {986, 6875000, true, {"Word 590558003"}},
        {972, 6875000, false, {"Word 1640438897"}},
        {929, 6875000, false, {"Word 1342177280"}},
        {5238, 6875000, false, {"Octave 2", "Word2 944892805", "Stage 3"}},
        {4711, 6875000, false, {}},
    };
    // A fresh channel for each row, so no octave or rate carries over. Design 4711 is not known:
    // nothing is programmed, yet the call succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gen) + " " + std::to_string(c.rate));
        ModOutpHalChannel ch(100);
        ch.m_SymSampGen = c.gen;
        ASSERT_EQ(ch.ProgramSampleRate(KvFraction(c.rate, 1), c.twice), KVAPI_OK);
        EXPECT_EQ(ch.Take(), c.calls);
        // The rate is reported as it was asked for, without the doubling, and even when nothing
        // was programmed.
        EXPECT_EQ(ch.HwSampleRate().Round(), c.rate);
    }
}

TEST(ModOutpChannelHal, RfSynthesiserKinds)
{
    const struct
    {
        // Kind 1 counts the frequency in steps of 200 kHz: 474 MHz is N = 2370. Type 934 splits
        // that by 32, as 74 x 32 + 2, and type 100 by 8, as 296 x 8 + 2. At 474.1 MHz N is 2370.5,
        // which rounds up to 2371, so only the first number changes to 3.
        int kind, type;
        double hz;
        ModOutpCalls calls;
    } cases[] = {
        {1, 934, 474e6, {"AB 2 74"}},
        {1, 100, 474e6, {"AB 2 296"}},
        {1, 100, 474.1e6, {"AB 3 296"}},  // N = 2371
        {2, 100, 474e6, {"NR 2 296 80"}},       // exact at R = 80: one candidate
        {3, 100, 474e6, {"Frac 105 7 8"}},      // (105 + 7/8) x 16 - 1220
        {4, 100, 474e6, {"Frac 47 2 5"}},       // (47 + 2/5) x 10
        {0, 100, 474e6, {}},
        {6, 100, 474e6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.hz));
        ModOutpHalChannel ch(c.type);
        ch.m_RfPllKind = c.kind;
        // Kinds 0 and 6 program nothing but still return KVAPI_OK, so the log is the only way to
        // tell them from a programmed synthesiser.
        ASSERT_EQ(ch.ProgramRfFrequency(c.hz), KVAPI_OK);
        EXPECT_EQ(ch.Take(), c.calls);
    }
}

// KVAPI_E_INVALID_RATE has two meanings here. Outside the absolute range nothing happens; between
// the two ranges the frequency is programmed and stored, and the code only warns that it is out of
// specification.
TEST(ModOutpChannelHal, RfControlRanges)
{
    ModOutpHalChannel ch(100);
    ch.m_RfPllKind = 1;
    double hz = 0;
    int locked = 0;
    // Below the absolute range: refused, nothing programmed or stored.
    EXPECT_EQ(ch.SetRfControl(14e6), KVAPI_E_INVALID_RATE);
    EXPECT_TRUE(ch.Take().empty());
    EXPECT_EQ(ch.SetRfControl(15e6), KVAPI_E_INVALID_RATE);  // at the absolute minimum, below the range
    // 15 MHz is N = 75 in steps of 200 kHz, that is 9 x 8 + 3.
    EXPECT_EQ(ch.Take(), ModOutpCalls{"AB 3 9"});
    EXPECT_EQ(ch.SetRfControl(474e6), KVAPI_OK);
    EXPECT_EQ(ch.Take().size(), 1u);
    // Above the specified range but inside the absolute one: programmed and stored.
    EXPECT_EQ(ch.SetRfControl(900e6), KVAPI_E_INVALID_RATE);
    // 900 MHz is N = 4500, that is 562 x 8 + 4.
    EXPECT_EQ(ch.Take(), ModOutpCalls{"AB 4 562"});
    // With kind 0 the query reports a lock, so what remains to check is the stored frequency: 900
    // MHz was kept in spite of the error it returned.
    ch.m_RfPllKind = 0;
    ASSERT_EQ(ch.GetRfControl(&hz, &locked), KVAPI_OK);
    EXPECT_EQ(hz, 900e6);
    EXPECT_EQ(locked, 1);
}

// SetSnr takes the ratio in tenths of a dB and turns it into a coarse step and a fine amplitude.
// Refused calls must leave the log empty.
TEST(ModOutpChannelHal, NoiseSteps)
{
    const struct
    {
        int type;
        std::vector<int> caps;
        // Mode 0 switches the noise off, 1 needs CAP_SNR and 2 needs CAP_SNR_GAUSSIAN as well. The
        // offset of the first formula is trunc(-12.5) = -12, so 200 becomes 188 and 100 becomes
        // 88. For type 934, 247 is 4 x 60 + 7: the 4 makes the step 6 - 4 = 2 and the remaining 7
        // sets the amplitude.
        int mode, snr;
        KVAPI_RESULT result;
        ModOutpCalls calls;
    } cases[] = {
        {100, {CAP_SNR}, 0, 0, KVAPI_OK, {"Noise 0 255"}},
        // x = 200 + trunc((-4.3 + 3) x 10 + 0.5) = 188; step 91 / 60 = 1; exp(447 / 86)
        {100, {CAP_SNR}, 1, 200, KVAPI_OK, {"Noise 1 180"}},
        {100, {CAP_SNR}, 1, 301, KVAPI_E_INVALID_ARG, {}},
        // x = 88: step 191 / 60 = 3, exp(427 / 86)
        {100, {CAP_SNR, CAP_SNR_GAUSSIAN}, 2, 100, KVAPI_OK, {"NoiseType 2", "Noise 3 143"}},
        {100, {CAP_SNR}, 2, 100, KVAPI_E_NOT_SUPPORTED, {}},
        {100, {CAP_SNR}, 3, 100, KVAPI_E_INVALID_MODE, {}},
        {100, {}, 1, 100, KVAPI_E_NOT_SUPPORTED, {}},
        // 934: 200 + 47 (correction) = 247; step 6 - 4; 2^(-7/60) x 255
        {934, {CAP_SNR}, 1, 200, KVAPI_OK, {"Noise 2 235"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " mode " + std::to_string(c.mode) + " snr " + std::to_string(c.snr));
        ModOutpHalChannel ch(c.type);
        // An initializer list cannot be built from a vector, so the capabilities are added one by
        // one.
        for (int cap : c.caps)
            ch.SetCaps({cap});
        EXPECT_EQ(ch.SetSnr(c.mode, c.snr), c.result);
        EXPECT_EQ(ch.Take(), c.calls);
    }
}

// Covers both selectors: 0 sets the output mode and 256 the spectrum inversion; selector 7 is
// refused.
TEST(ModOutpChannelHal, RfOutputModes)
{
    const struct
    {
        std::vector<int> caps;
        // For selector 0, value 1 needs CAP_MUTE. Values 2 to 4 need CAP_CW and are programmed as
        // one more, "Mode 3" to "Mode 5". Value 2 also works with only CAP_MUTE, where it gives
        // the same calls as mute; value 3 has no such fallback. The inversion needs no capability.
        int selector, value;
        KVAPI_RESULT result;
        ModOutpCalls calls;
    } cases[] = {
        {{}, 0, 0, KVAPI_OK, {"Mode 0", "Switch 0 0"}},
        {{CAP_MUTE}, 0, 1, KVAPI_OK, {"Mode 0", "Switch 1 1"}},
        {{}, 0, 1, KVAPI_E_NOT_SUPPORTED, {}},
        {{CAP_CW}, 0, 2, KVAPI_OK, {"Mode 3", "Switch 0 0"}},
        {{CAP_MUTE}, 0, 2, KVAPI_OK, {"Mode 0", "Switch 1 1"}},
        {{CAP_CW}, 0, 3, KVAPI_OK, {"Mode 4", "Switch 0 0"}},
        {{CAP_CW}, 0, 4, KVAPI_OK, {"Mode 5", "Switch 0 0"}},
        {{CAP_MUTE}, 0, 3, KVAPI_E_NOT_SUPPORTED, {}},
        {{CAP_CW}, 0, 5, KVAPI_E_INVALID_MODE, {}},
        {{CAP_CW}, 7, 0, KVAPI_E_NOT_SUPPORTED, {}},
        {{}, 256, 1, KVAPI_OK, {"Inv 1"}},
        {{}, 256, 0, KVAPI_OK, {"Inv 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.selector) + " " + std::to_string(c.value));
        ModOutpHalChannel ch(100);
        for (int cap : c.caps)
            ch.SetCaps({cap});
        EXPECT_EQ(ch.SetRfModeItem(c.selector, c.value), c.result);
        EXPECT_EQ(ch.Take(), c.calls);
    }
}

TEST(ModOutpChannelHal, LevelSplitOverAttenuators)
{
    // 10 dB below the maximum, no calibration: 20 half-dB steps; unknown data mode: scale -1.
    const struct
    {
        bool one, two, vga;
        // How far the level lies below the maximum, in tenths of a dB: 100 is 10 dB or 20 half-dB
        // steps. Two attenuators share them as 9 + 11. For 400 the 80 steps exceed what is there,
        // so the pair stops at 15 and 63 and the single one at 63.
        int below;
        // The Vga value counts in tenths as well: -100 x 2.80371 is -280.371, and 825.34 - 280.371
        // + 0.5 = 545.469 is cut to 545. With no attenuator and no VGA only the digital scale and
        // level are set.
        ModOutpCalls calls;
    } cases[] = {
        {false, true, false, 100, {"Scale 1", "Level -1", "Attn2 9 11"}},
        {false, true, false, 30, {"Scale 1", "Level -1", "Attn2 6 0"}},
        {false, true, false, 400, {"Scale 1", "Level -1", "Attn2 15 63"}},
        {true, false, false, 100, {"Scale 1", "Level -1", "Attn 20"}},
        {true, false, false, 400, {"Scale 1", "Level -1", "Attn 63"}},
        // -10 dB x 2.80371 + 825.34 + 0.5
        {false, false, true, 100, {"Scale 1", "Level -1", "Vga 545"}},
        {false, false, false, 100, {"Scale 1", "Level -1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.below));
        ModOutpHalChannel ch(100);
        ch.m_OneAttn = c.one;
        ch.m_TwoAttn = c.two;
        ch.m_HasVga = c.vga;
        // The second argument is the maximum, so the first is that maximum less the row's
        // distance.
        ASSERT_EQ(ch.ProgramOutputLevel(-100 - c.below, -100, 1.0, 474.0), KVAPI_OK);
        EXPECT_EQ(ch.Take(), c.calls);
    }
}

// The 5394's level through its own DAC: the step D split over the three attenuators, the
// digital gain for the rest; firmware variant 1 hands the fine-level setting over instead.
TEST(ModOutpChannelHal, LevelThroughThe5394Dac)
{
    using Points = std::vector<FreqCompTable::Point>;
    // The letters in the rows fit together as D = Q + P - A + 6, where P is 27 plus one for each
    // 0.5 dB below the maximum. "Attn3" lists A, F and G2, and F + G2 = D as long as D is at most
    // 126. The gain is 10^(B / 20) x 2^31, so B = 0 gives 2147483648.
    const struct
    {
        const char* what;
        bool variant1;
        // In tenths of a dB, so -103 is 0.3 dB down. That is less than one 0.5 dB step, so P stays
        // 27 and the digital gain takes the whole 0.3 dB.
        int level;  // the maximum is -100
        double mhz, factor;
        // Table values are in hundredths of a dB: 125 stands for U = 1.25. An empty table gives U
        // = 0 and so A = 6.
        Points main;  // the one-dimensional table (U)
        Points comp;  // one two-dimensional table (N)
        // The comparison includes the order: the RF switch is turned on last, after the
        // attenuators, the level and the gain. With variant 1 a single "Fine" call replaces all
        // four.
        ModOutpCalls calls;
    } cases[] = {
        // A = 6, P = 27 + 100 / 5 = 47, D = 47: E 47, F 35, G2 12; B = -(1000 + 1350 - 2350) / 100 = 0.
        {"10 dB down", false, -200, 474, 1, {}, {}, {"Attn3 6 35 12", "Level 56", "Gain 2147483648", "RfSwitch 1"}},
        // R = -100, P = 27, D = 27 on the first attenuator; B = -0.3 dB: trunc(10^-0.015 x 2^31).
        {"0.3 dB down", false, -103, 474, 1, {}, {}, {"Attn3 6 27 0", "Level 56", "Gain 2074578465", "RfSwitch 1"}},
        // P = 107, D = 107: F = D - 63 beside G2 63.
        {"40 dB down", false, -500, 474, 1, {}, {}, {"Attn3 6 44 63", "Level 56", "Gain 2147483648", "RfSwitch 1"}},
        // P = 167, D = 167 caps at E 126: A = 6 + 41 = 47, G limited to 40.
        {"70 dB down", false, -800, 474, 1, {}, {}, {"Attn3 40 63 63", "Level 56", "Gain 2147483648", "RfSwitch 1"}},
        // U = 1.25: -2.5 moves away from zero to -3, A = 3; N = -1 dB: Q = 2; D = 2 + 27 - 3 + 6 = 32;
        // B = -1 + 1 - 0.3.
        {"calibrated", false, -103, 474, 1, {{474, 125}}, {{474, -100}},
         {"Attn3 3 32 0", "Level 56", "Gain 2074578465", "RfSwitch 1"}},
        // 1200 MHz lies in the DAC band 1000-1400: the window keeps to 1100 and 1300, U = 1
        // (the quadratic over 900-1300 would give 0.125), A = 4, D = 29.
        {"inside the band", false, -103, 1200, 1, {{900, 800}, {1100, 100}, {1300, 100}, {1500, 0}}, {},
         {"Attn3 4 29 0", "Level 56", "Gain 2074578465", "RfSwitch 1"}},
        // Variant 1: U = 10.8 -> -21.6 -> A = 0; P = 5, D = 11; V = 10^((5.5 + 3.52 - 5.7) / 20),
        // W = 0.5 x 10^(-0.3 / 20), both x 65536.
        {"variant 1", true, -103, 474.7, 0.5, {}, {}, {"Fine 31655 96046 0 11 0 474"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModOutpHalChannel ch(5394);
        ch.m_ThreeAttn = true;
        ch.m_FwVariant1Level = c.variant1;
        ch.m_MainCompTable.m_Points = c.main;
        // Fills the tables directly, as no attach reads them here. A two-dimensional table is
        // created only for rows that have one, so the others run with no table at all.
        if (!c.comp.empty()) {
            ch.m_CompTables.resize(1);
            ch.m_CompTables[0].m_Points = c.comp;
        }
        ASSERT_EQ(ch.ProgramOutputLevel(c.level, -100, c.factor, c.mhz), KVAPI_OK);
        EXPECT_EQ(ch.Take(), c.calls);
    }
}

} // namespace Kvapi

#include "Modulation/PhaseNoiseChannel.h"

namespace Kvapi {

namespace {

class PhaseNoiseTestHal : public ModOutpRecordingHal
{
public:
    // Tests change this in the middle of a run to act as a device whose sample clock has moved.
    int m_ClockMhz = 1600;
    KVAPI_RESULT GetSampleClockMhz(int* mhz) override
    {
        *mhz = m_ClockMhz;
        return KVAPI_OK;
    }
    // The word has a whole part and a fraction, logged as "i n/d", so the exact remainder can be
    // checked and not just a rounded word.
    KVAPI_RESULT SetRateNco(int mode, uint32_t i, uint32_t n, uint32_t d) override
    {
        Note("Nco " + N(mode) + " " + N(i) + " " + N(n) + "/" + N(d));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetTxOutputEnable(int on) override { Note("Out " + N(on)); return KVAPI_OK; }
    KVAPI_RESULT SetTxControl(int s) override { Note("Tx " + N(s)); return KVAPI_OK; }
    KVAPI_RESULT TxWrite(const uint8_t*, int length, int* count) override
    {
        Note("Write " + N(length));
        // The whole length is reported as taken, so the channel has no partial write to continue.
        // The count may be null.
        if (count != nullptr)
            *count = length;
        return KVAPI_OK;
    }
};

class PhaseNoiseTestChannel : public PhaseNoiseChannel
{
public:
    // Sets by hand what an attach would fill in: the source range of 1 to 20 MHz and the idle
    // state.
    explicit PhaseNoiseTestChannel(int gen) : PhaseNoiseChannel(0)
    {
        auto hal = std::make_unique<PhaseNoiseTestHal>();
        m_Hal = hal.get();
        m_Link.m_Hal = std::move(hal);
        m_SymSampGen = gen;
        m_SampRateSrcMin = 1000000;
        m_SampRateSrcMax = 20000000;
        // Stands for a rate that was never set; the first row of RateRefusals relies on it being
        // refused when the channel leaves idle.
        m_SampleRate = KvFraction(-1, 1);
        m_TxControl = 1;
    }
    std::vector<std::string> Take() { return std::exchange(m_Hal->m_Calls, {}); }
    int State() const { return m_TxControl; }
    PhaseNoiseTestHal* m_Hal;
};

} // namespace

TEST(PhaseNoiseChannelTest, RateNcoAtBothSampleClocks)
{
    // 16 x 10 MHz / clock x 2^31: 214748364 + 4/5 at 1600 MHz, 143165576 + 8/15 at 2400.
    PhaseNoiseTestChannel ch(5394);
    // 20000000 / 2 is 10 MHz, given as an unreduced fraction on purpose, so the result must not
    // depend on the form of the rate.
    ASSERT_EQ(ch.SetSampleRate(KvFraction(20000000, 2)), KVAPI_OK);
    EXPECT_TRUE(ch.Take().empty());  // idle: stored only
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    // Going from 1 to 3 passes through 2. The rate is programmed first, and the output is enabled
    // only between the two control steps.
    EXPECT_EQ(ch.Take(), (ModOutpCalls{"Nco 0 214748364 4/5", "Out 0", "Tx 2", "Out 1", "Tx 3"}));
    const uint8_t data[8] = {};
    ASSERT_EQ(ch.Write(data, 8), KVAPI_OK);
    // The clock is the same as at the start, so the write goes out with no NCO call before it.
    EXPECT_EQ(ch.Take(), ModOutpCalls{"Write 8"});
    // A changed clock is reprogrammed before the next write.
    ch.m_Hal->m_ClockMhz = 2400;
    ASSERT_EQ(ch.Write(data, 8), KVAPI_OK);
    EXPECT_EQ(ch.Take(), (ModOutpCalls{"Nco 0 143165576 8/15", "Write 8"}));
    EXPECT_EQ(ch.ClockMhz(), 2400);
    // Outside idle a new rate is checked and programmed at once.
    EXPECT_EQ(ch.SetSampleRate(KvFraction(20000001, 1)), KVAPI_E_INVALID_SAMPRATE);
    EXPECT_TRUE(ch.Take().empty());
    EXPECT_EQ(ch.SetSampleRate(KvFraction(20000000, 1)), KVAPI_OK);
    EXPECT_EQ(ch.Take().size(), 1u);
}

// In idle SetSampleRate accepts any rate, even one with a zero denominator. The range is checked
// when SetTxControl leaves idle, so the errors appear there.
TEST(PhaseNoiseChannelTest, RateRefusals)
{
    const struct
    {
        int gen;
        bool set;
        KvFraction rate;
        KVAPI_RESULT result;
        // For 5394 the three calls are the NCO word, "Out 0" and "Tx 2". The 5238 makes only the
        // last two, since its rate is not programmed. A refusal makes none.
        size_t calls;
    } cases[] = {
        {5394, false, KvFraction(-1, 1), KVAPI_E_INVALID_SAMPRATE, 0},  // never set
        {5394, true, KvFraction(999999, 1), KVAPI_E_INVALID_SAMPRATE, 0},
        {5394, true, KvFraction(1000000, 1), KVAPI_OK, 3},
        {5394, true, KvFraction(20000000, 1), KVAPI_OK, 3},
        {5394, true, KvFraction(5, 0), KVAPI_E_INVALID_SAMPRATE, 0},
        {5238, true, KvFraction(5000000, 1), KVAPI_OK, 2},  // compared, not programmed
        {5238, true, KvFraction(50000000, 1), KVAPI_E_INVALID_SAMPRATE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gen) + " " + std::to_string(c.rate.m_num) + "/" + std::to_string(c.rate.m_den));
        PhaseNoiseTestChannel ch(c.gen);
        if (c.set) {
            ASSERT_EQ(ch.SetSampleRate(c.rate), KVAPI_OK);
        }
        EXPECT_EQ(ch.SetTxControl(2), c.result);
        EXPECT_EQ(ch.Take().size(), c.calls);
        // A refused start leaves the channel idle; state 2 is reached only on success.
        EXPECT_EQ(ch.State(), c.result == KVAPI_OK ? 2 : 1);
    }
    PhaseNoiseTestChannel ch(5394);
    int v = 0;
    EXPECT_EQ(ch.GetModLimit(1, &v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.GetModLimit(4, &v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetTsRateBps(1000), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetTxPolarity(0), KVAPI_E_NOT_SUPPORTED);
}

} // namespace Kvapi

#include "Modulation/ModConstellations.h"

namespace Kvapi {

// The builders take n as the capacity of the buffer and return the number of points in it. It
// therefore has to be set again before each call that needs more room than the last result.
TEST(ModConstellations, BuildersScaleRoundAndInvert)
{
    // 280 entries is exactly what the S2 table needs, the largest one built here.
    std::vector<ModPointPair> t(280);
    int n = 3;
    EXPECT_EQ(BuildQpskTable(t.data(), n, 1.0, false), KVAPI_E_BUF_TOO_SMALL);
    n = 4;
    ASSERT_EQ(BuildQpskTable(t.data(), n, 1.0, false), KVAPI_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(t[1].m_First, 18147);
    EXPECT_EQ(t[1].m_Second, -18147);
    ASSERT_EQ(BuildQpskTable(t.data(), n, 1.0, true), KVAPI_OK);
    EXPECT_EQ(t[1].m_First, -18147);

    n = 280;
    ASSERT_EQ(BuildQamTable(2, t.data(), n, 1.0, false), KVAPI_OK);
    ASSERT_EQ(n, 16);
    // The four levels of a 16-point table are one third of full scale and full scale, each with
    // both signs. 10922.33 rounds to 10922.
    EXPECT_EQ(t[0].m_First, 10922);  // 32767 / 3
    EXPECT_EQ(t[0].m_Second, 10922);
    EXPECT_EQ(t[4].m_First, 10922);
    EXPECT_EQ(t[4].m_Second, -10922);
    EXPECT_EQ(t[15].m_First, -32767);
    EXPECT_EQ(t[15].m_Second, -32767);
    // Saved because the next build overwrites t. Inversion then shows as the two coordinates of
    // each point changing places.
    const std::vector<ModPointPair> plain(t.begin(), t.begin() + 16);
    n = 280;
    ASSERT_EQ(BuildQamTable(2, t.data(), n, 1.0, true), KVAPI_OK);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(t[size_t(i)].m_First, plain[size_t(i)].m_Second) << i;
        EXPECT_EQ(t[size_t(i)].m_Second, plain[size_t(i)].m_First) << i;
    }
    const struct { int kind, points; } sizes[] = {{1, 4}, {3, 32}, {4, 64}, {5, 128}, {6, 256}, {0, 256}};
    for (const auto& s : sizes) {
        n = 280;
        ASSERT_EQ(BuildQamTable(s.kind, t.data(), n, 0.5, false), KVAPI_OK) << s.kind;
        EXPECT_EQ(n, s.points) << s.kind;
        // The outermost coordinate is gain x 32767 in every kind.
        int top = 0;
        // Finds the largest coordinate in the table. With a gain of 0.5 it is 16383.5, which
        // rounds up to 16384.
        for (int i = 0; i < n; ++i)
            top = std::max({top, std::abs(t[size_t(i)].m_First), std::abs(t[size_t(i)].m_Second)});
        EXPECT_EQ(top, 16384) << s.kind;
    }
    // One entry short of 256. The refusal must leave n alone, so the caller does not take it for a
    // point count.
    n = 255;
    EXPECT_EQ(BuildQamTable(6, t.data(), n, 1.0, false), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(n, 255);

    n = 280;
    ASSERT_EQ(BuildLevelPairTable(4, t.data(), n, 1.0, false), KVAPI_OK);
    ASSERT_EQ(n, 256);
    EXPECT_EQ(t[0].m_First, 0);
    // The index holds two 4-bit halves, the upper for the first coordinate and the lower for the
    // second. In 0x4B the 4 gives -32767 and the B gives 32767.
    EXPECT_EQ(t[0x44].m_First, -32767);
    EXPECT_EQ(t[0x44].m_Second, -32767);
    EXPECT_EQ(t[0x4B].m_First, -32767);
    EXPECT_EQ(t[0x4B].m_Second, 32767);
    n = 280;
    ASSERT_EQ(BuildLevelPairTable(1, t.data(), n, 1.0, false), KVAPI_OK);
    EXPECT_EQ(t[0].m_First, -32767);
    EXPECT_EQ(t[1].m_Second, -28398);  // -13 / 15 x 32767

    // One entry less than the S2 table needs, to meet the size check at its edge.
    n = 279;
    EXPECT_EQ(BuildS2ConstellationTable(t.data(), n, 1.0, false, 1), KVAPI_E_BUF_TOO_SMALL);
    n = 280;
    ASSERT_EQ(BuildS2ConstellationTable(t.data(), n, 1.0, false, 1), KVAPI_OK);
    EXPECT_EQ(n, 280);
    int top = 0;
    for (const auto& p : t)
        top = std::max({top, std::abs(p.m_First), std::abs(p.m_Second)});
    EXPECT_EQ(top, 32767);
    // Keeps the first eight points before t is overwritten; the short builder must give the same
    // first coordinates from a buffer of just eight.
    const std::vector<ModPointPair> all(t.begin(), t.begin() + 8);
    n = 8;
    ASSERT_EQ(BuildS2FirstPointsTable(t.data(), n, 1.0, false), KVAPI_OK);
    EXPECT_EQ(n, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(t[size_t(i)].m_First, all[size_t(i)].m_First) << i;
}

namespace {

/// A classic port whose HAL answers table properties, possibly with counts that lie.
class ModOutpTableHal : public ModOutpRecordingHal
{
public:
    // Tables by property name. A name that is not in the map answers KVAPI_E_NOT_FOUND.
    std::map<std::string, std::vector<KvTableEntry>> m_Tables;
    int m_LieBy = 0;  // entries the reply claims beyond the buffer
    // Counts each call, including failed ones, so a test can tell a retry from a refusal at the
    // first answer.
    int m_Reads = 0;
    KVAPI_RESULT GetTableProperty(const KvHalPropKey&, const char* name, int capacity, KvTableEntry* entries,
                                  int* count) override
    {
        ++m_Reads;
        const auto it = m_Tables.find(name);
        if (it == m_Tables.end())
            return KVAPI_E_NOT_FOUND;
        // The count is reported even when the buffer is too small, which is how the channel learns
        // how far to grow. When lying, the claim is measured against the buffer just offered, so a
        // larger buffer is again too small.
        const int n = int(it->second.size());
        // A lying device claims more than any buffer it is given.
        *count = m_LieBy > 0 ? capacity + m_LieBy : n;
        if (*count > capacity)
            return KVAPI_E_BUF_TOO_SMALL;
        for (int i = 0; i < n; ++i)
            entries[i] = it->second[size_t(i)];
        return KVAPI_OK;
    }
    KVAPI_RESULT LoadFilter(int filter, const int* coefs, int count) override
    {
        std::string s = "Filter " + N(filter);
        for (int i = 0; i < count; ++i)
            s += " " + N(coefs[i]);
        Note(s);
        return KVAPI_OK;
    }
    KVAPI_RESULT SetRollOff(int v) override { Note("RollOff " + N(v)); return KVAPI_OK; }
};

class ModOutpTableChannel : public ModOutpChannel
{
public:
    ModOutpTableChannel() : ModOutpChannel(0)
    {
        auto hal = std::make_unique<ModOutpTableHal>();
        m_Hal = hal.get();
        m_Link.m_Hal = std::move(hal);
        m_Link.m_TypeNumber = 100;
    }
    void SetCaps(std::initializer_list<int> caps)
    {
        for (int c : caps)
            m_Link.m_Caps.OrAssign(KvCaps::FromIndex(c));
    }
    // Puts the index in the first word and the coefficient in the third, where the filter code
    // reads it: {4, 5, 6} gives an entry {1, 0, 5, 0} in the middle.
    static std::vector<KvTableEntry> Taps(std::initializer_list<int> coefs)
    {
        std::vector<KvTableEntry> t;
        int i = 0;
        for (int c : coefs)
            t.push_back({{i++, 0, c, 0}});
        return t;
    }
    std::vector<std::string> Take() { return std::exchange(m_Hal->m_Calls, {}); }
    ModOutpTableHal* m_Hal;
    using ModOutpChannel::m_IqCapable;
    using ModOutpChannel::ReadPropertyTable;
    using ModOutpChannel::m_TableBuf;
};

} // namespace

// LoadFilterTables reads one table per roll-off that the capabilities call for and files it under
// a code.
TEST(ModOutpChannelFilters, RollOffTablesByCapability)
{
    ModOutpTableChannel ch;
    ch.SetCaps({CAP_ROLLOFF, CAP_TX_ATSC, CAP_TX_DTMB});
    ch.m_Hal->m_Tables["MOD_ROLLOFF_NONE"] = ModOutpTableChannel::Taps({1, 2});
    ch.m_Hal->m_Tables["MOD_ROLLOFF_11_5PCT"] = ModOutpTableChannel::Taps({3});
    ch.m_Hal->m_Tables["MOD_ROLLOFF_5PCT"] = ModOutpTableChannel::Taps({4, 5, 6});
    ASSERT_EQ(ch.LoadFilterTables(), KVAPI_OK);
    std::vector<int> codes;
    for (const auto& [code, items] : ch.RollOffFilters())
        codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<int>{0, 2, 4}));
    // Code 2 has three coefficients, which identifies it as the 5PCT table, the only one of that
    // length.
    EXPECT_EQ(ch.RollOffFilters().at(2).size(), 3u);
    EXPECT_EQ(ch.RollOffFilters().at(2)[1].m_Value, 5);

    // A capability whose table is missing fails the load.
    ch.SetCaps({CAP_TX_QAMA});
    EXPECT_EQ(ch.LoadFilterTables(), KVAPI_E_NOT_FOUND);

    // Without ROLLOFF only a low-pass table, and only on an IQ port.
    ModOutpTableChannel iq;
    iq.m_Hal->m_Tables["MOD_ROLLOFF_NONE"] = ModOutpTableChannel::Taps({1});
    iq.m_Hal->m_Tables["MOD_LOWPASS_0_754"] = ModOutpTableChannel::Taps({7});
    iq.m_Hal->m_Tables["MOD_LOWPASS_0_850"] = ModOutpTableChannel::Taps({8});
    ASSERT_EQ(iq.LoadFilterTables(), KVAPI_OK);
    EXPECT_TRUE(iq.RollOffFilters().empty());
    // Until this flag is set the load succeeds with an empty result, although tables are on offer.
    // Afterwards just one of the two low-pass tables is loaded, under code 14.
    iq.m_IqCapable = true;
    ASSERT_EQ(iq.LoadFilterTables(), KVAPI_OK);
    ASSERT_EQ(iq.RollOffFilters().size(), 1u);
    EXPECT_EQ(iq.RollOffFilters().begin()->first, 14);
}

TEST(ModOutpChannelFilters, TableReadsGrowOnceAndNeverPastTheBuffer)
{
    ModOutpTableChannel ch;
    // 100 entries are more than the first buffer holds: the first read only reports the size and
    // the second one, into the grown buffer, fetches the data.
    ch.m_Hal->m_Tables["T"] = {};
    for (int i = 0; i < 100; ++i)
        ch.m_Hal->m_Tables["T"].push_back({{i, 0, 1000 + i, 0}});
    int count = 0;
    ASSERT_EQ(ch.ReadPropertyTable("T", count), KVAPI_OK);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(ch.m_Hal->m_Reads, 2);
    EXPECT_EQ(ch.m_TableBuf[99].m_word[2], 1099);
    // A device that claims more every time: one retry, then refused.
    ch.m_Hal->m_Reads = 0;
    ch.m_Hal->m_LieBy = 5;
    EXPECT_EQ(ch.ReadPropertyTable("T", count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(ch.m_Hal->m_Reads, 2);
    // A failed read sets the count to 0, so the 100 from the earlier read cannot be mistaken for
    // valid entries.
    EXPECT_EQ(count, 0);
    // A claim this large is refused at once, without growing the buffer, so only one read is made.
    ch.m_Hal->m_LieBy = 1 << 20;  // a count no buffer is grown to
    ch.m_Hal->m_Reads = 0;
    EXPECT_EQ(ch.ReadPropertyTable("T", count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(ch.m_Hal->m_Reads, 1);
    EXPECT_EQ(ch.ReadPropertyTable("missing", count), KVAPI_E_NOT_FOUND);
}

TEST(ModOutpChannelFilters, RollOffChoiceAtStart)
{
    // A fixed filter: DVB-S needs the 35% code, a J.83 QAM in data mode 3 gets its roll-off.
    {
        ModOutpTableChannel ch;
        ASSERT_EQ(ch.Pars().SetModControl(0, -1, -1, -1, nullptr), KVAPI_OK);
        EXPECT_EQ(ch.ProgramRollOffFilter(), KVAPI_OK);
        KvDvbS2ModPars s2;
        s2.Init();
        // With no table loaded and a fixed filter a different roll-off cannot be provided, so the
        // call fails instead of sending with the wrong shape.
        s2.m_RollOff = 0x600;  // 20%
        ASSERT_EQ(ch.Pars().SetModControl(32, -1, -1, -1, &s2), KVAPI_OK);
        EXPECT_EQ(ch.ProgramRollOffFilter(), KVAPI_E_UNSUP_ROLLOFF);
        ASSERT_EQ(ch.Pars().SetModControl(8, 2, -1, -1, nullptr), KVAPI_OK);
        ch.Pars().m_HwDataMode = 3;
        // Drops whatever was noted so far, since the next comparison expects exactly one entry.
        ch.Take();
        EXPECT_EQ(ch.ProgramRollOffFilter(), KVAPI_OK);
        EXPECT_EQ(ch.Take(), ModOutpCalls{"RollOff 7"});
    }
    // Custom coefficients, scaled by 1024 half away from zero.
    ModOutpTableChannel ch;
    ch.SetCaps({CAP_ROLLOFF, CAP_TX_QAMA});
    ch.m_Hal->m_Tables["MOD_ROLLOFF_NONE"] = ModOutpTableChannel::Taps({1, 2});
    ch.m_Hal->m_Tables["MOD_ROLLOFF_15PCT"] = ModOutpTableChannel::Taps({9, 8, 7});
    ASSERT_EQ(ch.LoadFilterTables(), KVAPI_OK);
    // Marks the port as having loadable filters, so the choice is now made among the tables read
    // above.
    ch.Pars().m_HwHasRollOff = true;
    ASSERT_EQ(ch.Pars().SetModControl(8, 2, -1, -1, nullptr), KVAPI_OK);
    ch.Take();
    // 0.5 x 1024 = 512, and 0.25 x 1024 = 256. The custom coefficients take precedence over the
    // loaded tables until they are switched off below.
    ASSERT_EQ(ch.SetCustomRollOff(true, {{0, 0.5}, {1, -0.5}, {2, 0.25}}), KVAPI_OK);
    EXPECT_EQ(ch.ProgramRollOffFilter(), KVAPI_OK);
    EXPECT_EQ(ch.Take(), ModOutpCalls{"Filter 0 512 -512 256"});
    ASSERT_EQ(ch.SetCustomRollOff(false, {}), KVAPI_OK);
    EXPECT_EQ(ch.ProgramRollOffFilter(), KVAPI_OK);
    // When the library shapes the signal itself, the NONE table is loaded so that it is not shaped
    // twice; otherwise the 15PCT table is. The test asks the parameters which case applies and
    // accepts only the matching one.
    const bool lib = ch.Pars().UsesLibShaping();
    EXPECT_EQ(ch.Take(), ModOutpCalls{lib ? "Filter 0 1 2" : "Filter 0 9 8 7"});
}

} // namespace Kvapi

#include "KvChannelInt.h"

namespace Kvapi {

// Runs the internal operations on a port that lacks them, on one that has them, and on a public
// object with no implementation behind it.
TEST(ModOutpChannelInt, InternalOperations)
{
    ModOutpHalChannel other(100);
    EXPECT_EQ(other.SetIqCorrection(true, 0, 0, 0, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(other.SetHwSelect(true, 3), KVAPI_E_NOT_SUPPORTED);
    int v = 0;
    EXPECT_EQ(other.GetHwInfo(4, &v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(other.SetRfControlInt(474000000, -2), KVAPI_E_NOT_SUPPORTED);
    // 1001 MHz is above the absolute limit of 1000. This port would refuse the operation anyway,
    // so the error shows that the range is checked before the support.
    EXPECT_EQ(other.SetRfControlInt(1001000000, -2), KVAPI_E_INVALID_RATE);  // above the absolute maximum
    EXPECT_TRUE(other.Take().empty());

    ModOutpHalChannel ch(5394);
    ch.m_UseAd9129 = ch.m_HasHwSelect = true;
    struct
    {
        // Each value must fit a signed 14-bit number and is passed on in two's complement: -1
        // becomes 16384 - 1 = 16383 and -8192 becomes 8192. 8192 and -8193 are each one step
        // outside, and then the HAL is not called.
        int a, b, c, d;
        KVAPI_RESULT result;
        ModOutpCalls calls;
    } const iq[] = {
        {0, 1, -1, 8191, KVAPI_OK, {"Iq 1 0 1 16383 8191"}},
        {-8192, 0, 0, 0, KVAPI_OK, {"Iq 1 8192 0 0 0"}},
        {8192, 0, 0, 0, KVAPI_E_INVALID_ARG, {}},
        {0, 0, 0, -8193, KVAPI_E_INVALID_ARG, {}},
    };
    for (const auto& c : iq) {
        EXPECT_EQ(ch.SetIqCorrection(true, c.a, c.b, c.c, c.d), c.result);
        EXPECT_EQ(ch.Take(), c.calls);
    }
    EXPECT_EQ(ch.SetHwSelect(true, 15), KVAPI_OK);
    // 16 is above the largest value, 15, and is refused even with the flag off. The log below
    // therefore holds only the first call.
    EXPECT_EQ(ch.SetHwSelect(false, 16), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.Take(), ModOutpCalls{"Select 1 15"});
    EXPECT_EQ(ch.GetHwInfo(3, &v), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(ch.GetHwInfo(4, &v), KVAPI_OK);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(ch.IqModQuery(1, 2, 3), KVAPI_E_NOT_SUPPORTED);  // 5807 only

    // The public extension without an implementation.
    KvOutpChannelInt pub;
    // A public object without an implementation answers KVAPI_E_NOT_ATTACHED, even for arguments
    // that would be valid on an attached port.
    EXPECT_EQ(pub.SetHwSelect(true, 1), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(pub.GetHwInfo(4, v), KVAPI_E_NOT_ATTACHED);
}

} // namespace Kvapi
