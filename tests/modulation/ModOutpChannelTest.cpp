// The modulator channel's rules that need no card: which types a port's capabilities
// admit, the parameter operations and the transmit-control refusals.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

namespace {

class ModOutpTestChannel : public ModOutpChannel
{
public:
    ModOutpTestChannel() : ModOutpChannel(0) {}
    template <class List>
    void SetCaps(const List& caps)
    {
        m_Link.m_Caps = KvCaps();
        for (int c : caps)
            m_Link.m_Caps.OrAssign(KvCaps::FromIndex(c));
    }
    void SetCaps(std::initializer_list<int> caps) { SetCaps<std::initializer_list<int>>(caps); }
    void SetState(int s) { m_TxControl = s; }
};

struct ModOutpCapCase
{
    const char* what;
    std::vector<int> caps;
    int type, xtra0;
    int channels;
    int iqFormats;
    int sampleFormat;  // type 15 only
    bool expected;
};

} // namespace

TEST(ModOutpChannelCaps, TypeAgainstCapabilities)
{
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
        if (c.type != -1) {
            // Direct IQ: rate in xtra1, sample format in the low byte of xtra2.
            const int x2 = c.type == 15 ? c.sampleFormat : -1;
            const int x1 = c.type == 15 ? 8000000 : -1;
            ASSERT_EQ(p.SetModControl(c.type, c.xtra0, x1, x2, nullptr), KVAPI_OK);
        }
        ASSERT_EQ(p.SetMultiModConfig(c.channels, 8000000), KVAPI_OK);
        p.m_HwIqFormats = c.iqFormats;
        EXPECT_EQ(ch.IsModTypeSupported(), c.expected);
    }
}

TEST(ModOutpChannelCaps, SinglePlpDvbT2OnlyWhenPlain)
{
    struct
    {
        const char* what;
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
            EXPECT_EQ(ch.IsModTypeSupported(), full || c.expected) << "full " << full;
        }
    }
}

TEST(ModOutpChannelCaps, DvbS2XNeedsItsCapability)
{
    for (const int type : {57, 60, 67}) {
        ModOutpTestChannel ch;
        ch.SetCaps({CAP_TX_DVBS2, CAP_S2APSK});
        ASSERT_EQ(ch.Pars().SetModControl(type, -1, -1, -1, nullptr), KVAPI_OK);
        ASSERT_TRUE(ch.Pars().m_Data.IsDvbS2X()) << type;
        EXPECT_FALSE(ch.IsModTypeSupported()) << type;
        ch.SetCaps({CAP_TX_DVBS2X});
        EXPECT_TRUE(ch.IsModTypeSupported()) << type;
    }
}

TEST(ModOutpChannelPars, SetModControlFamily)
{
    ModOutpTestChannel ch;
    ch.SetCaps({CAP_TX_DVBT, CAP_TX_ATSC3, CAP_TX_QAMA});
    // Refused types leave no modulation set.
    EXPECT_EQ(ch.SetModControl(69, -1, -1, -1), KVAPI_E_NOT_SUPPORTED);
    int t = 0, x0 = 0, x1 = 0, x2 = 0;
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
    EXPECT_NE(rec, static_cast<const void*>(&dvbt));

    // While not idle every form answers KVAPI_E_IDLE and keeps what it had.
    for (const int state : {2, 3}) {
        ch.SetState(state);
        EXPECT_EQ(ch.SetModControl(5, 2, -1, -1), KVAPI_E_IDLE);
        EXPECT_EQ(ch.SetModControlDvbT(dvbt), KVAPI_E_IDLE);
        KvCidPars cid;
        cid.Init();
        EXPECT_EQ(ch.SetCidPars(cid), KVAPI_E_IDLE);
        EXPECT_EQ(ch.SetFifoSize(1 << 20), KVAPI_E_IDLE);
        EXPECT_EQ(ch.SetTxMode(17, 0), KVAPI_E_NOT_IDLE);
        EXPECT_EQ(ch.Pars().m_Data.m_ModType, 9);
    }
    ch.SetState(1);

    // The direct-IQ record that asks for its own code passes a port without TX_IQ.
    KvIqDirectPars iq;
    iq.Init();
    iq.m_SampRateNum = 8000000;
    iq.m_Xtra0 = 78126315;
    EXPECT_EQ(ch.SetModControlIq(iq), KVAPI_OK);
    EXPECT_EQ(ch.Pars().m_Data.m_ModType, 78126315);
    iq.m_Xtra0 = -1;
    EXPECT_EQ(ch.SetModControlIq(iq), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.Pars().m_Data.m_ModType, -1);
}

TEST(ModOutpChannelPars, ChannelsCarrierIdRollOffModelling)
{
    ModOutpTestChannel ch;
    ch.SetCaps({CAP_TX_DVBT});
    for (const int n : {0, 5, -1})
        EXPECT_EQ(ch.SetMultiModConfig(n, 8000000), KVAPI_E_NUM_CHAN) << n;
    EXPECT_EQ(ch.Pars().NumChannels(), 1);
    EXPECT_EQ(ch.SetMultiModConfig(4, 8000000), KVAPI_OK);
    EXPECT_EQ(ch.Pars().NumChannels(), 4);

    KvCidPars cid;
    cid.Init();
    cid.m_WordsGiven = true;
    cid.m_Enable = true;
    EXPECT_EQ(ch.SetCidPars(cid), KVAPI_E_CID_NOT_SUPPORTED);
    cid.m_Enable = false;
    EXPECT_EQ(ch.SetCidPars(cid), KVAPI_OK);

    std::vector<KvRollOffCoef> coefs(65);
    EXPECT_EQ(ch.SetCustomRollOff(false, coefs), KVAPI_OK);
    EXPECT_EQ(ch.SetCustomRollOff(true, coefs), KVAPI_E_NOT_SUPPORTED);
    ch.SetCaps({CAP_TX_DVBT, CAP_ROLLOFF});
    EXPECT_EQ(ch.SetCustomRollOff(true, coefs), KVAPI_E_INVALID_ROLLOFF);
    EXPECT_FALSE(ch.Pars().m_Data.GetCustomRollOffEnable());
    coefs.resize(64);
    EXPECT_EQ(ch.SetCustomRollOff(true, coefs), KVAPI_OK);
    EXPECT_TRUE(ch.Pars().m_Data.GetCustomRollOffEnable());

    KvCmPars model;
    EXPECT_EQ(ch.SetChannelModelling(true, model), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetChannelModellingNoise(true, 3.0), KVAPI_E_NOT_SUPPORTED);
    ch.SetCaps({CAP_TX_DVBT, CAP_CM});
    EXPECT_EQ(ch.SetChannelModelling(true, model), KVAPI_OK);
    EXPECT_TRUE(ch.Pars().m_Data.GetCmEnable(0));
    // While sending the switch may not change; with modelling on the model is replaced.
    ch.SetState(3);
    EXPECT_EQ(ch.SetChannelModelling(false, model), KVAPI_E_NOT_IDLE);
    EXPECT_TRUE(ch.Pars().m_Data.GetCmEnable(0));
    EXPECT_EQ(ch.SetChannelModelling(true, model), KVAPI_OK);
    EXPECT_EQ(ch.SetChannelModellingNoise(true, 3.0), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(ch.SetChannelModellingNoise(false, 3.0), KVAPI_OK);
    EXPECT_FALSE(ch.Pars().m_Data.GetCmNoiseEnable());
}

TEST(ModOutpChannelTx, RefusalsBeforeAnyHardware)
{
    ModOutpTestChannel ch;
    ch.SetCaps({CAP_TX_DVBT, CAP_TX_ATSC3});
    // Not attached: a reset does nothing.
    EXPECT_EQ(ch.Reset(0), KVAPI_OK);
    int state = 0;
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_E_MODPARS_NOT_SET);
    ASSERT_EQ(ch.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    // ATSC 3.0 gets in only through the parameters themselves (the multi-PLP road).
    KvAtsc3Pars atsc3;
    atsc3.Init();
    ASSERT_EQ(ch.Pars().SetModControl(69, -1, -1, -1, &atsc3), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(2), KVAPI_E_MODTYPE_UNSUP);
    ASSERT_EQ(ch.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(ch.ModPath(), 0);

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
    EXPECT_EQ(ch.SetTsRateBps(KvFraction(1000000, 1)), KVAPI_OK);
    ch.Pars().SetModControl(-1, -1, -1, -1, nullptr);
    EXPECT_EQ(ch.SetTsRateBps(KvFraction(1000000, 1)), KVAPI_E_MODPARS_NOT_SET);
}

} // namespace Kvapi
