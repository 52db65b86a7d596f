// The encoder control end to end: KvEncControl on a simulated encoder card, through the
// card HAL's encoder requests, to the simulated firmware's memory, mailbox and doorbell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Channel/Base/ChannelEvents.h"
#include "Device/Core/Device.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kva/KvaHal.h"
#include "Encoder/EncArgs.h"
#include "Encoder/ZephonEncControl.h"
#include "Encoder/ZephonStructDescr.h"
#include "Encoder/ZephonStructure.h"
#include "IoConfigRecord.h"
#include "KvDevice.h"
#include "KvEncControl.h"
#include "KvRef.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimKvaEncoder.h"

using namespace Kvapi;

namespace {

// The fixture writes this serial into the card's information block, and the event test uses it to
// address the device, so both have to use the same constant.
constexpr int64_t kEncSerial = 5029000777;

class EncHoldingDevice : public KvDevice
{
public:
    void Hold(Device* device)
    {
        // The holder takes a reference of its own beside the one the caller keeps in its KvRef, so
        // the two can be released in either order. The device has to be in place before the
        // descriptors are refreshed from it.
        device->AddRef();
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

// Configuration and status bytes of a structure kind, from its descriptor.
uint32_t EncSizeWord(const char* id)
{
    const ZephonStructDescrBase& d = FindZephonDescr(ZephonStructId(id, 0).m_Value);
    // The configuration part is at least 12 bytes, the three header words, even if a kind has no
    // field there. The end of the highest field gives the size: a last field at offset 168 makes
    // 172 bytes. Status offsets count from 0 in their own part. A result of 0x0010000C means 12
    // configuration and 16 status bytes.
    uint32_t config = 12, status = 0;
    for (int f = 0; f < d.GetNumFields(); ++f) {
        const ZephonFieldDescr& fd = d.GetFieldDescrs()[f];
        if (fd.m_Flags & ZEPHON_FIELD_CONFIG)
            config = std::max(config, fd.m_Offset + 4);
        else
            status = std::max(status, fd.m_Offset + 4);
    }
    return config | status << 16;
}

// The firmware's structures holding what the default set of type 5029 writes, so that the
// images validate when the control reads them.
KvSim::SimEncoderConfig EncFirmware()
{
    // The images are made with the same code that is under test: the default set is built and
    // applied to a configuration, whose bytes then become the firmware's memory. All-zero images
    // would not do, since loading refuses a structure whose values lie outside the limits of its
    // descriptor.
    ZephonConfig config;
    for (const ZephonStructId& id : ZephonArgIds())
        config.AddStructure(id, EncSizeWord(id.Text().c_str()), 0);
    ZephonEncArgs args;
    KvEncPars defaults(5029);
    EXPECT_EQ(args.Build(defaults, -1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(args.ApplyTo(config), KVAPI_OK);

    KvSim::SimEncoderConfig fw;
    auto add = [&](const char* name, uint32_t count) {
        KvSim::SimEncStructure s;
        s.m_id = name;
        s.m_instances = count;
        s.m_sizeWord = EncSizeWord(name);
        for (uint32_t i = 0; i < count; ++i) {
            ZephonStructure* kept = nullptr;
            // Kinds outside the argument set, such as "CNL" and "HW0", are not in the
            // configuration and take this plain structure instead. It must be declared before the
            // reference and in the same scope, because the reference may point to it.
            ZephonStructure plain(ZephonStructId(name, int32_t(i)), s.m_sizeWord, 0);
            const ZephonStructure& source =
                config.GetStructure(ZephonStructId(name, int32_t(i)), kept) == KVAPI_OK ? *kept : plain;
            std::vector<uint8_t> image(source.GetConfigSize());
            source.GetConfigImage(image.data(), image.size());
            s.m_images.push_back(image);
        }
        fw.m_structures.push_back(s);
    };
    for (const char* name : {"AAC", "AC3", "AE3", "DMD", "MPA", "AEN"})
        add(name, 8);
    add("ACP", 2);
    for (const char* name : {"264", "MP2", "SYS", "TMX", "TPG", "VCP", "VEN", "CNL", "HW0"})
        add(name, 1);
    return fw;
}

// A simulated card with three ports and an encoder on channel 0, which the controls address as
// port 1. The constructor only prepares the card; a test opens the device itself, so it can still
// change properties, type or firmware before that.
class EncControlTest : public ::testing::Test
{
protected:
    EncControlTest() : m_card(KvSim::SimKvaCard::AddTo(m_host, 0, CardConfig()))
    {
        m_card.SetInfo32(16, 5029);
        std::memcpy(m_card.Config().m_info.data() + 40, &kEncSerial, 8);
        m_card.SetProperty("PORT_COUNT", -1, 3);
        m_card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
        m_card.SetProperty("CAP_SDIRX", 0, 1);
        m_card.SetProperty("CAP_INPUT", 0, 1);
        m_card.SetIoConfig(0, "IODIR", "INPUT");
        m_encoder = &m_card.AddEncoder(0, EncFirmware());
        m_encoder->m_pairModes[0] = {1, 1, 1, 1};
    }

    // Static because the constructor calls it in its initialiser list, before the members of the
    // fixture exist.
    static KvSim::SimKvaCardConfig CardConfig()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }

    /// A device object of its own, on a driver file of its own.
    void OpenDevice(EncHoldingDevice& holder, KvRef<Device>& raw)
    {
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        // Create hands over one reference, which raw takes, and Hold adds a second for the holder.
        // A failed ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter, -1, false),
                  KVAPI_OK);
        raw = KvRef<Device>(device);
        holder.Hold(device);
    }
    void OpenDevice() { OpenDevice(m_device, m_raw); }

    // Opens a new device, attaches to port 1 and waits for the boot to end, which leaves the
    // encoder in state 2, stopped. Settings of the simulated encoder that should affect the boot
    // have to be made before this call.
    void AttachReady(KvEncControl& enc)
    {
        ASSERT_NO_FATAL_FAILURE(OpenDevice());
        ASSERT_EQ(enc.AttachToPort(&m_device, 1), KVAPI_OK);
        ASSERT_EQ(enc.WaitForInitialized(5000), KVAPI_OK);
    }

    template <class F>
    void WithEncoder(F&& change)
    {
        // The control's monitor polls the encoder while a test runs, so changes are made under the
        // encoder's mutex. It is recursive, which lets the callback use encoder functions that
        // lock it again on the same thread.
        std::lock_guard<std::recursive_mutex> hold(m_encoder->m_mutex);
        change(*m_encoder);
    }

    // Returns a copy taken under the lock, so the comparison does not read a list that is still
    // growing. In the tests below, command 2 starts encoding, 3 goes to standby and 6 stops.
    std::vector<uint32_t> Commands()
    {
        std::lock_guard<std::recursive_mutex> hold(m_encoder->m_mutex);
        return m_encoder->m_commands;
    }

    static KvEncPars Stereo()
    {
        KvEncPars p(5029);
        KvEncAudPars& a = p.m_AudPars[0];
        a.SetAudEncStd(KvEncAudPars::KV_AUDENCSTD_AAC, KvEncAudPars::SVC_STEREO);
        a.m_Enable = true;
        a.m_Bitrate = 128000;
        // Channels 2 and 3 are input pair 1. Pair 0 would give a routing value of 0, which could
        // not be told apart from a routing register that was not written.
        a.m_AudChans = {2, 3};
        return p;
    }

    // The host is declared first and so destroyed last, after the devices that work on it. The
    // card reference also depends on this order, since the constructor adds the card to the host.
    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    KvSim::SimKvaEncoder* m_encoder = nullptr;
    KvRef<Device> m_raw;
    EncHoldingDevice m_device;
};

TEST_F(EncControlTest, AttachRefusals)
{
    // Properties count channels from 0 and AttachToPort counts ports from 1, so this takes the
    // encoder away from port 3. Port 4 lies beyond the three ports and gives a different error
    // from a port without an encoder.
    m_card.SetProperty("CAP_AVENC", 2, 0);
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    KvEncControl enc;
    EXPECT_EQ(enc.AttachToPort(nullptr, 1), KVAPI_E_DEVICE);
    EXPECT_EQ(enc.AttachToPort(&m_device, 0), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(enc.AttachToPort(&m_device, 4), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(enc.AttachToPort(&m_device, 3), KVAPI_E_NO_ENCODER);
    EXPECT_EQ(enc.GetState(nullptr), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(enc.Detach(), KVAPI_E_NOT_ATTACHED);

    ASSERT_EQ(enc.AttachToPort(&m_device, 1), KVAPI_OK);
    EXPECT_EQ(enc.AttachToPort(&m_device, 1), KVAPI_E_ATTACHED);
    // A second holder of the same encoder, as another program would be (its own driver
    // file); the access query for it.
    EncHoldingDevice second;
    KvRef<Device> secondRaw;
    ASSERT_NO_FATAL_FAILURE(OpenDevice(second, secondRaw));
    KvEncControl other;
    EXPECT_EQ(other.AttachToPort(&second, 1), KVAPI_E_IN_USE);
    EXPECT_FALSE(other.IsAttached());
    // With the third argument true the call only asks whether attaching would work. It reports
    // KVAPI_E_IN_USE while another control holds the encoder, and after the detach KVAPI_OK
    // without attaching, which is why IsAttached is still false.
    EXPECT_EQ(other.AttachToPort(&second, 1, true), KVAPI_E_IN_USE);
    EXPECT_EQ(enc.Detach(), KVAPI_OK);
    EXPECT_EQ(other.AttachToPort(&second, 1, true), KVAPI_OK);
    EXPECT_FALSE(other.IsAttached());
    EXPECT_EQ(other.AttachToPort(&second, 1), KVAPI_OK);
}

TEST_F(EncControlTest, AttachRefusesAnotherCardType)
{
    // The type has to change before the device is opened, since the card was set up as a 5029 by
    // the fixture.
    m_card.SetInfo32(16, 2175);
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    KvEncControl enc;
    EXPECT_EQ(enc.AttachToPort(&m_device, 1), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(EncControlTest, BootsThroughItsStatesAndLoadsTheFirmwareVersion)
{
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    // Three status polls, which the monitor makes 100 ms apart, keep the encoder booting long
    // enough for the calls below to meet state 0. A boot that ended at once would make the
    // KVAPI_E_INITIALIZING check depend on timing.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_bootPolls = 3; });
    KvEncControl enc;
    ASSERT_EQ(enc.AttachToPort(&m_device, 1), KVAPI_OK);
    KvEncPars pars;
    EXPECT_EQ(enc.GetEncPars(pars), KVAPI_E_INITIALIZING);
    // A time-out of 0 only looks at the state and does not wait, so it reports KVAPI_E_TIMEOUT
    // during the boot.
    EXPECT_EQ(enc.WaitForInitialized(0), KVAPI_E_TIMEOUT);
    int state = -1;
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(enc.WaitForInitialized(5000), KVAPI_OK);
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 2);

    int major = 0, minor = 0, build = 0, date = 0;
    EXPECT_EQ(enc.GetFwVersion(&major, &minor, &build, &date), KVAPI_OK);
    EXPECT_EQ(major, 10);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(build, 7);
    EXPECT_EQ(date, 2017 * 65536 + 2 * 256 + 13);
    // Starts with some text so that the refused query below proves something: a version string
    // that is not supported must also clear the output, not just leave the old text in it.
    std::string text = "x";
    EXPECT_EQ(enc.GetVersionString(2, text), KVAPI_OK);
    EXPECT_EQ(text, "7.5.2");
    EXPECT_EQ(enc.GetVersionString(1, text), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(text, "");
    int port = 0;
    EXPECT_EQ(enc.GetSourcePort(&port), KVAPI_OK);
    EXPECT_EQ(port, 1);
    // No parameters yet: the active set is the empty one.
    EXPECT_EQ(enc.GetEncPars(pars), KVAPI_OK);
    EXPECT_EQ(pars.m_EncType, -1);
}

TEST_F(EncControlTest, NoPowerAndFanFailure)
{
    // Reported while booting: the monitor ends in the state of the report.
    const struct
    {
        // What the card reports and the state the control shows are numbered differently: 2
        // becomes state 6, 3 becomes state 5, and 7, neither power nor fan, becomes the general
        // error state 4. The same result is then given by waiting and by reading parameters.
        int forced;
        KVAPI_RESULT answer;
        int state;
    } boot[] = {{2, KVAPI_E_NO_POWER, 6}, {3, KVAPI_E_FAN_FAIL, 5}, {7, KVAPI_E_IN_ERROR_STATE, 4}};
    for (const auto& b : boot) {
        WithEncoder([&](KvSim::SimKvaEncoder& e) { e.m_forcedState = b.forced; });
        KvEncControl enc;
        ASSERT_NO_FATAL_FAILURE(OpenDevice());
        ASSERT_EQ(enc.AttachToPort(&m_device, 1), KVAPI_OK);
        EXPECT_EQ(enc.WaitForInitialized(5000), b.answer) << b.forced;
        int state = -1;
        EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
        EXPECT_EQ(state, b.state) << b.forced;
        KvEncPars pars;
        EXPECT_EQ(enc.GetEncPars(pars), b.answer) << b.forced;
    }

    // After the boot: a change of the first or third status value is a loss of power, of
    // the second a fan failure.
    const struct
    {
        int value;
        int state;
    } later[] = {{0, 6}, {1, 5}, {2, 6}};
    for (const auto& l : later) {
        WithEncoder([](KvSim::SimKvaEncoder& e) {
            // The loop above left a forced state behind, so the normal boot is restored first. The
            // three values are set before the attach to serve as the reference; only a difference
            // that appears later counts as a failure, not the values themselves.
            e.m_forcedState = -1;
            e.m_values[0] = 11;
            e.m_values[1] = 22;
            e.m_values[2] = 33;
        });
        KvEncControl enc;
        ASSERT_NO_FATAL_FAILURE(AttachReady(enc));
        // GetState has to look at the card again for this to be seen at once. A step of 1 is
        // enough, as the comparison is for equality and has no tolerance.
        WithEncoder([&](KvSim::SimKvaEncoder& e) { e.m_values[l.value] += 1; });
        int state = -1;
        EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
        EXPECT_EQ(state, l.state) << l.value;
    }
}

// The firmware driver with a boot time-out short enough for a test.
class EncShortBoot : public ZephonEncControl
{
public:
    EncShortBoot() : ZephonEncControl(0) {}
    int GetBootTimeout() override { return 300; }
};

TEST_F(EncControlTest, AnEndlessBootEndsInTheErrorState)
{
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    // State 0 reported without end: the boot neither finishes nor fails, so only the time-out of
    // the class above can end it. The wait of 5000 ms below is much longer than those 300 ms, so
    // the result comes from the monitor and not from the wait.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_forcedState = 0; });
    EncShortBoot control;
    ASSERT_EQ(control.Attach(m_raw.Get()), KVAPI_OK);
    EXPECT_EQ(control.WaitForInitialized(5000), KVAPI_E_IN_ERROR_STATE);
    int state = -1;
    EXPECT_EQ(control.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 4);
    // The monitor polled for the time-out, 100 ms apart, and then gave up.
    std::lock_guard<std::recursive_mutex> hold(m_encoder->m_mutex);
    // 300 ms at one poll every 100 ms makes about three reads. The limits leave room for a slow
    // machine, but still catch a monitor that gives up at once or polls without a pause.
    EXPECT_GE(m_encoder->m_statusReads, 2);
    EXPECT_LE(m_encoder->m_statusReads, 6);
}

TEST_F(EncControlTest, DateCodes)
{
    const struct
    {
        const char* text;
        int32_t code;
    } cases[] = {
        {"Feb 13 2017", 2017 * 65536 + 2 * 256 + 13}, {"Jan  2 2020", 2020 * 65536 + 1 * 256 + 2},
        {"Jun 30 2019", 2019 * 65536 + 6 * 256 + 30}, {"Mar  1 2018", 2018 * 65536 + 3 * 256 + 1},
        {"Apr  1 2018", 2018 * 65536 + 4 * 256 + 1},  {"Dec 24 2016", 2016 * 65536 + 12 * 256 + 24},
        {"Feb 13", 0},                                  {"", 0},
        // Sixteen letters and no zero byte: bounded, no date.
        {"FebruaryFebruary", 0},
    };
    for (const auto& c : cases) {
        // The firmware field is 16 bytes and need not end in a zero byte. A shorter text is padded
        // with zeros, and the case with sixteen letters fills the array to the end, so DateCode
        // must stop by length. The text has the form of the C macro __DATE__, with a space before
        // a day of one digit.
        uint8_t bytes[16] = {};
        std::memcpy(bytes, c.text, std::min<size_t>(16, std::strlen(c.text)));
        EXPECT_EQ(ZephonEncControl::DateCode(bytes), c.code) << c.text;
    }
}

TEST_F(EncControlTest, ParametersAndModes)
{
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));

    KvEncPars bad = Stereo();
    bad.m_AudPars[0].m_Bitrate = 100000;
    EXPECT_EQ(enc.SetEncPars(bad), KVAPI_E_INVALID_PARS);
    // The set is refused as a whole before the first write, so no structure has reached the
    // encoder.
    EXPECT_TRUE(m_encoder->m_applied.empty());

    const KvEncPars pars = Stereo();
    ASSERT_EQ(enc.SetEncPars(pars), KVAPI_OK);
    KvEncPars read;
    EXPECT_EQ(enc.GetEncPars(read), KVAPI_OK);
    EXPECT_TRUE(read == pars);
    // The first stream's structures reached the encoder, and the routing, source port
    // and pair modes the driver.
    EXPECT_EQ(m_encoder->ConfigWord("AEN", 0, 24), 3u);  // AAC encoder type
    EXPECT_EQ(m_encoder->ConfigWord("ACP", 0, 20), 1u);  // capture mode of one stereo pair
    EXPECT_EQ(m_encoder->m_sourcePort, 0);
    EXPECT_EQ(m_encoder->m_pairModes[0], (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_NE(m_encoder->m_vidStd, -1);
    // Capture pair 0 takes input pair 1 (channels 2 and 3): routing field 0 at bit 8.
    EXPECT_EQ((m_card.Reg(KvSim::SimKvaCard::FwbBlockOffset(0) + 12) >> 8) & 7, 1u);
    // Setting parameters on a stopped encoder writes the structures but sends no command; encoding
    // starts only with SetState(3).
    EXPECT_TRUE(Commands().empty());

    // A caller can ask for stopped (2) or encoding (3) only. The other numbers are states the
    // control reaches by itself, such as 4 after an error.
    EXPECT_EQ(enc.SetState(1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(enc.SetState(4), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(enc.SetState(3), KVAPI_OK);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2}));

    // Live fields while encoding: written without leaving state 3.
    KvEncPars live = pars;
    // Relies on the bitrate rule of Compare: a change by less than a factor of 3 is live. A larger
    // step would be a restart, and CanApplySeamlessly would have to answer false.
    live.m_VidPars.H264Pars()->m_Bitrate += 500000;
    bool seamless = false;
    EXPECT_EQ(enc.CanApplySeamlessly(live, &seamless), KVAPI_OK);
    EXPECT_TRUE(seamless);
    const size_t applied = m_encoder->m_applied.size();
    ASSERT_EQ(enc.SetEncPars(live), KVAPI_OK);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2}));
    // Exactly one more structure: only the kinds with a changed value are written, here "VEN" for
    // the bitrate. Writing the full set again would still encode correctly, but this count would
    // fail.
    EXPECT_EQ(m_encoder->m_applied.size(), applied + 1);
    EXPECT_EQ(m_encoder->m_applied.back().m_id, "VEN");
    int state = -1;
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 3);

    // A restart field: through standby and back.
    KvEncPars restart = live;
    restart.m_VidPars.H264Pars()->m_ClosedGop = !restart.m_VidPars.H264Pars()->m_ClosedGop;
    restart.m_AudPars[0].AacPars()->m_Crc = !restart.m_AudPars[0].AacPars()->m_Crc;
    ASSERT_EQ(enc.SetEncPars(restart), KVAPI_OK);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2, 3, 2}));

    // An init field (an audio PID): through idle and back to encoding.
    KvEncPars init = restart;
    init.m_MuxPars.m_AudEsPars[0].m_Pid = 700;
    EXPECT_EQ(enc.CanApplySeamlessly(init, &seamless), KVAPI_OK);
    EXPECT_FALSE(seamless);
    ASSERT_EQ(enc.SetEncPars(init), KVAPI_OK);
    // Three more commands than before: 3 for standby, 6 to stop, and 2 to start again. The restart
    // change above needed only 3 and 2. The control remembers that it was encoding, so the state
    // afterwards is 3 again without a call from the user.
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2, 3, 2, 3, 6, 2}));
    EXPECT_EQ(m_encoder->ConfigWord("AEN", 0, 16), 700u);
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 3);

    // Running to stopped: standby, then stop.
    ASSERT_EQ(enc.SetState(2), KVAPI_OK);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2, 3, 2, 3, 6, 2, 3, 6}));
    EXPECT_EQ(enc.Detach(), KVAPI_OK);
}

TEST_F(EncControlTest, WriteFailuresAndAcknowledgements)
{
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));

    // The first change fails: nothing was applied, so nothing is written back and the
    // encoder stays usable; the failed structure is read again.
    WithEncoder([](KvSim::SimKvaEncoder& e) {
        e.m_failWrites = true;
        // Cleared so that the addresses looked for below can only come from the handling of the
        // failed write, not from the reads made while loading.
        e.m_reads.clear();
    });
    EXPECT_EQ(enc.SetEncPars(Stereo()), KVAPI_E_INVALID_PARS);
    int state = -1;
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 2);
    {
        std::lock_guard<std::recursive_mutex> hold(m_encoder->m_mutex);
        const auto& reads = m_encoder->m_reads;
        EXPECT_NE(std::find(reads.begin(), reads.end(), KvSim::SimKvaEncoder::kErrorEntry + 16), reads.end());
        // "AAC" 0 is the first structure that differs: the firmware was given the default values
        // 0, 0, 1, 0, 0 and an enabled stereo stream needs 0, 0, 0, 0, 0. Its write is the one
        // that fails, and reading it back keeps the control's copy in step with the encoder.
        const uint32_t first = m_encoder->StructureAddress("AAC", 0);
        EXPECT_NE(std::find(reads.begin(), reads.end(), first), reads.end());
    }

    // The error flag on a mode change: KVAPI_E_DEVICE and the error state.
    EXPECT_EQ(enc.SetState(3), KVAPI_E_DEVICE);
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(enc.SetEncPars(Stereo()), KVAPI_E_IN_ERROR_STATE);

    // Reset boots the encoder again.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_failWrites = false; });
    ASSERT_EQ(enc.Reset(), KVAPI_OK);
    // Reset only starts the boot; as after attaching, the encoder can be used once the wait has
    // succeeded.
    ASSERT_EQ(enc.WaitForInitialized(5000), KVAPI_OK);
    EXPECT_EQ(m_encoder->m_resets, 1);
    ASSERT_EQ(enc.SetEncPars(Stereo()), KVAPI_OK);

    // A late acknowledgement is waited for; a missing one times out.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_ackAfterReads = 3; });
    EXPECT_EQ(enc.SetState(3), KVAPI_OK);
    WithEncoder([](KvSim::SimKvaEncoder& e) {
        // The late acknowledgement is switched off again, so that the next call meets only the
        // missing one.
        e.m_ackAfterReads = 0;
        e.m_noAck = true;
    });
    EXPECT_EQ(enc.SetState(2), KVAPI_E_TIMEOUT);
}

// A falling multiplex rate is written last: the video structure goes first.
KvEncPars EncNextOf(const KvEncPars& active)
{
    KvEncPars next = active;
    // Two structures change, "TMX" and "VEN", so that a failure can fall between them. The order
    // described above holds only while the active multiplex rate is higher than 30000000; with a
    // lower one the rate would rise, and both tests below would fail at a different structure.
    next.m_MuxPars.m_Bitrate = 30000000;
    next.m_VidPars.H264Pars()->m_Bitrate += 1000000;
    return next;
}

TEST_F(EncControlTest, AFailedChangeWhoseWriteBackFailsIsTheErrorState)
{
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));
    const KvEncPars active = Stereo();
    ASSERT_EQ(enc.SetEncPars(active), KVAPI_OK);
    const KvEncPars next = EncNextOf(active);
    // One write goes through, then every write fails, the write back too.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_failAfterWrites = 1; });
    EXPECT_EQ(enc.SetEncPars(next), KVAPI_E_IN_ERROR_STATE);
    EXPECT_EQ(int32_t(m_encoder->ConfigWord("VEN", 0, 152)), next.m_VidPars.H264Pars()->m_Bitrate);
    int state = -1;
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 4);
}

TEST_F(EncControlTest, AFailedChangeLeavesTheActiveSet)
{
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));
    const KvEncPars active = Stereo();
    ASSERT_EQ(enc.SetEncPars(active), KVAPI_OK);
    // The video structure goes through, the multiplex structure fails: the video
    // structure is written back.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_failId = "TMX"; });
    EXPECT_EQ(enc.SetEncPars(EncNextOf(active)), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(int32_t(m_encoder->ConfigWord("VEN", 0, 152)), active.m_VidPars.H264Pars()->m_Bitrate);
    KvEncPars read;
    EXPECT_EQ(enc.GetEncPars(read), KVAPI_OK);
    EXPECT_TRUE(read == active);
    int state = -1;
    EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
    EXPECT_EQ(state, 2);
}

TEST_F(EncControlTest, Statistics)
{
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));

    KvStatistic list[8];
    // One less than the eight statistics there are. The count is set again before each of the next
    // two calls or kept at 8, so that the null list is refused for itself and not for its size.
    int count = 7;
    EXPECT_EQ(enc.GetSupportedStatistics(&count, list), KVAPI_E_BUF_TOO_SMALL);
    count = 8;
    EXPECT_EQ(enc.GetSupportedStatistics(&count, nullptr), KVAPI_E_INVALID_BUF);
    ASSERT_EQ(enc.GetSupportedStatistics(&count, list), KVAPI_OK);
    const int ids[8] = {29, 28, 30, 23, 24, 27, 25, 26};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(list[i].m_StatisticId, ids[i]);

    // One distinct value per status field, so a statistic that reads the wrong field or structure
    // shows in the result. The third argument is the word's index within the status part, not a
    // byte offset.
    WithEncoder([](KvSim::SimKvaEncoder& e) {
        e.SetStatusWord("HW0", 0, 5, 1000);  // TEMPERATURE1
        e.SetStatusWord("HW0", 0, 6, 2000);  // TEMPERATURE2
        e.SetStatusWord("VCP", 0, 0, 13);    // CUR_STATUS
        e.SetStatusWord("VCP", 0, 1, 250);   // NUM_FRAMES
        e.SetStatusWord("VEN", 0, 3, 240);   // NUM_FRAMES
        e.SetStatusWord("VEN", 0, 5, 123456);  // NUM_BYTES_L
        e.SetStatusWord("AEN", 2, 1, 96000);   // NUM_SAMPS
        e.SetStatusWord("AEN", 2, 2, 75);      // NUM_FRAMES
        e.SetStatusWord("TMX", 0, 2, 777);     // NUM_BYTES
    });
    KvStatistic st[10];
    const int asked[10] = {23, 24, 25, 26, 27, 28, 29, 30, 28, 1};
    for (int i = 0; i < 10; ++i)
        st[i].SetId(asked[i]);
    // For the audio statistics 28 and 29 the extra id selects the audio stream, here 2, the
    // instance filled above. Entry 8 asks for stream 8, one beyond the last index 7.
    st[5].m_IdXtra[0] = 2;
    st[6].m_IdXtra[0] = 2;
    st[8].m_IdXtra[0] = 8;
    // The call as a whole succeeds although two entries fail: errors of single statistics are
    // stored in their entries, so one bad id does not cost the caller the other values.
    ASSERT_EQ(enc.GetStatistics(10, st), KVAPI_OK);
    const struct
    {
        KVAPI_RESULT result;
        // Most values are the raw status words. The two exceptions are the first, a temperature
        // computed from the two words 1000 and 2000 as 79, and the second, where the status code
        // 13 is reported as 2.
        int value;
    } expected[] = {{KVAPI_OK, 79},     {KVAPI_OK, 2},  {KVAPI_OK, 250}, {KVAPI_OK, 240},
                    {KVAPI_OK, 123456}, {KVAPI_OK, 96000}, {KVAPI_OK, 75}, {KVAPI_OK, 777},
                    {KVAPI_E_INVALID_ARG, -1}};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(uint32_t(st[i].m_Result), expected[i].result) << asked[i];
        // Starts at 0, so the -1 expected for the failed entry has to come from the entry itself.
        int v = 0;
        st[i].GetValue(v);
        EXPECT_EQ(v, expected[i].value) << asked[i];
    }
    EXPECT_EQ(uint32_t(st[9].m_Result), KVAPI_E_NOT_SUPPORTED);

    // A temperature that reads 0, and one that would wrap: an error, value -1.
    for (uint32_t t1 : {0u, 3000u}) {
        WithEncoder([&](KvSim::SimKvaEncoder& e) {
            e.SetStatusWord("HW0", 0, 5, t1);
            e.SetStatusWord("HW0", 0, 6, t1 == 0 ? 0 : 2000);
        });
        int temperature = 0;
        EXPECT_EQ(enc.GetStatistic(23, &temperature), KVAPI_E_DEVICE) << t1;
    }
    int frames = 0;
    EXPECT_EQ(enc.GetStatistic(25, &frames), KVAPI_OK);
    EXPECT_EQ(frames, 250);
    double bytes = 0;
    EXPECT_EQ(enc.GetStatistic(30, &bytes), KVAPI_OK);
    EXPECT_EQ(bytes, 777.0);
    bool flag = false;
    // A count can be read as an integer and, as above, as a double, but not as a bool: the
    // mismatch of type is refused and not converted.
    EXPECT_EQ(enc.GetStatistic(25, &flag), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(enc.GetStatistic(9999, &frames), KVAPI_E_INVALID_ARG);

    // A reply of the wrong length is the driver's fault, in the statistic it concerns.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_replyDelta = 4; });
    EXPECT_EQ(enc.GetStatistic(25, &frames), KVAPI_E_DEV_DRIVER);
    // The reply length is put right again so that the control meets a normal encoder when it is
    // destroyed.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_replyDelta = 0; });
}

TEST_F(EncControlTest, AStatisticOfAStructureTheEncoderLacks)
{
    KvSim::SimEncoderConfig fw = EncFirmware();
    fw.m_structures.erase(std::remove_if(fw.m_structures.begin(), fw.m_structures.end(),
                                         [](const auto& s) { return s.m_id == "VCP"; }),
                          fw.m_structures.end());
    // Puts an encoder with the reduced firmware on channel 0 and lets m_encoder follow, since
    // WithEncoder and Commands work on that pointer. It happens before the attach, because the
    // structures are loaded during the boot.
    m_encoder = &m_card.AddEncoder(0, fw);
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));
    int value = 0;
    // The missing "VCP" does not stop the boot; only the statistics that read it fail. Statistic
    // 26 comes from "VEN" and still works.
    EXPECT_EQ(enc.GetStatistic(24, &value), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(enc.GetStatistic(26, &value), KVAPI_OK);
}

TEST_F(EncControlTest, IoConfiguration)
{
    KvEncControl enc;
    ASSERT_NO_FATAL_FAILURE(AttachReady(enc));
    int value = 0, subValue = 0;
    EXPECT_EQ(enc.GetIoConfig(IOCONFIG_IODIR, &value, &subValue), KVAPI_OK);
    EXPECT_EQ(value, IOCONFIG_INPUT);
    EXPECT_EQ(enc.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, -1), KVAPI_E_INVALID_ARG);
    m_card.SetIoConfig(0, "IODIR", "OUTPUT");
    // The direction is read from the card at the time of the call, so a port switched to output
    // after the attach is noticed. The sub-value is optional and left out here.
    EXPECT_EQ(enc.GetIoConfig(IOCONFIG_IODIR, &value), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(EncControlTest, RemovalAndPowerEventsStopEveryCall)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    for (const uint32_t event : {kChannelEventPower, kChannelEventRemoval}) {
        KvEncControl enc;
        ASSERT_NO_FATAL_FAILURE(AttachReady(enc));
        KvEventArgs args;
        args.m_Serial = kEncSerial + 1;  // another device
        // Removal is sent through the global watcher, which serves every device, so the control
        // has to compare the serial itself. A removal with another serial must leave it working.
        registry.GlobalWatcher().Dispatch(kChannelEventRemoval, args);
        int state = -1;
        EXPECT_EQ(enc.GetState(&state), KVAPI_OK);
        args.m_Serial = kEncSerial;
        if (event == kChannelEventPower) {
            // Power events come through the watcher of the single device, found by its serial, and
            // removals through the global one. The control has to listen on both, which is why the
            // two events take different ways here.
            KvEventWatcher* watcher = registry.FindWatcher(kEncSerial, KV_EVENTS_DEVICE);
            ASSERT_NE(watcher, nullptr);
            watcher->Dispatch(event, args);
        } else {
            registry.GlobalWatcher().Dispatch(event, args);
        }
        const KVAPI_RESULT expected = event == kChannelEventPower ? KVAPI_E_EVENT_POWER : KVAPI_E_EVENT_REMOVAL;
        KvEncPars pars;
        int v = 0;
        // The event is remembered: every call from here on gives the event's own result, without
        // touching the card. Detach is the exception and must still succeed, so that the user can
        // let go of a device that has gone.
        EXPECT_EQ(enc.GetState(&state), expected);
        EXPECT_EQ(enc.SetState(3), expected);
        EXPECT_EQ(enc.GetEncPars(pars), expected);
        EXPECT_EQ(enc.SetEncPars(Stereo()), expected);
        EXPECT_EQ(enc.GetStatistic(25, &v), expected);
        EXPECT_EQ(enc.GetIoConfig(IOCONFIG_IODIR, &v), expected);
        EXPECT_EQ(enc.Reset(), expected);
        EXPECT_EQ(enc.Detach(), KVAPI_OK);
    }
}

TEST_F(EncControlTest, DetachAndDestructionWithACallInFlight)
{
    auto enc = std::make_unique<KvEncControl>();
    ASSERT_NO_FATAL_FAILURE(AttachReady(*enc));
    // A mode change that is never acknowledged keeps its call in flight for a second.
    WithEncoder([](KvSim::SimKvaEncoder& e) { e.m_noAck = true; });
    // Atomic because the calling thread writes it while this one exists beside it. It starts as
    // KVAPI_OK, so the time-out checked at the end can only come from the call.
    std::atomic<KVAPI_RESULT> inFlight{KVAPI_OK};
    std::thread caller([&] { inFlight = enc->SetState(3); });
    // Gives the thread time to enter SetState and wait for the acknowledgement. This has to happen
    // before the reset below, which also empties the pointer that the thread's lambda reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Detach waits only for a limited time and then gives up, leaving the control attached and
    // usable, so a caller may try again later.
    EXPECT_EQ(enc->Detach(), KVAPI_E_TIMEOUT);
    EXPECT_TRUE(enc->IsAttached());
    // The destructor waits for the call instead of freeing what it uses.
    enc.reset();
    caller.join();
    EXPECT_EQ(inFlight.load(), KVAPI_E_TIMEOUT);
}

} // namespace

namespace {

// The card HAL's encoder requests answered straight from a simulated encoder, for the
// firmware driver on its own.
class EncSimHal : public KvaHal
{
public:
    explicit EncSimHal(KvSim::SimKvaEncoder& encoder) : m_Encoder(encoder) {}
    // The reply length goes in as the size of the caller's buffer and comes out as the bytes
    // written, so the answer is measured against it before the copy. An empty or oversized answer
    // is reported as a driver error, and the buffer is then left untouched.
    KVAPI_RESULT EncMessage(const uint8_t* request, int requestLength, uint8_t* reply, int* replyLength,
                            int) override
    {
        const std::vector<uint8_t> answer = m_Encoder.Message(request, size_t(requestLength));
        if (answer.empty())
            return KVAPI_E_DEV_DRIVER;
        if (int(answer.size()) > *replyLength)
            return KVAPI_E_DEV_DRIVER;
        std::memcpy(reply, answer.data(), answer.size());
        *replyLength = int(answer.size());
        return KVAPI_OK;
    }
    // The three status values stay at 0. The firmware driver takes any later change of them for a
    // loss of power or a fan failure, so constant values keep that out of these tests.
    KVAPI_RESULT GetEncStatus(int* state, int* a, int* b, int* c) override
    {
        *state = m_Encoder.StatusState();
        *a = *b = *c = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetEncSourcePort(int* port) override
    {
        *port = m_Encoder.m_sourcePort;
        return KVAPI_OK;
    }

private:
    // Held by reference, so the encoder has to outlive this object. The tests declare encoder, HAL
    // and driver in this order, and they are destroyed in reverse.
    KvSim::SimKvaEncoder& m_Encoder;
};

class EncDriverOnHal : public ZephonEncControl
{
public:
    explicit EncDriverOnHal(IKvaHal& hal) : ZephonEncControl(0), m_Hal(hal) {}

protected:
    // The one point where the driver gets its HAL. Replacing it lets the tests call
    // LoadConfiguration, WriteStructure and ReadErrorText directly, with no device, no attach and
    // no monitor.
    IKvaHal* EncHal() const override { return &m_Hal; }

private:
    IKvaHal& m_Hal;
};

// The pointer leads into the vector of structures and is valid only until that vector grows or
// shrinks. An id that is not there gives null, which the callers here do not expect, since they
// ask for kinds that EncFirmware adds.
KvSim::SimEncStructure* EncFind(KvSim::SimEncoderConfig& fw, const char* id)
{
    for (auto& s : fw.m_structures)
        if (s.m_id == id)
            return &s;
    return nullptr;
}

TEST(EncFirmwareDriver, LoadTakesTheKnownStructuresUpToTheirMaxima)
{
    KvSim::SimEncoderConfig fw = EncFirmware();
    // 12 "AEN" entries (the images of 8 repeated), 3 "ACP", a per-PID status structure
    // and an id of no kind.
    KvSim::SimEncStructure* aen = EncFind(fw, "AEN");
    // The number of instances and the number of images have to agree, so four images are added to
    // the eight: 8 + 4 = 12.
    aen->m_instances = 12;
    for (int i = 0; i < 4; ++i)
        aen->m_images.push_back(aen->m_images[size_t(i)]);
    KvSim::SimEncStructure* acp = EncFind(fw, "ACP");
    acp->m_instances = 3;
    acp->m_images.push_back(acp->m_images[0]);
    // Adding to the vector may move its elements, so the pointers to "AEN" and "ACP" must not be
    // used from here on.
    fw.m_structures.push_back({"TPD", 2, EncSizeWord("TPD"), {}});
    fw.m_structures.push_back({"XYZ", 1, 0x0010000C, {}});
    KvSim::SimKvaEncoder encoder(fw);
    EncSimHal hal(encoder);
    EncDriverOnHal driver(hal);
    ASSERT_EQ(driver.LoadConfiguration(), KVAPI_OK);
    // 8 each of AAC, AC3, AE3, DMD, MPA, AEN; 2 ACP; one each of the 7 others.
    EXPECT_EQ(driver.Config().GetNumStructures(), 6u * 8 + 2 + 7);
    ZephonStructure* s = nullptr;
    EXPECT_EQ(driver.Config().GetStructure(ZephonStructId("AEN", 7), s), KVAPI_OK);
    EXPECT_EQ(driver.Config().GetStructure(ZephonStructId("AEN", 8), s), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(driver.Config().GetStructure(ZephonStructId("ACP", 2), s), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(driver.Config().GetStructure(ZephonStructId(0x54504400u, 0), s), KVAPI_E_NOT_FOUND);
    int fwMajor = 0, fwMinor = 0, fwBuild = 0, fwDate = 0;
    driver.ReadFwVersion(&fwMajor, &fwMinor, &fwBuild, &fwDate);
    EXPECT_EQ(fwDate, 2017 * 65536 + 2 * 256 + 13);
}

TEST(EncFirmwareDriver, LoadRefusesABrokenDirectory)
{
    const struct
    {
        const char* what;
        // There are two places to break the firmware: change edits the description before the
        // encoder is made from it, and poke alters the finished memory. A case leaves the one it
        // does not need null.
        void (*change)(KvSim::SimEncoderConfig&);
        void (*poke)(KvSim::SimKvaEncoder&);
        KVAPI_RESULT expected;
    } cases[] = {
        {"no directory mark", nullptr, [](KvSim::SimKvaEncoder& e) { e.WriteWord(KvSim::SimKvaEncoder::kDirAddress, 0); },
         KVAPI_E_DEVICE},
        {"no mailbox", [](KvSim::SimEncoderConfig& fw) { fw.m_withMailbox = false; }, nullptr, KVAPI_E_DEVICE},
        {"no hardware structure",
         [](KvSim::SimEncoderConfig& fw) {
             fw.m_structures.erase(std::remove_if(fw.m_structures.begin(), fw.m_structures.end(),
                                                  [](const auto& s) { return s.m_id == "HW0"; }),
                                   fw.m_structures.end());
         },
         nullptr, KVAPI_E_DEVICE},
        {"a size word without room for the header",
         [](KvSim::SimEncoderConfig& fw) {
             KvSim::SimEncStructure* s = EncFind(fw, "TMX");
             // Low half 8 means 8 configuration bytes, less than the 12 of the header. The image
             // is shortened to match, and poke writes the same kind of value into the size word at
             // offset 8 of the structure itself, so the directory and the structure both carry the
             // short size.
             s->m_sizeWord = (s->m_sizeWord & 0xFFFF0000u) | 8;
             s->m_images[0].resize(8);
         },
         [](KvSim::SimKvaEncoder& e) { e.WriteWord(e.StructureAddress("TMX", 0) + 8, 0x00080008u); },
         KVAPI_E_DEVICE},
        {"an image its descriptor refuses", nullptr,
         [](KvSim::SimKvaEncoder& e) { e.WriteWord(e.StructureAddress("TPG", 0) + 20, 3); }, KVAPI_E_INTERNAL},
        {"a reply of the wrong length", nullptr, [](KvSim::SimKvaEncoder& e) { e.m_replyDelta = -1; },
         KVAPI_E_DEV_DRIVER},
    };
    for (const auto& c : cases) {
        KvSim::SimEncoderConfig fw = EncFirmware();
        if (c.change)
            c.change(fw);
        KvSim::SimKvaEncoder encoder(fw);
        if (c.poke)
            c.poke(encoder);
        EncSimHal hal(encoder);
        EncDriverOnHal driver(hal);
        EXPECT_EQ(driver.LoadConfiguration(), c.expected) << c.what;
    }
}

TEST(EncFirmwareDriver, ErrorTextLinesAndStructureWrites)
{
    KvSim::SimKvaEncoder encoder(EncFirmware());
    EncSimHal hal(encoder);
    EncDriverOnHal driver(hal);
    ASSERT_EQ(driver.LoadConfiguration(), KVAPI_OK);

    // Lines at zero bytes, none for runs of them; the last line need not end in one.
    std::vector<uint8_t> text(1024, 0);
    const char lines[] = "first\0\0\0second\0third";
    // The array's own closing zero is left out of the copy; the zeros of the text buffer end the
    // last line instead.
    std::memcpy(text.data(), lines, sizeof lines - 1);
    encoder.Write(KvSim::SimKvaEncoder::kErrorEntry + 16, text.data(), text.size());
    std::vector<std::string> read;
    ASSERT_EQ(driver.ReadErrorText(read), KVAPI_OK);
    EXPECT_EQ(read, (std::vector<std::string>{"first", "second", "third"}));
    // A full buffer without any zero byte: the reader has to stop at its 1024 bytes and return
    // them as one line.
    std::fill(text.begin(), text.end(), uint8_t('x'));
    encoder.Write(KvSim::SimKvaEncoder::kErrorEntry + 16, text.data(), text.size());
    ASSERT_EQ(driver.ReadErrorText(read), KVAPI_OK);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].size(), 1024u);

    // A structure image of more than 1024 bytes, and an empty one, are not written.
    const ZephonStructure big(ZephonStructId("VEN", 0), 1028, 0x40000);
    EXPECT_EQ(driver.WriteStructure(big), KVAPI_E_INTERNAL);
    EXPECT_EQ(driver.WriteStructure(ZephonStructure()), KVAPI_E_INTERNAL);
    EXPECT_TRUE(encoder.m_applied.empty());
    // One of 172 bytes goes in two pieces and arrives whole, its status half cleared.
    ZephonStructure* dmd = nullptr;
    ASSERT_EQ(driver.Config().GetStructure(ZephonStructId("DMD", 3), dmd), KVAPI_OK);
    ASSERT_EQ(dmd->GetConfigSize(), 172u);
    ASSERT_EQ(driver.WriteStructure(*dmd), KVAPI_OK);
    // The two pieces count as one change: the encoder applies the structure when it is complete,
    // not after each piece.
    ASSERT_EQ(encoder.m_applied.size(), 1u);
    std::vector<uint8_t> image(172);
    dmd->GetConfigImage(image.data(), image.size());
    // In the image the upper half of the size word comes first, so bytes 8 and 9 are the status
    // size. The driver sends them as zero, and the expected image has to be adjusted before the
    // comparison.
    image[8] = image[9] = 0;
    EXPECT_EQ(encoder.m_applied[0].m_image, image);
    EXPECT_EQ(encoder.m_applied[0].m_id, "DMD");
    EXPECT_EQ(encoder.m_applied[0].m_index, 3u);
}

} // namespace
