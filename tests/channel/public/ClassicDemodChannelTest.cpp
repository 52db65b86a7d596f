// Demodulator ports of classic cards: the receive blocks' set-up order, the SRC and mixer
// words, the LPF tables, frequency limits, parameter checks, the I/Q tuning sequence and the
// RF level from the calibration table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Channel/Demod/AdcInpChannel.h"
#include "Channel/Demod/DemodInpChannel.h"
#include "ChannelFixture.h"
#include "Demod/AdvDemod.h"
#include "Device/Hal/RfCalTable.h"
#include "KvStatistic.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

using namespace Kvapi;

namespace {

// The calls a demodulator channel makes of the front end and the service, in order.
std::vector<std::string> FrontEnd(const std::vector<std::string>& calls)
{
    // Prefixes, matched from the start of a recorded call: "Rpm" lets through both "RpmField16 6"
    // and "RpmEnable 0", while "GetRxControl" or "RxReset 1" match nothing and drop out. A
    // front-end call whose name is not covered here would go unnoticed by each test that compares
    // Calls(), so a new block needs its prefix added.
    static const char* const kNames[] = {
        "ConnectDemodService", "SetGeneralControlBit25", "Rpm", "I2c", "Adc", "Iqd", "Src",
        "RxLedControl", "SetAdcSampleRate", "ConfigureTuner", "SetDemodPars", "TuneDemodPars", "TuneLegacy",
        "SetDemodControl", "SetTunerFrequency", "SetRxControl"};
    std::vector<std::string> out;
    for (const std::string& c : calls)
        for (const char* n : kNames)
            if (c.rfind(n, 0) == 0) {
                // The call is kept whole, arguments included, so the comparisons check values as
                // well as order.
                out.push_back(c);
                // One match is enough; without the break, a call that fits two prefixes would be
                // listed twice.
                break;
            }
    return out;
}

// Builds one row of a board table. In the scale-factor table the first value is the bandwidth in
// Hz and the third the scale; in a coefficient table the first is the index and the third the
// coefficient.
KvTableEntry Row(int a, int b, int c) { return KvTableEntry{{a, b, c, 0}}; }

} // namespace

// Fixture for one demodulator port on a simulated board. DemodPort describes the port by
// properties, tables and calibration data, a test then attaches a channel to m_Device, and Calls()
// returns what the channel asked of the front end. SrcWord and NcoWord work out the expected
// register words independently of the channel, and m_Cal does the same for the expected RF level.
class ClassicDemodTest : public ChannelTest
{
protected:
    /// Port 0: a demodulator with the named register blocks and 47..862 MHz.
    void DemodPort(std::initializer_list<const char*> blocks,
                   std::initializer_list<int> caps = {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT,
                                                      CAP_RX_IQ})
    {
        Port(0, caps, IOCONFIG_INPUT, IOCONFIG_DEMOD);
        // The limits are in MHz, and the absolute pair is the one that tuning is checked against:
        // 46999999 Hz and 862000001 Hz are refused in the I/Q tuning test, although the narrower
        // pair is 50..858.
        m_Board->SetProp("MOD_FREQ_ABSMAX", 0, 862);
        m_Board->SetProp("MOD_FREQ_ABSMIN", 0, 47);
        m_Board->SetProp("MOD_FREQ_MAX", 0, 858);
        m_Board->SetProp("MOD_FREQ_MIN", 0, 50);
        // The presence of a REGISTERS_ property is what gives the port a block. They can share one
        // address here because the recorded calls name the block and not its address.
        for (const char* b : blocks)
            m_Board->SetProp(std::string("REGISTERS_") + b, 0, 0x400);
        // Two filters only, for 6 and 8 MHz. The bandwidth of a row also forms the name of its
        // coefficient table, and a bandwidth without a row, such as 7 MHz, has to be refused.
        m_Board->m_Tables[{"DEMOD_LPF_SCALEFACTOR", 0}] = {Row(6000000, 0, 321),
                                                           Row(8000000, 0, 654)};
        // The tables differ in length on purpose of the checks: 2 coefficients for 6 MHz and 3 for
        // 8 MHz, so the count passed to IqdLoadFilter shows which filter was taken.
        m_Board->m_Tables[{"DEMOD_LPF_6000000HZ", 0}] = {Row(0, 0, 11), Row(1, 0, -12)};
        m_Board->m_Tables[{"DEMOD_LPF_8000000HZ", 0}] = {Row(0, 0, 21), Row(1, 0, 22),
                                                         Row(2, 0, 23)};
        // One row with three points 100 MHz apart, thus columns at 400, 500 and 600 MHz with the
        // values 5, -7 and 9. The signs alternate, so a level corrected in the wrong column comes
        // out different.
        m_Cal.m_FreqStart = 400;
        m_Cal.m_FreqStep = 100;
        m_Cal.SetRowCount(1);
        m_Cal.SetPointCount(3);
        m_Cal.SetRowKey(0, 0);
        m_Cal.SetValue(0, 0, 5);
        // The value is passed as a byte, so -7 goes in as 249 and has to be read back as signed.
        m_Cal.SetValue(0, 1, uint8_t(-7));
        m_Cal.SetValue(0, 2, 9);
        // The channel gets the table only in its serialized form, as the board's VPD value, so a
        // level that matches m_Cal also shows that the table was read back properly.
        m_Board->m_VpdValue = m_Cal.Serialize();
        Init();
    }
    // Taking the calls empties the log, so each check sees just what happened since the previous
    // take. A bare TakeCalls() before a step throws away the calls of the set-up.
    std::vector<std::string> Calls() { return FrontEnd(TakeCalls()); }

    static std::string SrcWord(int64_t rate)
    {
        // The word is rate x 2^32 / 40000000, rounded to nearest: dividing by half the clock keeps
        // one extra bit, which (q + 1) / 2 rounds off. For 20000000 q is 2^32 and the word 2^31;
        // for 1 q is 214 and the word 107. The unsigned 64-bit product has ample room for rates up
        // to the clock.
        const uint64_t q = uint64_t(rate) * (uint64_t(1) << 32) / 20000000;
        return "SrcRatio " + std::to_string((q + 1) / 2);
    }
    static std::string NcoWord(int64_t hz)
    {
        // Same rounding as SrcWord, with 2^18 steps for the 40 MHz clock: 5000000 Hz gives q =
        // 65536 and the word 32768, an eighth of 2^18.
        const int64_t q = hz * (int64_t(1) << 18) / 20000000;
        return "IqdNco " + std::to_string((q + 1) / 2);
    }

    RfCalTable m_Cal;
};

// Compares the complete call list of an attach, a full reset and a destruction on a port that has
// all five blocks. The comparison is exact, so an added, lost or moved call fails the test.
TEST_F(ClassicDemodTest, AttachSetsUpBlocksInOrderAndDestructionTurnsThemOff)
{
    DemodPort({"ADC", "IQD", "RPM", "SRC", "RXLED"});
    m_Device->m_Serial = 2172000123;
    {
        // The inner scope ends the channel's life before the calls of its destructor are checked.
        DemodInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
        // The demodulator service is connected first, then come RPM, ADC, IQD, SRC and the LED.
        // The RPM registers are written between the I2C lock and unlock, the ADC is enabled only
        // after its registers are set, and the IQD stays off until I/Q parameters arrive, while
        // the SRC already runs at a starting rate.
        const std::vector<std::string> expected = {
            "ConnectDemodService 2172000123 0 2172",
            "RpmField16 6", "RpmField20 4", "RpmField24 7", "I2cLock 10", "RpmEnable 0",
            "I2cUnlock",
            "AdcWriteIndirect 110 1", "AdcWriteIndirect 110 0", "AdcWriteIndirect 104 14",
            "AdcCtrlBit8 0", "AdcReg24 22000", "AdcReg20 32767", "AdcCfgByte0 15",
            "AdcCfgByte2 1", "AdcReg16 400000", "AdcReg32 25", "AdcReg40 28", "AdcCtrlBit4 1",
            "AdcCtrlBit12 1", "AdcEnable 1",
            "IqdEnable 0",
            SrcWord(20647059), "SrcEnable 1",
            "RxLedControl 1"};
        EXPECT_EQ(Calls(), expected);
        // One entry per scale-factor row, in the order of the rows, each with the coefficients of
        // the table named after its bandwidth.
        ASSERT_EQ(ch.LpfTable().size(), 2u);
        EXPECT_EQ(ch.LpfTable()[0].m_Scale, 321);
        EXPECT_EQ(ch.LpfTable()[0].m_Coefs, (std::vector<int>{11, -12}));
        EXPECT_EQ(ch.LpfTable()[1].m_Coefs, (std::vector<int>{21, 22, 23}));

        // A full reset sets the blocks up again, the same way.
        ASSERT_EQ(ch.Reset(1), KVAPI_OK);
        std::vector<std::string> again = Calls();
        // begin() + 1 leaves out ConnectDemodService: a reset programs the blocks again but keeps
        // the connection to the service.
        EXPECT_EQ(again, std::vector<std::string>(expected.begin() + 1, expected.end()));
        EXPECT_EQ(ch.Reset(2), KVAPI_E_INVALID_MODE);
    }
    // The software demodulator goes first and leaves the receive channel idle.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetRxControl 0", "SrcEnable 0", "RpmEnable 0", "AdcEnable 0",
                                                 "AdcWriteIndirect 110 0",
                                                 "AdcWriteIndirect 99 128",
                                                 "RxLedControl 0"}));
}

// Each refused attach is checked for its result and, where it matters, for having made no call, so
// that a port which cannot be used is left as it was.
TEST_F(ClassicDemodTest, AttachRefusals)
{
    Port(1, {CAP_INPUT, CAP_IFADC}, IOCONFIG_INPUT, IOCONFIG_DEMOD);
    DemodPort({"SRC"});
    // IF-ADC ports need exclusive access before anything is touched.
    {
        DemodInpChannel ch(1);
        EXPECT_EQ(ch.Attach(m_Device, false), KVAPI_E_EXCL_MANDATORY);
        EXPECT_TRUE(TakeCalls().empty());
    }
    // So does a port with a receive block.
    {
        DemodInpChannel ch(0);
        EXPECT_EQ(ch.Attach(m_Device, false), KVAPI_E_EXCL_MANDATORY);
    }
    // A missing limit property ends the attach with its result, before the service.
    m_Board->m_Props.erase({"MOD_FREQ_MIN", 0});
    // Drops what the refused attaches above recorded; otherwise the check for no front-end calls
    // could fail because of them.
    TakeCalls();
    {
        DemodInpChannel ch(0);
        // The board's own result for the missing property is handed through, not turned into a
        // general attach error.
        EXPECT_EQ(ch.Attach(m_Device, true), KVAPI_E_NOT_FOUND);
        EXPECT_TRUE(Calls().empty());
    }
}

// On this type the third port is served as port 0 of the service, and its limits do not come from
// the board. The two serials lie on either side of the boundary at which the general control bit
// is no longer set.
TEST_F(ClassicDemodTest, Type5248Port2HasFixedLimitsAndServicePort0)
{
    struct Case
    {
        int64_t serial;
        bool bit25;
    };
    // The last digits decide: 999 still gets the bit, 1000 does not.
    for (const Case c : {Case{5248000999, true}, Case{5248001000, false}}) {
        // Removes the properties of the previous round too. No MOD_FREQ_ property is set
        // afterwards, so the 50..860 MHz checked below can only be built into the channel.
        m_Board->m_Props.clear();
        Port(2, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT}, IOCONFIG_INPUT, IOCONFIG_DEMOD);
        Init();
        m_Device->m_TypeNumber = 5248;
        m_Device->m_Serial = c.serial;
        DemodInpChannel ch(2);
        ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
        std::vector<std::string> expected;
        if (c.bit25)
            expected.push_back("SetGeneralControlBit25 1");
        // The port in this call is 0 although the channel was made for port 2.
        expected.push_back("ConnectDemodService " + std::to_string(c.serial) + " 0 5248");
        EXPECT_EQ(Calls(), expected) << c.serial;
        int lim[4] = {};
        // Limit numbers 4 to 7 answer in MHz, maximum before minimum in each pair; number 3 lies
        // just below the range and is refused.
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(ch.GetFrequencyLimit(4 + i, &lim[i]), KVAPI_OK);
        EXPECT_EQ(std::vector<int>(lim, lim + 4), (std::vector<int>{860, 50, 860, 50}));
        EXPECT_EQ(ch.GetFrequencyLimit(3, &lim[0]), KVAPI_E_NOT_SUPPORTED);
        // Both limits are inclusive: 1 Hz below 50 MHz and 1 Hz above 860 MHz are refused, exactly
        // 50 MHz is accepted.
        EXPECT_EQ(ch.SetTunerFrequency(49999999, -1), KVAPI_E_INVALID_FREQ);
        EXPECT_EQ(ch.SetTunerFrequency(860000001, -1), KVAPI_E_INVALID_FREQ);
        EXPECT_EQ(ch.SetTunerFrequency(50000000, -1), KVAPI_OK);
    }
}

// Feeds the rate converter and the mixer with values from both ends of their ranges and compares
// the words with SrcWord and NcoWord. Refused values must not reach the registers.
TEST_F(ClassicDemodTest, SrcAndMixerWordsFollowTheBlockClock)
{
    DemodPort({"IQD", "SRC"});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    TakeCalls();
    // From the lowest rate to one below the 40 MHz clock: the words run from 107 to 4294967189, so
    // each still fits in 32 bits.
    for (int64_t rate : {int64_t(1), int64_t(6857142), int64_t(9142857), int64_t(20647059),
                         int64_t(39999999)}) {
        ASSERT_EQ(ch.SetSrcRate(rate), KVAPI_OK) << rate;
        // The ratio is written before the converter is switched on, so it does not start on the
        // old ratio.
        EXPECT_EQ(Calls(), (std::vector<std::string>{SrcWord(rate), "SrcEnable 1"})) << rate;
    }
    // The clock itself gives ratio 2^32: ratio 0, converter off.
    EXPECT_EQ(ch.SetSrcRate(40000000), KVAPI_OK);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SrcRatio 0", "SrcEnable 0"}));
    EXPECT_EQ(ch.SetSrcRate(0), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(ch.SetSrcRate(40000001), KVAPI_E_INVALID_RATE);
    EXPECT_TRUE(Calls().empty());

    // The ends are chosen by rounding: 77 Hz is the lowest frequency whose word is 1 and not 0,
    // and 39999923 Hz, as far below the clock, gives 262143, the highest 18-bit word. One hertz
    // more would round to 2^18.
    for (int64_t hz : {int64_t(77), int64_t(5000000), int64_t(36125000), int64_t(39999923)}) {
        ASSERT_EQ(ch.SetIqdNco(hz), KVAPI_OK) << hz;
        EXPECT_EQ(Calls(), (std::vector<std::string>{NcoWord(hz)})) << hz;
    }
    EXPECT_EQ(ch.SetIqdNco(0), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(ch.SetIqdNco(40000000), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(ch.SetIqdNco(-1), KVAPI_E_INVALID_RATE);
}

// Raw I/Q reception, with and without a frequency, and then the refusals. A tuning runs from the
// service through the tuner, mixer and rate converter to the low-pass filter, and the order of the
// recorded calls is part of the check.
TEST_F(ClassicDemodTest, IqTuningConfiguresTunerMixerSrcAndFilter)
{
    DemodPort({"IQD", "SRC"});
    // The mixer frequency is preset in the port's state; the NcoWord(4570000) expected below shows
    // that the channel programs the mixer from it and not from the tuned frequency.
    State(0).m_MixerHz = 4570000;
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    // Nothing set yet: reception cannot start.
    EXPECT_EQ(ch.SetRxControl(1), KVAPI_E_INVALID_MODTYPE);
    TakeCalls();

    KvDemodPars iq;
    ASSERT_EQ(iq.SetModType(15), KVAPI_OK);
    *iq.GetIqPars() = KvDemodIqPars{8000000, 0, 9142857};
    ASSERT_EQ(ch.Tune(474000000, &iq), KVAPI_OK);
    // With I/Q type 0 the tuner is set to 10 MHz whatever the I/Q bandwidth. The 8 MHz then select
    // the filter: scale 654 and the three coefficients, with their count in front.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "TuneDemodPars 474000000 15",
                           "ConfigureTuner 4 10000000 -1 -1 -1 -1 -1 -1 -1",
                           NcoWord(4570000), SrcWord(9142857), "SrcEnable 1", "IqdScale 654",
                           "IqdLoadFilter 3 21 22 23"}));
    EXPECT_EQ(ch.CurrentPars().GetModType(), 15);
    EXPECT_EQ(ch.SetRxControl(1), KVAPI_OK);

    // With the I/Q data type set, the tuner takes the I/Q bandwidth; no tuning without a
    // frequency.
    iq.GetIqPars()->m_IqType = 1;
    iq.GetIqPars()->m_Bandwidth = 6000000;
    TakeCalls();
    // Without a frequency the service gets SetDemodPars in place of TuneDemodPars, but the whole
    // chain behind the tuner is still programmed anew, now with the 6 MHz filter.
    ASSERT_EQ(ch.SetDemodPars(&iq), KVAPI_OK);
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "SetDemodPars 15", "ConfigureTuner 1 6000000 -1 -1 -1 -1 -1 -1 -1",
                           NcoWord(4570000), SrcWord(9142857), "SrcEnable 1", "IqdScale 321",
                           "IqdLoadFilter 2 11 -12"}));

    // Bandwidths outside the list or the LPF table, frequencies outside the limits.
    struct Bad
    {
        int bandwidth;
        int64_t hz;
        KVAPI_RESULT result;
    };
    // The two frequencies are 1 Hz outside the absolute limits of 47 and 862 MHz. The bandwidth is
    // put back to 8 MHz for them, so only the frequency can be the reason for the refusal.
    for (const Bad b : {Bad{7000000, 474000000, KVAPI_E_INVALID_BANDWIDTH},
                        Bad{6500000, 474000000, KVAPI_E_INVALID_BANDWIDTH},
                        Bad{8000000, 46999999, KVAPI_E_INVALID_FREQ},
                        Bad{8000000, 862000001, KVAPI_E_INVALID_FREQ}}) {
        iq.GetIqPars()->m_Bandwidth = b.bandwidth;
        EXPECT_EQ(ch.Tune(b.hz, &iq), b.result) << b.bandwidth << " " << b.hz;
    }
    // All checks come before the first call, so a refused set does not leave the tuner, mixer and
    // filter partly changed.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(ch.SelectLpf(7000000), KVAPI_E_INVALID_BANDWIDTH);
}

// Without register blocks there is no local signal path: the channel checks the request against
// the port's capabilities and leaves the demodulation to the service.
TEST_F(ClassicDemodTest, HardwareDemodulationOnAPortWithoutIqBlock)
{
    DemodPort({});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    TakeCalls();
    // DVB-T 8 MHz in the four-value form goes to the service as it is.
    ASSERT_EQ(ch.SetDemodControl(9, 2, 0xFFFF4, -1), KVAPI_OK);
    ASSERT_EQ(ch.Tune(600000000, 9, 1, 0xFFFF3, -1), KVAPI_OK);
    // The third values are the hexadecimal arguments in decimal: 0xFFFF4 is 1048564 and 0xFFFF3 is
    // 1048563.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetDemodControl 9 2 1048564 -1",
                                                 "TuneLegacy 600000000 9 1 1048563 -1"}));
    // The four-value form is converted as well, so the current parameters are right for callers
    // that use the structured form.
    EXPECT_EQ(ch.CurrentPars().GetModType(), 9);
    // Types the port cannot receive, and I/Q without the IQD block.
    EXPECT_EQ(ch.SetDemodControl(10, 0, -1, -1), KVAPI_E_NOT_SUPPORTED);
    KvDemodPars iq;
    ASSERT_EQ(iq.SetModType(15), KVAPI_OK);
    *iq.GetIqPars() = KvDemodIqPars{8000000, 0, 9142857};
    EXPECT_EQ(ch.SetDemodPars(&iq), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SelectLpf(8000000), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetDemodPars(nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(ch.SetServiceMode(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(ch.PolarityControl(0), KVAPI_E_NOT_SUPPORTED);
    // The service's flag and options, passed on as they are.
    EXPECT_EQ(ch.SetServiceFlag(true), KVAPI_OK);
    EXPECT_EQ(ch.SetOnOffOption(0), KVAPI_OK);
    EXPECT_EQ(ch.SetChannelOption(3), KVAPI_OK);
    // FrontEnd() would drop these calls, so they are picked from the unfiltered log. The Calls()
    // above has already emptied it of the earlier ones.
    std::vector<std::string> options;
    for (const std::string& call : TakeCalls())
        if (call.rfind("SetServiceFlag", 0) == 0 || call.find("Option") != std::string::npos)
            options.push_back(call);
    EXPECT_EQ(options, (std::vector<std::string>{"SetServiceFlag 1", "SetOnOffOption 0", "SetChannelOption 3"}));
}

// IsModTypeSupported weighs the modulation type, and for QAM the annex too, against the receive
// capabilities of the port.
TEST_F(ClassicDemodTest, ModTypeSupportFollowsReceiveCapabilities)
{
    DemodPort({}, {CAP_INPUT, CAP_DEMOD, CAP_RX_QAMA, CAP_RX_DVBS2, CAP_RX_ATSC3});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    struct Case
    {
        int type;
        int annex;  ///< QAM only
        bool supported;
    };
    // The QAM capability covers annex 2 alone. One capability can admit several types: DVB-S2
    // brings 32 and 37, ATSC 3.0 brings 69 and 72. IqAlias is accepted although this port has no
    // CAP_RX_IQ.
    for (const Case c : {Case{4, 2, true}, Case{4, 1, false}, Case{4, 3, false},
                         Case{32, 0, true}, Case{37, 0, true}, Case{60, 0, false},
                         Case{69, 0, true}, Case{72, 0, true}, Case{9, 0, false},
                         Case{KvDemodPars::IqAlias, 0, true}, Case{-1, 0, false}}) {
        KvDemodPars p;
        ASSERT_EQ(p.SetModType(c.type), KVAPI_OK) << c.type;
        // The pointer is null for types other than QAM, so the annex column has no effect there.
        if (KvDemodQamPars* q = p.GetQamPars())
            q->m_Annex = c.annex;
        EXPECT_EQ(ch.IsModTypeSupported(p), c.supported) << c.type << " " << c.annex;
    }
}

// The level is the tuner's raw statistic 7 moved by a fixed offset, corrected by the table for the
// frequency and for statistic 9, and moved back. It is compared with the same sum done on m_Cal.
TEST_F(ClassicDemodTest, RfLevelComesFromTheCalibrationTable)
{
    DemodPort({"RPM"});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    State(0).m_Stats = {{7, -300}, {9, 41}};
    struct Case
    {
        int64_t tunerHz;
        int offset;
    };
    // Of these frequencies only 145.5 MHz takes the offset 523; 144.9 and 146 MHz on either side
    // keep 488. For a raw level of -300 the table is thus asked with -823 in the one case and -788
    // in the others.
    for (const Case c : {Case{474000000, 488}, Case{145500000, 523}, Case{144900000, 488},
                         Case{146000000, 488}}) {
        State(0).m_TunerHz = c.tunerHz;
        KvStatistic s[2] = {KvStatistic(5), KvStatistic(7)};
        ASSERT_EQ(ch.GetStatistics(2, s), KVAPI_OK);
        int level = 0;
        ASSERT_EQ(s[0].GetValue(level), KVAPI_OK);
        // 488 is added back in all the cases, also where 523 was taken off. The frequency goes in
        // as whole MHz, so 145500000 Hz counts as 145.
        EXPECT_EQ(level, m_Cal.Correct(-300 - c.offset, uint32_t(c.tunerHz / 1000000), 41) + 488)
            << c.tunerHz;
        int raw = 0;
        ASSERT_EQ(s[1].GetValue(raw), KVAPI_OK);
        // Asked for in the same request, the raw statistic comes back without the correction.
        EXPECT_EQ(raw, -300);
    }
    // The calibration really applies: 500 MHz lies on the -7 column.
    EXPECT_NE(m_Cal.Correct(-788, 500, 41), m_Cal.Correct(-788, 400, 41));

    // RfLvlChan is offered on an RPM port, and needs room.
    KvStatistic list[1];
    // n holds the room in the array on entry and the number of statistics on return.
    int n = 1;
    EXPECT_EQ(ch.GetSupportedStatistics(&n, list), KVAPI_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(list[0].m_StatisticId, 5);
    n = 0;
    EXPECT_EQ(ch.GetSupportedStatistics(&n, nullptr), KVAPI_E_BUF_TOO_SMALL);
}

// The ADC channel has no demodulator service to connect: its attach makes at most the one call
// that the serial asks for, and rates are taken from a fixed list.
TEST_F(ClassicDemodTest, AdcChannelSelectsClockRatesAndTheSerialRule)
{
    for (const int64_t serial : {int64_t(2172000999), int64_t(2172001000)}) {
        m_Board->m_Props.clear();
        Port(0, {CAP_INPUT, CAP_IFADC}, IOCONFIG_INPUT, IOCONFIG_DEMOD);
        Init();
        m_Device->m_Serial = serial;
        AdcInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
        // The last five digits are compared with 1000: 2172000999 gives 999 and sets the bit,
        // 2172001000 gives 1000 and does not.
        EXPECT_EQ(Calls(), serial % 100000 < 1000
                               ? std::vector<std::string>{"SetGeneralControlBit25 1"}
                               : std::vector<std::string>{})
            << serial;
        for (int rate : {0, 13500000, 20647059, 27000000}) {
            ASSERT_EQ(ch.SetAdcSampleRate(rate), KVAPI_OK) << rate;
            EXPECT_EQ(Calls(), (std::vector<std::string>{"SetAdcSampleRate " + std::to_string(rate)}));
        }
        // 13500001 shows that a rate must match exactly; it is not rounded to the nearest one
        // supported.
        for (int rate : {20000000, -1, 13500001})
            EXPECT_EQ(ch.SetAdcSampleRate(rate), KVAPI_E_INVALID_MODE) << rate;
        EXPECT_TRUE(Calls().empty());
    }
}

// Each kind of stream selection has its own ranges, checked before the question whether the port
// can do it. That is why valid values may still end in KVAPI_E_NOT_SUPPORTED while invalid ones
// name the field at fault.
TEST_F(ClassicDemodTest, StreamSelectionRangesAndTheIsdbtRule)
{
    DemodPort({}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT, CAP_RX_ISDBT});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    // In range, without a software demodulator the service takes the PLP selections.
    struct C2
    {
        int common, plp, slice;
        KVAPI_RESULT result;
    };
    // For the common PLP -1 is allowed and -3 refused; for the PLP and the data slice -2 is
    // allowed but -1 refused. The identifiers end at 255.
    for (const C2 c : {C2{-1, 0, 0, KVAPI_OK}, C2{255, -2, -2, KVAPI_OK},
                       C2{256, 0, 0, KVAPI_E_PLP_ID}, C2{-3, 0, 0, KVAPI_E_PLP_ID},
                       C2{0, -1, 0, KVAPI_E_PLP_ID}, C2{0, 0, -1, KVAPI_E_DSLICE_ID},
                       C2{0, 0, 256, KVAPI_E_DSLICE_ID}}) {
        KvDvbC2StreamSel c2;
        c2.m_CommonPlpId = c.common;
        c2.m_PlpId = c.plp;
        c2.m_DSliceId = c.slice;
        EXPECT_EQ(ch.SetStreamSelection(c2), c.result) << c.common << " " << c.plp << " " << c.slice;
        KvDvbT2StreamSel t2;
        t2.m_CommonPlpId = c.common;
        t2.m_PlpId = c.plp;
        // T2 has no data slice, so the rows that fail only for the slice are valid here.
        EXPECT_EQ(ch.SetStreamSelection(t2), c.result == KVAPI_E_DSLICE_ID ? KVAPI_OK : c.result);
    }
    std::vector<std::string> sent;
    for (const std::string& call : TakeCalls())
        if (call.find("PlpSelection") != std::string::npos)
            sent.push_back(call);
    // The common PLP comes last in each call. The final two T2 calls belong to the rows with a bad
    // slice, whose C2 half was refused without a call; the rows with a bad PLP sent nothing at
    // all.
    EXPECT_EQ(sent, (std::vector<std::string>{"SetDvbC2PlpSelection 0 0 -1", "SetDvbT2PlpSelection 0 -1",
                                              "SetDvbC2PlpSelection -2 -2 255", "SetDvbT2PlpSelection -2 255",
                                              "SetDvbT2PlpSelection 0 0", "SetDvbT2PlpSelection 0 0"}));
    // 63 is the highest PLP accepted and -2 is a valid special value. Both get past the range
    // check and are then refused because this port does not receive ATSC 3.0.
    for (const auto& [plp, result] : {std::pair{63, KVAPI_E_NOT_SUPPORTED},
                                      std::pair{-2, KVAPI_E_NOT_SUPPORTED},
                                      std::pair{64, KVAPI_E_PLP_ID}, std::pair{-1, KVAPI_E_PLP_ID}}) {
        KvAtsc3StreamSel a3;
        a3.m_PlpId = plp;
        EXPECT_EQ(ch.SetStreamSelection(a3), result) << plp;
    }
    // The PID may go up to 8191, the largest 13-bit value. The second field takes -1 or a value up
    // to 72000000, and 0 is refused.
    for (const auto& [pid, second, result] :
         {std::tuple{8191, -1, KVAPI_E_NOT_SUPPORTED}, std::tuple{0, 72000000, KVAPI_E_NOT_SUPPORTED},
          std::tuple{8192, -1, KVAPI_E_INVALID_ARG}, std::tuple{0, 0, KVAPI_E_INVALID_ARG},
          std::tuple{0, 72000001, KVAPI_E_INVALID_ARG}}) {
        KvT2MiStreamSel mi;
        mi.m_Pid = pid;
        mi.m_Second = second;
        EXPECT_EQ(ch.SetStreamSelection(mi), result) << pid << " " << second;
    }
    KvIsdbtStreamSel isdbt;
    // Setting and getting are both refused as long as the current parameters are not ISDB-T,
    // although the port has the capability; the same two calls succeed after SetDemodPars below.
    EXPECT_EQ(ch.SetStreamSelection(isdbt), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(ch.GetStreamSelection(&isdbt), KVAPI_E_INVALID_MODE);
    KvDemodPars p;
    ASSERT_EQ(p.SetModType(12), KVAPI_OK);
    p.GetIsdbtPars()->m_Bandwidth = 64;
    p.GetIsdbtPars()->m_NumSegments = 13;
    ASSERT_EQ(ch.SetDemodPars(&p), KVAPI_OK);
    EXPECT_EQ(ch.SetStreamSelection(isdbt), KVAPI_OK);
    EXPECT_EQ(ch.GetStreamSelection(&isdbt), KVAPI_OK);
}

// SwFrontEnd is static and needs no port: from the parameters alone it gives the filter bandwidth,
// the sample rate and the bandwidth for the tuner.
TEST_F(ClassicDemodTest, SoftwareFrontEndRatesPerStandard)
{
    struct Case
    {
        int type;
        int code;      ///< bandwidth code, DVB-S / QAM symbol rate
        int annex;     ///< QAM only
        KVAPI_RESULT result;
        int bandwidth;
        double rate;
        int frontEnd;
    };
    const double qam8 = 8000000 * 4.0 / 3.0;
    // Several OFDM rows follow bandwidth x 8/7, as 8 MHz gives 9142857.14. QAM takes the next
    // filter that holds the occupied band, and its rate is 4/3 of that filter: 9 Msym/s needs
    // 10.35 MHz, more than the widest filter of 10 MHz, and is refused. DVB-S uses symbol rate x
    // 1.35, so 27.5 Msym/s gives 37.125 MHz.
    for (const Case c : {
             Case{9, 4, 0, KVAPI_OK, 8000000, 9142857.142857144, 10000000},
             Case{9, 1, 0, KVAPI_OK, 5000000, 5714285.714285715, 10000000},
             Case{9, 5, 0, KVAPI_E_INVALID_MODPARS, 0, 0, 0},
             Case{11, 0, 0, KVAPI_OK, 1700000, 7380281.690140845, 10000000},
             Case{11, 5, 0, KVAPI_OK, 10000000, 11428571.42857143, 10000000},
             Case{12, 48, 0, KVAPI_OK, 7000000, 8000000, 10000000},
             Case{12, 40, 0, KVAPI_E_INVALID_MODPARS, 0, 0, 0},
             Case{69, 0, 0, KVAPI_OK, 6000000, 6912000, 8000000},
             Case{69, 2, 0, KVAPI_OK, 8000000, 9216000, 10000000},
             Case{52, 6, 0, KVAPI_OK, 6000000, 6857142.857142857, 10000000},
             Case{52, 7, 0, KVAPI_E_INVALID_MODPARS, 0, 0, 0},
             Case{10, 0, 0, KVAPI_OK, 6000000, 7174825, 10000000},
             Case{53, 0, 0, KVAPI_OK, 1700000, 7380281.690140845, 10000000},
             // 6.9 Msym/s annex A occupies 7.935 MHz: the 8 MHz filter.
             Case{4, 6900000, 2, KVAPI_OK, 8000000, qam8, 10000000},
             // Annex B of type 6 takes 1.18: 6.8 Msym/s occupies 8.024 MHz.
             Case{6, 6800000, 3, KVAPI_OK, 10000000, 10000000 * 4.0 / 3.0, 10000000},
             Case{5, 6800000, 3, KVAPI_OK, 8000000, qam8, 10000000},
             Case{4, 1000000, 1, KVAPI_OK, 1700000, 1700000 * 4.0 / 3.0, 10000000},
             Case{4, 9000000, 2, KVAPI_E_INVALID_MODPARS, 0, 0, 0},
             Case{4, -1, 2, KVAPI_E_INVALID_SYMRATE, 0, 0, 0},
             Case{4, 6900000, 0, KVAPI_E_INVALID_MODPARS, 0, 0, 0},
             Case{0, 27500000, 0, KVAPI_OK, 37125000, 37125000 * 4.0 / 3.0, 10000000},
             Case{0, -1, 0, KVAPI_E_INVALID_MODPARS, 0, 0, 0},
             Case{32, 0, 0, KVAPI_E_INVALID_MODE, 0, 0, 0},
             Case{51, 0, 0, KVAPI_E_INVALID_MODE, 0, 0, 0}}) {
        KvDemodPars p;
        ASSERT_EQ(p.SetModType(c.type), KVAPI_OK) << c.type;
        // A getter returns null when the type has no such parameters, so the one code column can
        // serve all the standards.
        if (KvDemodDvbTPars* t = p.GetDvbTPars())
            t->m_Bandwidth = c.code;
        if (KvDemodDvbT2Pars* t2 = p.GetDvbT2Pars())
            t2->m_Bandwidth = c.code;
        if (KvDemodIsdbtPars* i = p.GetIsdbtPars())
            i->m_Bandwidth = c.code;
        if (KvDemodAtsc3Pars* a = p.GetAtsc3Pars())
            a->m_Bandwidth = c.code;
        if (KvDemodDvbC2Pars* c2 = p.GetDvbC2Pars())
            c2->m_Bandwidth = c.code;
        if (KvDemodQamPars* q = p.GetQamPars()) {
            q->m_SymRate = c.code;
            q->m_Annex = c.annex;
        }
        if (KvDemodDvbSPars* s = p.GetDvbSPars())
            s->m_SymRate = c.code;
        int bandwidth = 0, frontEnd = 0;
        double rate = 0;
        ASSERT_EQ(DemodInpChannel::SwFrontEnd(p, &bandwidth, &rate, &frontEnd), c.result)
            << c.type << " " << c.code;
        // The outputs are compared only on success; the zeros in the refused rows are not expected
        // values.
        if (c.result != KVAPI_OK)
            continue;
        EXPECT_EQ(bandwidth, c.bandwidth) << c.type << " " << c.code;
        // Many rates are fractions without an exact binary form, so the comparison allows a few
        // units in the last place.
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.type << " " << c.code;
        EXPECT_EQ(frontEnd, c.frontEnd) << c.type << " " << c.code;
    }
}

// Follows one channel from the software demodulator back to raw I/Q. While the software path is
// active the receive calls are answered by the demodulator, and after the switch by the port; the
// FIFO size and the stream selection show which one is serving.
TEST_F(ClassicDemodTest, SoftwarePathTunesThroughTheIqBlockAndServesTheFifo)
{
    DemodPort({"IQD", "SRC"}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT, CAP_RX_DVBS2, CAP_RX_IQ});
    State(0).m_QuietOtherThreads = true;
    State(0).m_MixerHz = 4570000;
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    ASSERT_NE(ch.SwDemod(), nullptr);
    TakeCalls();

    KvDemodPars dvbt;
    ASSERT_EQ(dvbt.SetModType(9), KVAPI_OK);
    // 8 MHz, the rest detected.
    *dvbt.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    // The front end is tuned with type 15, I/Q, and not with 9: the hardware only delivers
    // samples. The rate of 9142857.14 is cut to whole hertz for the converter.
    ASSERT_EQ(ch.Tune(474000000, &dvbt), KVAPI_OK);
    // The tuner delivers 8 MHz of I/Q; the demodulator stops the receive channel to set
    // its rates.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "TuneDemodPars 474000000 15",
                           "ConfigureTuner 4 10000000 -1 -1 -1 -1 -1 -1 -1", NcoWord(4570000),
                           SrcWord(9142857), "SrcEnable 1", "IqdScale 654",
                           "IqdLoadFilter 3 21 22 23", "SetRxControl 0"}));
    // The channel reports the standard that was asked for, not the I/Q type the service was given.
    EXPECT_EQ(ch.CurrentPars().GetModType(), 9);

    // The channel's receive operations now are the software demodulator's.
    int size = 0, state = -1, load = -1;
    EXPECT_EQ(ch.GetMaxFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 8 * 1024 * 1024 - 4);
    EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    // A negative size is refused before the missing buffer matters, and a read of 0 bytes needs no
    // buffer.
    EXPECT_EQ(ch.CheckReadSize(nullptr, -1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(ch.CheckReadSize(nullptr, 0), KVAPI_OK);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.GetRxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(ch.SetRxControl(0), KVAPI_OK);
    int m = 0, p0 = 0, p1 = 0, p2 = 0;
    EXPECT_EQ(ch.GetDemodControl(&m, &p0, &p1, &p2), KVAPI_E_NOT_SUPPORTED);
    KvDemodPars got;
    ASSERT_EQ(ch.GetDemodPars(&got), KVAPI_OK);
    EXPECT_EQ(got.GetModType(), 9);
    KvDvbTStreamSel tsSel;
    EXPECT_EQ(ch.GetStreamSelection(&tsSel), KVAPI_OK);
    EXPECT_EQ(ch.SetStreamSelection(tsSel), KVAPI_OK);
    // A tuner frequency is given to the demodulator first, then to the tuner.
    EXPECT_EQ(ch.SetTunerFrequency(482000000, -1), KVAPI_OK);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetTunerFrequency 482000000 -1"}));

    // DVB-S2 is no standard of this front end; the hardware path is not tried.
    KvDemodPars s2;
    ASSERT_EQ(s2.SetModType(32), KVAPI_OK);
    // CAP_RX_DVBS2 alone does not help here: the software front end has no rates for type 32, and
    // the refusal leaves the DVB-T parameters in force.
    EXPECT_EQ(ch.SetDemodPars(&s2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(ch.CurrentPars().GetModType(), 9);

    // Back to raw I/Q: the software demodulator stops and the port's FIFO serves again.
    KvDemodPars iq;
    ASSERT_EQ(iq.SetModType(15), KVAPI_OK);
    *iq.GetIqPars() = KvDemodIqPars{6000000, 0, 6857142};
    TakeCalls();
    ASSERT_EQ(ch.SetDemodPars(&iq), KVAPI_OK);
    // The unfiltered log is needed because FrontEnd() does not let RxReset through.
    const std::vector<std::string> back = TakeCalls();
    const auto stop = std::find(back.begin(), back.end(), "RxReset 1");
    const auto set = std::find(back.begin(), back.end(), "SetDemodPars 15");
    ASSERT_NE(set, back.end());
    // The reset has to come before the new parameters. If it were missing, stop would be end(),
    // which is not less than set, so the test would fail in that case too.
    EXPECT_LT(stop, set);
    EXPECT_EQ(ch.GetMaxFifoSize(&size), KVAPI_OK);
    // 7 is the port's own answer in this fixture, clearly different from the 8 MiB - 4 of the
    // software path.
    EXPECT_EQ(size, 7);
    EXPECT_EQ(ch.SetStreamSelection(tsSel), KVAPI_E_NOT_SUPPORTED);
}

// A single request can mix statistics of the software demodulator with the RF level, which the
// channel adds from the tuner and the calibration table.
TEST_F(ClassicDemodTest, SoftwarePathStatisticsAddTheCalibratedRfLevel)
{
    DemodPort({"IQD", "SRC", "RPM"}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT, CAP_RX_IQ});
    State(0).m_QuietOtherThreads = true;
    State(0).m_Stats = {{7, -300}, {9, 41}};
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    KvDemodPars dvbt;
    ASSERT_EQ(dvbt.SetModType(9), KVAPI_OK);
    *dvbt.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    ASSERT_EQ(ch.SetDemodPars(&dvbt), KVAPI_OK);
    // The demodulator's own list, then RfLvlChan.
    KvStatistic list[64];
    int n = 64;
    // n goes in as the capacity and comes back as the count, so list[n - 1] is the last entry
    // filled.
    ASSERT_EQ(ch.GetSupportedStatistics(&n, list), KVAPI_OK);
    ASSERT_GE(n, 2);
    EXPECT_EQ(list[0].m_StatisticId, 512);
    EXPECT_EQ(list[n - 1].m_StatisticId, 5);
    // Lock from the demodulator (nothing received: not locked), the level from the tuner.
    KvStatistic got[2] = {KvStatistic(512), KvStatistic(5)};
    ASSERT_EQ(ch.GetStatistics(2, got), KVAPI_OK);
    bool locked = true;
    ASSERT_EQ(got[0].GetValue(locked), KVAPI_OK);
    EXPECT_FALSE(locked);
    int level = 0;
    ASSERT_EQ(got[1].GetValue(level), KVAPI_OK);
    // -788 is the raw level of -300 less 488. The test does not tune, so the 474 MHz are the tuner
    // frequency that the fixture starts with.
    EXPECT_EQ(level, m_Cal.Correct(-300 - 488, 474, 41) + 488);
}

// An IF-ADC port has no I/Q block to program: the ADC clock is set and the IF filter is chosen
// through SetDemodControl. The channel in the inner scope is gone before the second one attaches
// exclusively.
TEST_F(ClassicDemodTest, SoftwarePathOnAnIfAdcPortSetsTheAdcClockAndTheIfFilter)
{
    DemodPort({}, {CAP_INPUT, CAP_IFADC, CAP_RX_DVBT, CAP_RX_DVBT2});
    State(0).m_QuietOtherThreads = true;
    KvDemodPars dvbt;
    ASSERT_EQ(dvbt.SetModType(9), KVAPI_OK);
    *dvbt.GetDvbTPars() = KvDemodDvbTPars{15, 3, 0xF0, 0xF00, 0xF000, 0xF0000};
    {
        DemodInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
        ASSERT_NE(ch.SwDemod(), nullptr);
        TakeCalls();
        // This branch does not tune: the frequency is only checked.
        ASSERT_EQ(ch.Tune(474000000, &dvbt), KVAPI_OK);
        // 1048563 is 0xFFFF3, the bandwidth code 3 joined with the four detect masks 0xF0, 0xF00,
        // 0xF000 and 0xF0000; the 15 before it is the first DVB-T parameter.
        EXPECT_EQ(Calls(), (std::vector<std::string>{"SetAdcSampleRate 20647059",
                                                     "SetDemodControl 9 15 1048563 -1",
                                                     "SetRxControl 0"}));
        // 10 MHz has no IF filter word.
        KvDemodPars t2;
        ASSERT_EQ(t2.SetModType(11), KVAPI_OK);
        t2.GetDvbT2Pars()->m_Bandwidth = 5;
        // SwFrontEnd accepts this 10 MHz set, so the refusal comes from the choice of the IF
        // filter, and the DVB-T parameters stay current.
        EXPECT_EQ(ch.SetDemodPars(&t2), KVAPI_E_INVALID_BANDWIDTH);
        EXPECT_EQ(ch.CurrentPars().GetModType(), 9);
    }
    // Without a software demodulator the same set goes to the hardware.
    DemodInpChannel hw(0);
    // Has to come before Attach, which is where the software demodulator is made.
    hw.SetNoSwDemod(1);
    ASSERT_EQ(hw.Attach(m_Device, true), KVAPI_OK);
    EXPECT_EQ(hw.SwDemod(), nullptr);
    TakeCalls();
    ASSERT_EQ(hw.SetDemodPars(&dvbt), KVAPI_OK);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetDemodPars 9"}));
}

// An L3 mode puts a separate path between the channel and its port, and L3Path() is non-null only
// while it is there. The receive channel must be idle for the change.
TEST_F(ClassicDemodTest, L3ReceiveModesSwitchToTheL3PathAndBack)
{
    DemodPort({}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBS2});
    State(0).m_Value = 1;  // the receive channel is busy
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    EXPECT_EQ(ch.SetRxMode(21), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(ch.L3Path(), nullptr);
    State(0).m_Value = 0;
    TakeCalls();

    // An L3 mode with time stamps: the receive channel delivers the demodulator's frames.
    ASSERT_EQ(ch.SetRxMode(21 | 0x1000000), KVAPI_OK);
    ASSERT_NE(ch.L3Path(), nullptr);
    const std::vector<std::string> calls = TakeCalls();
    // Entering the path makes further calls, so only the mode is looked for: 0x1000015 is 21 with
    // the time-stamp flag, which must reach the port.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetRxMode " + std::to_string(0x1000015)),
              calls.end());
    int mode = 0, size = 0;
    ASSERT_EQ(ch.GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 21 | 0x1000000);
    ASSERT_EQ(ch.GetMaxFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 0x800000 - 4);
    EXPECT_EQ(ch.CheckReadSize(nullptr, -1), KVAPI_E_INVALID_SIZE);
    // Reading needs the reception started; the L3 path answers, not the FIFO.
    uint8_t buffer[16];
    EXPECT_EQ(ch.Read(buffer, 16), KVAPI_E_IDLE);
    // An empty log shows that the size check and the read were answered without going to the port.
    EXPECT_TRUE(TakeCalls().empty());

    // A transport-stream mode leaves the path and goes to the port.
    ASSERT_EQ(ch.SetRxMode(17), KVAPI_OK);
    EXPECT_EQ(ch.L3Path(), nullptr);
    // The idle state is asked for first and the mode set after it, the same rule as on entering.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"GetRxControl", "SetRxMode 17"}));
}

TEST_F(ClassicDemodTest, L3ModeThePortCannotTakeLeavesNoPath)
{
    DemodPort({}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT});
    // Idle, so that the refusal is due to the missing capability and not to a busy channel.
    State(0).m_Value = 0;
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    EXPECT_EQ(ch.SetRxMode(22), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.L3Path(), nullptr);
}

namespace {

// Builds one event of the simulated service: 0 reports progress, 1 the end of the scan and 2 an
// error with its result. Without a type the event carries a frequency but no channel found.
KvBlindScanProgress ScanEvent(int event, int64_t hz = -1, int type = -1,
                              KVAPI_RESULT result = KVAPI_OK)
{
    KvBlindScanProgress p;
    p.m_Event = event;
    p.m_FrequencyHz = hz;
    p.m_Result = result;
    if (type >= 0) {
        p.m_ChannelFound = true;
        p.m_DemodPars.SetModType(type);
        if (KvDemodQamPars* q = p.m_DemodPars.GetQamPars())
            *q = KvDemodQamPars{2, 0, 6900000};
    }
    return p;
}

} // namespace

// BlindScan starts the scan, collects the events and stops when the array is full, the scan ends
// or an error comes. In each of these cases it cancels and then removes the callback, so no event
// can refer to the finished call.
TEST_F(ClassicDemodTest, BlindScanThroughServiceEvents)
{
    DemodPort({}, {CAP_INPUT, CAP_DEMOD, CAP_RX_QAMA, CAP_RX_DVBT});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    KvDemodPars qam;
    ASSERT_EQ(qam.SetModType(4), KVAPI_OK);
    *qam.GetQamPars() = KvDemodQamPars{2, 0, 6900000};
    int t = 0, p0 = 0, p1 = 0, p2 = 0;
    // p2 keeps the symbol rate in its four-value form, which is what the transmitters found are
    // compared with.
    ASSERT_EQ(qam.GetModControl(&t, &p0, &p1, &p2), KVAPI_OK);
    const std::vector<std::string> scanCalls = {"StartBlindScan 474000000 858000000 8000000",
                                                "CancelBlindScan", "ClearBlindScanCallback"};
    struct Case
    {
        const char* what;
        std::vector<KvBlindScanProgress> events;
        bool cancelIdle;  ///< the service answers the cancel with KVAPI_E_IDLE
        int capacity;
        KVAPI_RESULT result;
        int found;
    };
    // With room for 2, the channels at 482 and 490 MHz are kept and the later ones dropped, and
    // the result tells that the scan was cut short. An event after the end is not counted, and an
    // error keeps what was found before it.
    const Case cases[] = {
        {"full array",
         {ScanEvent(0, 474000000), ScanEvent(0, 482000000, 4), ScanEvent(0, 490000000, 4),
          ScanEvent(0, 498000000, 4), ScanEvent(0, 506000000, 4)},
         false, 2, KVAPI_E_CANCELLED, 2},
        {"scan to the end",
         {ScanEvent(0, 482000000, 4), ScanEvent(1), ScanEvent(0, 490000000, 4)},
         true, 4, KVAPI_OK, 1},
        {"service error", {ScanEvent(0, 482000000, 4), ScanEvent(2, -1, -1, KVAPI_E_NO_LOCK)},
         true, 4, KVAPI_E_NO_LOCK, 1},
    };
    for (const Case& c : cases) {
        State(0).m_ScanEvents = c.events;
        // Clears the forced failure of the previous case. KVAPI_E_IDLE from the cancel only means
        // that the scan was already over, so it must not replace the result of the scan.
        State(0).m_Fail.erase("CancelBlindScan");
        if (c.cancelIdle)
            State(0).m_Fail["CancelBlindScan"] = KVAPI_E_IDLE;
        KvTransmitter found[4] = {};
        int n = -1;
        TakeCalls();
        EXPECT_EQ(ch.BlindScan(c.capacity, &n, found, 474000000, 858000000, 8000000), c.result)
            << c.what;
        EXPECT_EQ(TakeCalls(), scanCalls) << c.what;
        ASSERT_EQ(n, c.found) << c.what;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(found[i].m_FreqHz, 482000000 + 8000000 * i) << c.what;
            EXPECT_EQ(found[i].m_ModType, 4) << c.what;
            EXPECT_EQ(found[i].m_SymbolRate, p2) << c.what;
        }
    }
}

// Covers a service that falls silent and one without event-driven scans.
TEST_F(ClassicDemodTest, BlindScanWaitIsBoundedAndOldServicesScanInOneCall)
{
    DemodPort({}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT});
    DemodInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    // A service that never reports: the wait ends, the scan is cancelled and unregistered.
    State(0).m_ScanEvents = {ScanEvent(0, 474000000)};
    // The simulated service does not report an end on the cancel either, so BlindScan must return
    // on its own time-out.
    State(0).m_ScanEndOnCancel = false;
    ch.SetBlindScanTimeout(30);
    KvTransmitter found[2];
    int n = -1;
    TakeCalls();
    EXPECT_EQ(ch.BlindScan(2, &n, found, 474000000, 858000000, 8000000), KVAPI_E_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"StartBlindScan 474000000 858000000 8000000",
                                                     "CancelBlindScan", "ClearBlindScanCallback"}));
    // Without event-driven scans the HAL scans in one call, with the same frequencies.
    State(0).m_Fail["StartBlindScan"] = KVAPI_E_NOT_SUPPORTED;
    EXPECT_EQ(ch.BlindScan(2, &n, found, 474000000, 858000000, 8000000), KVAPI_OK);
    // The failed start registers nothing that has to be undone, so neither a cancel nor a removal
    // of the callback follows.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"StartBlindScan 474000000 858000000 8000000",
                                                     "BlindScan 2 474000000 858000000 8000000"}));
    // A negative capacity is refused, and so is a null array when there is to be room for a
    // transmitter.
    EXPECT_EQ(ch.BlindScan(-1, &n, found, 474000000, 858000000, 8000000), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.BlindScan(1, &n, nullptr, 474000000, 858000000, 8000000), KVAPI_E_INVALID_ARG);
}

namespace {

// An application's sample source that has nothing to give.
void AdvNoSamples(void*, uint8_t*, int, int* count) { *count = 0; }

KvCaps AdvCaps(std::initializer_list<int> caps)
{
    KvCaps set;
    for (int c : caps)
        set.OrAssign(KvCaps::FromIndex(c));
    return set;
}

// Both callbacks count their calls in the int that the user pointer refers to, so they must not
// run with a null one.
void AdvOnData(void* user, const KvStreamSelPars&, const uint8_t*, int) { ++*static_cast<int*>(user); }
void AdvOnTimed(void* user, const KvStreamSelPars&, const uint8_t*, int, uint64_t)
{
    ++*static_cast<int*>(user);
}

} // namespace

// The plain and the timed data callback share one registration: either blocks the other until it
// is cleared with both the function and the user value null.
TEST(AdvDemodTest, DataCallbacksExcludeEachOtherAndTimeStampsAreIn54MHzUnits)
{
    AdvDemod adv(AdvDemod::SampleSourceTag{});
    ASSERT_TRUE(adv.IsValid());
    int calls = 0;
    ASSERT_EQ(adv.RegisterTimedDataCallback(&AdvOnTimed, &calls), KVAPI_OK);
    EXPECT_EQ(adv.RegisterDataCallback(&AdvOnData, &calls), KVAPI_E_IN_USE);
    EXPECT_EQ(adv.RegisterTimedDataCallback(nullptr, &calls), KVAPI_OK);
    // The user value alone still holds the registration.
    EXPECT_EQ(adv.RegisterDataCallback(&AdvOnData, &calls), KVAPI_E_IN_USE);
    ASSERT_EQ(adv.RegisterTimedDataCallback(nullptr, nullptr), KVAPI_OK);
    ASSERT_EQ(adv.RegisterDataCallback(&AdvOnData, &calls), KVAPI_OK);
    EXPECT_EQ(adv.RegisterTimedDataCallback(&AdvOnTimed, nullptr), KVAPI_E_IN_USE);

    const int64_t rate = 8000000;
    struct Case
    {
        int64_t position;
        uint64_t stamp;
    };
    // 3.5 s give 3.5 x 54000000 = 189000000. Positions before the start are held at 0, and
    // fractions are cut: 7999999 samples make 53999993.25 units.
    for (const Case c : {Case{3 * rate + rate / 2, 189000000}, Case{0, 0}, Case{-1, 0},
                         Case{rate - 1, 53999993},
                         // q x 54000000 stays exact where position x 54000000 would overflow.
                         Case{rate * 100000000000, 5400000000000000000u}}) {
        EXPECT_EQ(AdvDemod::Time54MHz(c.position, rate), c.stamp) << c.position;
    }
}

// A demodulator fed by the application gets its capabilities from the caller, and they decide
// which stream types each standard may deliver.
TEST(AdvDemodTest, SampleSourceNeedsNoHardwareAndChecksStreamTypesAgainstItsCapabilities)
{
    struct Case
    {
        std::initializer_list<int> caps;
        int modType;
        int streamType;
        KVAPI_RESULT result;
    };
    // Type 15 needs only the DVB-T reception, type 20 an additional advanced capability. T2 and
    // ATSC 3.0 each need their own: CAP_RX_ADV_A3 does not help type 27, nor CAP_RX_ADV_T2 type 3.
    for (const Case c : {Case{{CAP_RX_DVBT, CAP_RX_ADV_BASIC}, 9, 20, KVAPI_OK},
                         Case{{CAP_RX_DVBT}, 9, 20, KVAPI_E_NOT_SUPPORTED},
                         Case{{CAP_RX_DVBT}, 9, 15, KVAPI_OK},
                         Case{{CAP_RX_DVBS, CAP_RX_ADV}, 0, 20, KVAPI_E_NOT_SUPPORTED},
                         Case{{CAP_RX_DVBT2, CAP_RX_ADV_A3}, 11, 27, KVAPI_E_NOT_SUPPORTED},
                         Case{{CAP_RX_DVBT2, CAP_RX_ADV_T2}, 11, 27, KVAPI_OK},
                         Case{{CAP_RX_ATSC3, CAP_RX_ADV_T2}, 69, 3, KVAPI_E_NOT_SUPPORTED},
                         Case{{CAP_RX_ATSC3, CAP_RX_ADV_A3}, 69, 3, KVAPI_OK}}) {
        AdvDemod adv(AdvDemod::SampleSourceTag{});
        ASSERT_EQ(adv.AttachSampleSource(&AdvNoSamples, AdvCaps(c.caps), nullptr), KVAPI_OK);
        KvDemodPars p;
        ASSERT_EQ(p.SetModType(c.modType), KVAPI_OK);
        if (KvDemodDvbTPars* t = p.GetDvbTPars())
            *t = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
        if (KvDemodDvbT2Pars* t2 = p.GetDvbT2Pars())
            t2->m_Bandwidth = 4;
        if (KvDemodAtsc3Pars* a = p.GetAtsc3Pars())
            a->m_Bandwidth = 0;
        if (KvDemodDvbSPars* sp = p.GetDvbSPars())
            *sp = KvDemodDvbSPars{15, 0, 27500000};
        // The parameters go first because the stream type is judged against the standard in force.
        ASSERT_EQ(adv.SetDemodPars(&p), KVAPI_OK) << c.modType;
        EXPECT_EQ(adv.CurrentPars().GetModType(), c.modType);
        EXPECT_EQ(adv.CheckStreamType(c.streamType), c.result) << c.modType << " " << c.streamType;
    }

    AdvDemod adv(AdvDemod::SampleSourceTag{});
    ASSERT_EQ(adv.AttachSampleSource(&AdvNoSamples, AdvCaps({CAP_RX_DVBT, CAP_RX_ADV}), nullptr),
              KVAPI_OK);
    // Without a receiver the frequency is the demodulator's alone: no limits apply.
    EXPECT_EQ(adv.SetTunerFrequency(1000, -1), KVAPI_OK);
    KvDemodPars dvbt;
    ASSERT_EQ(dvbt.SetModType(9), KVAPI_OK);
    *dvbt.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    ASSERT_EQ(adv.SetDemodPars(&dvbt), KVAPI_OK);
    // DVB-S2 has no rates here; the supported statistics are the demodulator's own.
    KvDemodPars s2;
    ASSERT_EQ(s2.SetModType(32), KVAPI_OK);
    EXPECT_EQ(adv.ApplyDemodPars(-1, s2), KVAPI_E_INVALID_MODE);
    KvStatistic list[64];
    int n = 64;
    ASSERT_EQ(adv.GetSupportedStatistics(&n, list), KVAPI_OK);
    // Statistic 5 is the RF level, which takes a tuner to measure; a sample source has none.
    for (int i = 0; i < n; i++)
        EXPECT_NE(list[i].m_StatisticId, 5);
}

// The advanced demodulator on a real port uses the same hardware chain as the software path of
// DemodInpChannel, but does the demodulating itself.
TEST_F(ClassicDemodTest, AdvDemodOnAnIqPortPreparesTheSamplesInHardware)
{
    DemodPort({"IQD", "SRC", "RPM"}, {CAP_INPUT, CAP_DEMOD, CAP_RX_DVBT, CAP_RX_IQ, CAP_RX_ADV});
    State(0).m_QuietOtherThreads = true;
    State(0).m_MixerHz = 4570000;
    AdvDemod adv(0);
    ASSERT_EQ(adv.AttachDevice(m_Device, true), KVAPI_OK);
    // The channel's own software demodulator is not made: this one demodulates.
    EXPECT_EQ(adv.SwDemod(), nullptr);
    TakeCalls();
    KvDemodPars dvbt;
    ASSERT_EQ(dvbt.SetModType(9), KVAPI_OK);
    *dvbt.GetDvbTPars() = KvDemodDvbTPars{15, 2, 0xF0, 0xF00, 0xF000, 0xF0000};
    // Unlike with a sample source, the limits of the port apply here; the call list below also
    // shows that the refused frequency reached nothing.
    EXPECT_EQ(adv.SetTunerFrequency(46999999, -1), KVAPI_E_INVALID_FREQ);
    ASSERT_EQ(adv.Tune(474000000, &dvbt), KVAPI_OK);
    // Bandwidth code 2 is 6 MHz: the rate is 6000000 x 8/7, cut to 6857142, and the filter is the
    // one with scale 321. The tuner still gets 10 MHz and the I/Q type 15.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "TuneDemodPars 474000000 15",
                           "ConfigureTuner 4 10000000 -1 -1 -1 -1 -1 -1 -1", NcoWord(4570000),
                           SrcWord(6857142), "SrcEnable 1", "IqdScale 321", "IqdLoadFilter 2 11 -12",
                           "SetRxControl 0"}));
    KvDemodPars got;
    ASSERT_EQ(adv.GetDemodPars(&got), KVAPI_OK);
    EXPECT_EQ(got.GetModType(), 9);
    // The RF level comes with the demodulator's statistics on an RPM port.
    KvStatistic list[64];
    int n = 64;
    ASSERT_EQ(adv.GetSupportedStatistics(&n, list), KVAPI_OK);
    ASSERT_GT(n, 0);
    EXPECT_EQ(list[n - 1].m_StatisticId, 5);
    State(0).m_Stats = {{7, -300}, {9, 41}};
    KvStatistic level(5);
    ASSERT_EQ(adv.GetStatistics(1, &level), KVAPI_OK);
    int value = 0;
    ASSERT_EQ(level.GetValue(value), KVAPI_OK);
    EXPECT_EQ(value, m_Cal.Correct(-300 - 488, 474, 41) + 488);

    // A hardware type has no place here: the demodulator stops, the set is refused.
    KvDemodPars iq;
    ASSERT_EQ(iq.SetModType(15), KVAPI_OK);
    *iq.GetIqPars() = KvDemodIqPars{6000000, 0, 6857142};
    EXPECT_EQ(adv.SetDemodPars(&iq), KVAPI_E_NOT_SUPPORTED);
    // The refusal does not replace the parameters: DVB-T is still reported as current, although
    // the demodulator has stopped.
    EXPECT_EQ(adv.CurrentPars().GetModType(), 9);
}
