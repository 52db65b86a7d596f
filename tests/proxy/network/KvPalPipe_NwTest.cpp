/*
 * Drives a pipe object against a simulated network block and checks three things: the bytes of the
 * requests it sends, the data that passes through the shared ring, and the error code of refused
 * calls. The fixture builds the card, block and function instance, then hands each test a closed
 * pipe; a test opens it, allocates the ring and sets it running, in that order. The host side acts
 * through the pipe object, the card side through the block's produce and consume calls. Requests
 * are recorded in one log shared by the whole fixture, so tests clear it or check it between
 * steps.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "KvapiIpPars.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Driver/XpTrigEvtDriverLinux.h"
#include "sim/SimNwBlock.h"

using namespace Kvapi;

namespace {

constexpr int kAfNw = 20;
constexpr int32_t kPort = 1;
// Addresses the block in the open request. Once a pipe is open, requests carry the pipe's own id
// in this place.
constexpr uint32_t kFbId = 0x230;
constexpr int kRxKind = 0;  // driver code 3: a receive pipe on the simulated block
constexpr int kTxKind = 1;  // driver code 4: a transmit pipe
// Two 4096-byte pages, so an allocation of this size is not rounded up. With the 4-byte gap at
// most 8188 bytes can be queued.
constexpr int kRing = 8192;
constexpr uint32_t kRingCode = KvProxyNw::RingCode;
constexpr uint32_t kPipeCode = KvProxyNw::PipeCode;

// One expected request. replySize stays 0 for commands that only set something and is given where
// the driver answers with data.
struct Sent
{
    uint32_t code;
    Wire request;  // after the size header
    uint32_t replySize = 0;
};

// The bytes the simulated card produces from stream position `from`, computed apart from the ring
// so that received data can be compared with them.
std::vector<uint8_t> Pattern(uint64_t from, size_t count)
{
    std::vector<uint8_t> bytes(count);
    KvSim::SimStreamPattern(from, bytes.data(), count);
    return bytes;
}

// 4-byte aligned data the host queues: byte i of the stream is i * 31 + 7.
std::vector<uint32_t> Words(size_t firstByte, size_t count)
{
    // count has to be a multiple of 4: the loop writes count bytes, and the division would round
    // the storage down. Word storage gives the alignment that Write asks of its source.
    std::vector<uint32_t> words(count / 4);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    // firstByte lets two calls form one stream. Words(6000, 6000) starts 112 steps into the
    // 256-byte cycle of values (6000 % 256), so data from the wrong write does not compare equal.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t((firstByte + i) * 31 + 7);
    return words;
}

std::vector<uint8_t> AsBytes(const std::vector<uint32_t>& words)
{
    const auto* b = reinterpret_cast<const uint8_t*>(words.data());
    return std::vector<uint8_t>(b, b + 4 * words.size());
}

// Event whose descriptor is a fixed run of bytes, 0xC0, 0xC1 and so on, which the test can look
// for unchanged in the request of RegisterEvent2.
class EventObject : public IKvPipeEventObject
{
public:
    KVAPI_RESULT GetDescriptor(uint8_t descriptor[DescriptorSize]) override
    {
        for (uint32_t i = 0; i < DescriptorSize; ++i)
            descriptor[i] = uint8_t(0xC0 + i);
        return KVAPI_OK;
    }
};

class PipeTest : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        // The card takes ownership of the block; the reference is kept so that tests can play the
        // card's side.
        m_nw = &static_cast<KvSim::SimNwBlock&>(
            m_card.AddBlock(std::make_unique<KvSim::SimNwBlock>(kFbId, kPort)));
        // The instance has to name the same port and block id as the block above, since the pipe
        // obtained below sends its requests there.
        m_card.AddAfInstance("AF_NW", kPort, "", {{"DF_NW_1", "", 46, kFbId}});
        ASSERT_EQ(m_af.InitUnnamed(kAfNw, &m_core, kPort), KVAPI_OK);
        ASSERT_EQ(m_af.GetPal("", &m_pipe), KVAPI_OK);
        // Drops the requests made during setup, so that a test counts its own alone.
        m_host.ClearRequests();
    }

    /// An open pipe with a ring of kRing bytes, running.
    void OpenRunning(int kind)
    {
        // A failed ASSERT leaves this helper but not the calling test, which then goes on with a
        // pipe that is not running.
        ASSERT_EQ(m_pipe->OpenPipe(kind, 0), KVAPI_OK);
        int size = 0;
        ASSERT_EQ(m_pipe->AllocateBuffer(kRing, &size), KVAPI_OK);
        ASSERT_EQ(size, kRing);
        ASSERT_EQ(m_pipe->SetOperationalMode(KvOpModeRun), KVAPI_OK);
        m_host.ClearRequests();
    }
    int32_t PipeId() const
    {
        // Takes the last id the block lists, or 0 when no pipe is open. The tests keep at most one
        // pipe open on this block, so there is no ambiguity.
        const std::vector<int32_t> ids = m_nw->PipeIds();
        return ids.empty() ? 0 : ids.back();
    }
    KvSim::SimNwPipe Card() const
    {
        // A snapshot of the card's view, so it has to be fetched again after each operation whose
        // effect is to be checked.
        KvSim::SimNwPipe pipe;
        EXPECT_TRUE(m_nw->GetPipe(PipeId(), &pipe));
        return pipe;
    }
    // The common start of a ring request: pipe id, port, command number. Command parameters are
    // appended to it. It asks the block for the id at the time of the call, so it needs an open
    // pipe.
    Wire Ring(int32_t command) const { return Wire().Fb(uint32_t(PipeId()), kPort, command); }

    /// Exactly these requests since the last check, each behind its size header.
    void ExpectSent(const std::vector<Sent>& want)
    {
        // The log is copied and cleared before the first assertion, so a mismatch here does not
        // spill into the next check.
        const std::vector<KvSim::SimRequest> sent = m_host.Requests();
        m_host.ClearRequests();
        ASSERT_EQ(sent.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i].m_code, want[i].code);
            const std::vector<uint8_t> request = want[i].request;
            // The header is two words: the length of the request that follows, without the header
            // itself, and the room for the reply.
            const Wire header = Wire().U32(uint32_t(request.size())).U32(want[i].replySize);
            EXPECT_EQ(sent[i].m_in, std::vector<uint8_t>(Wire(header).Append(want[i].request)));
        }
    }
    /// The driver's next ring answer is replaced by this word.
    void NextRingWordIs(uint32_t word)
    {
        // The word is captured by value because the fault runs later, when this call has returned.
        // A reply shorter than 4 bytes is left as it is.
        m_host.AddFault(KvSim::SimFault{.m_code = kRingCode, .m_mutateReply = [word](uint8_t* reply, size_t size) {
                                            if (size >= 4)
                                                std::memcpy(reply, &word, 4);
                                        }});
    }
    /// Reads everything the receive ring holds through the read pointer.
    std::vector<uint8_t> Drain()
    {
        std::vector<uint8_t> got;
        // Each round takes one unbroken stretch, so data that wraps needs two rounds. An empty
        // ring still gives a valid pointer with a contiguous length of 0, which ends the loop; a
        // null pointer is a failure.
        for (;;) {
            int load = 0, contiguous = 0;
            const uint8_t* at = m_pipe->GetReadPtr(&load, &contiguous);
            EXPECT_NE(at, nullptr);
            if (at == nullptr || contiguous == 0)
                return got;
            got.insert(got.end(), at, at + contiguous);
            EXPECT_EQ(m_pipe->AdvanceOffset(contiguous), KVAPI_OK);
        }
    }

    // Borrowed from the card, which owns the block.
    KvSim::SimNwBlock* m_nw = nullptr;
    KvAf m_af;  // destroyed before the card: it releases its pipe
    KvPalPipe_Nw* m_pipe = nullptr;
};

} // namespace

// Each refusal has to be decided on the host, so the request log is still empty at the end. The
// codes also fix the order of the checks: a bad mode or kind is reported as a bad argument
// although no pipe is open, while an event that was not created still gives the "not attached"
// code.
TEST_F(PipeTest, NothingReachesTheDriverWithoutAnOpenPipe)
{
    int v = 0, w = 0, x = 0;
    KvPipeProperties properties;
    XpTrigEvtDriverLinux event;
    // The calls are stored as lambdas and run in the loop below, all on the same unopened pipe, so
    // no row may leave state behind that changes a later one.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
    } rows[] = {
        {"allocate", [&] { return m_pipe->AllocateBuffer(kRing, &v); }, KVAPI_E_NOT_ATTACHED},
        {"release the ring", [&] { return m_pipe->ReleaseBuffer(); }, KVAPI_E_NOT_ATTACHED},
        {"close", [&] { return m_pipe->ClosePipe(); }, KVAPI_E_NOT_ATTACHED},
        {"properties", [&] { return m_pipe->GetProperties(&properties); }, KVAPI_E_NOT_ATTACHED},
        {"status", [&] { return m_pipe->GetStatus(&v, &w, &x); }, KVAPI_E_NOT_ATTACHED},
        {"run", [&] { return m_pipe->SetOperationalMode(2); }, KVAPI_E_NOT_ATTACHED},
        {"mode 3", [&] { return m_pipe->SetOperationalMode(3); }, KVAPI_E_INVALID_ARG},
        {"write offset", [&] { return m_pipe->GetWriteOffset(&v); }, KVAPI_E_NOT_ATTACHED},
        {"read offset", [&] { return m_pipe->SetReadOffset(0); }, KVAPI_E_NOT_ATTACHED},
        {"clear flags", [&] { return m_pipe->ClearFlags(); }, KVAPI_E_NOT_ATTACHED},
        {"IP parameters", [&] { return m_pipe->SetIpPars(nullptr, nullptr, {}, {}, 0, false, false, 0, 0); },
         KVAPI_E_NOT_ATTACHED},
        {"event", [&] { return m_pipe->RegisterEvent(&event, 1); }, KVAPI_E_NOT_ATTACHED},
        {"write", [&] { return m_pipe->Write(&v, 4); }, KVAPI_E_NOT_ATTACHED},
        {"load without a ring", [&] { return m_pipe->GetLoad(&v); }, KVAPI_E_NOT_INITIALIZED},
        {"advance without a ring", [&] { return m_pipe->AdvanceOffset(4); }, KVAPI_E_NOT_INITIALIZED},
        {"kind 4", [&] { return m_pipe->OpenPipe(4, 0); }, KVAPI_E_INVALID_ARG},
        {"kind -1", [&] { return m_pipe->OpenPipe(-1, 0); }, KVAPI_E_INVALID_ARG},
        {"sub-kind 5", [&] { return m_pipe->OpenPipe(0, 5); }, KVAPI_E_INVALID_ARG},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), row.want);
    }
    // Starts at -1 so that the 0 checked below proves the failing call wrote it.
    int free = -1;
    EXPECT_EQ(m_pipe->GetReadPtr(), nullptr);
    EXPECT_EQ(m_pipe->GetWritePtr(&free, &v), nullptr);
    EXPECT_EQ(free, 0);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(PipeTest, OpenConfigureAndCloseOnTheWire)
{
    ASSERT_EQ(m_pipe->OpenPipe(2, KvPalPipe_Nw::SubKindNone), KVAPI_OK);
    // Kind 2 goes out as driver code 5, that is kind + 3, and the missing sub-kind as -1. The
    // request is addressed to the block, as there is no pipe id yet.
    ExpectSent({{kPipeCode, Wire().Fb(kFbId, kPort, 2).I32(5).I32(-1), 4}});
    // Refused without a request: the next check of the log finds the close and nothing else.
    EXPECT_EQ(m_pipe->OpenPipe(0, 0), KVAPI_E_ATTACHED);
    EXPECT_EQ(Card().m_kindCode, 5);
    EXPECT_EQ(Card().m_subKindCode, -1);
    // Read before closing, because the block lists no id afterwards.
    const int32_t first = PipeId();
    ASSERT_EQ(m_pipe->ClosePipe(), KVAPI_OK);
    ExpectSent({{kPipeCode, Wire().Fb(uint32_t(first), kPort, 3)}});
    EXPECT_TRUE(m_nw->PipeIds().empty());

    // A receive pipe: ring of 5000 bytes in whole pages, less the 4-byte reserve.
    ASSERT_EQ(m_pipe->OpenPipe(kRxKind, 1), KVAPI_OK);
    m_host.ClearRequests();
    int size = 0;
    // 5000 bytes need two pages of 4096, hence 8192. The reserve is reported in bits, 32 below,
    // which makes the 4 bytes missing from the usable size.
    ASSERT_EQ(m_pipe->AllocateBuffer(5000, &size), KVAPI_OK);
    EXPECT_EQ(size, 8192);
    EXPECT_EQ(m_pipe->GetFifoSize(), 8192 - 4);
    const uint8_t* ring = m_pipe->GetBuffer();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ring) % 4096, 0u);
    // The order matters: the pipe is set idle, then its properties are read, since the page
    // multiple and reserve decide the size, and the ring is registered last with its address and
    // final size.
    ExpectSent({
        {kRingCode, Ring(6).I32(0)},
        {kRingCode, Ring(3), 16},
        {kRingCode, Ring(0).U64(reinterpret_cast<uintptr_t>(ring)).I32(8192).I32(0), 4},
    });
    EXPECT_EQ(Card().m_ring, ring);
    EXPECT_EQ(m_pipe->AllocateBuffer(5000, &size), KVAPI_E_INIT_ERROR);
    // The size is checked before the existing ring, so 0 is a bad argument even here, where a ring
    // is already allocated.
    EXPECT_EQ(m_pipe->AllocateBuffer(0, &size), KVAPI_E_INVALID_ARG);

    KvPipeProperties properties;
    ASSERT_EQ(m_pipe->GetProperties(&properties), KVAPI_OK);
    EXPECT_EQ(properties.m_flags, KvPalPipe_Nw::PipeRx);
    EXPECT_EQ(properties.m_pageMultiple, 1);
    EXPECT_EQ(properties.m_reserve, 32);
    EXPECT_EQ(properties.m_subKind, 1);

    // The IP parameter block: an IPv4 first address with its first two ports, no second.
    m_host.ClearRequests();
    const uint8_t group[4] = {239, 1, 2, 3};
    const uint16_t port0 = 5000, port1 = 5001;
    ASSERT_EQ(m_pipe->SetIpPars(group, nullptr, {&port0, &port1, nullptr}, {}, 0x1F1, false, false, 7, -1), KVAPI_OK);
    // The second address goes first on the wire: 16 address bytes and three 2-byte ports, 22 zeros
    // when it is absent. The first address follows, with IPv4 padded from 4 to 16 bytes and a
    // missing port sent as 0. Of the caller's 0x1F1 the bit 0x100 is dropped; adding 2, 8 and 16
    // gives 0xFB. The block is 56 bytes long in both forms.
    const Wire v4Block = Wire()
                             .Zeros(22)
                             .Append(WireBytes({239, 1, 2, 3}))
                             .Zeros(12)
                             .U16(5000)
                             .U16(5001)
                             .U16(0)
                             .I32(7)
                             .I32(-1)
                             .I32(0xF1 | 2 | 8 | 16);
    ExpectSent({{kRingCode, Ring(13).Append(v4Block)}});
    EXPECT_EQ(Card().m_ipPars, std::vector<uint8_t>(v4Block));

    // An IPv6 first address from the channel's record with its third port only, and an
    // IPv4 second address with all three.
    IpPars pars;
    ASSERT_EQ(pars.SetAddresses("ff3e::1234", nullptr), KVAPI_OK);
    ASSERT_NE(pars.Flags() & IpParsFixed::FlagIpv6, 0);
    const uint8_t second[4] = {10, 0, 0, 1};
    const uint16_t p2 = 0x1234, q0 = 1, q1 = 2, q2 = 0xFFFF;
    // The first of the two booleans makes the first address 16 bytes long, the second does the
    // same for the second address and is false here for IPv4.
    ASSERT_EQ(m_pipe->SetIpPars(pars.m_Ip, second, {nullptr, nullptr, &p2}, {&q0, &q1, &q2}, 0, true, false, 0, 0),
              KVAPI_OK);
    const Wire v6Block = Wire()
                             .Append(WireBytes({10, 0, 0, 1}))
                             .Zeros(12)
                             .U16(1)
                             .U16(2)
                             .U16(0xFFFF)
                             .Append(WireBytes({0xFF, 0x3E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}))
                             .U16(0)
                             .U16(0)
                             .U16(0x1234)
                             .I32(0)
                             .I32(0)
                             .I32(4 | 32 | 64 | 256 | 512 | 1024);
    EXPECT_EQ(Card().m_ipPars, std::vector<uint8_t>(v6Block));

    // Events: the event's own descriptor with the value, and the second form.
    XpTrigEvtDriverLinux event;
    EXPECT_EQ(m_pipe->RegisterEvent(&event, 9), KVAPI_E_NOT_INITIALIZED);  // not created yet
    ASSERT_EQ(event.Create(17), KVAPI_OK);
    DriverEventInfo info{};
    ASSERT_EQ(event.GetDriverEventInfo(&info), KVAPI_OK);
    m_host.ClearRequests();
    ASSERT_EQ(m_pipe->RegisterEvent(&event, 9), KVAPI_OK);
    Wire descriptor;
    // The descriptor on the wire is the first 32 bytes of the driver's event record, byte for
    // byte.
    descriptor.m_bytes.assign(reinterpret_cast<const uint8_t*>(&info), reinterpret_cast<const uint8_t*>(&info) + 32);
    EventObject object;
    ASSERT_EQ(m_pipe->RegisterEvent2(&object), KVAPI_OK);
    Wire objectDescriptor;
    for (uint8_t i = 0; i < 32; ++i)
        objectDescriptor.m_bytes.push_back(uint8_t(0xC0 + i));
    // The first form appends the caller's value and a zero word to the descriptor; the second
    // sends the descriptor alone.
    ExpectSent({
        {kRingCode, Ring(11).Append(descriptor).I32(9).I32(0)},
        {kRingCode, Ring(12).Append(objectDescriptor)},
    });

    ASSERT_EQ(m_pipe->ReleaseBuffer(), KVAPI_OK);
    EXPECT_FALSE(m_pipe->IsBufferValid());
    EXPECT_EQ(Card().m_ring, nullptr);
    // The pipe is still open, so the missing ring is what gets reported, not a missing pipe. No
    // second release request is sent.
    EXPECT_EQ(m_pipe->ReleaseBuffer(), KVAPI_E_NOT_INITIALIZED);
    ExpectSent({{kRingCode, Ring(2)}});
}

TEST_F(PipeTest, ReceiveThroughTheRingWithWrapAround)
{
    OpenRunning(kRxKind);
    const int32_t id = PipeId();
    ASSERT_EQ(m_nw->Produce(id, 6000), 6000u);
    int load = 0, contiguous = 0;
    const uint8_t* at = m_pipe->GetReadPtr(&load, &contiguous);
    ASSERT_EQ(at, m_pipe->GetBuffer());
    EXPECT_EQ(load, 6000);
    EXPECT_EQ(contiguous, 6000);
    std::vector<uint8_t> got(at, at + 4000);
    ASSERT_EQ(m_pipe->AdvanceOffset(4000), KVAPI_OK);

    // The card writes on across the ring's end, up to the gap behind the host.
    ASSERT_EQ(m_nw->Produce(id, kRing), uint32_t(kRing - 2000 - 4));
    at = m_pipe->GetReadPtr(&load, &contiguous);
    EXPECT_EQ(at, m_pipe->GetBuffer() + 4000);
    EXPECT_EQ(load, kRing - 4);
    // All 8188 bytes are readable, but only 4192 of them before the ring's end. The remaining 3996
    // come from the start of the ring in Drain's second round.
    EXPECT_EQ(contiguous, kRing - 4000);
    int offset = -1;
    ASSERT_EQ(m_pipe->GetWriteOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, (6000 + kRing - 2000 - 4) % kRing);
    const std::vector<uint8_t> rest = Drain();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, Pattern(0, 6000 + kRing - 2000 - 4));
    ASSERT_EQ(m_pipe->GetReadOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, int(Card().m_cardOffset));
    // Equal offsets mean an empty ring. That is why the writer has to keep a gap: a completely
    // full ring would look the same.
    EXPECT_EQ(Card().m_hostOffset, Card().m_cardOffset);
    EXPECT_EQ(Card().m_violations, 0u);

    m_host.ClearRequests();
    // On a receive pipe the write offset belongs to the card, so the host may not set it or write
    // data. The ring size itself is already out of range as an offset. None of these refusals
    // reaches the driver.
    EXPECT_EQ(m_pipe->AdvanceOffset(-4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_pipe->SetWriteOffset(0), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_pipe->SetReadOffset(kRing), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_pipe->Write(got.data(), 4), KVAPI_E_INVALID_MODE);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(PipeTest, TransmitThroughTheRingWithWrapAround)
{
    OpenRunning(kTxKind);
    const int32_t id = PipeId();
    const std::vector<uint32_t> a = Words(0, 6000);
    ASSERT_EQ(m_pipe->Write(a.data(), 6000), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(m_pipe->GetLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 6000);
    ASSERT_EQ(m_nw->Consume(id, 4000), 4000u);
    int offset = -1;
    ASSERT_EQ(m_pipe->GetReadOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 4000);

    // Across the ring's end.
    const std::vector<uint32_t> b = Words(6000, 6000);
    // Starts at 6000, so 2192 bytes fit before the end and 3808 go to the start, which is the new
    // offset. It fits because the card has taken 4000: 8192 - 2000 - 4 leaves 6188 free.
    ASSERT_EQ(m_pipe->Write(b.data(), 6000), KVAPI_OK);
    EXPECT_EQ(Card().m_hostOffset, uint32_t(12000 - kRing));
    ASSERT_EQ(m_pipe->GetWriteOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 12000 - kRing);
    ASSERT_EQ(m_nw->Consume(id, kRing), 8000u);
    std::vector<uint8_t> want = AsBytes(a);
    const std::vector<uint8_t> second = AsBytes(b);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(Card().m_taken, want);
    EXPECT_EQ(Card().m_violations, 0u);

    // Refused: more than the ring less 4 bytes, a negative or odd length, an odd source.
    m_host.ClearRequests();
    const std::vector<uint32_t> full = Words(0, kRing);
    EXPECT_EQ(m_pipe->Write(full.data(), kRing), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_pipe->Write(full.data(), -4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_pipe->Write(full.data(), 6), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_pipe->Write(reinterpret_cast<const uint8_t*>(full.data()) + 2, 4), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(m_pipe->AdvanceOffset(-4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_pipe->SetReadOffset(0), KVAPI_E_INVALID_MODE);
    // The command follows 8 header bytes, the 4-byte id and the 4-byte port, so it sits at byte
    // 16. A refused write may look up how far the card has read but must not move any offset.
    for (const KvSim::SimRequest& r : m_host.Requests())
        EXPECT_EQ(r.m_in.at(16), 10u) << "only the driver's read offset may be asked";
    EXPECT_EQ(Card().m_hostOffset, uint32_t(12000 - kRing));

    // The last 4 bytes before the card's offset stay free.
    ASSERT_EQ(m_pipe->Write(full.data(), kRing - 4), KVAPI_OK);
    ASSERT_EQ(m_pipe->GetLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, kRing - 4);
    EXPECT_EQ(Card().m_violations, 0u);
}

// Guards the case where unsent data lies between the write offset and the ring's end. Offering the
// whole 4192 bytes up to the end would overwrite the 192 bytes queued at 8000.
TEST_F(PipeTest, WritePointerStopsAtDataNotYetSent)
{
    OpenRunning(kTxKind);
    const int32_t id = PipeId();
    const std::vector<uint32_t> a = Words(0, 8000);
    ASSERT_EQ(m_pipe->Write(a.data(), 8000), KVAPI_OK);
    ASSERT_EQ(m_nw->Consume(id, 8000), 8000u);
    const std::vector<uint32_t> b = Words(8000, 4192);
    ASSERT_EQ(m_pipe->Write(b.data(), 4192), KVAPI_OK);  // wraps to 4000; 192 bytes wait at the end

    // From 4000 the ring's end is 4192 bytes away, but only 3996 are free.
    int free = 0, contiguous = 0;
    uint8_t* at = m_pipe->GetWritePtr(&free, &contiguous);
    ASSERT_EQ(at, m_pipe->GetBuffer() + 4000);
    // The card's offset is 8000 and the host's 4000, so 8000 - 4000 - 4 bytes are free.
    EXPECT_EQ(free, 3996);
    EXPECT_EQ(contiguous, 3996);
    // Filled in place and then published by AdvanceOffset; the card does not see the bytes until
    // the offset moves. Position 12192 continues the stream after 8000 + 4192 bytes.
    const std::vector<uint32_t> c = Words(12192, size_t(contiguous));
    std::memcpy(at, c.data(), size_t(contiguous));
    ASSERT_EQ(m_pipe->AdvanceOffset(contiguous), KVAPI_OK);
    at = m_pipe->GetWritePtr(&free, &contiguous);
    EXPECT_EQ(free, 0);
    EXPECT_EQ(contiguous, 0);

    ASSERT_EQ(m_nw->Consume(id, kRing), uint32_t(4192 + 3996));
    std::vector<uint8_t> want = AsBytes(a);
    for (const auto* part : {&b, &c}) {
        const std::vector<uint8_t> bytes = AsBytes(*part);
        want.insert(want.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(Card().m_taken, want);
    EXPECT_EQ(Card().m_violations, 0u);
}

TEST_F(PipeTest, ClearFlagsDropsWhatTheRingHolds)
{
    OpenRunning(kRxKind);
    m_nw->SetPipeStatus(PipeId(), 2, 0, 0x81);
    ASSERT_EQ(m_nw->Produce(PipeId(), 1000), 1000u);
    int load = -1;
    ASSERT_EQ(m_pipe->ClearFlags(), KVAPI_OK);
    // After clearing the flags, the receive side asks for the card's write offset, 1000, and sets
    // its own read offset to it, which discards the unread bytes.
    ExpectSent({
        {kRingCode, Ring(5)},
        {kRingCode, Ring(8), 4},
        {kRingCode, Ring(7).I32(1000)},
    });
    ASSERT_EQ(m_pipe->GetLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    EXPECT_EQ(Card().m_errorFlags, 0);
    EXPECT_EQ(Card().m_violations, 0u);
    // The same object is used again below, and it refuses to open while a pipe is attached.
    ASSERT_EQ(m_pipe->ReleaseBuffer(), KVAPI_OK);
    ASSERT_EQ(m_pipe->ClosePipe(), KVAPI_OK);

    OpenRunning(kTxKind);
    const std::vector<uint32_t> queued = Words(0, 1000);
    ASSERT_EQ(m_pipe->Write(queued.data(), 1000), KVAPI_OK);
    m_host.ClearRequests();
    ASSERT_EQ(m_pipe->ClearFlags(), KVAPI_OK);
    // The transmit side works the other way round: it reads the card's read offset, still 0, and
    // pulls its write offset back to it, so the 1000 queued bytes are withdrawn.
    ExpectSent({
        {kRingCode, Ring(5)},
        {kRingCode, Ring(10), 4},
        {kRingCode, Ring(9).I32(0)},
    });
    ASSERT_EQ(m_pipe->GetLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    EXPECT_EQ(m_nw->Consume(PipeId(), kRing), 0u);
    EXPECT_EQ(Card().m_violations, 0u);
}

TEST_F(PipeTest, StatusAndDriverValuesAreChecked)
{
    OpenRunning(kRxKind);
    int state = -1, status = -1, errors = -1;
    // All bits are set to show which ones get through: the status keeps its low two bits, and
    // 0xFFFF is cut down to 0x187.
    m_nw->SetPipeStatus(PipeId(), 3, 0xFF, 0xFFFF);
    ASSERT_EQ(m_pipe->GetStatus(&state, &status, &errors), KVAPI_OK);
    ExpectSent({{kRingCode, Ring(4), 12}});
    EXPECT_EQ(state, 3);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(errors, 0x187);
    // State 4 is outside the accepted range. The call fails as a whole and leaves the caller's
    // variable untouched.
    m_nw->SetPipeStatus(PipeId(), 4, 0, 0);
    state = -1;
    EXPECT_EQ(m_pipe->GetStatus(&state, &status, &errors), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(state, -1);

    // A driver offset outside the ring would send the pointers off it.
    int load = -1;
    // Valid offsets run from 0 to 8191, so the ring size is the first bad value. GetLoad leaves
    // its output alone on failure, whereas GetReadPtr below sets it to 0.
    NextRingWordIs(kRing);
    EXPECT_EQ(m_pipe->GetLoad(&load), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(load, -1);
    // Read as a signed number this is -16, which a check against the upper limit alone would let
    // pass.
    NextRingWordIs(0xFFFFFFF0u);
    EXPECT_EQ(m_pipe->GetReadPtr(&load), nullptr);
    EXPECT_EQ(load, 0);
    ASSERT_EQ(m_pipe->ReleaseBuffer(), KVAPI_OK);
    ASSERT_EQ(m_pipe->ClosePipe(), KVAPI_OK);

    OpenRunning(kTxKind);
    const std::vector<uint32_t> data = Words(0, 64);
    // Write needs the card's read offset to work out the free space. With a bad one it has to give
    // up before publishing anything, so the host offset stays 0.
    NextRingWordIs(0x10000);
    EXPECT_EQ(m_pipe->Write(data.data(), 64), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(Card().m_hostOffset, 0u);
    int free = -1;
    NextRingWordIs(kRing + 4);
    EXPECT_EQ(m_pipe->GetWritePtr(&free, nullptr), nullptr);
    EXPECT_EQ(free, 0);
}

TEST_F(PipeTest, RingSizesFromTheDriverAreChecked)
{
    const struct
    {
        const char* what;
        int32_t pageMultiple;
        int32_t reserveBits;
    } rows[] = {
        {"no page multiple", 0, 32},
        {"a negative reserve", 1, -8},
        {"a reserve larger than the ring", 1, 8 * 4096 + 8},
    };
    // Port 1 belongs to the fixture's block. Each row gets a port and block id of its own, so that
    // its faulty configuration affects no other row.
    int32_t port = 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        KvSim::SimNwConfig config;
        config.m_pageMultiple = row.pageMultiple;
        config.m_reserveBits = row.reserveBits;
        const uint32_t fbId = 0x300 + uint32_t(port);
        m_card.AddBlock(std::make_unique<KvSim::SimNwBlock>(fbId, port, config));
        // Built straight on a proxy instead of through the function instance, so it is destroyed
        // at the end of each round.
        KvPalPipe_Nw pipe(KvProxyNw(m_core.GetDriver(), "", port, fbId));
        ASSERT_EQ(pipe.OpenPipe(kRxKind, 0), KVAPI_OK);
        m_host.ClearRequests();
        int size = -1;
        EXPECT_EQ(pipe.AllocateBuffer(4096, &size), KVAPI_E_DEV_DRIVER);
        EXPECT_FALSE(pipe.IsBufferValid());
        EXPECT_EQ(size, -1);
        // The reported values have to be rejected before registration, or the driver would be
        // given a ring of unusable size.
        EXPECT_EQ(m_host.Requests().size(), 2u) << "idle and properties only: no ring registered";
        ++port;
    }
}

TEST_F(PipeTest, DestructionReleasesRingAndPipe)
{
    int32_t id = 0;
    {
        // A second pipe object on the fixture's block. The fixture's own pipe stays closed, so
        // PipeId finds this one.
        KvPalPipe_Nw own(*m_af.Proxies().GetProxy(0));
        ASSERT_EQ(own.OpenPipe(kTxKind, 2), KVAPI_OK);
        int size = 0;
        ASSERT_EQ(own.AllocateBuffer(kRing, &size), KVAPI_OK);
        ASSERT_EQ(own.SetOperationalMode(KvOpModeRun), KVAPI_OK);
        id = PipeId();
        m_host.ClearRequests();
    }
    // The destructor stops the pipe, then withdraws the ring and closes the pipe last, so the card
    // is not left running on memory about to be freed. The requests are spelled out with the saved
    // id because Ring would look it up and find no pipe.
    ExpectSent({
        {kRingCode, Wire().Fb(uint32_t(id), kPort, 6).I32(0)},
        {kRingCode, Wire().Fb(uint32_t(id), kPort, 2)},
        {kPipeCode, Wire().Fb(uint32_t(id), kPort, 3)},
    });
    EXPECT_TRUE(m_nw->PipeIds().empty());
}
