// What the demodulator channel base does around its data-path hooks, over a variant whose
// hooks only count and hand out a scripted FIFO: the read in chunks, the receive-control
// rules, the callback delivery by stream key, and the I/Q parameter rule of type 5923.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "DemodCardFixture.h"

using namespace DemodTest;

namespace {

// Takes the place of a card variant: the hooks answer from m_Load and log what they are asked, so
// a test sees what the base class passes on. HwRead leaves the buffer untouched, so the tests
// check sizes and not data.
class HookChannel : public DemodInpChannel_Bb2
{
public:
    using DemodInpChannel_Bb2::CheckDemodPars;
    using DemodInpChannel_Bb2::DemodInpChannel_Bb2;
    // Detach runs while the object is still a HookChannel; from the base destructor, virtual calls
    // would no longer reach these overrides.
    ~HookChannel() override { Detach(); }

    int GetTypeNumber() override { return m_TypeOverride >= 0 ? m_TypeOverride : DemodInpChannel_Bb2::GetTypeNumber(); }
    KvCaps GetCaps() override
    {
        KvCaps caps = DemodInpChannel_Bb2::GetCaps();
        if (m_Virtual)
            caps = KvCaps::Or(caps, KvCaps::FromIndex(CAP_VIRTUAL));
        return caps;
    }
    // Fills the base's list directly, so delivery can be tested without the calls that open
    // streams.
    void SetOpenStreams(std::vector<KvStreamSelPars> streams) { m_OpenStreams = std::move(streams); }

    int m_TypeOverride = -1;
    bool m_Virtual = false;
    // Atomic because the read test's feeder thread adds to it while HwRead subtracts.
    std::atomic<int> m_Load{0};      // what the FIFO holds
    std::atomic<int> m_LoadAsks{0};
    std::vector<int> m_Reads;        // sizes of the HwRead calls
    int m_RxControlCalls = 0;
    std::vector<int> m_Stored;       // mod types through the parameter hook

protected:
    // Logs the type and then forwards, so the base still gets to store the parameters.
    void StoreCurrentPars(const KvDemodPars& pars) override
    {
        m_Stored.push_back(pars.GetModType());
        DemodInpChannel_Bb2::StoreCurrentPars(pars);
    }
    void ReleaseHw() override {}
    KVAPI_RESULT HwClearFlags(int) override { return KVAPI_OK; }
    KVAPI_RESULT AttachHw(Device*, bool) override { return KVAPI_OK; }
    KVAPI_RESULT HwGetFifoLoad(int* bytes) override
    {
        m_LoadAsks++;
        *bytes = m_Load;
        return KVAPI_OK;
    }
    KVAPI_RESULT HwGetFlags(int* s, int* l) override { *s = *l = 0; return KVAPI_OK; }
    KVAPI_RESULT HwGetMaxFifoSize(int* b) override { *b = 1 << 23; return KVAPI_OK; }
    KVAPI_RESULT HwGetTsRateBps(int* b) override { *b = 0; return KVAPI_OK; }
    KVAPI_RESULT HwRead(uint8_t*, int bytes) override
    {
        m_Reads.push_back(bytes);
        m_Load -= bytes;
        return KVAPI_OK;
    }
    KVAPI_RESULT HwReset(int) override { return KVAPI_OK; }
    KVAPI_RESULT HwSetRxControl(int) override { m_RxControlCalls++; return KVAPI_OK; }
    KVAPI_RESULT HwSetRxMode(int) override { return KVAPI_OK; }
    KVAPI_RESULT HwSetSpectralInversion(bool) override { return KVAPI_OK; }
};

class DemodBaseHooksTest : public DemodCardTest
{
protected:
    // Each test starts with an attached channel and one accepted parameter set, so m_Stored
    // already holds one 0. Receive control has not been switched on, which the idle checks of the
    // read test need.
    void SetUp() override
    {
        DemodCardTest::SetUp();
        MakeL3Card();
        ASSERT_TRUE(m_ch.IsValid());
        ASSERT_EQ(m_ch.Attach(m_device, true), KVAPI_OK);
        KvDemodPars pars;
        ASSERT_EQ(pars.SetModType(0), KVAPI_OK);
        ASSERT_EQ(m_ch.SetDemodPars(&pars), KVAPI_OK);
    }
    void TearDown() override
    {
        m_ch.Detach();
        DemodCardTest::TearDown();
    }

    HookChannel m_ch{0};
};

TEST_F(DemodBaseHooksTest, ReadTakesWhatIsThereInChunksOfAtMostOneMebibyte)
{
    int load = -1;
    EXPECT_EQ(m_ch.GetFifoLoad(&load), KVAPI_OK);  // idle: 0 without asking the variant
    EXPECT_EQ(load, 0);
    EXPECT_EQ(m_ch.m_LoadAsks, 0);
    uint8_t byte = 0;
    EXPECT_EQ(m_ch.Read(&byte, 1), KVAPI_E_IDLE);

    ASSERT_EQ(m_ch.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(m_ch.SetRxControl(1), KVAPI_OK);  // unchanged: the hook is not asked again
    EXPECT_EQ(m_ch.m_RxControlCalls, 1);
    std::vector<uint8_t> buffer(3 << 20);
    // 5 MiB cover the whole 3 MiB request, so it goes to the hook in one piece; the 1 MiB chunks
    // show only when Read has to wait for data.
    m_ch.m_Load = 5 << 20;
    EXPECT_EQ(m_ch.Read(buffer.data(), int(buffer.size())), KVAPI_OK);
    EXPECT_EQ(m_ch.m_Reads, (std::vector<int>{3 << 20}));  // all there: one read

    m_ch.m_Reads.clear();
    m_ch.m_Load = 1 << 20;
    // Adds 1 MiB each time Read has taken a chunk, so Read never finds more than 1 MiB. With the 1
    // MiB already there this makes 3 MiB; the request is 5 bytes less, hence the last read of
    // 1,048,571 bytes.
    std::thread feeder([&] {
        for (int i = 0; i < 2; i++) {
            while (m_ch.m_Load >= (1 << 20))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_ch.m_Load += 1 << 20;
        }
    });
    EXPECT_EQ(m_ch.Read(buffer.data(), int(buffer.size()) - 5), KVAPI_OK);
    feeder.join();
    EXPECT_EQ(m_ch.m_Reads, (std::vector<int>{1 << 20, 1 << 20, (1 << 20) - 5}));

    m_ch.m_Reads.clear();
    // A zero-length read still reaches the hook, with 0 bytes, while a negative length is refused.
    EXPECT_EQ(m_ch.Read(buffer.data(), 0), KVAPI_OK);
    EXPECT_EQ(m_ch.m_Reads, (std::vector<int>{0}));
    EXPECT_EQ(m_ch.Read(buffer.data(), -1), KVAPI_E_INVALID_ARG);
}

struct Delivered {
    int calls = 0;
    int timedCalls = 0;
    KvStreamSelPars stream;
    int length = 0;
    uint64_t time = 0;
};

void OnData(void* user, const KvStreamSelPars& s, const uint8_t*, int length)
{
    auto* d = static_cast<Delivered*>(user);
    d->calls++;
    d->stream = s;
    d->length = length;
}

void OnTimedData(void* user, const KvStreamSelPars& s, const uint8_t*, int length, uint64_t time)
{
    auto* d = static_cast<Delivered*>(user);
    d->timedCalls++;
    d->stream = s;
    d->length = length;
    d->time = time;
}

KvStreamSelPars Stream(int id, int type, int p0 = 0, int p1 = 0)
{
    KvStreamSelPars s;
    s.m_StreamId = id;
    s.m_StreamType = type;
    s.m_Pars[0] = p0;
    s.m_Pars[1] = p1;
    return s;
}

TEST_F(DemodBaseHooksTest, DeliveryFindsTheOpenStreamByItsKey)
{
    Delivered d;
    const uint8_t data[4] = {1, 2, 3, 4};
    SecNsTime t;
    t.Set(1, 500);
    m_ch.DeliverData(t, -1, data, 4);  // nothing open, nothing registered
    ASSERT_EQ(m_ch.RegisterTimedDataCallback(OnTimedData, &d), KVAPI_OK);
    // The plain and the timed callback exclude each other: the second registration fails while the
    // first stands.
    EXPECT_EQ(m_ch.RegisterDataCallback(OnData, &d), KVAPI_E_IN_USE);
    m_ch.DeliverData(t, -1, data, 4);
    EXPECT_EQ(d.timedCalls, 0);  // no open stream: dropped

    // Where the key sits depends on the stream type: type 16 matches on its first parameter, 7,
    // but type 7 on its second, 3, so 99 finds nothing. Id -1 takes the first open stream. Id 3
    // goes to stream 11 and not to 13, although 13 holds a 3 too.
    m_ch.SetOpenStreams({Stream(10, 16, 7), Stream(11, 7, 99, 3), Stream(12, 0), Stream(13, 5, 3)});
    const struct {
        int id;
        int wantStream;  // -1: none
    } cases[] = {{-1, 10}, {7, 10}, {3, 11}, {99, -1}, {0, 12}, {5, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Resets the counts in place, so the pointer registered with the callback stays valid.
        d = Delivered{};
        m_ch.DeliverData(t, c.id, data, 4);
        EXPECT_EQ(d.timedCalls, c.wantStream >= 0 ? 1 : 0);
        if (c.wantStream >= 0) {
            EXPECT_EQ(d.stream.m_StreamId, c.wantStream);
            EXPECT_EQ(d.length, 4);
            // 54,000,000 ticks for the second plus 500 * 54 / 1000 = 27 for the nanoseconds.
            EXPECT_EQ(d.time, 54000027u);  // 1 s and 500 ns of the 54 MHz clock
        }
    }
    // Clearing the timed callback lets the plain one in.
    ASSERT_EQ(m_ch.RegisterTimedDataCallback(nullptr, nullptr), KVAPI_OK);
    ASSERT_EQ(m_ch.RegisterDataCallback(OnData, &d), KVAPI_OK);
    d = Delivered{};
    m_ch.DeliverData(t, 0, data, 3);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.timedCalls, 0);
    EXPECT_EQ(d.length, 3);
}

TEST_F(DemodBaseHooksTest, IqParametersOfType5923)
{
    m_ch.m_TypeOverride = 5923;
    // A card that is not virtual is judged by bandwidth, 80 to 248 MHz with both ends allowed, and
    // passes with a rate of 0. A virtual one is judged by sample rate and passes with a bandwidth
    // of 0. 30 MHz is refused although it lies between the accepted 5 and 160 MHz, so the rule is
    // more than a range.
    const struct {
        bool isVirtual;
        int iqType, bandwidth, rate;
        KVAPI_RESULT want;
    } cases[] = {
        {false, 1, 248000000, 0, KVAPI_OK},
        {false, 1, 80000000, 0, KVAPI_OK},
        {false, 1, 79999999, 0, KVAPI_E_INVALID_BANDWIDTH},
        {false, 1, 248000001, 0, KVAPI_E_INVALID_BANDWIDTH},
        {false, 0, 100000000, 0, KVAPI_E_INVALID_ARG},
        {true, 1, 0, 160000000, KVAPI_OK},
        {true, 1, 0, 5000000, KVAPI_OK},
        {true, 1, 0, 30000000, KVAPI_E_INVALID_SAMPRATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.isVirtual << " " << c.bandwidth << " " << c.rate);
        m_ch.m_Virtual = c.isVirtual;
        KvDemodPars pars;
        ASSERT_EQ(pars.SetModType(15), KVAPI_OK);
        pars.GetIqPars()->m_IqType = c.iqType;
        pars.GetIqPars()->m_Bandwidth = c.bandwidth;
        pars.GetIqPars()->m_SampleRate = c.rate;
        EXPECT_EQ(m_ch.CheckDemodPars(pars), c.want);
    }
    // Another type number: the parameter set's own rule.
    m_ch.m_TypeOverride = 2172;
    m_ch.m_Virtual = false;
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(15), KVAPI_OK);
    // 5 MHz is far below the 80 MHz that type 5923 asks for, so passing shows that the rule
    // depends on the type number.
    pars.GetIqPars()->m_Bandwidth = 5000000;
    EXPECT_EQ(m_ch.CheckDemodPars(pars), KVAPI_OK);
}

TEST_F(DemodBaseHooksTest, ParametersGoThroughTheStoreHookOnlyOnceTheServiceTookThem)
{
    // The variants' workers read the parameters under their own lock, taken in the hook.
    ASSERT_EQ(m_ch.m_Stored, std::vector<int>{0});
    // The last command sent in SetUp came from SetDemodPars; its code serves to make the service
    // refuse the next such call.
    const int32_t setPars = m_service.Commands().back();
    KvDemodPars dvbs;
    ASSERT_EQ(dvbs.SetModType(0), KVAPI_OK);
    m_service.SetResult(setPars, int32_t(KVAPI_E_IN_USE));
    EXPECT_EQ(m_ch.SetDemodPars(&dvbs), KVAPI_E_IN_USE);
    EXPECT_EQ(m_ch.m_Stored, std::vector<int>{0});
    m_service.SetResult(setPars, int32_t(KVAPI_OK));
    const int64_t hz = int64_t(1000) * 1000000;
    const size_t before = m_service.Commands().size();
    ASSERT_EQ(m_ch.Tune(hz, &dvbs), KVAPI_OK);
    // Without a new command from Tune, back() would still name an older one, and the refusal set
    // below would hit the wrong call.
    ASSERT_GT(m_service.Commands().size(), before);
    m_service.SetResult(m_service.Commands().back(), int32_t(KVAPI_E_IN_USE));
    EXPECT_EQ(m_ch.Tune(hz, &dvbs), KVAPI_E_IN_USE);
    // The second 0 comes from the Tune that succeeded; the two refused calls added nothing.
    EXPECT_EQ(m_ch.m_Stored, (std::vector<int>{0, 0}));
}

} // namespace
