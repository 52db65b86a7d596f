// The SDI matrix over simulated cards, with rows that script frame numbers and refusals
// and count what the matrix asks of them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bb2/KvExc.h"
#include "Channel/Sdi/SdiMatrixImpl.h"
#include "KvDevice.h"
#include "KvFrameBuffer.h"
#include "KvSdiMatrix.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;

namespace {

// Exercises the matrix logic without real video: the fixture gives the matrix a factory, and
// Attach calls it for the rows of a simulated card's matrix ports. Each ScriptedRow answers from
// fields the test sets and records what was asked of it. The fixture keeps plain pointers to the
// rows in order of creation, so a test can script row n through m_Rows[n], call the matrix and
// then check the counts. The frame numbers and resync counts are atomic because the sync thread
// uses them while a test runs.
class ScriptedRow : public IMatrixRow
{
public:
    bool HasInput() const override { return m_Input; }
    bool HasChannel() const override { return m_Input || m_Output; }
    // A negative m_Frame stands for a row without a frame; the value is stored even though the
    // call fails.
    KVAPI_RESULT GetCurrentFrame(int64_t* frame) override
    {
        *frame = m_Frame;
        return m_Frame < 0 ? KVAPI_E_NOT_ATTACHED : KVAPI_OK;
    }
    // A scripted failure returns before either output is written. The frame range test depends on
    // this when it expects its own last frame to be used.
    KVAPI_RESULT GetFirstLastFrame(int64_t* first, int64_t* last) override
    {
        if (m_FirstLast != KVAPI_OK)
            return m_FirstLast;
        *first = 0;
        *last = m_Frame;
        return KVAPI_OK;
    }
    // Stopping cannot be made to fail. The start frame is recorded for a stop as well, which is
    // how a test sees the -1 that comes with it.
    KVAPI_RESULT Start(bool run, int64_t startFrame, int, int, int) override
    {
        (run ? m_Starts : m_Stops)++;
        m_StartFrame = startFrame;
        return run ? m_StartResult : KVAPI_OK;
    }
    KVAPI_RESULT Configure(const IoConfigRecord&) override { return m_ConfigureResult; }
    // Records the standard before returning, so a refused one is stored too.
    KVAPI_RESULT SetVideoStandard(const KvVideoStandard& standard, bool) override
    {
        m_Standard = standard.m_VidStd;
        return m_StandardResult;
    }
    KVAPI_RESULT Resync() override
    {
        m_Resyncs++;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetMinOutputDelay(int32_t* frames) override
    {
        *frames = m_Delay;
        return KVAPI_OK;
    }

    bool m_Input = false;
    bool m_Output = false;
    std::atomic<int64_t> m_Frame{-1};
    KVAPI_RESULT m_FirstLast = KVAPI_OK;
    KVAPI_RESULT m_StartResult = KVAPI_OK;
    KVAPI_RESULT m_ConfigureResult = KVAPI_OK;
    KVAPI_RESULT m_StandardResult = KVAPI_OK;
    // Too large to pass for a real delay: the frame range test gets an error until it scripts
    // proper values.
    int32_t m_Delay = 999;
    int32_t m_Standard = -1;
    int m_Starts = 0;
    int m_Stops = 0;
    int64_t m_StartFrame = 0;
    std::atomic<int> m_Resyncs{0};
};

class SdiMatrixTest : public ::testing::Test
{
protected:
    // The matrix owns each row through the returned pointer, while m_Rows merely observes. The
    // lambda uses m_Rows, which is declared before m_Matrix and so exists before the matrix and
    // outlives it.
    SdiMatrixTest()
        : m_Matrix([this](SdiMatrixImpl*) {
            auto row = std::make_unique<ScriptedRow>();
            m_Rows.push_back(row.get());
            return row;
        })
    {
    }

    /// A card at the next node with the given ports, the first matrixPorts of them with
    /// the matrix capability; attached to a public device object.
    KvDevice& Card(int ports, int matrixPorts)
    {
        // The count of earlier cards serves as node, slot and serial offset, so no two cards
        // collide: the third gets index 2 and a serial ending in 102.
        const int index = int(m_Devices.size());
        KvSim::SimPcieCardConfig c;
        c.m_serial = 5086200100ull + uint64_t(index);
        c.m_pciSlot = index;
        c.m_portCount = ports;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(m_Host, index, c);
        for (int p = 0; p < ports; p++) {
            card.SetIoConfig(p, "IODIR", {"INPUT", "", -1, -1});
            card.SetProperty("CAP_SDI", p, 1);
            if (p < matrixPorts)
                card.SetProperty("CAP_MATRIX", p, 1);
        }
        m_Devices.push_back(std::make_unique<KvDevice>());
        EXPECT_EQ(m_Devices.back()->AttachToSerial(int64_t(c.m_serial)), KVAPI_OK);
        // The object lives on the heap, so this reference stays valid when later cards make the
        // vector grow.
        return *m_Devices.back();
    }

    // GetPort reports a bad row by throwing; this turns the exception into a code that can be
    // compared.
    static KVAPI_RESULT RowError(SdiMatrixImpl& matrix, int row)
    {
        try {
            matrix.GetPort(row);
            return KVAPI_OK;
        } catch (const KvExc& e) {
            return e.m_Code;
        }
    }

    // Destruction runs in reverse order: the matrix goes first, then the devices it was attached
    // to, and the simulated host last.
    KvSim::SimHost m_Host;
    std::vector<std::unique_ptr<KvDevice>> m_Devices;
    std::vector<ScriptedRow*> m_Rows;
    SdiMatrixImpl m_Matrix;
};

} // namespace

TEST_F(SdiMatrixTest, RowsComeFromTheMatrixPortsOfUpToFourDevices)
{
    int32_t rows = -1;
    EXPECT_EQ(m_Matrix.Attach(nullptr, &rows), KVAPI_E_DEVICE);
    KvDevice detached;
    EXPECT_EQ(m_Matrix.Attach(&detached, &rows), KVAPI_E_DEVICE);
    // A device without any matrix port is refused, whatever other ports it has.
    EXPECT_EQ(m_Matrix.Attach(&Card(2, 0), &rows), KVAPI_E_NOT_SUPPORTED);

    KvDevice& first = Card(4, 4);
    ASSERT_EQ(m_Matrix.Attach(&first, &rows), KVAPI_OK);
    EXPECT_EQ(rows, 4);
    // Attaching the same device again succeeds and reports its 4 rows, but creates no new ones.
    ASSERT_EQ(m_Matrix.Attach(&first, &rows), KVAPI_OK);
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(m_Rows.size(), 4u);
    EXPECT_TRUE(m_Matrix.IsDeviceAttached(first.GetDevice()));
    EXPECT_FALSE(m_Matrix.IsDeviceAttached(nullptr));

    // Five matrix ports do not fit beside four; three do.
    EXPECT_EQ(m_Matrix.Attach(&Card(6, 5), &rows), KVAPI_E_CONFIG);
    // On failure the output is 0, although the matrix keeps its 4 rows.
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(m_Matrix.PortCount(), 4);
    ASSERT_EQ(m_Matrix.Attach(&Card(4, 3), &rows), KVAPI_OK);
    // The output is the total and not the share of the new device: 4 + 3 = 7, then 8 with the next
    // card, which is the limit.
    EXPECT_EQ(rows, 7);
    ASSERT_EQ(m_Matrix.Attach(&Card(2, 1), &rows), KVAPI_OK);
    EXPECT_EQ(rows, 8);
    // A fourth device without room for its rows, and a fifth.
    EXPECT_EQ(m_Matrix.Attach(&Card(1, 1), &rows), KVAPI_E_CONFIG);
    EXPECT_EQ(m_Matrix.PortCount(), 8);

    EXPECT_EQ(RowError(m_Matrix, -1), KVAPI_E_INVALID_ROW);
    EXPECT_EQ(RowError(m_Matrix, 8), KVAPI_E_INVALID_ROW);
    // The second accepted device starts at row 4. This would not match if the refused card with
    // five ports had had rows created for it.
    EXPECT_EQ(m_Matrix.GetPort(4), m_Rows[4]);

    // One call lets go of all devices; a second finds nothing attached.
    ASSERT_EQ(m_Matrix.Detach(), KVAPI_OK);
    EXPECT_EQ(m_Matrix.PortCount(), 0);
    EXPECT_EQ(m_Matrix.Detach(), KVAPI_E_NOT_ATTACHED);
    EXPECT_FALSE(m_Matrix.IsDeviceAttached(first.GetDevice()));
}

TEST_F(SdiMatrixTest, FourDevicesAtMost)
{
    int32_t rows = 0;
    // One row per card makes 4 of 8 possible rows, so the fifth card is refused for the number of
    // devices and not for want of rows.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(m_Matrix.Attach(&Card(1, 1), &rows), KVAPI_OK);
    EXPECT_EQ(m_Matrix.Attach(&Card(1, 1), &rows), KVAPI_E_CONFIG);
    EXPECT_EQ(m_Matrix.PortCount(), 4);

    // Built without a row factory, the matrix cannot make rows and refuses a device that is
    // otherwise fine.
    SdiMatrixImpl without;
    EXPECT_EQ(without.Attach(m_Devices[0].get(), &rows), KVAPI_E_NOT_IMPLEMENTED);
}

TEST_F(SdiMatrixTest, FrameRangeFromTheLatestFrameAndTheOutputDelays)
{
    KvDevice& a = Card(2, 2);
    KvDevice& b = Card(2, 2);
    int32_t rows = 0;
    ASSERT_EQ(m_Matrix.Attach(&a, &rows), KVAPI_OK);
    ASSERT_EQ(m_Matrix.Attach(&b, &rows), KVAPI_OK);
    const int64_t sa = a.Descriptor().m_Serial, sb = b.Descriptor().m_Serial;
    // The other rows stay without a frame, so row 0 alone gives the latest. With no outputs
    // configured the range is that frame and the one before.
    m_Rows[0]->m_Frame = 5000;
    int64_t first = 0, last = 0;
    ASSERT_EQ(m_Matrix.GetFrameRange(&first, &last), KVAPI_OK);
    EXPECT_EQ(first, 4999);
    EXPECT_EQ(last, 5000);

    // No frame yet: the caller's last frame is the latest.
    m_Rows[0]->m_FirstLast = KVAPI_E_TIMEOUT;
    last = 777;
    ASSERT_EQ(m_Matrix.GetFrameRange(&first, &last), KVAPI_OK);
    EXPECT_EQ(first, 776);
    EXPECT_EQ(last, 777);
    // Unlike the time-out, this error goes back to the caller.
    m_Rows[0]->m_FirstLast = KVAPI_E_NOT_STARTED;
    EXPECT_EQ(m_Matrix.GetFrameRange(&first, &last), KVAPI_E_NOT_STARTED);
    m_Rows[0]->m_FirstLast = KVAPI_OK;

    // Outputs on both devices: the smallest delay less two.
    ASSERT_EQ(m_Matrix.SetPortConfig(sa, 0, true, -1, m_Rows[0]), KVAPI_OK);
    ASSERT_EQ(m_Matrix.SetPortConfig(sa, 1, false, 7, m_Rows[1]), KVAPI_OK);
    ASSERT_EQ(m_Matrix.SetPortConfig(sb, 0, false, 5, m_Rows[2]), KVAPI_OK);
    // The rows still report a delay of 999 here, which does not fit the 7 and 5 they were
    // configured with.
    EXPECT_EQ(m_Matrix.GetFrameRange(&first, &last), KVAPI_E_INTERNAL);
    m_Rows[1]->m_Delay = 7;
    m_Rows[2]->m_Delay = 5;
    ASSERT_EQ(m_Matrix.GetFrameRange(&first, &last), KVAPI_OK);
    // The smaller delay is 5, less two is 3, and 5000 - 3 = 4997.
    EXPECT_EQ(first, 4997);

    // The other device's output still counts after this one's goes.
    ASSERT_EQ(m_Matrix.RemovePortConfig(sa, 1), KVAPI_OK);
    EXPECT_FALSE(m_Matrix.InputsOnly());
    ASSERT_EQ(m_Matrix.RemovePortConfig(sb, 0), KVAPI_OK);
    EXPECT_TRUE(m_Matrix.InputsOnly());
    EXPECT_EQ(m_Matrix.RemovePortConfig(sb, 0), KVAPI_E_NO_SUCH_PORT);
    // No attached device has serial 1, which is a different error from a known device without that
    // port.
    EXPECT_EQ(m_Matrix.RemovePortConfig(1, 0), KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(m_Matrix.SetPortConfig(1, 0, true, -1, m_Rows[0]), KVAPI_E_NO_SUCH_DEVICE);

    // Leaves an output configured on purpose, to show that Detach clears the port configuration
    // too.
    ASSERT_EQ(m_Matrix.SetPortConfig(sb, 1, false, 4, m_Rows[3]), KVAPI_OK);
    ASSERT_EQ(m_Matrix.Detach(), KVAPI_OK);
    EXPECT_TRUE(m_Matrix.InputsOnly());
    EXPECT_EQ(m_Matrix.GetFrameRange(&first, &last), KVAPI_E_NOT_ATTACHED);
}

TEST_F(SdiMatrixTest, SyncCyclesResynchroniseTheRowThatIsAhead)
{
    int32_t rows = 0;
    ASSERT_EQ(m_Matrix.Attach(&Card(3, 3), &rows), KVAPI_OK);
    for (ScriptedRow* r : m_Rows)
        r->m_Input = true;
    m_Rows[2]->m_Input = false;  // no input: never read, and stalls once there is a reference
    // Three frames apart brings a resync of the row ahead, two apart does not. In the stalled case
    // row 1 repeats 1000 in the second cycle, so the 98 frames between 1002 and 1100 in the third
    // cause nothing. A result of -1 means no row was resynchronised.
    const struct
    {
        const char* name;
        std::vector<std::vector<int64_t>> cycles;  // frames of rows 0 and 1 per cycle
        std::vector<int> resynced;                 // per cycle
    } cases[] = {
        {"reference ahead", {{1003, 1000}}, {0}},
        {"other ahead", {{1000, 1003}}, {1}},
        {"two apart", {{1000, 1002}, {1001, 999}}, {-1, -1}},
        {"no frame yet", {{-1, 1000}, {-1, 1001}}, {-1, -1}},
        // Row 1 does not advance: stalled, and left out after it moves again.
        {"stalled", {{1000, 1000}, {1001, 1000}, {1002, 1100}}, {-1, -1, -1}},
        // Row 0 stalls: row 1 becomes the reference, against which nothing is compared.
        {"reference stalls", {{1000, 1001}, {1000, 1010}, {1000, 1020}}, {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New states for each case, or a row marked as stalled would stay left out of the next
        // one.
        std::vector<SdiMatrixImpl::RowState> states(3);
        for (size_t k = 0; k < c.cycles.size(); k++) {
            m_Rows[0]->m_Frame = c.cycles[k][0];
            m_Rows[1]->m_Frame = c.cycles[k][1];
            // The counters run on through all cases, so each cycle is judged by the difference.
            const int before0 = m_Rows[0]->m_Resyncs, before1 = m_Rows[1]->m_Resyncs;
            EXPECT_EQ(m_Matrix.SyncCycle(states), c.resynced[k]) << "cycle " << k;
            EXPECT_EQ(m_Rows[0]->m_Resyncs - before0 + m_Rows[1]->m_Resyncs - before1,
                      c.resynced[k] >= 0 ? 1 : 0);
        }
        EXPECT_EQ(m_Rows[2]->m_Resyncs, 0);
    }
}

TEST_F(SdiMatrixTest, StartRunsTheRowsAndTheSyncThread)
{
    KvDevice& device = Card(2, 2);
    int32_t rows = 0;
    EXPECT_EQ(m_Matrix.Start(true), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(m_Matrix.Attach(&device, &rows), KVAPI_OK);
    EXPECT_EQ(m_Matrix.Start(true), KVAPI_E_NOT_ATTACHED);  // no row has a channel
    m_Rows[0]->m_Input = m_Rows[1]->m_Input = true;
    m_Rows[0]->m_Frame = 1003;
    m_Rows[1]->m_Frame = 1000;
    ASSERT_EQ(m_Matrix.Start(true), KVAPI_OK);
    // Starting again succeeds without starting the rows a second time, as the count of 1 below
    // shows.
    EXPECT_EQ(m_Matrix.Start(true), KVAPI_OK);
    EXPECT_EQ(m_Rows[0]->m_Starts, 1);
    // The lower of the two current frames, 1003 and 1000.
    EXPECT_EQ(m_Rows[0]->m_StartFrame, 1000);
    // Rows do not change while the thread watches them.
    int32_t more = 0;
    EXPECT_EQ(m_Matrix.Attach(&Card(1, 1), &more), KVAPI_E_STARTED);
    EXPECT_EQ(m_Matrix.PortCount(), 2);
    const IoConfigRecord record{-1, IOCONFIG_IOSTD, IOCONFIG_IOSTD, 60, -1, -1};
    EXPECT_EQ(m_Matrix.Configure(record), KVAPI_E_STARTED);

    // The thread's first cycle sees row 0 three frames ahead. Both rows keep advancing.
    for (int waited = 0; m_Rows[0]->m_Resyncs == 0 && waited < 5000; waited += 10) {
        // Both rows must move or they would count as stalled. Row 0 goes first, so the gap changes
        // between 3 and 4 and row 1 never gets ahead.
        m_Rows[0]->m_Frame++;
        m_Rows[1]->m_Frame++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A scripted resync is counted but does not close the gap, so the thread may ask for more than
    // one.
    EXPECT_GE(m_Rows[0]->m_Resyncs, 1);
    EXPECT_EQ(m_Rows[1]->m_Resyncs, 0);
    ASSERT_EQ(m_Matrix.Start(false), KVAPI_OK);
    EXPECT_EQ(m_Rows[0]->m_Stops, 1);
    // A stop passes -1 as the start frame.
    EXPECT_EQ(m_Rows[1]->m_StartFrame, -1);
    EXPECT_EQ(m_Matrix.Start(false), KVAPI_OK);
    EXPECT_EQ(m_Rows[0]->m_Stops, 1);

    // Row 0 still starts without error; one failing row is enough to leave the matrix not started.
    m_Rows[1]->m_StartResult = KVAPI_E_INVALID_VIDSTD;
    EXPECT_EQ(m_Matrix.Start(true), KVAPI_E_INVALID_VIDSTD);
    EXPECT_FALSE(m_Matrix.Started());
}

TEST_F(SdiMatrixTest, ConfigureSetsTheVideoStandardOfEveryRow)
{
    int32_t rows = 0;
    ASSERT_EQ(m_Matrix.Attach(&Card(3, 3), &rows), KVAPI_OK);
    // A direction cannot be set for the matrix as a whole; the I/O standard can.
    IoConfigRecord record{-1, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1};
    EXPECT_EQ(m_Matrix.Configure(record), KVAPI_E_NOT_SUPPORTED);
    record = IoConfigRecord{-1, IOCONFIG_IOSTD, IOCONFIG_HDSDI, 60, -1, -1};
    // The record is valid now, but no row has an input or output yet.
    EXPECT_EQ(m_Matrix.Configure(record), KVAPI_E_NOT_ATTACHED);
    m_Rows[1]->m_Output = true;
    m_Rows[1]->m_ConfigureResult = KVAPI_E_INVALID_VIDSTD;  // passed over
    ASSERT_EQ(m_Matrix.Configure(record), KVAPI_OK);
    EXPECT_EQ(m_Matrix.VideoStandard(), 60);
    // Rows 0 and 2 have no channel and still receive the standard.
    for (ScriptedRow* r : m_Rows)
        EXPECT_EQ(r->m_Standard, 60);

    m_Rows[2]->m_StandardResult = KVAPI_E_INVALID_VIDSTD;
    EXPECT_EQ(m_Matrix.SetVideoStandard(61), KVAPI_E_INVALID_VIDSTD);
    // After a refusal no standard counts as set; the earlier 60 is not kept.
    EXPECT_EQ(m_Matrix.VideoStandard(), -1);
    // Not every configuration error is passed over: this one is returned, where the invalid
    // standard above was ignored.
    m_Rows[1]->m_ConfigureResult = KVAPI_E_DEVICE;
    EXPECT_EQ(m_Matrix.Configure(record), KVAPI_E_DEVICE);
    EXPECT_EQ(m_Matrix.NotImplementedOp(0), KVAPI_E_NOT_IMPLEMENTED);
}

TEST_F(SdiMatrixTest, ThePublicObjectReachesTheSameOperations)
{
    int32_t rows = 0;
    ASSERT_EQ(m_Matrix.Attach(&Card(2, 2), &rows), KVAPI_OK);
    m_Rows[0]->m_Input = true;
    m_Rows[0]->m_Frame = 2000;
    // Calls through the public type must find the rows scripted above.
    KvSdiMatrix& matrix = m_Matrix;
    EXPECT_EQ(matrix.GetRow(1), m_Rows[1]);
    int64_t last = 0;
    ASSERT_EQ(matrix.GetCurrentFrame(&last), KVAPI_OK);
    EXPECT_EQ(last, 2000);
    ASSERT_EQ(matrix.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_HDSDI, 61, -1, -1), KVAPI_OK);
    EXPECT_EQ(m_Matrix.VideoStandard(), 61);
    EXPECT_EQ(matrix.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1),
              KVAPI_E_NOT_SUPPORTED);

    // Made on first use; its rows are frame buffers, which start with no ports.
    KvSdiMatrix fresh;
    EXPECT_EQ(fresh.SetStarted(true), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(fresh.SetParam(0), KVAPI_E_NOT_IMPLEMENTED);
    // This device is attached to m_Matrix as well; one matrix does not shut out another.
    ASSERT_EQ(fresh.Attach(m_Devices[0].get(), &rows), KVAPI_OK);
    EXPECT_EQ(rows, 2);
    EXPECT_NE(dynamic_cast<KvFrameBuffer*>(fresh.GetRow(0)), nullptr);
    EXPECT_FALSE(fresh.GetRow(0)->HasChannel());
    // Rows without channels are not enough to start, so the error is the same as before attaching.
    EXPECT_EQ(fresh.SetStarted(true), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(fresh.GetCurrentFrame(&last), KVAPI_E_NOT_STARTED);
}
