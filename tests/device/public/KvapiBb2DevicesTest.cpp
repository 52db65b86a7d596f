// New-generation devices through the library's public functions: each port's capability
// set as its traits give it, and the driver in the version report.
#include <gtest/gtest.h>

#include "KvapiDeviceScan.h"
#include "KvapiVersion.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "support/CapsOf.h"

using namespace Kvapi;
using kvtest::CapsOf;
using kvtest::CapsRange;
using namespace KvSim;

namespace {

// One row of the capability table. The port is a parameter because the row's position in the table
// decides which port of the simulated device it describes.
struct TraitCase
{
    const char* what;
    std::function<void(SimBb2Desc&, int port)> traits;
    KvCaps want;
};

// The traits of one port and the capability set they must give it, written out.
std::vector<TraitCase> TraitCases()
{
    // The inner lambda keeps its own copy of the names, since it is called after this helper and
    // TraitCases have returned.
    auto flags = [](std::vector<const char*> names) {
        return [names](SimBb2Desc& d, int port) {
            for (const char* n : names)
                d.AddFlagTrait(port, n);
        };
    };
    // An I/Q port with a bandwidth and a sample-rate trait.
    auto iq = [](std::function<void(SimBb2Desc&, int)> bandwidth, std::function<void(SimBb2Desc&, int)> rate) {
        // Copies both builders for the same reason, and adds the I/Q flag first. The profile rows
        // use it because bandwidth and sample rate give no capability without that flag.
        return [=](SimBb2Desc& d, int port) {
            d.AddFlagTrait(port, "RX_IQ");
            bandwidth(d, port);
            rate(d, port);
        };
    };
    // A trait given as a value is not the same as a flag or a range of that name: RX_IQ with value
    // 1 gives nothing, and neither does RX_RFFREQ as one frequency.
    auto value = [](const char* name, int64_t v) {
        return [=](SimBb2Desc& d, int port) { d.AddValueTrait(port, name, v); };
    };
    // Some profiles need a range. Sample rates 9000000 to 9200000 give the DVB-T group, while the
    // single value 9140000, which lies inside that range, adds nothing to plain I/Q.
    auto ranges = [](const char* name, std::vector<KvBb2Range> r) {
        return [=](SimBb2Desc& d, int port) { d.AddRangeTrait(port, name, r); };
    };
    // What the RX_IQ flag gives by itself; the profile rows add to this set instead of repeating
    // it.
    const KvCaps demodIq = CapsOf({CAP_RX_IQ, CAP_DEMOD, CAP_INPUT});
    return {
        {"no traits", flags({}), {}},
        {"I/Q alone", flags({"RX_IQ"}), demodIq},
        {"I/Q with a value", value("RX_IQ", 1), {}},
        {"one wide RF range", ranges("RX_RFFREQ", {{40000000, 1000000000}}), CapsOf({CAP_VHF, CAP_UHF})},
        {"RF ranges that only join",
         ranges("RX_RFFREQ", {{47000000, 200000000}, {200000000, 300000000}}), {}},
        {"one RF frequency", value("RX_RFFREQ", 300000000), {}},
        {"L band", ranges("RX_RFFREQ", {{900000000, 2200000000}}), CapsOf({CAP_LBAND})},
        {"DVB-T, -T2 and -C2 profiles",
         iq(value("RX_BANDWIDTH", 8000000), ranges("RX_SAMPLRATE", {{9000000, 9200000}})),
         KvCaps::Or(demodIq, CapsOf({CAP_RX_DVBC2, CAP_RX_DVBT, CAP_RX_DVBT2, CAP_RX_ADV, CAP_RX_ADV_T2,
                                   CAP_RX_T2MI, CAP_RX_ADV_BASIC, CAP_TRPMODE, CAP_TS}))},
        {"a sample rate given as one value",
         iq(value("RX_BANDWIDTH", 8000000), value("RX_SAMPLRATE", 9140000)), demodIq},
        {"QAM-B and -C profiles", iq(value("RX_BANDWIDTH", 6000000), value("RX_SAMPLRATE", 8000000)),
         KvCaps::Or(demodIq, CapsOf({CAP_RX_QAMB, CAP_RX_QAMC, CAP_RX_MAN_SYMRATE, CAP_RX_ADV_BASIC,
                                   CAP_TRPMODE, CAP_TS}))},
        {"ATSC 3.0 profile",
         iq(value("RX_BANDWIDTH", 6000000), ranges("RX_SAMPLRATE", {{6910000, 6920000}})),
         KvCaps::Or(demodIq, CapsOf({CAP_RX_ATSC3, CAP_RX_ADV_A3, CAP_RX_ADV}))},
        {"DVB-S profile",
         iq(ranges("RX_BANDWIDTH", {{40000000, 45000000}}), ranges("RX_SAMPLRATE", {{40000000, 45000000}})),
         KvCaps::Or(demodIq, CapsOf({CAP_RX_DVBS, CAP_RX_MAN_SYMRATE, CAP_RX_ADV_BASIC, CAP_TRPMODE, CAP_TS}))},
        {"carrier-ID profile", iq(value("RX_BANDWIDTH", 10000000), value("RX_SAMPLRATE", 5000000)),
         KvCaps::Or(demodIq, CapsOf({CAP_RX_CID}))},
        {"a profile without I/Q",
         [](SimBb2Desc& d, int port) {
             // The same numbers as in the QAM row, so the missing RX_IQ flag is the one difference
             // and the expected set is empty.
             d.AddValueTrait(port, "RX_BANDWIDTH", 6000000);
             d.AddValueTrait(port, "RX_SAMPLRATE", 8000000);
         },
         {}},
        {"ASI out", flags({"TX_ASI"}), CapsOf({CAP_ASI, CAP_OUTPUT, CAP_TS})},
        {"ASI in", flags({"RX_ASI"}), CapsOf({CAP_ASI, CAP_INPUT})},
        {"ASI both ways", flags({"RX_ASI", "TX_ASI"}), CapsOf({CAP_ASI, CAP_INPUT, CAP_OUTPUT, CAP_TS})},
        {"HD-SDI in", flags({"RX_HDSDI"}),
         KvCaps::Or(CapsRange(CAP_1080I50, CAP_720P60), CapsOf({CAP_HDSDI, CAP_INPUT, CAP_MATRIX2}))},
        {"SD-SDI out", flags({"TX_SDSDI"}),
         CapsOf({CAP_SDI, CAP_525I59_94, CAP_625I50, CAP_OUTPUT, CAP_MATRIX2})},
        {"12G-SDI quad link out", flags({"TX_12GSDI", "TX_QUADLINK"}),
         KvCaps::Or(CapsRange(CAP_2160P50, CAP_2160P60B), CapsOf({CAP_12GSDI, CAP_OUTPUT, CAP_MATRIX2, CAP_QUADLINK}))},
        {"3G- and 6G-SDI in", flags({"RX_3GSDI", "RX_6GSDI"}),
         KvCaps::Or(KvCaps::Or(CapsRange(CAP_1080P50, CAP_1080P60B), CapsRange(CAP_2160P23_98, CAP_2160P30)),
                    CapsOf({CAP_3GSDI, CAP_6GSDI, CAP_INPUT, CAP_MATRIX2}))},
        {"DVB-S2", flags({"RX_DVBS2"}), CapsOf({CAP_RX_DVBS2, CAP_DEMOD, CAP_INPUT})},
        {"DVB-S2 multistream", flags({"RX_DVBS2_MIS"}), CapsOf({CAP_RX_DVBS2_MIS})},
        {"modes and symbol rates", flags({"RX_L3MODE", "RX_TRPMODE", "RX_TS", "RX_AUTO_SPECINV",
                                          "RX_AUTO_SYMRATE", "RX_MAN_SYMRATE"}),
         CapsOf({CAP_L3MODE, CAP_TRPMODE, CAP_TS, CAP_RX_AUTO_SPECINV, CAP_RX_AUTO_SYMRATE, CAP_RX_MAN_SYMRATE})},
        {"demodulation standards", flags({"RX_ATSC", "RX_DAB", "RX_ISDBT", "RX_QAMA", "RX_DVBCID"}),
         CapsOf({CAP_RX_ATSC, CAP_RX_DAB, CAP_RX_ISDBT, CAP_RX_QAMA, CAP_RX_CID, CAP_DEMOD, CAP_INPUT})},
        {"ISDB-T one-segment", flags({"RX_ISDBT_1_3"}), CapsOf({CAP_RX_ISDBT_1_3})},
        {"an unknown trait", flags({"RX_SOMETHING"}), {}},
    };
}

// The test framework builds a new fixture for each test, so devices added in one test are not
// there in the next.
class KvapiBb2DevicesTest : public ::testing::Test
{
protected:
    SimHost m_host;
};

} // namespace

// Puts all rows on one device, row i on port i + 1, and finds them again by position in the scan.
// A second device with a traitless port shows that capabilities do not carry over from the device
// before it.
TEST_F(KvapiBb2DevicesTest, EachPortHasTheCapabilitiesItsTraitsGive)
{
    const std::vector<TraitCase> cases = TraitCases();
    SimBb2Desc desc;
    // The port count follows the table, so a new row needs no change here.
    desc.SetProperty("Device.NumPorts", int64_t(cases.size()));
    desc.SetTextProperty("Device.Bus", "USB");
    desc.SetProperty("Usb.ReadBufferSize", 512);
    desc.SetProperty("Usb.WriteBufferSize", 512);
    desc.m_FirmwareWords = {0, 0, 4, 6, 8, 0};
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].traits(desc, int(i + 1));
    desc.AddFlagTrait(int(cases.size() + 1), "RX_ASI");  // beyond the ports: never counts
    SimBb2DeviceConfig config;
    // This serial number is larger than a signed 32-bit integer can hold, so the check below would
    // also notice a value cut short on its way through the scan.
    config.m_serial = 2178000007;
    SimBb2Device::AddTo(m_host, 2, config).SetDescription(desc);

    // A second device: one port without traits.
    SimBb2Desc plain;
    plain.SetProperty("Device.NumPorts", 1);
    plain.SetTextProperty("Device.Bus", "PCIe");
    // The configuration is reused with another serial number, which tells the two devices apart in
    // the scan.
    config.m_serial = 2178000008;
    SimBb2Device::AddTo(m_host, 4, config).SetDescription(plain);

    // One entry per row plus one for the second device would be enough. The spare room lets an
    // unexpected extra function show up as a wrong count instead of a full buffer.
    std::vector<HwFunctionDescriptor> functions(cases.size() + 4);
    int count = -1;
    ASSERT_EQ(KvapiHwFuncScan(int(functions.size()), &count, functions.data(), false, 0), KVAPI_OK);
    // A fatal check, because the loop and the lines after it index by this count. It would also
    // fail if the trait beyond the last port produced a function.
    ASSERT_EQ(count, int(cases.size()) + 1) << "one function per port";
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const HwFunctionDescriptor& f = functions[i];
        EXPECT_EQ(f.m_Device.m_Serial, 2178000007);
        EXPECT_EQ(f.m_Port, int(i + 1));
        // Compared as text, so that a failure prints the sets themselves. The whole set must
        // match: an extra capability fails the row just as a missing one does.
        EXPECT_EQ(f.m_Caps.ToString(), cases[i].want.ToString());
    }
    EXPECT_EQ(functions[cases.size()].m_Device.m_Serial, 2178000008);
    EXPECT_TRUE(functions[cases.size()].m_Caps.IsEmpty());
}

TEST_F(KvapiBb2DevicesTest, TheVersionReportNamesTheNewGenerationDriver)
{
    SimBb2DeviceConfig config;
    // Four different numbers, so that two swapped fields in the report would be noticed.
    config.m_driverVersion = {2, 5, 0, 31};
    // The one device on this host, which is why the list below must have exactly one entry.
    SimBb2Device::AddTo(m_host, 3, config);

    KvDriverVersionInfo info;
    ASSERT_EQ(KvapiGetDriverVersionInfo(KV_DRIVER_KVBB2, &info), KVAPI_OK);
    EXPECT_EQ(info.m_Name, L"KvBb2");
    EXPECT_EQ(info.m_Kind, 6);
    EXPECT_EQ(info.m_Category, 1);
    EXPECT_EQ(std::vector<int>({info.m_Major, info.m_Minor, info.m_Bugfix, info.m_Build}),
              (std::vector<int>{2, 5, 0, 31}));
    std::vector<KvDriverVersionInfo> list;
    ASSERT_EQ(KvapiListDriverVersions(1, &list), KVAPI_OK);
    // Fatal, because the next line reads the first entry, which an empty list does not have.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_Name, L"KvBb2");
    EXPECT_EQ(KvapiCheckDriverCompat(1), KVAPI_OK);
}
