/*
 * Drives KvInpChannelRpc against the fixture's device m_dev and checks both the requests that
 * reach it and the values that come back. A call yields two outcomes: its return value is 0 when
 * the call itself completed, while m_result holds the KVAPI code, so a refusal by the device still
 * returns 0. Tests seed or inspect the device through WithState, replace its answer through
 * SetScript, and read its request log through Requests or Last. State, scripts and log last
 * through a test, so steps inside one build on each other. The last two tests build a client of
 * their own, without the fixture.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>

#include "Rpc/KvInpChannelRpc.h"
#include "RpcTestSupport.h"
#include "envH.h"

namespace Kvapi {
namespace {

using KvRpcTest::StandInTest;
using KvSim::NetDevScript;
using KvSim::NetDevState;

// Delays asked of the sleep hook, in call order. The vector outlives each test, so SetUp empties
// it, and the blind scan test also empties it before each case.
std::vector<unsigned> g_inpSleeps;
void InpTestSleep(unsigned ms)
{
    // Recording the delay instead of waiting lets the test that runs into the request limit finish
    // quickly and still check each pause.
    g_inpSleeps.push_back(ms);
}

// Fixture with one client pointed at the device's port 8000 endpoint. Tests that need a channel
// call AttachOne first; tests with scripted answers can pass an arbitrary channel id.
class KvInpChannelRpcTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        m_rpc.SetEndpoint(m_ep8000.c_str());
        m_rpc.SetTimeoutMs(2000);
        // Must be set before a test calls BlindScan, otherwise its pauses would not show up in
        // g_inpSleeps.
        m_rpc.SetSleep(InpTestSleep);
        g_inpSleeps.clear();
    }
    // Attaches to a port and returns the channel id the device gave. It uses EXPECT because
    // gtest's ASSERT macros return without a value and do not compile in a function returning
    // uint32_t; after a failure the test therefore runs on with whatever id holds, 0 if nothing
    // was written.
    uint32_t AttachOne(int port = 1)
    {
        uint32_t id = 0;
        EXPECT_EQ(m_rpc.Attach(port, false, m_result, id), 0);
        EXPECT_EQ(m_result, KVAPI_OK);
        return id;
    }
    // Counts logged requests for one operation, so the Attach made during preparation does not
    // disturb the count. The comparison adds 1 for a match and 0 otherwise.
    int Requests(const std::string& op)
    {
        int n = 0;
        for (const auto& r : m_dev.Requests())
            n += r.op == op;
        return n;
    }
    KvInpChannelRpc m_rpc;
    // Starts at a value that is not KVAPI_OK, so a call that forgets to write its result cannot
    // pass as a success.
    KVAPI_RESULT m_result = 0xDEAD;
};

// Brings the m_Result of a statistic record to the type of the KVAPI codes, so that EXPECT_EQ
// compares both sides as the same type.
KVAPI_RESULT InpR(int32_t r)
{
    return static_cast<KVAPI_RESULT>(r);
}

// Builds a request record whose result is preset to 0xBEEF. A test that still finds 0xBEEF
// afterwards knows the client did not write to that record.
KvStatistic InpStat(int32_t id, int32_t valueType)
{
    KvStatistic s;
    s.m_StatisticId = id;
    s.m_ValueType = valueType;
    s.m_Result = 0xBEEF;
    return s;
}

// Every operation's request, as the device receives it, against its golden form.
TEST_F(KvInpChannelRpcTest, RequestsMatchTheirGoldenForms)
{
    // These variables are shared by the lambdas below, mostly as places for output. Their contents
    // after a call are not checked here, only the request that went out.
    uint32_t id = 0;
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    int64_t freq = 0;
    double dbl = 0;
    KvTransmitter tx[2];
    KvConstelPoint pts[2];
    IpParsFixed ip{};
    ip.Clear();
    ip.m_Ip[0] = 192, ip.m_Ip[1] = 168, ip.m_Ip[2] = 1, ip.m_Ip[3] = 20;
    ip.m_Port = 5004;
    ip.m_SrcFltIp[0] = 10, ip.m_SrcFltIp[3] = 9;
    ip.m_SrcFltPort = 1234;
    for (int i = 0; i < 11; ++i)
        ip.m_Pars[i] = 100 + i;  // words 2..9 travel, 0, 1 and 10 stay home
    ip.m_Ip[4] = 0xEE;           // beyond the IPv4 bytes: not sent
    // One record for each of the three value types, with the matching member of m_Value filled in
    // below. 0.1 has no exact binary form, so the golden text also pins how a double is written.
    KvStatistic stats[3] = {InpStat(11, KvStatistic::kBool), InpStat(12, KvStatistic::kDouble),
                            InpStat(13, KvStatistic::kInt)};
    stats[0].m_Value.m_Bool = true;
    stats[1].m_Value.m_Double = 0.1;
    stats[2].m_Value.m_Int = -5;
    stats[2].m_IdXtra[0] = 3;
    KvStatistic supported[2];
    const uint8_t msg[] = {0x01, 0x02, 0x03};
    uint8_t reply[8];
    int replyLength = sizeof reply;
    // No channel is attached in this test. That does no harm, because the request is what counts
    // and the loop does not look at m_result.
    const uint32_t ch = 7;
    // Each row pairs the name of a golden form with the call that must produce it. The rows share
    // their arguments: SetIpPars, for example, sends the same ip that GetIpPars was handed
    // earlier, so moving or adding rows can change what a later one sends.
    const struct {
        const char* golden;
        std::function<int()> call;
    } cases[] = {
        {"inp_attach", [&] { return m_rpc.Attach(2, true, m_result, id); }},
        {"inp_blind_scan", [&] { return m_rpc.BlindScan(ch, 2, m_result, a, tx, 1000000, 950000000, 5150000000); }},
        {"inp_clear_fifo", [&] { return m_rpc.ClearFifo(ch, m_result); }},
        {"inp_clear_flags", [&] { return m_rpc.ClearFlags(ch, 0x30, m_result); }},
        {"inp_detach", [&] { return m_rpc.Detach(0xFFFFFFFF, m_result); }},
        {"inp_get_connection_params", [&] { return m_rpc.GetConnectionParams(0xFFFFFFFF, m_result, a, b, c); }},
        {"inp_get_constellation_points", [&] { return m_rpc.GetConstellationPoints(ch, 2, m_result, pts); }},
        {"inp_get_demod_control", [&] { return m_rpc.GetDemodControl(ch, m_result, a, b, c, d); }},
        {"inp_get_demod_status", [&] { return m_rpc.GetDemodStatus(ch, m_result, a, b, c); }},
        {"inp_get_ip_pars", [&] { return m_rpc.GetIpPars(ch, m_result, ip); }},
        {"inp_get_fifo_load", [&] { return m_rpc.GetFifoLoad(ch, m_result, a); }},
        {"inp_get_flags", [&] { return m_rpc.GetFlags(ch, m_result, a, b); }},
        {"inp_get_max_fifo_size", [&] { return m_rpc.GetMaxFifoSize(ch, m_result, a); }},
        {"inp_get_receive_byte_count", [&] { return m_rpc.GetReceiveByteCount(ch, m_result, a); }},
        {"inp_get_rf_level", [&] { return m_rpc.GetRfLevel(ch, 1, m_result, a); }},
        {"inp_get_rx_control", [&] { return m_rpc.GetRxControl(ch, m_result, a); }},
        {"inp_get_rx_mode", [&] { return m_rpc.GetRxMode(ch, m_result, a); }},
        {"inp_get_statistics_i", [&] { return m_rpc.GetStatisticsI(ch, 42, true, m_result, a); }},
        {"inp_get_statistics_d", [&] { return m_rpc.GetStatisticsD(ch, 43, false, m_result, dbl); }},
        {"inp_get_statistics", [&] { return m_rpc.GetStatistics(ch, 3, m_result, stats); }},
        {"inp_get_statistics_none", [&] { return m_rpc.GetStatistics(ch, 0, m_result, nullptr); }},
        {"inp_get_supported_statistics", [&] { a = 2; return m_rpc.GetSupportedStatistics(ch, a, m_result, supported); }},
        {"inp_get_status", [&] { return m_rpc.GetStatus(ch, m_result, a, b, c, d, e, f); }},
        {"inp_get_ts_rate_bps", [&] { return m_rpc.GetTsRateBps(ch, m_result, a); }},
        {"inp_get_tuner_frequency", [&] { return m_rpc.GetTunerFrequency(ch, m_result, freq); }},
        {"inp_led_control", [&] { return m_rpc.LedControl(ch, 2, m_result); }},
        {"inp_lnb_enable", [&] { return m_rpc.LnbEnable(ch, true, m_result); }},
        {"inp_lnb_enable_tone", [&] { return m_rpc.LnbEnableTone(ch, false, m_result); }},
        {"inp_lnb_set_voltage", [&] { return m_rpc.LnbSetVoltage(ch, 18, m_result); }},
        {"inp_lnb_send_burst", [&] { return m_rpc.LnbSendBurst(ch, 1, m_result); }},
        {"inp_lnb_send_diseqc_msg",
         [&] { return m_rpc.LnbSendDiseqcMsg(ch, msg, 3, m_result, reply, replyLength); }},
        {"inp_lnb_send_diseqc_msg_null",
         [&] { return m_rpc.LnbSendDiseqcMsg(ch, nullptr, 0, m_result, nullptr, replyLength); }},
        {"inp_polarity_control", [&] { return m_rpc.PolarityControl(ch, 3, m_result); }},
        {"inp_reset", [&] { return m_rpc.Reset(ch, 1, m_result); }},
        {"inp_set_ant_power", [&] { return m_rpc.SetAntPower(ch, 1, m_result); }},
        {"inp_set_connection_params", [&] { return m_rpc.SetConnectionParams(0xFFFFFFFF, 100, 200, 16, m_result); }},
        {"inp_set_demod_control", [&] { return m_rpc.SetDemodControl(ch, 11, 1, -2, 3, m_result); }},
        {"inp_set_error_stat_mode", [&] { return m_rpc.SetErrorStatMode(ch, 11, 2, m_result); }},
        {"inp_set_ip_pars", [&] { return m_rpc.SetIpPars(ch, m_result, ip); }},
        {"inp_set_rx_control", [&] { return m_rpc.SetRxControl(ch, 1, m_result); }},
        {"inp_set_rx_mode", [&] { return m_rpc.SetRxMode(ch, 0x0B, m_result); }},
        {"inp_set_tuner_frequency", [&] { return m_rpc.SetTunerFrequency(ch, 10700000000, m_result); }},
        {"inp_tune", [&] { return m_rpc.Tune(3, 474000000, 5, 1, 2, 3, m_result); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // Starts each case with an empty log, so that Last() cannot return the request of an
        // earlier case.
        m_dev.ClearRequests();
        ASSERT_EQ(c.call(), 0);
        const auto req = Last();
        EXPECT_EQ(req.port, 8000);
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test on the request line.
        EXPECT_EQ(req.http.rfind("POST / HTTP/1.1", 0), 0u);
        // SOAPAction is a header of SOAP 1.1; SOAP 1.2 moved the action into a parameter of
        // Content-Type.
        EXPECT_EQ(req.http.find("SOAPAction"), std::string::npos);
        const std::string got = KvRpcTest::Canonical(req.xml);
        // An empty canonical form means there is nothing to compare with. The skip leaves the
        // whole test at this case, so the remaining rows are not sent either.
        if (got.empty())
            GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(got, KvRpcTest::Golden(c.golden, req.xml));
    }
}

// Walks one channel through its life: seed the device's state, set and read back values, look at
// the effects that have no getter, then detach and use the old id. The order matters, since each
// read depends on the writes before it.
TEST_F(KvInpChannelRpcTest, ChannelCallsReachTheDeviceAndBringBackItsValues)
{
    const uint32_t id = AttachOne(2);
    // Seeds the channel record under the id that Attach returned. The getters below must bring
    // back exactly these numbers.
    m_dev.WithState([&](NetDevState& st) {
        auto& ch = st.channels[id];
        ch.flags = 0x11;
        ch.latched = 0x36;
        ch.fifoLoad = 4096;
        ch.byteCount = 188000;
        ch.tsRate = 38000000;
        const int status[6] = {2, 1, 1, 1, 0, 1};
        memcpy(ch.status, status, sizeof status);
    });
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(m_rpc.SetConnectionParams(id, 100, 200, 16, m_result), 0);
    ASSERT_EQ(m_rpc.GetConnectionParams(id, m_result, a, b, c), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(c, 16);

    IpParsFixed out{};
    out.Clear();
    const uint8_t addr[4] = {192, 168, 7, 1};
    memcpy(out.m_Ip, addr, 4);
    out.m_Port = 40000;
    out.m_SrcFltPort = 7;
    out.m_Pars[2] = 64;  // time-to-live
    out.m_Pars[9] = 0x10;
    ASSERT_EQ(m_rpc.SetIpPars(id, m_result, out), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    // A second record is used for reading, so the values compared below must have come from the
    // device and not from the record that was sent. The two markers sit in fields that do not
    // travel and must survive the call.
    IpParsFixed back{};
    back.Clear();
    back.m_Ip[5] = 0x55;  // not carried: stays
    back.m_Pars[0] = 9;
    ASSERT_EQ(m_rpc.GetIpPars(id, m_result, back), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(0, memcmp(back.m_Ip, addr, 4));
    EXPECT_EQ(back.m_Ip[5], 0x55);
    EXPECT_EQ(back.m_Port, 40000);
    EXPECT_EQ(back.m_SrcFltPort, 7);
    EXPECT_EQ(back.m_Pars[2], 64);
    EXPECT_EQ(back.m_Pars[9], 0x10);
    EXPECT_EQ(back.m_Pars[0], 9);

    // Clearing acts on the latched flags only: 0x36 without the bits of 0x06 leaves 0x30, while
    // the current flags stay at the seeded 0x11.
    ASSERT_EQ(m_rpc.ClearFlags(id, 0x06, m_result), 0);
    ASSERT_EQ(m_rpc.GetFlags(id, m_result, a, b), 0);
    EXPECT_EQ(a, 0x11);
    EXPECT_EQ(b, 0x30);
    ASSERT_EQ(m_rpc.GetFifoLoad(id, m_result, a), 0);
    EXPECT_EQ(a, 4096);
    // The load was 4096 just before, so the 0 read next shows that the clear took effect on the
    // device.
    ASSERT_EQ(m_rpc.ClearFifo(id, m_result), 0);
    ASSERT_EQ(m_rpc.GetFifoLoad(id, m_result, a), 0);
    EXPECT_EQ(a, 0);
    ASSERT_EQ(m_rpc.GetMaxFifoSize(id, m_result, a), 0);
    EXPECT_EQ(a, 0x100000);
    ASSERT_EQ(m_rpc.GetReceiveByteCount(id, m_result, a), 0);
    EXPECT_EQ(a, 188000);
    ASSERT_EQ(m_rpc.GetTsRateBps(id, m_result, a), 0);
    EXPECT_EQ(a, 38000000);
    // The six values come back through six separate references. The 2 at index 0 and the 0 at
    // index 4 each occur once in the seeded array, so a mix-up involving either of them shows.
    int s[6] = {};
    ASSERT_EQ(m_rpc.GetStatus(id, m_result, s[0], s[1], s[2], s[3], s[4], s[5]), 0);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(s[5], 1);

    ASSERT_EQ(m_rpc.SetRxControl(id, 1, m_result), 0);
    ASSERT_EQ(m_rpc.GetRxControl(id, m_result, a), 0);
    EXPECT_EQ(a, 1);
    ASSERT_EQ(m_rpc.SetRxMode(id, 0x0D, m_result), 0);
    ASSERT_EQ(m_rpc.GetRxMode(id, m_result, a), 0);
    EXPECT_EQ(a, 0x0D);
    // These three settings are not read back through the client; the device's own state is
    // examined below instead.
    ASSERT_EQ(m_rpc.LedControl(id, 3, m_result), 0);
    ASSERT_EQ(m_rpc.PolarityControl(id, 2, m_result), 0);
    ASSERT_EQ(m_rpc.Reset(id, 1, m_result), 0);
    m_dev.WithState([&](NetDevState& st) {
        const auto& ch = st.channels[id];
        EXPECT_EQ(ch.led, 3);
        EXPECT_EQ(ch.polarity, 2);
        EXPECT_EQ(ch.lastResetMode, 1);
    });

    // Detaching comes last because it invalidates the id, which the next call uses on purpose.
    ASSERT_EQ(m_rpc.Detach(id, m_result), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    // The device's own errors come back as results of successful calls.
    ASSERT_EQ(m_rpc.GetFifoLoad(id, m_result, a), 0);
    EXPECT_EQ(m_result, KVAPI_E_NOT_ATTACHED);
    uint32_t other = 0;
    ASSERT_EQ(m_rpc.Attach(9, false, m_result, other), 0);
    EXPECT_EQ(m_result, KVAPI_E_NO_SUCH_PORT);
}

// Covers tuner, demodulator, statistics and LNB calls on one channel. Values with a getter are
// read back through the client, the others are checked in the device's state at the end.
TEST_F(KvInpChannelRpcTest, ReceiverCallsReachTheDeviceAndBringBackItsValues)
{
    const uint32_t id = AttachOne();
    // The fields of a statistic are, in order, value type, result, bool, double and int. Code 42
    // is thus an int of -17 and code 43 a double of 12.75.
    m_dev.WithState([](NetDevState& st) {
        st.stats[42] = {3, 0, false, 0, -17};
        st.stats[43] = {2, 0, false, 12.75, 0};
        // The explicit length 3 is needed because the last byte is zero; without it the string
        // would end after two bytes.
        st.diseqcReply = std::string("\xE4\x10\x00", 3);
    });
    int64_t freq = 0;
    ASSERT_EQ(m_rpc.SetTunerFrequency(id, 10700000000, m_result), 0);  // beyond 32 bits
    ASSERT_EQ(m_rpc.GetTunerFrequency(id, m_result, freq), 0);
    EXPECT_EQ(freq, 10700000000);
    int mod = 0, p0 = 0, p1 = 0, p2 = 0;
    ASSERT_EQ(m_rpc.SetDemodControl(id, 11, 4, -1, 9, m_result), 0);
    // The -1 among the parameters shows that negative values survive the trip in both directions.
    ASSERT_EQ(m_rpc.GetDemodControl(id, m_result, mod, p0, p1, p2), 0);
    EXPECT_EQ(mod, 11);
    EXPECT_EQ(p0, 4);
    EXPECT_EQ(p1, -1);
    EXPECT_EQ(p2, 9);
    // Tune replaces the frequency set above: the next read must give 474000000 and no longer
    // 10700000000.
    ASSERT_EQ(m_rpc.Tune(id, 474000000, 5, 1, 2, 3, m_result), 0);
    ASSERT_EQ(m_rpc.GetTunerFrequency(id, m_result, freq), 0);
    EXPECT_EQ(freq, 474000000);
    // The numbers expected for demodulator status and RF level are not seeded here; they are what
    // the device answers by itself.
    int fl = 0, rl = 0, mer = 0, level = 0;
    ASSERT_EQ(m_rpc.GetDemodStatus(id, m_result, fl, rl, mer), 0);
    EXPECT_EQ(fl, 1);
    EXPECT_EQ(mer, 312);
    ASSERT_EQ(m_rpc.GetRfLevel(id, 1, m_result, level), 0);
    EXPECT_EQ(level, -398);
    int si = 0;
    double sd = 0;
    ASSERT_EQ(m_rpc.GetStatisticsI(id, 42, true, m_result, si), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(si, -17);
    ASSERT_EQ(m_rpc.GetStatisticsD(id, 43, true, m_result, sd), 0);
    EXPECT_EQ(sd, 12.75);
    // Code 42 holds an int, so asking for it as a double is refused by result, while the call
    // itself still returns 0.
    ASSERT_EQ(m_rpc.GetStatisticsD(id, 42, true, m_result, sd), 0);
    EXPECT_EQ(m_result, KVAPI_E_NOT_SUPPORTED);

    ASSERT_EQ(m_rpc.LnbEnable(id, true, m_result), 0);
    ASSERT_EQ(m_rpc.LnbEnableTone(id, true, m_result), 0);
    ASSERT_EQ(m_rpc.LnbSetVoltage(id, 18, m_result), 0);
    ASSERT_EQ(m_rpc.LnbSendBurst(id, 1, m_result), 0);
    ASSERT_EQ(m_rpc.SetAntPower(id, 1, m_result), 0);
    ASSERT_EQ(m_rpc.SetErrorStatMode(id, 11, 2, m_result), 0);
    const uint8_t msg[] = {0xE0, 0x10, 0x38, 0xF0};
    uint8_t reply[4] = {};
    // The length works both ways: it goes in as the room in reply, here 4, and comes back as the
    // number of bytes received, here 3.
    int replyLength = sizeof reply;
    ASSERT_EQ(m_rpc.LnbSendDiseqcMsg(id, msg, 4, m_result, reply, replyLength), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    ASSERT_EQ(replyLength, 3);
    EXPECT_EQ(0, memcmp(reply, "\xE4\x10\x00", 3));
    m_dev.WithState([](NetDevState& st) {
        EXPECT_TRUE(st.lnbOn);
        EXPECT_TRUE(st.lnbTone);
        EXPECT_EQ(st.lnbLevel, 18u);
        EXPECT_EQ(st.bursts, std::vector<uint32_t>{1});
        EXPECT_EQ(st.antPower, 1);
        EXPECT_EQ(st.errorStatMode[11], 2);
        EXPECT_EQ(st.diseqcSent, std::string("\xE0\x10\x38\xF0", 4));
    });
}

// Checks the retry loop and the copy limit of BlindScan together. A busy answer, KVAPI_E_IN_USE,
// makes the client ask again until the device is ready or BlindScanMaxRequests is reached; the
// transmitters are then copied as far as the caller's array allows.
TEST_F(KvInpChannelRpcTest, BlindScanResendsWhileTheDeviceIsBusyAndHandsBackWhatFits)
{
    const uint32_t id = AttachOne();
    // Six transmitters whose three fields all depend on the index, so a swapped or shifted entry
    // is noticed. Entry 2, for example, has 1020000000, 34 and 27500002.
    m_dev.WithState([](NetDevState& st) {
        for (int i = 0; i < 6; ++i)
            st.transmitters.push_back({1000000000 + i * 10000000LL, 32 + i, 27500000 + i});
    });
    // One row per outcome: room for numEntries, how many requests must go out, the final result
    // and how many entries must be filled. Two busy answers, for example, mean 2 + 1 = 3 requests.
    const struct {
        const char* what;
        int busyAnswers;  ///< -1: always busy
        int numEntries;
        int requests;
        KVAPI_RESULT result;
        int filled;
    } cases[] = {
        {"busy twice, then room for all", 2, 8, 3, KVAPI_OK, 6},
        {"more found than room", 0, 4, 1, KVAPI_E_BUF_TOO_SMALL, 4},
        {"no room at all", 0, 0, 1, KVAPI_E_BUF_TOO_SMALL, 0},
        {"busy for good", -1, 8, KvInpChannelRpc::BlindScanMaxRequests, KVAPI_E_IN_USE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.ClearRequests();
        g_inpSleeps.clear();
        // The script makes the device answer busy for the given number of requests, after which it
        // answers from its state again. With 0 busy answers no script is set at all.
        NetDevScript busy = NetDevScript::Result(KVAPI_E_IN_USE);
        busy.times = c.busyAnswers;
        if (c.busyAnswers != 0)
            m_dev.SetScript("KvInp:BlindScan", busy);
        // Nine entries are the largest room, 8, plus one guard entry. The marker at index
        // numEntries is the first one the client must not touch.
        KvTransmitter tx[9];
        tx[c.numEntries].m_ModType = 777;  // just past the room
        int found = -1;
        ASSERT_EQ(m_rpc.BlindScan(id, c.numEntries, m_result, found, tx, 1000000, 900000000, 2000000000), 0);
        m_dev.ClearScripts();
        EXPECT_EQ(m_result, c.result);
        EXPECT_EQ(Requests("KvInp:BlindScan"), c.requests);
        // One pause of 200 ms belongs to each request, including a scan that succeeds at the first
        // attempt: 1 request gives {200}, 3 requests give {200, 200, 200}.
        EXPECT_EQ(g_inpSleeps, std::vector<unsigned>(static_cast<size_t>(c.requests), 200u));
        // The count tells what the device found, not what was copied. It is 6 even with room for 4
        // or for none, and also when the scan ends busy with nothing filled in, so callers must
        // not use it as the number of valid entries.
        EXPECT_EQ(found, 6);
        for (int i = 0; i < c.filled; ++i) {
            EXPECT_EQ(tx[i].m_FreqHz, 1000000000 + i * 10000000LL);
            EXPECT_EQ(tx[i].m_ModType, 32 + i);
            EXPECT_EQ(tx[i].m_SymbolRate, 27500000 + i);
        }
        // The first entry after the filled ones must still have its initial frequency. When the
        // room is full this is the guard entry itself, for example index 4 with room for 4.
        EXPECT_EQ(tx[c.filled].m_FreqHz, 0);
        EXPECT_EQ(tx[c.numEntries].m_ModType, 777);
    }
}

// Answers are matched to the caller's records by position, and each record carries its own result
// beside the one for the whole call. Three calls cover mixed outcomes, an answer that is too short
// and a refusal by the device.
TEST_F(KvInpChannelRpcTest, GetStatisticsAnswersEachRecordByPosition)
{
    const uint32_t id = AttachOne();
    m_dev.WithState([](NetDevState& st) {
        st.stats[1] = {1, 0, true, 0, 0};
        st.stats[2] = {2, 0x1001, false, -3.5, 0};  // the device's own failure for this one
        st.stats[3] = {3, 0, false, 0, 1234};
        st.stats[4] = {3, 0, false, 0, 99};
    });
    // The codes are asked in the order 1, 2, 4, 3, 77, which differs from their numeric order, so
    // records filled in code order would fail the checks.
    KvStatistic stats[5] = {InpStat(1, KvStatistic::kBool), InpStat(2, KvStatistic::kDouble),
                            InpStat(4, KvStatistic::kNoValue), InpStat(3, KvStatistic::kInt),
                            InpStat(77, KvStatistic::kInt)};
    ASSERT_EQ(m_rpc.GetStatistics(id, 5, m_result, stats), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(InpR(stats[0].m_Result), KVAPI_OK);
    EXPECT_TRUE(stats[0].m_Value.m_Bool);
    // A failure of a single record leaves the overall result at KVAPI_OK, and the value that came
    // with it is still stored.
    EXPECT_EQ(InpR(stats[1].m_Result), 0x1001u);
    EXPECT_EQ(stats[1].m_Value.m_Double, -3.5);
    // A value type the records do not hold: not supported, whatever the device answered.
    EXPECT_EQ(InpR(stats[2].m_Result), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(InpR(stats[3].m_Result), KVAPI_OK);
    EXPECT_EQ(stats[3].m_Value.m_Int, 1234);
    EXPECT_EQ(InpR(stats[4].m_Result), KVAPI_E_NOT_SUPPORTED);  // the device's answer for code 77

    // The device answers two records fewer: the last two are failures, not old values.
    m_dev.WithState([](NetDevState& st) { st.statisticsShort = 2; });
    KvStatistic fewer[4] = {InpStat(3, KvStatistic::kInt), InpStat(4, KvStatistic::kInt),
                            InpStat(1, KvStatistic::kBool), InpStat(3, KvStatistic::kInt)};
    // The marker shows that an unanswered record gets an error code but keeps its old value.
    // Callers must look at m_Result before they use m_Value.
    fewer[3].m_Value.m_Int = 555;
    ASSERT_EQ(m_rpc.GetStatistics(id, 4, m_result, fewer), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(fewer[1].m_Value.m_Int, 99);
    EXPECT_EQ(InpR(fewer[2].m_Result), KVAPI_E_INTERNAL);
    EXPECT_EQ(InpR(fewer[3].m_Result), KVAPI_E_INTERNAL);
    EXPECT_EQ(fewer[3].m_Value.m_Int, 555);

    // A device error leaves the records as they were (but for the unsupported type).
    m_dev.SetScript("KvInp:GetStatistics", NetDevScript::Result(KVAPI_E_NOT_ATTACHED));
    // Value type 9 is not one the records can hold, so that record is marked by the client even
    // though the device refused the whole call. The valid record next to it keeps its 0xBEEF.
    KvStatistic refused[2] = {InpStat(3, KvStatistic::kInt), InpStat(3, 9)};
    ASSERT_EQ(m_rpc.GetStatistics(id, 2, m_result, refused), 0);
    EXPECT_EQ(m_result, KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(InpR(refused[0].m_Result), 0xBEEFu);
    EXPECT_EQ(InpR(refused[1].m_Result), KVAPI_E_NOT_SUPPORTED);
}

// Bad arguments are answered by the client itself: the return value is 0, the result is
// KVAPI_E_INVALID_ARG and nothing is sent. No channel is attached here, which keeps the request
// log empty for that check.
TEST_F(KvInpChannelRpcTest, GetStatisticsRefusesANegativeCountWithoutSending)
{
    KvStatistic one = InpStat(1, KvStatistic::kInt);
    ASSERT_EQ(m_rpc.GetStatistics(1, -1, m_result, &one), 0);
    EXPECT_EQ(m_result, KVAPI_E_INVALID_ARG);
    // A null array is refused only together with a positive count; with count 0, further down, it
    // is accepted.
    ASSERT_EQ(m_rpc.GetStatistics(1, 2, m_result, nullptr), 0);
    EXPECT_EQ(m_result, KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_dev.Requests().empty());
    EXPECT_EQ(InpR(one.m_Result), 0xBEEFu);
    // Count 0 is a request of its own and writes only the result.
    m_result = 0xDEAD;
    ASSERT_EQ(m_rpc.GetStatistics(1, 0, m_result, nullptr), 0);
    EXPECT_EQ(m_result, KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_dev.Requests().size(), 1u);
}

// The device is made to hold more than the caller has room for, and marker entries behind the room
// show that nothing is written past it.
TEST_F(KvInpChannelRpcTest, SupportedStatisticsAndPointsStayWithinTheCallersRoom)
{
    const uint32_t id = AttachOne();
    // The value type is i % 3 + 1, so codes 10 to 50 get the types 2, 3, 1, 2, 3. The points are
    // (i, -i), so each one reveals its index.
    m_dev.WithState([](NetDevState& st) {
        for (int i = 1; i <= 5; ++i)
            st.stats[i * 10] = {i % 3 + 1, 0, false, 0, 0};
        for (int i = 0; i < 60; ++i)
            st.points.emplace_back(i, -i);
    });
    KvStatistic room[8];
    room[3].m_StatisticId = -9;
    // The count goes in as the room and comes back as the number of records filled: 3 stays 3
    // because five are available, while 8 becomes 5 in the next call.
    int count = 3;
    ASSERT_EQ(m_rpc.GetSupportedStatistics(id, count, m_result, room), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(room[0].m_StatisticId, 10);
    EXPECT_EQ(room[0].m_ValueType, 2);
    EXPECT_EQ(room[2].m_StatisticId, 30);
    EXPECT_EQ(room[2].m_IdXtra[0], -1);
    EXPECT_EQ(room[3].m_StatisticId, -9);
    count = 8;
    ASSERT_EQ(m_rpc.GetSupportedStatistics(id, count, m_result, room), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(room[4].m_StatisticId, 50);
    // Index 5 lies within the room of 8 but past the five answered records, so it keeps its
    // initial id.
    EXPECT_EQ(room[5].m_StatisticId, 0);
    m_dev.SetScript("KvInp:GetSupportedStatistics", NetDevScript::Result(KVAPI_E_NOT_SUPPORTED));
    count = 3;
    ASSERT_EQ(m_rpc.GetSupportedStatistics(id, count, m_result, room), 0);
    EXPECT_EQ(m_result, KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(count, 3);

    KvConstelPoint pts[101];
    for (auto& p : pts)
        p = {7, 7};
    // Up to 100 points are asked for and the device has 60, so index 59 is the last one written
    // and index 60 still holds the filler 7.
    ASSERT_EQ(m_rpc.GetConstellationPoints(id, 100, m_result, pts), 0);
    EXPECT_EQ(pts[59].m_X, 59);
    EXPECT_EQ(pts[59].m_Y, -59);
    EXPECT_EQ(pts[60].m_X, 7);
    // A device that answers more points than asked fills only the room.
    m_dev.WithState([](NetDevState& st) { st.pointsExtra = 20; });
    // The filler has to be renewed because the previous call wrote indices 0 to 59. Otherwise
    // pts[10].m_X would already be 10 and the check behind the room would fail.
    for (auto& p : pts)
        p = {7, 7};
    ASSERT_EQ(m_rpc.GetConstellationPoints(id, 10, m_result, pts), 0);
    EXPECT_EQ(pts[9].m_X, 9);
    EXPECT_EQ(pts[10].m_X, 7);
}

// Three sends on one channel: a reply longer than the room, no reply buffer, and a negative
// message length.
TEST_F(KvInpChannelRpcTest, DiseqcReplyIsCopiedOnlyIntoItsRoom)
{
    const uint32_t id = AttachOne();
    m_dev.WithState([](NetDevState& st) { st.diseqcReply = "reply"; });
    const uint8_t msg[] = {0xE0, 0x10, 0x00};
    uint8_t reply[6];
    memset(reply, 'x', sizeof reply);
    // Only 4 of the 6 bytes are offered as room, so index 4 still lies inside the array and can be
    // inspected for an overrun.
    int length = 4;
    ASSERT_EQ(m_rpc.LnbSendDiseqcMsg(id, msg, 3, m_result, reply, length), 0);
    EXPECT_EQ(m_result, KVAPI_E_BUF_TOO_SMALL);
    // The reply has five characters, so the length reports 5, the size needed. Nothing is copied,
    // not even the four bytes that would fit, as the untouched reply[0] shows.
    EXPECT_EQ(length, 5);
    EXPECT_EQ(reply[0], 'x');
    EXPECT_EQ(reply[4], 'x');
    // Without a reply buffer the message still goes out and the length stays 0.
    length = 6;
    ASSERT_EQ(m_rpc.LnbSendDiseqcMsg(id, msg, 2, m_result, nullptr, length), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(length, 0);
    // The length argument decides what is sent: with 2, the third byte of msg stays behind.
    m_dev.WithState([](NetDevState& st) { EXPECT_EQ(st.diseqcSent, std::string("\xE0\x10", 2)); });
    length = 6;
    ASSERT_EQ(m_rpc.LnbSendDiseqcMsg(id, msg, -1, m_result, reply, length), 0);
    EXPECT_EQ(m_result, KVAPI_E_INVALID_ARG);
    EXPECT_EQ(length, 0);
    // Attach and the first two messages make three requests. The negative length was therefore
    // refused before sending, though it still set the reply length to 0.
    EXPECT_EQ(m_dev.Requests().size(), 3u);
}

// An answer with result 0 but no parameter record must not look like a success, because the caller
// would go on with its old values. The client reports KVAPI_E_INTERNAL and leaves the record
// alone.
TEST_F(KvInpChannelRpcTest, GetIpParsWithoutTheRecordIsAFailure)
{
    m_dev.SetScript("KvInp:GetIpPars", NetDevScript::Body("<KvInp:GetIpParsResponse><KvapiResult>0</KvapiResult>"
                                                           "</KvInp:GetIpParsResponse>"));
    IpParsFixed pars{};
    pars.Clear();
    pars.m_Port = 99;
    ASSERT_EQ(m_rpc.GetIpPars(1, m_result, pars), 0);
    EXPECT_EQ(m_result, KVAPI_E_INTERNAL);
    EXPECT_EQ(pars.m_Port, 99);
    // A record marked as nil counts as absent in the same way.
    m_dev.SetScript("KvInp:GetIpPars",
                    NetDevScript::Body("<KvInp:GetIpParsResponse><KvapiResult>0</KvapiResult>"
                                       "<TsIpPars xsi:nil=\"true\"/></KvInp:GetIpParsResponse>"));
    ASSERT_EQ(m_rpc.GetIpPars(1, m_result, pars), 0);
    EXPECT_EQ(m_result, KVAPI_E_INTERNAL);
}

// The SOAP context is reused from call to call, so a header left in it by an earlier answer could
// be written into the next request. The client has to drop it before sending.
TEST_F(KvInpChannelRpcTest, HeaderOfAnAnswerIsNotSentAgain)
{
    NetDevScript s;
    s.header = "urn:uuid:77";
    m_dev.SetScript("KvInp:ClearFifo", s);
    ASSERT_EQ(m_rpc.ClearFifo(1, m_result), 0);
    // Places a header in the context by hand, so the check does not depend on whether the first
    // answer left one there. soap_malloc returns raw memory that the context owns, hence the
    // placement new and no delete.
    struct soap* ctx = m_rpc.SoapContext();
    auto* h = new (soap_malloc(ctx, sizeof(::SOAP_ENV__Header)))::SOAP_ENV__Header();
    h->wsa__MessageID = soap_strdup(ctx, "urn:uuid:77");
    ctx->header = h;
    ASSERT_EQ(m_rpc.ClearFifo(1, m_result), 0);
    const auto reqs = m_dev.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Searching for the bare word finds a header element under whatever prefix it is written.
    EXPECT_EQ(reqs[1].xml.find("Header"), std::string::npos) << reqs[1].xml;
}

// Answers read leniently: one table of bodies over the input service's readers.
TEST_F(KvInpChannelRpcTest, AnswersReadLeniently)
{
    // The output variables are not reset between cases, which some rows rely on: the status row
    // leaves v[0] at 1, so the 0 expected next from a missing child must really have been written.
    int v[6] = {};
    double dbl = 0;
    int64_t freq = 0;
    int found = 0;
    KvTransmitter tx[4];
    IpParsFixed ip{};
    uint32_t id = 0;
    // The key is also the operation name from which the loop builds the script key and the
    // response element. The lambdas capture by reference, so the checks see what the calls wrote.
    const std::map<std::string, std::function<int()>> calls = {
        {"GetStatus", [&] { return m_rpc.GetStatus(1, m_result, v[0], v[1], v[2], v[3], v[4], v[5]); }},
        {"GetFifoLoad", [&] { return m_rpc.GetFifoLoad(1, m_result, v[0]); }},
        {"GetRxMode", [&] { return m_rpc.GetRxMode(1, m_result, v[0]); }},
        {"GetDemodStatus", [&] { return m_rpc.GetDemodStatus(1, m_result, v[0], v[1], v[2]); }},
        {"GetStatisticsD", [&] { return m_rpc.GetStatisticsD(1, 1, true, m_result, dbl); }},
        {"GetStatisticsI", [&] { return m_rpc.GetStatisticsI(1, 1, true, m_result, v[0]); }},
        {"GetTunerFrequency", [&] { return m_rpc.GetTunerFrequency(1, m_result, freq); }},
        {"BlindScan", [&] { return m_rpc.BlindScan(1, 4, m_result, found, tx, 1, 0, 10); }},
        {"SetIpPars", [&] { return m_rpc.SetIpPars(1, m_result, ip); }},
        {"Attach", [&] { return m_rpc.Attach(1, false, m_result, id); }},
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The rows pin how tolerant each reader is, and the types differ: "12a" fails for an int with
    // SOAP_TYPE but reads as 12 for the 64-bit frequency, and an empty element reads 0 for an int
    // but fails for a double. SetIpPars is a special case, as its response element must be named
    // ChannelSetIpParsResponse.
    const struct {
        const char* what;
        const char* op;
        const char* body;  ///< children of the response, or a whole body when it starts with '!'
        // Expected return value of the call: 0, or the gSOAP error code with which reading must
        // stop.
        int rc;
        // Left null in the rows that expect a failure, where no output value is examined.
        std::function<void()> check;
    } cases[] = {
        {"status reversed", "GetStatus",
         "<AsiInv>6</AsiInv><RateOk>5</RateOk><AsiLock>4</AsiLock><ClkDet>3</ClkDet><NumInv>2</NumInv>"
         "<PacketSize>1</PacketSize><KvapiResult>4117</KvapiResult>",
         0, [&] { EXPECT_EQ(m_result, 4117u); EXPECT_EQ(v[0], 1); EXPECT_EQ(v[5], 6); }},
        {"missing child and result read 0", "GetFifoLoad", "", 0, [&] { EXPECT_EQ(m_result, 0u); EXPECT_EQ(v[0], 0); }},
        {"empty child reads 0", "GetFifoLoad", "<FifoLoad/>", 0, [&] { EXPECT_EQ(v[0], 0); }},
        {"repeated child: the first", "GetFifoLoad", "<FifoLoad>5</FifoLoad><FifoLoad>6</FifoLoad>", 0,
         [&] { EXPECT_EQ(v[0], 5); }},
        {"unknown nested child skipped", "GetDemodStatus",
         "<FLock>1</FLock><X><MER>9</MER><Y/></X><MER>40</MER><RLock>1</RLock>", 0,
         [&] { EXPECT_EQ(v[0], 1); EXPECT_EQ(v[1], 1); EXPECT_EQ(v[2], 40); }},
        {"envelope child fails", "GetFifoLoad", "<SOAP-ENV:Body/><FifoLoad>5</FifoLoad>", SOAP_TAG_MISMATCH, nullptr},
        {"narrower xsi:type", "GetRxMode", "<RxMode xsi:type=\"xsd:short\">3</RxMode>", 0, [&] { EXPECT_EQ(v[0], 3); }},
        {"string xsi:type", "GetRxMode", "<RxMode xsi:type=\"xsd:string\">3</RxMode>", SOAP_TYPE, nullptr},
        {"INF", "GetStatisticsD", "<Statistic>INF</Statistic>", 0, [&] { EXPECT_EQ(dbl, inf); }},
        {"-INF", "GetStatisticsD", "<Statistic>-INF</Statistic>", 0, [&] { EXPECT_EQ(dbl, -inf); }},
        {"NaN", "GetStatisticsD", "<Statistic>NaN</Statistic>", 0, [&] { EXPECT_TRUE(std::isnan(dbl)); }},
        {"exponent", "GetStatisticsD", "<Statistic>-2.5E-3</Statistic>", 0, [&] { EXPECT_EQ(dbl, -2.5e-3); }},
        {"empty double", "GetStatisticsD", "<Statistic></Statistic>", SOAP_TYPE, nullptr},
        {"int: digits then letter", "GetStatisticsI", "<Statistic>12a</Statistic>", SOAP_TYPE, nullptr},
        {"long: digits then letter", "GetTunerFrequency", "<FreqHz>12a</FreqHz>", 0, [&] { EXPECT_EQ(freq, 12); }},
        {"long beyond 32 bits", "GetTunerFrequency", "<FreqHz>12750000000</FreqHz>", 0,
         [&] { EXPECT_EQ(freq, 12750000000); }},
        {"unsigned id: minus one", "Attach", "<ChannelId>-1</ChannelId>", SOAP_TYPE, nullptr},
        {"empty transmitter array", "BlindScan", "<Transmitter/>", 0,
         [&] { EXPECT_EQ(found, 0); EXPECT_EQ(m_result, 0u); }},
        {"items whatever their name", "BlindScan",
         "<Transmitter><item><m-FreqHz>5</m-FreqHz></item><t><m-SymbolRate>7</m-SymbolRate><m-FreqHz>6</m-FreqHz></t>"
         "</Transmitter>",
         0, [&] { EXPECT_EQ(found, 2); EXPECT_EQ(tx[1].m_FreqHz, 6); EXPECT_EQ(tx[1].m_SymbolRate, 7); }},
        {"set ip pars under its own name", "SetIpPars",
         "!<KvInp:ChannelSetIpParsResponse><KvapiResult>4</KvapiResult></KvInp:ChannelSetIpParsResponse>", 0,
         [&] { EXPECT_EQ(m_result, 4u); }},
        {"set ip pars under the regular name", "SetIpPars",
         "!<KvInp:SetIpParsResponse><KvapiResult>0</KvapiResult></KvInp:SetIpParsResponse>", SOAP_TAG_MISMATCH,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body;
        // A leading '!' is removed and the rest used as it stands, which lets a row choose its own
        // response element. Other bodies are wrapped: for GetRxMode the children go between
        // KvInp:GetRxModeResponse tags.
        if (!body.empty() && body[0] == '!')
            body = body.substr(1);
        else
            body = std::string("<KvInp:") + c.op + "Response>" + body + "</KvInp:" + c.op + "Response>";
        m_dev.SetScript(std::string("KvInp:") + c.op, NetDevScript::Body(body));
        m_result = 0xDEAD;
        // at() throws for a name that is not in the table, so a misspelt operation in a row fails
        // the test.
        ASSERT_EQ(calls.at(c.op)(), c.rc);
        m_dev.ClearScripts();
        if (c.check)
            c.check();
    }
}

// The input service's namespace is matched exactly: another version segment is refused.
TEST_F(KvInpChannelRpcTest, OtherServiceVersionIsRefused)
{
    // Replaces the whole envelope. It binds its own prefixes, since XML compares names by
    // namespace and not by prefix; what the reader must object to is the service path in the
    // second binding.
    NetDevScript s;
    s.envelope = "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                 "xmlns:d=\"" KV_RPC_TEST_NS_HOST "/ws/v7/kvapi/KvInpChannel\"><e:Body><d:GetFifoLoadResponse>"
                 "<KvapiResult>0</KvapiResult><FifoLoad>4</FifoLoad></d:GetFifoLoadResponse></e:Body></e:Envelope>";
    m_dev.SetScript("KvInp:GetFifoLoad", s);
    int load = 0;
    // Any failure code will do here. The 4 in the body must not reach the caller, so load keeps
    // its 0.
    EXPECT_NE(m_rpc.GetFifoLoad(1, m_result, load), 0);
    EXPECT_EQ(load, 0);
}

// When the client could not create its context, the sampled operations must return 20 and leave
// each output as it was, including the result code.
TEST(KvChannelRpcClientTest, WithoutContextEveryOperationAnswers20AndTouchesNothing)
{
    // The switch is on only while inp is constructed. It is not tied to one object, so it has to
    // be turned off again before other clients are created.
    KvRpcContext::SetCreationFails(true);
    KvInpChannelRpc inp;
    KvRpcContext::SetCreationFails(false);
    // Each output starts with a value of its own, so a stray write, even one that stores 0, is
    // noticed below.
    KVAPI_RESULT result = 0xDEAD;
    int found = 5, count = 6, length = 7;
    uint32_t id = 8;
    KvTransmitter tx;
    tx.m_FreqHz = 9;
    KvStatistic st;
    st.m_Result = 10;
    uint8_t reply[4] = {11};
    EXPECT_EQ(inp.Attach(1, false, result, id), 20);
    EXPECT_EQ(inp.BlindScan(1, 1, result, found, &tx, 1, 2, 3), 20);
    // The count of -1 would normally give KVAPI_E_INVALID_ARG with return value 0. Getting 20
    // shows that the missing context is checked before the arguments.
    EXPECT_EQ(inp.GetStatistics(1, -1, result, &st), 20);
    EXPECT_EQ(inp.GetSupportedStatistics(1, count, result, &st), 20);
    EXPECT_EQ(inp.LnbSendDiseqcMsg(1, reply, 1, result, reply, length), 20);
    EXPECT_EQ(result, 0xDEADu);
    EXPECT_EQ(found, 5);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(tx.m_FreqHz, 9);
    EXPECT_EQ(InpR(st.m_Result), 10u);
    EXPECT_EQ(reply[0], 11);
}

// No endpoint is set, so the address passed to the connect hook is the client's built-in default.
TEST(KvChannelRpcClientTest, DefaultEndpointIsPort80OfTheLocalHost)
{
    KvInpChannelRpc inp;
    // Static because the hook is a plain function pointer: a lambda converts to one only without
    // captures, and static locals can be used without capturing them.
    static std::string host;
    static int port;
    // Takes the place of gSOAP's connect step. It notes host and port and returns an invalid
    // socket, so no connection is opened and ClearFifo must fail.
    inp.SoapContext()->fopen = [](struct soap*, const char*, const char* h, int p) -> SOAP_SOCKET {
        host = h;
        port = p;
        return SOAP_INVALID_SOCKET;
    };
    KVAPI_RESULT result;
    EXPECT_NE(inp.ClearFifo(1, result), 0);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 80);
}

} // namespace
} // namespace Kvapi
