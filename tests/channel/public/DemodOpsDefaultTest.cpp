// The receiver operations of an input channel that is no receiver: each answers "not
// supported" and leaves every output as the caller filled it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Channel/Base/NonIpInpChannel.h"
#include "Channel/Ip/IpInpChannel.h"
#include "KvConstelPoint.h"
#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvTransmitter.h"

using namespace Kvapi;

namespace {

// Everything an operation could write, filled with a pattern before each call.
struct DemodOpOutputs
{
    // The first four take GetDemodControl's outputs, and element 0 also serves as the count
    // written by BlindScan, GetSupportedPars, GetSupportedStatistics and the DiSEqC reply. One
    // operation runs per filled struct, so sharing an element loses nothing.
    int m_Ints[6];
    int64_t m_Hz;
    // Two entries, matching the capacity of 2 that the BlindScan row passes; raise both together,
    // or a channel that did fill the array could write past it.
    KvTransmitter m_Tx[2];
    KvConstelPoint m_Points[2];
    // Shared raw storage: I2C data, the DiSEqC message with its reply at offset 4, the memory
    // behind the LnbStatus pointer, and an opaque pointer for the callbacks. I2cWriteRead sends
    // byte 0 and would receive into bytes 4 to 7, so the two halves stay apart.
    uint8_t m_Bytes[8];
    KvAtsc3StreamSel m_Atsc3;
    KvDabStreamSel m_Dab;
    KvDvbC2StreamSel m_C2;
    KvDvbS2StreamSel m_S2;
    KvDvbT2StreamSel m_T2;
    KvT2MiStreamSel m_T2Mi;
};

// Gives every byte the same value, so two filled structs are equal under memcmp and an int in them
// reads 0x5A5A5A5A. An operation that cleared an output to 0 or set it to -1 would therefore show
// up as a difference.
void FillDemodOpOutputs(DemodOpOutputs& o)
{
    // sizeof o takes in the padding between members as well, which the whole-struct memcmp in
    // ExpectNoReceiver depends on.
    std::memset(static_cast<void*>(&o), 0x5A, sizeof o);  // plain fields only
}

using DemodOp = std::function<KVAPI_RESULT(InpChannel&, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*)>;

// One row per operation or overload: the name for the failure trace and a lambda that calls it
// with fixed arguments. All lambdas share one signature so that a single loop can run them, and
// each takes just the arguments it needs. A new row should point its outputs into the
// DemodOpOutputs, the KvDemodPars, the KvPar array or the KvStatistic, since those are what gets
// compared afterwards. The rows that use a local selection record, such as DVB-T and ISDB-T, have
// their return code checked but not that record.
const std::pair<const char*, DemodOp> kDemodOps[] = {
    {"BlindScan", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.BlindScan(2, &o.m_Ints[0], o.m_Tx, 1, 2, 3); }},
    {"StartBlindScan", [](InpChannel& c, DemodOpOutputs&, KvDemodPars& p, KvPar*, KvStatistic*) { return c.StartBlindScan([](void*) {}, nullptr, &p, 1, 2, 3); }},
    {"CancelBlindScan", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.CancelBlindScan(); }},
    {"CancelSpectrumScan", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.CancelSpectrumScan(); }},
    {"GetConstellationPoints", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetConstellationPoints(0, o.m_Points, 2); }},
    {"GetDemodControl", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetDemodControl(&o.m_Ints[0], &o.m_Ints[1], &o.m_Ints[2], &o.m_Ints[3]); }},
    {"GetDemodPars", [](InpChannel& c, DemodOpOutputs&, KvDemodPars& p, KvPar*, KvStatistic*) { return c.GetDemodPars(&p); }},
    {"GetPars", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar* p, KvStatistic*) { return c.GetPars(2, p); }},
    {"GetStatistics", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic* s) { return c.GetStatistics(1, s); }},
    {"GetStreamSelection ATSC 3.0", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetStreamSelection(&o.m_Atsc3); }},
    {"GetStreamSelection type 4", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetStreamSelection(&o.m_Dab); }},
    {"GetStreamSelection DAB", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { KvDabEnsembleStreamSel s; return c.GetStreamSelection(&s); }},
    {"GetStreamSelection DVB-C2", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetStreamSelection(&o.m_C2); }},
    {"GetS2StreamSelection", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetS2StreamSelection(&o.m_S2); }},
    {"GetStreamSelection DVB-T", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { KvDvbTStreamSel s; return c.GetStreamSelection(&s); }},
    {"GetStreamSelection DVB-T2", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetStreamSelection(&o.m_T2); }},
    {"GetStreamSelection ISDB-T", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { KvIsdbtStreamSel s; return c.GetStreamSelection(&s); }},
    {"GetStreamSelection T2-MI", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetStreamSelection(&o.m_T2Mi); }},
    {"GetSupportedPars", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar* p, KvStatistic*) { return c.GetSupportedPars(&o.m_Ints[0], p); }},
    {"GetSupportedStatistics", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic* s) { return c.GetSupportedStatistics(&o.m_Ints[0], s); }},
    {"GetTunerFrequency", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.GetTunerFrequency(&o.m_Hz, 1); }},
    {"I2cLock", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.I2cLock(-1); }},
    {"I2cRead", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.I2cRead(0x50, o.m_Bytes, 8); }},
    {"I2cUnlock", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.I2cUnlock(); }},
    {"I2cWrite", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.I2cWrite(0x50, o.m_Bytes, 2); }},
    {"I2cWriteRead", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.I2cWriteRead(0x50, o.m_Bytes, 1, 0x51, o.m_Bytes + 4, 4); }},
    {"LnbEnable", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbEnable(true); }},
    {"LnbEnableTone", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbEnableTone(true); }},
    {"LnbGetStatus", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbGetStatus(reinterpret_cast<LnbStatus*>(o.m_Bytes)); }},
    {"LnbSendBurst", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbSendBurst(1); }},
    {"LnbSendDiseqcMsg", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbSendDiseqcMsg(o.m_Bytes, 3); }},
    {"LnbSendDiseqcMsg reply", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbSendDiseqcMsg(o.m_Bytes, 3, o.m_Bytes + 4, &o.m_Ints[0]); }},
    {"LnbSetVoltage", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.LnbSetVoltage(2); }},
    {"RegisterEventCallback", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.RegisterEventCallback(o.m_Bytes, 77); }},
    {"SetDemodControl", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetDemodControl(9, 4, 0x21234, -1); }},
    {"SetDemodPars", [](InpChannel& c, DemodOpOutputs&, KvDemodPars& p, KvPar*, KvStatistic*) { return c.SetDemodPars(&p); }},
    {"SetErrorStatMode", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetErrorStatMode(1, 2); }},
    {"SetPars", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar* p, KvStatistic*) { return c.SetPars(2, p); }},
    {"SetSpectralInversion", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetSpectralInversion(true); }},
    {"SetStreamSelection ATSC 3.0", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvAtsc3StreamSel{1}); }},
    {"SetStreamSelection type 4", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvDabStreamSel{}); }},
    {"SetStreamSelection DAB", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvDabEnsembleStreamSel{}); }},
    {"SetStreamSelection DVB-C2", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvDvbC2StreamSel{}); }},
    {"SetS2StreamSelection", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetS2StreamSelection(KvDvbS2StreamSel{3}); }},
    {"SetStreamSelection DVB-T", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvDvbTStreamSel{}); }},
    {"SetStreamSelection DVB-T2", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvDvbT2StreamSel{}); }},
    {"SetStreamSelection ISDB-T", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvIsdbtStreamSel{}); }},
    {"SetStreamSelection T2-MI", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetStreamSelection(KvT2MiStreamSel{100, 0}); }},
    {"SetServiceFlag", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetServiceFlag(true); }},
    {"SetServiceMode", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetServiceMode(1); }},
    {"SetTunerFrequency", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetTunerFrequency(474000000, 1); }},
    {"SpectrumScan", [](InpChannel& c, DemodOpOutputs& o, KvDemodPars&, KvPar*, KvStatistic*) { return c.SpectrumScan(1, 2, 3, 1, [](const void*, void*) {}, o.m_Bytes); }},
    {"Tune four values", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.Tune(474000000, 9, 4, 0x21234, -1); }},
    {"Tune", [](InpChannel& c, DemodOpOutputs&, KvDemodPars& p, KvPar*, KvStatistic*) { return c.Tune(474000000, &p); }},
    // earlier operations the receivers use
    {"SetAdcSampleRate", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetAdcSampleRate(1); }},
    {"SelectLpf", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SelectLpf(8000000); }},
    {"SetOnOffOption", [](InpChannel& c, DemodOpOutputs&, KvDemodPars&, KvPar*, KvStatistic*) { return c.SetOnOffOption(1); }},
};

// Runs every row of kDemodOps against the channel with freshly built arguments, so no row depends
// on what an earlier one did and the order of the table is free. It returns void because the
// ASSERT macros leave the function with a plain return; a failed ASSERT therefore also skips the
// remaining rows.
void ExpectNoReceiver(InpChannel& channel)
{
    for (const auto& [name, op] : kDemodOps) {
        // All rows fail on the same source lines, so without the row's name in the trace a failure
        // would not tell which operation caused it.
        SCOPED_TRACE(name);
        // out goes to the operation; before is filled the same way and never handed over, so it
        // stays the reference for the comparison.
        DemodOpOutputs out, before;
        FillDemodOpOutputs(out);
        FillDemodOpOutputs(before);
        KvDemodPars pars;
        // Loads a known modulation that the checks below read back. It is an ASSERT because the
        // comparison with 9, 4 and 0x21234 means nothing if the set refused these values.
        ASSERT_EQ(pars.SetModControl(9, 4, 0x21234, -1), KVAPI_OK);
        // Two entries because GetPars and SetPars are called with a count of 2. The ids differ, 4
        // and 7, so an overwritten or swapped entry can be noticed.
        KvPar tuning[2] = {KvPar(4), KvPar(7)};
        // A planted result code: an operation that reported a result per parameter would replace
        // the 3.
        tuning[0].m_KvapiResult = 3;
        ASSERT_EQ(tuning[0].SetValue(96), KVAPI_OK);
        KvStatistic statistic(1);
        // The same trick for GetStatistics and GetSupportedStatistics, which receive this object;
        // the 5 has to survive.
        statistic.m_Result = 5;

        // Every argument is passed each time and the row picks what it uses, so the checks that
        // follow apply unchanged to all rows.
        EXPECT_EQ(op(channel, out, pars, tuning, &statistic), KVAPI_E_NOT_SUPPORTED);
        // Comparing raw bytes covers all members at once. It works because both structs were
        // filled byte by byte and nothing is assigned member by member in between.
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
        // The parameter set is read back through its own getter, as it lies outside the byte
        // comparison. The zero start values differ from the expected 9, 4 and 0x21234, so a getter
        // that wrote nothing would fail too.
        int t = 0, x0 = 0, x1 = 0, x2 = 0;
        EXPECT_EQ(pars.GetModControl(&t, &x0, &x1, &x2), KVAPI_OK);
        EXPECT_EQ(t, 9);
        EXPECT_EQ(x0, 4);
        EXPECT_EQ(x1, 0x21234);
        EXPECT_EQ(tuning[0].m_KvapiResult, 3u);
        EXPECT_EQ(tuning[0].m_ValueInt, 96);
        // The second entry is checked by its id, which catches a GetSupportedPars that filled the
        // list beyond its first element.
        EXPECT_EQ(tuning[1].m_ParId, 7);
        EXPECT_EQ(statistic.m_Result, 5u);
    }
}

} // namespace

// The channel is built but never attached, so the answers have to come from the class itself, with
// no device behind it.
TEST(DemodOpsDefaultTest, AnAsiInputAnswersNotSupportedAndWritesNothing)
{
    NonIpInpChannel asi(0);
    ExpectNoReceiver(asi);
}

// Runs the same table over the IP class, so an operation that this class came to override with
// another answer would fail here under its own name.
TEST(DemodOpsDefaultTest, AnIpInputAnswersNotSupportedAndWritesNothing)
{
    IpInpChannel ip(0);
    ExpectNoReceiver(ip);
}
