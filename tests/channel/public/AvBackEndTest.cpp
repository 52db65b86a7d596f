// The AV back ends of a classic card: the audio metadata of an ANC capture, the detected
// standard with its 4K links, the AV list, and the AV output's commands with the
// capability and exclusive rules.
#include <gtest/gtest.h>

#include <vector>

#include "ChannelFixture.h"
#include "Channel/Sdi/AvAudioMetadata.h"
#include "Channel/Sdi/AvInputStatus.h"
#include "Channel/Sdi/AvOutput.h"

using namespace Kvapi;

namespace {

using Bytes = std::vector<uint8_t>;

// A segment whose checksum makes length, payload and checksum add up to 0 (unless bad).
Bytes Segment(int type, const Bytes& payload, bool goodSum = true)
{
    // The length is one byte, so a payload of 256 bytes is written as 0.
    Bytes s{uint8_t(type), uint8_t(payload.size())};
    // The sum starts with the length and leaves the type out. For kP2 it is 3 + 175 + 76 + 48 =
    // 302, the checksum becomes 210, and together they make 512, which is 0 in a byte.
    unsigned sum = s[1];
    for (uint8_t b : payload)
        sum += b;
    s.insert(s.end(), payload.begin(), payload.end());
    s.push_back(uint8_t(-sum + (goodSum ? 0 : 1)));
    return s;
}

// Builds one section: two mark bytes, the third byte, six filler bytes, the segments and a closing
// 0. Nothing is checked, so the refusal cases can build odd sections with it as well.
Bytes Section(uint8_t a, uint8_t b, const std::vector<Bytes>& segments, uint8_t third = 0)
{
    Bytes s{a, b, third, 1, 2, 3, 4, 5, 6};
    for (const Bytes& seg : segments)
        s.insert(s.end(), seg.begin(), seg.end());
    // The 0 stands where the type of another segment would, and so ends the segment list.
    s.push_back(0);
    return s;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Follows the second section. A stream without it is reported as out of sync, though the parts
// read up to there stay filled.
const Bytes kEnd{0x0A, 0x0A};
const Bytes kP1{0x13, 0x5A, 0xC3, 0x96, 0x2E, 0x71, 0xB8, 0x0F,
                0xD4, 0x69, 0x3C, 0xA5, 0x87, 0x1E, 0xF0, 0x4B};
const Bytes kP2{0xAF, 0x4C, 0x30};
// All 16 bytes are needed: a type 3 segment that is one byte shorter is skipped, as a case below
// checks.
const Bytes kP3{0x9B, 0x3E, 0x61, 0xD7, 0x2C, 0x85, 0xF4, 0x1A,
                0x6E, 0xB3, 0x47, 0xC9, 0x58, 0x0D, 0xE2, 0x7F};
// The first two bytes are also used alone as a short segment; the values they fully cover must
// then come out the same as here.
const Bytes kP6{0xC5, 0x72, 0x1B, 0xE8, 0x94, 0x3D, 0x66, 0xAF};

// Expected values, worked out by hand from the layouts (most significant bit first).
const std::array<int32_t, 39> kPart3Want{19, 12, 7, 6, 1, 2, 0, 0, 29, 0, 229, 1, 4,
                                         0, 1, 0, 1, 3, 6, 4, 0, 6, 1, 0, 3, 0,
                                         0, 1, 1, 0, 1, 0, 0, 124, 1, 43, 1, 188, 79};
// The short segment below yields the same first five values, 24, 21, 6, 2 and 0, before its
// missing fields begin.
const std::array<int32_t, 13> kPart6Want{24, 21, 6, 2, 0, 6, 1, 244, 0, 148, 61, 102, 175};

// The stream is 77 bytes long: 54 for the first section, 21 for the second and 2 for the end mark.
// The split at byte 40 in TestCapture relies on this layout.
Bytes FullStream()
{
    return Join({Section(0xCF, 0xFC, {Segment(1, kP1), Segment(2, kP2), Segment(3, kP3)}),
                 Section(0x3F, 0xF3, {Segment(6, kP6)}), kEnd});
}

TEST(AvAudioMetadata, SegmentsFillTheirPartsBitExact)
{
    const Bytes stream = FullStream();
    KvAudioMetadata m;
    ASSERT_EQ(ParseAvMetadataStream(stream.data(), stream.size(), &m), KVAPI_OK);
    ASSERT_TRUE(m.m_Part1.m_Present);
    EXPECT_EQ(m.m_Part1.m_Values[0], 4);
    EXPECT_EQ(m.m_Part1.m_Values[1], 13);
    EXPECT_EQ(m.m_Part1.m_Values[2], 1712);
    EXPECT_EQ(Bytes(m.m_Part1.m_Word1, m.m_Part1.m_Word1 + 4), (Bytes{229, 139, 156, 110}));
    EXPECT_EQ(Bytes(m.m_Part1.m_Word2, m.m_Part1.m_Word2 + 4), (Bytes{3, 245, 26, 79}));
    EXPECT_EQ(m.m_Part1.m_List, (Bytes{41, 135, 123, 4}));  // configuration 4: four entries
    ASSERT_TRUE(m.m_Part2.m_Present);
    EXPECT_EQ(m.m_Part2.m_Values[0], 43);
    EXPECT_EQ(m.m_Part2.m_Values[1], 13);
    EXPECT_EQ(m.m_Part2.m_Values[2], 780);
    ASSERT_TRUE(m.m_Part3.m_Present);
    EXPECT_EQ(m.m_Part3.m_Values, kPart3Want);
    ASSERT_TRUE(m.m_Part4.m_Present);  // type 6 of the second section
    EXPECT_EQ(m.m_Part4.m_Values, kPart6Want);

    // Fields the payload does not reach: -1, flags 0; a length byte 0 is 256 bytes.
    Bytes p2Long = kP2;
    // The first three bytes stay those of kP2 and the rest is filler, so the value 780 is expected
    // again although the length byte now reads 0.
    p2Long.resize(256, 0x11);
    const Bytes shortAndLong =
        Join({Section(0xCF, 0xFC, {Segment(4, {0xC5, 0x72}), Segment(2, p2Long)}),
              Section(0x3F, 0xF3, {}), kEnd});
    KvAudioMetadata s;
    ASSERT_EQ(ParseAvMetadataStream(shortAndLong.data(), shortAndLong.size(), &s), KVAPI_OK);
    // The segment here has type 4 and stands in the first section, yet it fills the same part as
    // type 6 of the second section did above.
    EXPECT_EQ(s.m_Part4.m_Values,
              (std::array<int32_t, 13>{24, 21, 6, 2, 0, -1, 0, -1, 0, -1, -1, -1, -1}));
    ASSERT_TRUE(s.m_Part2.m_Present);
    EXPECT_EQ(s.m_Part2.m_Values[2], 780);
    EXPECT_FALSE(s.m_Part1.m_Present);
}

TEST(AvAudioMetadata, StreamRulesAndRefusals)
{
    // An empty but complete second section, so that in most cases the first section alone decides
    // the outcome.
    const Bytes second = Section(0x3F, 0xF3, {});
    Bytes pastEnd = Join({Section(0xCF, 0xFC, {}), second});
    // The segment goes in front of the closing 0, which is then removed. It announces 40 bytes,
    // but only three follow, and the stream ends there.
    pastEnd.insert(pastEnd.end() - 1, {2, 40, 1, 2, 3});  // length 40, stream ends first
    pastEnd.pop_back();
    const struct
    {
        const char* m_Name;
        Bytes m_Stream;
        KVAPI_RESULT m_Want;
        // Tells whether a part is filled, apart from the result: the stream without end mark fails
        // and still delivers its type 2 segment.
        bool m_AnyPart;
    } cases[] = {
        {"bad sum skipped", Join({Section(0xCF, 0xFC, {Segment(2, kP2, false)}), second, kEnd}),
         KVAPI_OK, false},
        {"type 5 and 7 skipped",
         Join({Section(0xCF, 0xFC, {Segment(5, kP2), Segment(7, kP2)}), second, kEnd}), KVAPI_OK,
         false},
        {"short type 3 skipped",
         Join({Section(0xCF, 0xFC, {Segment(3, Bytes(kP3.begin(), kP3.end() - 1))}), second, kEnd}),
         KVAPI_OK, false},
        {"section taken unparsed",
         Join({Section(0xCF, 0xFC, {Segment(2, kP2)}, 0x10), second, kEnd}), KVAPI_OK, false},
        {"no end mark", Join({Section(0xCF, 0xFC, {Segment(2, kP2)}), second}),
         KVAPI_E_OUT_OF_SYNC, true},
        {"no second section", Join({Section(0xCF, 0xFC, {}), kEnd}), KVAPI_E_OUT_OF_SYNC, false},
        {"no first section", Join({second, kEnd}), KVAPI_E_OUT_OF_SYNC, false},
        {"segment past the end", pastEnd, KVAPI_E_OUT_OF_SYNC, false},
        {"section without end", Bytes{0xCF, 0xFC, 0, 1, 2, 3, 4, 5, 6}, KVAPI_E_OUT_OF_SYNC, false},
        {"header cut short", Bytes{0xCF, 0xFC, 0, 1, 2, 3, 4, 5}, KVAPI_E_OUT_OF_SYNC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // An exact-size copy, so a read past the stream is caught by the sanitizers.
        const std::vector<uint8_t> exact(c.m_Stream);
        // A new record for each case, since the check below would otherwise see parts left by an
        // earlier one.
        KvAudioMetadata m;
        EXPECT_EQ(ParseAvMetadataStream(exact.data(), exact.size(), &m), c.m_Want);
        EXPECT_EQ(m.m_Part1.m_Present || m.m_Part2.m_Present || m.m_Part3.m_Present ||
                      m.m_Part4.m_Present,
                  c.m_AnyPart);
    }
}

// The capture words of one packet: the flag word, then DID, SDID, count, user words and
// checksum, three 10-bit words to a 32-bit word.
void AddPacket(std::vector<uint32_t>& words, int sdid, const Bytes& udw, size_t keep = ~size_t(0))
{
    // Split into 10-bit words from the low end, this is 0x000, 0x3FF, 0x3FF.
    words.push_back(0x3FFFFC00);
    // The count states the full number of user words, even when keep cuts the packet short
    // afterwards. That mismatch is what makes a packet incomplete.
    std::vector<uint32_t> w{0x245, uint32_t(0x200 | sdid), uint32_t(udw.size())};
    // Only the low eight bits of a user word carry the byte; bit 8 is set on all of them, so a
    // parser must mask it off.
    for (uint8_t b : udw)
        w.push_back(0x100u | b);
    // A constant, not a sum over the packet, so these captures fit only a parser that does not
    // depend on the packet checksum.
    w.push_back(0x1AA);
    w.resize(std::min(w.size(), keep));
    for (size_t i = 0; i < w.size(); i += 3) {
        uint32_t v = 0;
        // The first word goes into the lowest bits. DID 0x245, SDID word 0x201 and count 41 (0x29)
        // pack into 0x02980645; places left over in the last word stay 0.
        for (size_t k = 0; k < 3 && i + k < w.size(); ++k)
            v |= w[i + k] << (10 * k);
        words.push_back(v);
    }
}

Bytes CaptureBytes(const std::vector<uint32_t>& words, size_t tail = 0)
{
    // The buffer is filled first and the words are copied over its start, which leaves the tail as
    // stray bytes behind the last whole word. The words are stored in the host's byte order.
    Bytes b(words.size() * 4 + tail, 0x5A);
    std::memcpy(b.data(), words.data(), words.size() * 4);
    return b;
}

// SDID 1: the full stream in two packets, each behind a header word; SDID 3: without end
// mark; SDID 5: minimal sections; a packet cut short by the next flag and an SDID outside
// 1 to 9 add nothing.
Bytes TestCapture(std::vector<KvAudioMetadata>* want)
{
    const Bytes full = FullStream();
    // Byte 40 lies inside the payload of the type 3 segment, so neither half can be parsed alone;
    // only the joined stream gives all the parts.
    const Bytes half1(full.begin(), full.begin() + 40), half2(full.begin() + 40, full.end());
    std::vector<uint32_t> words;
    AddPacket(words, 1, Join({{0x42}, half1}));
    AddPacket(words, 3, Join({Section(0xCF, 0xFC, {}), Section(0x3F, 0xF3, {})}));
    // Five words are kept: DID, SDID, count and two of the four user words announced. If these
    // bytes were taken, they would land between the two halves of the SDID 1 stream and spoil it.
    AddPacket(words, 1, {0x99, 0x98, 0x97, 0x96}, 5);  // cut short: the next flag restarts
    // The other half arrives after a packet of SDID 3, so the data has to be collected separately
    // for each SDID.
    AddPacket(words, 1, Join({{0x42}, half2}));
    AddPacket(words, 5, Join({Section(0xCF, 0xFC, {}), Section(0x3F, 0xF3, {}), kEnd}));
    AddPacket(words, 12, full);
    if (want != nullptr) {
        want->clear();
        KvAudioMetadata first;
        // The expected record comes from parsing the unsplit stream directly, so the comparison
        // tests the rebuilding from packets and not the segment layouts again.
        ParseAvMetadataStream(full.data(), full.size(), &first);
        first.m_FirstChannel = -1;
        // Sections without segments still make a record, one with no part present. SDID 5 gives it
        // first channel 6, while SDID 1 gives -1.
        KvAudioMetadata fifth;
        fifth.m_FirstChannel = 6;
        *want = {first, fifth};
    }
    // Three extra bytes are less than a word, so the parser has to stop before them.
    return CaptureBytes(words, 3);
}

TEST(AvAudioMetadata, CaptureRebuildsPacketsIntoStreams)
{
    std::vector<KvAudioMetadata> want;
    const Bytes capture = TestCapture(&want);
    // Guards the comparison: if the full stream failed to parse, two empty records could match and
    // the test would prove nothing.
    ASSERT_TRUE(want[0].m_Part3.m_Present);
    std::vector<KvAudioMetadata> got;
    ParseAvMetadataCapture(capture.data(), capture.size(), &got);
    EXPECT_EQ(got, want);
}

// --- the back ends on the recording card ------------------------------------------------

class AvBackEndTest : public ChannelTest
{
protected:
    // Describes port 0 as an SDI input with the given capabilities. The description has to be in
    // place before Init, and the back ends are attached after that.
    void Input(std::initializer_list<int> caps)
    {
        Port(0, caps, IOCONFIG_INPUT, IOCONFIG_SDI);
        Init();
    }
};

TEST_F(AvBackEndTest, VidStdInfoResolvesFourKLinks)
{
    Input({CAP_INPUT, CAP_SDIRX});
    AvInputStatusHal status(0);
    ASSERT_EQ(status.Attach(m_Device), KVAPI_OK);
    // In the quad-link rows the top two bits of the payload, plus one, give the link number:
    // 0x80000097 has 2 there and is link 3. These rows also turn the detected standard into the 4K
    // one, such as 56 into 50.
    const struct
    {
        int m_Detected;
        uint32_t m_Payload;
        int m_Std, m_LinkType, m_LinkNum;
    } cases[] = {
        {50, 0, 50, 3, 1},            // 2160p50 on four links of one cable
        {64, 0, 64, 2, 1},            // 2160p25 on a single link
        {56, 0x80000097, 50, 0, 3},   // one link of a quad-link 2160p50
        {57, 0x00000098, 51, 0, 1},
        {61, 0x40000098, 55, 0, 2},
        {72, 0xC0000097, 64, 0, 4},
        {58, 0x80000098, 58, -1, -1}, // 1080p with another payload: unchanged
        {9, 0x80000097, 9, -1, -1},
        {-1, 0, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Detected);
        State(0).m_VidStd = c.m_Detected;
        State(0).m_Payload = c.m_Payload;
        State(0).m_Word1 = 0x1234;
        State(0).m_Word2 = 7;
        KvAvInputStatusRecord r;
        // 99 is not expected in any field, so a value the call forgets to write shows up as a
        // mismatch.
        std::fill(std::begin(r.m_Values), std::end(r.m_Values), 99);
        ASSERT_EQ(status.GetVidStdInfo(r, false), KVAPI_OK);
        // The standard and the link type appear twice, at 0 and 7 and at 2 and 9. The payload is
        // compared as a signed number, so one with its top bit set is negative.
        const int32_t want[10] = {c.m_Std, 0, c.m_LinkType, c.m_LinkNum, int32_t(c.m_Payload),
                                  0x1234, 7, c.m_Std, 0, c.m_LinkType};
        EXPECT_TRUE(std::equal(std::begin(want), std::end(want), r.m_Values))
            << r.m_Values[0] << " " << r.m_Values[2] << " " << r.m_Values[3];
    }
    EXPECT_EQ(TakeCalls().back(), "GetPortVidStd 0");
    // A failed read is answered, with the payload words cleared.
    State(0).m_Fail["GetPortVidStd"] = KVAPI_E_DEV_DRIVER;
    KvAvInputStatusRecord r;
    // Filled again, so that the zeros below can only have been written by the failing call.
    std::fill(std::begin(r.m_Values), std::end(r.m_Values), 99);
    EXPECT_EQ(status.GetVidStdInfo(r, false), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(r.m_Values[4], 0);
    EXPECT_EQ(r.m_Values[5], 0);
}

TEST_F(AvBackEndTest, InputStatusCapabilitiesListAndMetadata)
{
    // The rows go from full support to none: HDMI loses the audio metadata, the matrix port also
    // the AV list, and a plain SDI input the detected standard too.
    const struct
    {
        std::initializer_list<int> m_Caps;
        KVAPI_RESULT m_VidStd, m_List, m_Metadata;
    } cases[] = {
        {{CAP_INPUT, CAP_SDIRX}, KVAPI_OK, KVAPI_OK, KVAPI_OK},
        {{CAP_INPUT, CAP_HDMI}, KVAPI_OK, KVAPI_OK, KVAPI_E_NOT_SUPPORTED},
        {{CAP_INPUT, CAP_MATRIX2}, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED},
        {{CAP_INPUT, CAP_SDI}, KVAPI_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED},
    };
    std::vector<KvAudioMetadata> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_VidStd);
        // Drops the capabilities of the previous row, which could otherwise make a call succeed
        // that this row expects to be refused.
        m_Board->m_Props.clear();
        Input(c.m_Caps);
        // The list and the capture are supplied in every row, so a refusal comes from the
        // capability and not from absent data.
        State(0).m_AvList = {3, 1, 4};
        State(0).m_Capture = TestCapture(&want);
        AvInputStatusHal status(0);
        ASSERT_EQ(status.Attach(m_Device), KVAPI_OK);
        KvAvInputStatusRecord r;
        // Both lists start with an entry, which shows that the calls replace the contents rather
        // than append to them.
        std::vector<int32_t> list{9};
        std::vector<KvAudioMetadata> metadata(1);
        EXPECT_EQ(status.GetVidStdInfo(r, false), c.m_VidStd);
        EXPECT_EQ(status.GetAvList(list), c.m_List);
        EXPECT_EQ(status.GetAudioMetadata(metadata), c.m_Metadata);
        if (c.m_List == KVAPI_OK) {
            EXPECT_EQ(list, (std::vector<int32_t>{3, 1, 4}));
        }
        if (c.m_Metadata == KVAPI_OK) {
            EXPECT_EQ(metadata, want);
            EXPECT_EQ(TakeCalls().back(), "ReadAncCapture 0 4096");
        }
    }
    // HAL errors are passed on; the lists are emptied first.
    State(0).m_Fail["GetPortAvList"] = KVAPI_E_BUSY;
    m_Board->m_Props.clear();
    Input({CAP_INPUT, CAP_SDIRX});
    AvInputStatusHal status(0);
    ASSERT_EQ(status.Attach(m_Device), KVAPI_OK);
    std::vector<int32_t> list{9};
    EXPECT_EQ(status.GetAvList(list), KVAPI_E_BUSY);
    EXPECT_TRUE(list.empty());
    // The IO configuration comes through the device.
    int value = 0, sub = 0;
    EXPECT_EQ(status.GetIoConfig(IOCONFIG_IOSTD, value, sub), KVAPI_OK);
    EXPECT_EQ(value, IOCONFIG_SDI);
    AvInputStatusHal detached(0);
    EXPECT_EQ(detached.GetIoConfig(IOCONFIG_IOSTD, value), KVAPI_E_NOT_ATTACHED);
    // The port's own HAL cannot be made: the attach answers it.
    m_Hal->m_CreateResult = KVAPI_E_IN_USE;
    AvInputStatusHal refused(0);
    EXPECT_EQ(refused.Attach(m_Device), KVAPI_E_IN_USE);
    KvAvInputStatusRecord record;
    // A failed attach leaves the object unattached, so later calls are answered as if none had
    // been tried.
    EXPECT_EQ(refused.GetVidStdInfo(record, false), KVAPI_E_NOT_ATTACHED);
}

class AvOutputTest : public ChannelTest
{
protected:
    void Output(std::initializer_list<int> caps)
    {
        Port(0, caps, IOCONFIG_OUTPUT, IOCONFIG_SDI);
        Init();
    }
};

TEST_F(AvOutputTest, CommandsWithTheCapabilityAndExclusiveRules)
{
    Output({CAP_MONITOR, CAP_HDMI});
    // The first byte, 0x6B, is 107 in decimal and is found again in the recorded call "Av 14 3 107
    // 1".
    const uint8_t block[128] = {0x6B};
    uint8_t read[128] = {};
    int32_t a = 0, b = 0, c = 0;
    HdmiStatusRecord st;
    {
        // The inner scope ends the object's life before the calls are compared, so whatever its
        // destructor does is part of the record.
        AvOutput shared(0);
        ASSERT_EQ(shared.Attach(m_Device, false), KVAPI_OK);
        // Discards the calls made by the attach, so that an empty record below means that no
        // refused command reached the card.
        TakeCalls();
        for (KVAPI_RESULT r : {shared.SetAvByte6(1), shared.SetAvByte7(1), shared.SetAvByte5(1),
                               shared.SetAvByte4(1), shared.SetAvValue(1), shared.SetAvPair(1, 2),
                               shared.SetAvTriple(1, 2, 3), shared.SetResetOnClose(true)})
            EXPECT_EQ(r, KVAPI_E_EXCL_ACCESS_REQD);
        EXPECT_TRUE(TakeCalls().empty());
        State(0).m_Value = 5;
        EXPECT_EQ(shared.GetAvStatus(st), KVAPI_OK);
        EXPECT_EQ(shared.GetAvPair(a, b), KVAPI_OK);
        EXPECT_EQ(shared.GetAvTriple(a, b, c), KVAPI_OK);
        EXPECT_EQ(shared.ReadAvBlock(2, read), KVAPI_OK);
        // The last argument goes with the pointer: 1 with a block and -1 without one are accepted.
        // A 2, or 0 without a block, is refused before the card is called, so neither appears in
        // the record.
        EXPECT_EQ(shared.WriteAvBlock(3, block, 1), KVAPI_OK);
        EXPECT_EQ(shared.WriteAvBlock(3, nullptr, -1), KVAPI_OK);
        EXPECT_EQ(shared.WriteAvBlock(3, block, 2), KVAPI_E_INVALID_ARG);
        EXPECT_EQ(shared.WriteAvBlock(3, nullptr, 0), KVAPI_E_INVALID_ARG);
        // Only switching the reset on needs exclusive access; switching it off is allowed to a
        // shared user.
        EXPECT_EQ(shared.SetResetOnClose(false), KVAPI_OK);
        EXPECT_EQ(st.m_VidStd, 5);
        EXPECT_EQ(c, 5);
        // The last byte of the buffer is checked, so a read that fills only part of the 128 bytes
        // is noticed.
        EXPECT_EQ(read[127], 5);
    }
    // Without exclusive access the destructor neither resets nor releases.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Av 1", "Av 9", "Av 11", "Av 13 2",
                                                     "Av 14 3 107 1", "Av 14 3 0 -1"}));

    {
        AvOutput owner(0);
        ASSERT_EQ(owner.Attach(m_Device, true), KVAPI_OK);
        EXPECT_EQ(owner.SetAvByte6(1), KVAPI_OK);
        EXPECT_EQ(owner.SetAvByte7(2), KVAPI_OK);
        EXPECT_EQ(owner.SetAvByte5(3), KVAPI_OK);
        EXPECT_EQ(owner.SetAvByte4(4), KVAPI_OK);
        EXPECT_EQ(owner.SetAvValue(9), KVAPI_OK);
        EXPECT_EQ(owner.SetAvPair(1, 2), KVAPI_OK);
        EXPECT_EQ(owner.SetAvTriple(1, 2, 3), KVAPI_OK);
        EXPECT_EQ(owner.SetResetOnClose(true), KVAPI_OK);
    }
    // The order matters: the reset ("Av 12") comes after the commands and before the release,
    // while the port is still held. SetResetOnClose itself makes no call of its own.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"ExclusiveAccess", "Av 6 1", "Av 7 2",
                                                     "Av 5 3", "Av 4 4", "Av 3 9", "Av 8 1 2",
                                                     "Av 10 1 2 3", "Av 12",
                                                     "ExclusiveAccess"}));
    // Both steps are recorded under the same name, so the first number tells them apart: 1 claims
    // and 2 releases.
    const std::vector<std::pair<int, int>> claimAndRelease{{1, -1}, {2, -1}};
    EXPECT_EQ(m_Board->m_Exclusive, claimAndRelease);
    m_Board->m_Exclusive.clear();
    {
        AvOutput owner(0);
        ASSERT_EQ(owner.Attach(m_Device, true), KVAPI_OK);
        // With the reset switched off the destructor still releases the claim, hence the two calls
        // below with nothing between them.
        EXPECT_EQ(owner.SetResetOnClose(false), KVAPI_OK);
    }
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"ExclusiveAccess", "ExclusiveAccess"}));

    // A refused claim fails the attach and leaves nothing to release.
    State(0).m_Fail["ExclusiveAccess"] = KVAPI_E_IN_USE;
    {
        AvOutput owner(0);
        EXPECT_EQ(owner.Attach(m_Device, true), KVAPI_E_IN_USE);
        EXPECT_EQ(owner.GetAvPair(a, b), KVAPI_E_NOT_ATTACHED);
    }
    // One entry only, the refused claim: the destructor must not release access that was never
    // granted, since another user may hold it.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"ExclusiveAccess"}));
}

TEST_F(AvOutputTest, APortWithoutHdmiOutputRefusesEveryCommand)
{
    // Neither half is enough alone: the first port is an output without HDMI, the second has HDMI
    // but is an input.
    for (auto caps : {std::initializer_list<int>{CAP_OUTPUT, CAP_SDI},
                      std::initializer_list<int>{CAP_INPUT, CAP_HDMI}}) {
        m_Board->m_Props.clear();
        Output(caps);
        AvOutput out(0);
        // The attach succeeds, and with exclusive access, so the refusals below can only be due to
        // the missing capability.
        ASSERT_EQ(out.Attach(m_Device, true), KVAPI_OK);
        int32_t a = 0, b = 0;
        HdmiStatusRecord st;
        uint8_t read[128];
        EXPECT_EQ(out.SetAvByte6(1), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(out.GetAvStatus(st), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(out.GetAvPair(a, b), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(out.ReadAvBlock(0, read), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(out.WriteAvBlock(0, nullptr, -1), KVAPI_E_NOT_SUPPORTED);
    }
}

} // namespace
