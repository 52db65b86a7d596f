// Firmware update by a STAPL program: the stand-in player runs programs whose scans reach a
// simulated JTAG port (TAP and IDCODE) behind a card's registers or behind a network
// device's register command lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DeviceKit.h"
#include "FlashHals.h"
#include "KvDeviceInt.h"
#include "sim/SimJtag.h"
#include "sim/SimStaplPlayer.h"
#include "support/TestDevice.h"

using namespace Kvapi;
using namespace fwkit;
using KvSim::SimJtagPort;
using KvSim::SimJtagTap;
using KvSim::SimStaplPlayer;

namespace {

// The simulated TAP answers with this value and IdcodeProgram expects it. The programs with 64-bit
// and 70-bit scans repeat its digits in their text, so a change here has to be made there too.
constexpr uint32_t Idcode = 0x020F30DD;

/// A PCI card of a type whose JTAG port sits behind the control register of its mode.
class JtagHal : public FlashHal
{
public:
    JtagHal(int type, uint32_t control, bool transfers)
        : m_type(type), m_port(m_tap, control, transfers)
    {
    }

    int m_type;
    // Must stay declared before m_port, which is constructed with it, because members are
    // initialised in order of declaration.
    SimJtagTap m_tap{Idcode};
    SimJtagPort m_port;
    std::vector<int> m_leds;

    KVAPI_RESULT GetDeviceInfo(KvaDeviceInfo* info) override
    {
        *info = KvaDeviceInfo{};
        info->m_TypeNumber = m_type;
        return KVAPI_OK;
    }
    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override
    {
        // Registers that belong to the port go to the simulation and the others to the ordinary
        // flash card, so descriptor and property access keep working beside JTAG.
        return m_port.Owns(uint32_t(o)) ? KVAPI_RESULT(m_port.ReadReg(uint32_t(o), *v)) : FlashHal::ReadRegister(o, v);
    }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override
    {
        return m_port.Owns(uint32_t(o)) ? KVAPI_RESULT(m_port.WriteReg(uint32_t(o), v)) : FlashHal::WriteRegister(o, v);
    }
    KVAPI_RESULT LedControl(int state) override
    {
        // Kept in order, since the tests compare the whole sequence as well as the last state.
        m_leds.push_back(state);
        return KVAPI_OK;
    }
};

// A card ready for an update. hal remains reachable beside the device so that a test can inspect
// the port, the TAP and the LED states afterwards.
struct Card
{
    JtagHal* hal;
    HoldingDeviceInt dev;

    Card(int type, int primary, int secondary)
    {
        // The simulated port must sit where the device will look for it. Primary mode 1 uses 0x3C
        // on type 995 and 0x1C on other types, and anything else uses 0x08. Card(947, 1, 0)
        // therefore gets 0x1C without transfers, and Card(2145, 4, 16) gets 0x08 with them,
        // because transfers are on when either interface is 4.
        const uint32_t control = primary == 1 ? (type == 995 ? 0x3C : 0x1C) : 0x08;
        hal = new JtagHal(type, control, primary == 4 || secondary == 4);
        hal->Board().SetProp("PROGRAMMING_ITF", -1, primary);
        hal->Board().SetProp("PROGRAMMING_SEC_ITF", -1, secondary);
        auto* device = new KvaDevice(hal);
        // Runs after the interface properties are set and before the device is handed over, so the
        // descriptor is read from a fully prepared board.
        device->ReadDescriptor();
        dev.Hold(device);
    }
};

/// Reads the IDCODE through the TAP and exits with the code given.
std::string IdcodeProgram(int format, const char* action = "PROGRAM", int exitCode = 0)
{
    // Large enough for the roughly 100 characters of the text with short action names; snprintf
    // would cut off a longer one.
    char text[256];
    std::snprintf(text, sizeof text,
                  "STAPL-SIM %d\naction %s\n  onfail 2\n  irscan 10 006\n"
                  "  drscan 32 00000000 expect %08X\n  exit %d\nend\n",
                  format, action, Idcode, exitCode);
    // Sealing comes last because it covers the finished text: changing a character afterwards
    // makes the player report a CRC mismatch.
    return SimStaplPlayer::Seal(text);
}

KVAPI_RESULT RunUpdate(KvDeviceInt& dev, const std::string& program, const char* action, Log* log,
                 bool verify = true, bool bypass = false)
{
    // The log is passed as the context pointer that both callbacks receive. The action goes
    // through unchanged, so it may be empty or null.
    return dev.RunStaplAction(reinterpret_cast<const uint8_t*>(program.data()), int(program.size()),
                              action, log, Log::Message, Log::Progress, verify, bypass);
}

} // namespace

TEST(KvDeviceStaplTest, JtagModeFromTheProgrammingInterface)
{
    SimStaplPlayer player;
    struct Case
    {
        const char* what;
        int type, primary, secondary;
        KVAPI_RESULT result;
        bool leds;
    };
    // A mode may come from either property: the first row has 0 as primary and still runs through
    // its secondary mode 2. Mode 1 works only on types 947 and 995 here, and there no LED state
    // may be set.
    const Case cases[] = {
        {"secondary mode 2", 2145, 0, 2, KVAPI_OK, true},
        {"mode 1 on type 947 (the device has no LED control)", 947, 1, 0, KVAPI_OK, false},
        {"mode 1 on type 995: no LED", 995, 1, 0, KVAPI_OK, false},
        {"mode 4", 2145, 4, 16, KVAPI_OK, true},
        {"mode 1 on another type", 2145, 1, 0, KVAPI_E_NOT_SUPPORTED, false},
        {"no JTAG interface", 2145, 16, 32, KVAPI_E_NOT_SUPPORTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(c.type, c.primary, c.secondary);
        Log log;
        EXPECT_EQ(RunUpdate(card.dev, IdcodeProgram(2), "PROGRAM", &log), c.result);
        // Checked before the branch, so the port must be off after a refused update as well as
        // after a completed one.
        EXPECT_FALSE(card.hal->m_port.Enabled());
        if (c.result != KVAPI_OK) {
            // A refusal has to come before the first message and before the TAP sees any clock.
            EXPECT_EQ(card.hal->m_tap.Clocks(), 0);
            EXPECT_TRUE(log.messages.empty());
            continue;
        }
        EXPECT_EQ(log.messages.back(), L"Firmware has been updated successfully");
        // The program prints no phase, so nothing is reported between the preparation steps and
        // the end.
        EXPECT_EQ(log.progress, (std::vector<int>{0, 3, 100}));
        // The instruction is still loaded in the TAP, which proves that the scans really reached
        // it.
        EXPECT_EQ(card.hal->m_tap.Instruction(), SimJtagTap::IdcodeInstruction);
        // State 3 marks the start and 5 the end; a program this short never gets to the blinking
        // in between.
        if (c.leds)
            EXPECT_EQ(card.hal->m_leds, (std::vector<int>{3, 5}));
        else
            EXPECT_TRUE(card.hal->m_leds.empty());
    }
}

TEST(KvDeviceStaplTest, InitialisationLists)
{
    SimStaplPlayer player;
    struct Case
    {
        int type;
        bool verify, bypass;
        std::vector<std::string> list;
    };
    // The list is built from three choices. Without verify it gains do_verify=0; with bypass it
    // gains the two bypass entries, and without bypass do_secure=1; type 5761 adds
    // do_real_time_isp=1 at the end. The comparison covers the order too.
    const Case cases[] = {
        {2145, false, false, {"do_secure=1", "do_verify=0"}},
        {2145, true, false, {"do_secure=1"}},
        {2145, true, true, {"do_bypass_cfm=1", "do_bypass_ufm=1"}},
        {5761, false, true, {"do_verify=0", "do_bypass_cfm=1", "do_bypass_ufm=1", "do_real_time_isp=1"}},
        {5761, true, false, {"do_secure=1", "do_real_time_isp=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " verify " << c.verify << " bypass " << c.bypass);
        Card card(c.type, 2, 0);
        Log log;
        EXPECT_EQ(RunUpdate(card.dev, IdcodeProgram(1, "ERASE"), "ERASE", &log, c.verify, c.bypass), KVAPI_OK);
        // The player is never passed to the device, but it records the initialisation list and the
        // action that the device gave it.
        EXPECT_EQ(player.LastInit(), c.list);
        EXPECT_EQ(player.LastAction(), "ERASE");
        const bool bypassSaid = std::find(log.messages.begin(), log.messages.end(),
                                          std::wstring(L"Bypass enabled.")) != log.messages.end();
        EXPECT_EQ(bypassSaid, c.bypass);
    }
    // The short forms name their action.
    Card card(2145, 2, 0);
    const std::string program = IdcodeProgram(2, "PROGRAM");
    EXPECT_EQ(card.dev.StaplProgram(reinterpret_cast<const uint8_t*>(program.data()), int(program.size()),
                                    true, false),
              KVAPI_OK);
    // The program contains only PROGRAM, so this fails, but the player has by then recorded the
    // requested action, which shows that the short form passed ERASE.
    EXPECT_EQ(card.dev.StaplErase(reinterpret_cast<const uint8_t*>(program.data()), int(program.size()),
                                  true, false),
              KVAPI_E_INTERNAL) << "the program has no ERASE action";
    EXPECT_EQ(player.LastAction(), "ERASE");
}

TEST(KvDeviceStaplTest, ResultsAndTheirMessages)
{
    SimStaplPlayer player;
    std::string tampered = IdcodeProgram(2);
    // Changed after sealing, so the text no longer matches its checksum and the update must stop
    // before running anything.
    tampered[tampered.find("exit 0")] = 'E';
    // Sealed with the bad word already in it, so the CRC check passes and the syntax error itself
    // is reported. Its address 3 is the third line of the text.
    const std::string badLine =
        SimStaplPlayer::Seal("STAPL-SIM 2\naction PROGRAM\n  irscan ten 006\nend\n");
    struct Case
    {
        const char* what;
        std::string program;
        const char* action;
        KVAPI_RESULT result;
        std::wstring message;
        bool reachedEnd;  ///< progress 100 before the message
    };
    // The program's format decides both the errors and the meaning of exit codes. Code 9 means
    // "not blank" in format 2 but is unknown in format 1, where code 5 has that meaning. A program
    // that ends with a failure code still ran to its end, so progress reaches 100 before the error
    // message.
    const Case cases[] = {
        {"CRC mismatch", tampered, "PROGRAM", KVAPI_E_INVALID_BUF, L"CRC MISMATCH", false},
        {"no action, format 2", IdcodeProgram(2), "", KVAPI_E_INTERNAL, L"ERROR: no action specified", false},
        {"null action, format 2", IdcodeProgram(2), nullptr, KVAPI_E_INTERNAL, L"ERROR: no action specified", false},
        {"unknown action, format 2", IdcodeProgram(2), "ERASE", KVAPI_E_INTERNAL,
         L"ERROR: action \"ERASE\" not supported", false},
        {"unknown action, format 1", IdcodeProgram(1), "ERASE", KVAPI_E_INTERNAL,
         L"ERROR at address 8: action not found", false},
        {"player error", badLine, "PROGRAM", KVAPI_E_INTERNAL, L"ERROR at address 3: syntax error", false},
        {"exit 9, format 2", IdcodeProgram(2, "PROGRAM", 9), "PROGRAM", KVAPI_E_INTERNAL,
         L"ERROR Exit code = 9... Device is not blank", true},
        {"exit 9, format 1", IdcodeProgram(1, "PROGRAM", 9), "PROGRAM", KVAPI_E_INTERNAL,
         L"ERROR Exit code = 9... Unknown exit code", true},
        {"exit 5, format 1", IdcodeProgram(1, "PROGRAM", 5), "PROGRAM", KVAPI_E_INTERNAL,
         L"ERROR Exit code = 5... Device is not blank", true},
        {"success", IdcodeProgram(2), "PROGRAM", KVAPI_OK, L"Firmware has been updated successfully", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(2145, 4, 0);
        Log log;
        EXPECT_EQ(RunUpdate(card.dev, c.program, c.action, &log), c.result);
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.front(), L"Prepare upgrading...");
        EXPECT_EQ(log.messages.back(), c.message);
        // Compares two booleans, so a row with false also fails if 100 was reported when it should
        // not have been.
        EXPECT_EQ(log.progress.back() == 100, c.reachedEnd);
        EXPECT_FALSE(card.hal->m_port.Enabled()) << "released on every path";
        EXPECT_EQ(card.hal->m_leds.back(), 5);
    }

    // A wrong IDCODE ends the program with its failure code.
    Card card(2145, 2, 0);
    // The TAP now answers differently from what the program expects, so "onfail 2" makes 2 the
    // exit code.
    card.hal->m_tap.SetIdcode(0x12345678);
    Log log;
    EXPECT_EQ(RunUpdate(card.dev, IdcodeProgram(2), "PROGRAM", &log), KVAPI_E_INTERNAL);
    EXPECT_EQ(log.messages.back(), L"ERROR Exit code = 2... Reading IDCODE failure");

    KvDeviceInt detached;
    EXPECT_EQ(RunUpdate(detached, IdcodeProgram(2), "PROGRAM", &log),
              KVAPI_E_NOT_ATTACHED);
}

TEST(KvDeviceStaplTest, PhaseProgressAndLedPattern)
{
    SimStaplPlayer player;
    Card card(2145, 2, 0);
    // Each "bits" line makes that many bit operations. The first three print lines each start a
    // phase and the fourth does not, so its operations bring no further progress.
    const std::string program = SimStaplPlayer::Seal(
        "STAPL-SIM 2\naction PROGRAM\n  print erasing the device\n  bits 16001 0 0\n"
        "  print programming\n  bits 40001 0 0\n  print verifying\n  bits 10 0 0\n"
        "  print something else\n  bits 30000 0 0\n  exit 0\nend\n");
    Log log;
    ASSERT_EQ(RunUpdate(card.dev, program, "PROGRAM", &log), KVAPI_OK);
    std::vector<int> want = {0, 3, 4};
    // The erase phase spans 4 to 18 and counts on 14500 calls. At i = 5 that is 5001 / 14500 * 14
    // = 4.8, cut to 4, giving 8. At i = 15 the ratio would pass 1, so min holds the value at 18.
    for (int i = 0; i <= 16; i++)  // every 1000 calls, never past the phase's end
        want.push_back(4 + int(std::min(1.0, (1000.0 * i + 1) / 14500) * 14));
    // Programming starts at 18 and verifying at 74. The 40001 programming operations move the
    // value only from 18 to 19.
    want.insert(want.end(), {18, 18, 18, 19, 74, 74, 100});
    EXPECT_EQ(log.progress, want);
    const std::vector<std::wstring> phases(log.messages.begin() + 1, log.messages.begin() + 4);
    EXPECT_EQ(phases, (std::vector<std::wstring>{L"Erasing previous firmware...", L"Programming new firmware...",
                                                 L"Verifying new firmware..."}));
    // 3 at the start, then every 10001 bit operations the next step of 1, 0, 2, 0, 3, 0.
    const std::vector<int> leds = card.hal->m_leds;
    // Eight states are compared below and the closing 5 must follow them. The seventh step falls
    // at operation 7 * 10001 = 70007, within the 86012 the program makes, and shows the pattern
    // starting again at 1.
    ASSERT_GE(leds.size(), 9u);
    EXPECT_EQ(std::vector<int>(leds.begin(), leds.begin() + 8), (std::vector<int>{3, 1, 0, 2, 0, 3, 0, 1}));
    EXPECT_EQ(leds.back(), 5);
}

TEST(KvDeviceStaplTest, Mode4TakesTwoAccessesPer32Bits)
{
    SimStaplPlayer player;
    Card card(2145, 4, 0);
    card.hal->m_port.SetBusyReads(2);  // a PCI card waits for its port
    // 64 bits through the 32-bit IDCODE register: the IDCODE, then the first 32 bits in.
    const std::string program = SimStaplPlayer::Seal(
        "STAPL-SIM 2\naction PROGRAM\n  onfail 2\n  irscan 10 006\n"
        "  drscan 64 CAFEF00D00000000 expect 00000000020F30DD\n  exit 0\nend\n");
    Log log;
    ASSERT_EQ(RunUpdate(card.dev, program, "PROGRAM", &log), KVAPI_OK);
    EXPECT_EQ(card.hal->m_port.DataAccesses(), 1 + 4) << "10 bits written, 2 x 32 bits written and read";

    // A port that stays busy gives up in bounded time.
    Card stuck(2145, 4, 0);
    // With -1 the port never becomes ready, so the update must time out during initialisation,
    // before the TAP is clocked.
    stuck.hal->m_port.SetBusyReads(-1);
    Log failed;
    EXPECT_EQ(RunUpdate(stuck.dev, program, "PROGRAM", &failed), KVAPI_E_TIMEOUT);
    EXPECT_EQ(failed.messages.back(), L"ERROR INITIALISING HARDWARE");
    EXPECT_EQ(stuck.hal->m_tap.Clocks(), 0);
}

namespace {

/// A network device whose register command lists and registers reach a JTAG port.
class JtagNetHal : public devkit::NetworkHal
{
public:
    SimJtagTap m_tap{Idcode};
    // Set up like the mode 4 card: control register 0x08, with transfers.
    SimJtagPort m_port{m_tap, 0x08, true};
    std::vector<std::vector<uint8_t>> m_lists;

    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override { return KVAPI_RESULT(m_port.ReadReg(uint32_t(o), *v)); }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override { return KVAPI_RESULT(m_port.WriteReg(uint32_t(o), v)); }
    // Executes a list of blocks, each made of a command byte, a value count, a 4-byte register
    // number and then that many 4-byte values. Every value is written to the register, and command
    // 0x18 also reads the register back after each write and appends the result to the reply.
    // replyLength brings in the capacity and returns the bytes used.
    KVAPI_RESULT RegisterCmd(const uint8_t* list, int length, uint8_t* reply, int* replyLength) override
    {
        m_lists.emplace_back(list, list + length);
        int out = 0;
        for (int at = 0; at + 6 <= length;) {
            const uint8_t command = list[at];
            const int n = list[at + 1];
            uint32_t reg = 0;
            // Copied with memcpy because the fields are not aligned within the byte list.
            std::memcpy(&reg, list + at + 2, 4);
            at += 6;
            for (int i = 0; i < n && at + 4 <= length; i++, at += 4) {
                uint32_t v = 0;
                std::memcpy(&v, list + at, 4);
                m_port.WriteReg(reg, v);
                if (command == 0x18 && out + 4 <= *replyLength) {
                    m_port.ReadReg(reg, v);
                    std::memcpy(reply + out, &v, 4);
                    out += 4;
                }
            }
        }
        *replyLength = out;
        return KVAPI_OK;
    }
};

// Scan data is stored lowest byte first while program text puts the highest digits first, so the
// bytes are printed in reverse: DD 30 0F 02 becomes "020F30DD".
std::string Hex(const std::vector<uint8_t>& bits)
{
    std::string s;
    char b[3];
    for (auto it = bits.rbegin(); it != bits.rend(); ++it) {
        std::snprintf(b, sizeof b, "%02X", *it);
        s += b;
    }
    return s;
}

} // namespace

TEST(KvDeviceStaplTest, NetworkScansGoAsCommandLists)
{
    SimStaplPlayer player;
    auto* hal = new JtagNetHal;
    auto* device = new TestDevice(hal, nullptr, KV_CAT_NW);
    // Set before ReadDescriptor, so the device already has its type when its descriptor is read.
    device->m_Identity.m_TypeNumber = 8116;
    device->ReadDescriptor();
    HoldingDeviceInt dev;
    dev.Hold(device);

    // 70 bits: TDI 0x3F_00000001_80000002; out come the IDCODE and TDI's first 38 bits.
    const std::string program = SimStaplPlayer::Seal(
        "STAPL-SIM 2\naction PROGRAM\n  onfail 2\n  irscan 10 006\n"
        "  drscan 70 3F0000000180000002 expect 0180000002020F30DD\n  exit 0\nend\n");
    Log log;
    ASSERT_EQ(RunUpdate(dev, program, "PROGRAM", &log), KVAPI_OK);
    // One list for the instruction scan and one for the data scan.
    ASSERT_EQ(hal->m_lists.size(), 2u);
    // The 70 bits split into 2 * 32 + 6. The second byte of each control value is the bit count,
    // so both full words share one setting of 32 and the remaining 6 bits need their own, which
    // also raises TMS for the end of the scan. The words go out lowest first: 0x80000002,
    // 0x00000001, then 0x3F.
    const std::vector<uint8_t> want = {
        0x12, 1, 0x08, 0, 0, 0, 0x20, 0x20, 0, 0,                            // n = 32
        0x18, 2, 0x1C, 0, 0, 0, 0x02, 0, 0, 0x80, 0x01, 0, 0, 0,            // two values
        0x12, 1, 0x08, 0, 0, 0, 0x24, 0x06, 0, 0,                            // n = 6, TMS
        0x18, 1, 0x1C, 0, 0, 0, 0x3F, 0, 0, 0,                              // one value
    };
    EXPECT_EQ(hal->m_lists[1], want);
    EXPECT_FALSE(hal->m_port.Enabled());

    // A scan whose list would pass 3000 bytes goes out in several.
    const int bits = 32 * 1000;
    std::vector<uint8_t> tdi(bits / 8);
    for (size_t i = 0; i < tdi.size(); i++)
        tdi[i] = uint8_t(i * 13 + 1);
    std::vector<uint8_t> expect(tdi.size());
    const uint32_t id = Idcode;
    std::memcpy(expect.data(), &id, 4);
    // The 32-bit register delays the data by four bytes, so the IDCODE comes first and the last
    // four bytes sent never come back.
    std::copy(tdi.begin(), tdi.end() - 4, expect.begin() + 4);
    const std::string big = SimStaplPlayer::Seal("STAPL-SIM 2\naction PROGRAM\n  onfail 2\n  irscan 10 006\n"
                                                 "  drscan " + std::to_string(bits) + " " + Hex(tdi) + " expect " +
                                                 Hex(expect) + "\n  exit 0\nend\n");
    hal->m_lists.clear();
    ASSERT_EQ(RunUpdate(dev, big, "PROGRAM", &log), KVAPI_OK) << "every bit came back in place";
    // One list for the instruction scan and at least two for the data.
    ASSERT_GE(hal->m_lists.size(), 3u);
    for (const auto& l : hal->m_lists)
        EXPECT_LE(l.size(), 3000u);
}

TEST(KvDeviceStaplTest, OneUpdateAtATime)
{
    SimStaplPlayer player;
    // The delay keeps the first update running long enough for the second to collide with it if
    // nothing held it back.
    const std::string slow = SimStaplPlayer::Seal(
        "STAPL-SIM 2\naction PROGRAM\n  delay 200000\n  exit 0\nend\n");
    // Two separate cards, so the test demands that updates exclude each other across devices and
    // not just within one.
    Card first(2145, 2, 0), second(2145, 2, 0);
    struct Shared
    {
        // Atomic because the two updates send their messages from different threads.
        std::atomic<bool> firstStarted{false};
        std::atomic<bool> firstDone{false};
        std::atomic<bool> overlapped{false};
    } shared;
    // The first update's messages come while it holds the update.
    auto firstMessage = [](void* c, const wchar_t* text) {
        auto* s = static_cast<Shared*>(c);
        s->firstStarted = true;
        if (std::wstring(text) == L"Firmware has been updated successfully")
            s->firstDone = true;
    };
    auto secondMessage = [](void* c, const wchar_t*) {
        auto* s = static_cast<Shared*>(c);
        // A message from the second update before the first has reported success means that both
        // were running at once.
        if (!s->firstDone)
            s->overlapped = true;
    };
    auto run = [&](KvDeviceInt& dev, KvFlashMessageFn message) {
        return dev.RunStaplAction(reinterpret_cast<const uint8_t*>(slow.data()), int(slow.size()),
                                  "PROGRAM", &shared, message, nullptr, true, false);
    };
    KVAPI_RESULT firstResult = KVAPI_E_INTERNAL;
    std::thread a([&] { firstResult = run(first.dev, firstMessage); });
    // Without this wait the second update could start first, and its messages would then count as
    // an overlap.
    while (!shared.firstStarted)
        std::this_thread::yield();
    EXPECT_EQ(run(second.dev, secondMessage), KVAPI_OK);
    // firstResult is a plain variable written by the thread, so it may be read only after the
    // join.
    a.join();
    EXPECT_EQ(firstResult, KVAPI_OK);
    EXPECT_FALSE(shared.overlapped) << "the second update began before the first ended";
}
