/*
 * Tests the FIFO listener, the connections it hands out and the message framing on top of them,
 * mostly with both ends in one process. The fixture points KVAPI_PIPES_PATH at a private
 * directory, where listener and clients place their FIFOs. Calls that block, such as Accept or an
 * unlimited receive, run on a second thread, and a failing or waiting side has to be cancelled
 * before that thread can be joined. A PipeMessenger takes over the connection it is given, which
 * is why the tests release their pointers to it, and a received body belongs to the caller, who
 * frees it. Timing checks use wide bounds around the expected duration.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Ipc/XpPipeConnectionLinux.h"
#include "Xp/Ipc/XpPipeListenerLinux.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

using Clock = std::chrono::steady_clock;

long PipeMsSince(Clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The i >> 8 term keeps the bytes from repeating every 256 positions: with seed 0, index 0 gives 0
// and index 256 gives 1792 + 1, which is 1 as a byte. Data displaced by a whole 256-byte block
// therefore compares unequal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return v;
}

} // namespace

class XpPipeTest : public PipeDirTest
{
};

TEST_F(XpPipeTest, DirectoryFromTheEnvironment)
{
    const std::string service = UniqueName("Svc");
    // The directory is reported with exactly one slash at its end, whether or not the variable has
    // one. A missing directory, an empty value and an unset variable all lead to /tmp/.
    const std::string withSlash = m_dir + "/";
    struct
    {
        const char* value;  // null: unset
        std::string dir;
    } cases[] = {
        {m_dir.c_str(), withSlash},
        {withSlash.c_str(), withSlash},
        {"/no/such/kvapi/dir", "/tmp/"},
        {"", "/tmp/"},
        {nullptr, "/tmp/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            setenv("KVAPI_PIPES_PATH", c.value, 1);
        else
            unsetenv("KVAPI_PIPES_PATH");
        // Made anew for each case, after the variable has changed. Directory already answers
        // before Create is called.
        XpPipeListenerLinux listener;
        EXPECT_EQ(listener.Directory(), c.dir);
        ASSERT_EQ(listener.Create(service.c_str()), KVAPI_OK);
        struct stat st;
        ASSERT_EQ(stat((c.dir + service).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // The umask can be read only by setting it, so it is put back at once. The system clears
        // its bits from the mode of a new FIFO; with a umask of 022, group and others lose write
        // permission in the expected value too.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(st.st_mode & 0777, XpPipeListenerLinux::ListenFifoMode & ~mask);
    }
    setenv("KVAPI_PIPES_PATH", m_dir.c_str(), 1);
}

TEST_F(XpPipeTest, HeaderForms)
{
    // Lengths up to 65534 take two bytes, low byte first: 300 is 0x012C, sent as 2C 01. From 65535
    // on, FF FF marks the long form, followed by two zero bytes and a four-byte length: 70000 is
    // 0x00011170, sent as 70 11 01 00.
    struct
    {
        uint32_t length;
        std::vector<uint8_t> header;
    } cases[] = {
        {0, {0x00, 0x00}},
        {300, {0x2C, 0x01}},
        {65534, {0xFE, 0xFF}},
        {65535, {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        uint8_t header[8];
        const size_t n = PipeMessenger::EncodeHeader(c.length, header);
        EXPECT_EQ(std::vector<uint8_t>(header, header + n), c.header);
    }
}

TEST_F(XpPipeTest, MessagesCrossTheConnectionWithTheirHeaders)
{
    auto pair = Connect(UniqueName("Frame"));
    ASSERT_TRUE(pair.server && pair.client);
    EXPECT_EQ(EntriesInDir(), 1u);  // only the listening FIFO: the client FIFOs are unlinked

    // After release the pair holds null for both ends, and the messengers close the connections.
    // The listener stays alive in the pair until the test ends.
    PipeMessenger sender(pair.client.release());
    PipeMessenger receiver(pair.server.release());
    // 65534 and 65535 lie on either side of the change from the short to the long header.
    for (const int32_t length : {0, 1, 65534, 65535, 70000}) {
        SCOPED_TRACE(length);
        const auto body = Pattern(static_cast<size_t>(length), static_cast<uint8_t>(length));
        // Sending needs its own thread because a Linux pipe holds 65536 bytes by default: 65535
        // plus an 8-byte header is 65543, so the sender has to wait until the receiver reads.
        std::thread send([&] { EXPECT_TRUE(sender.SendMessage(body.data(), length)); });
        void* got = nullptr;
        int32_t gotLength = -1;
        ASSERT_TRUE(receiver.ReceiveMessage(&got, &gotLength, 2000));
        send.join();
        // An empty message also yields a body pointer that is not null and must be freed.
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(gotLength, length);
        if (!body.empty()) {
            EXPECT_EQ(std::memcmp(got, body.data(), body.size()), 0);
        }
        free(got);
    }

    // The bytes on the wire: the long form for 65535.
    std::vector<uint8_t> body(65535, 0x5A);
    std::thread send([&] { EXPECT_TRUE(sender.SendMessage(body.data(), 65535)); });
    uint8_t wire[8];
    // Reading from the connection itself bypasses the framing, so the header can be compared byte
    // by byte and the body stays in the pipe for the next read.
    ASSERT_EQ(receiver.Connection()->Read(wire, sizeof wire, 2000), KVAPI_OK);
    const uint8_t expected[8] = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(wire, expected, 8), 0);
    std::vector<uint8_t> received(body.size());
    ASSERT_EQ(receiver.Connection()->Read(received.data(), received.size(), 2000), KVAPI_OK);
    send.join();
    EXPECT_EQ(received, body);

    EXPECT_FALSE(sender.SendMessage(body.data(), -1));
}

TEST_F(XpPipeTest, LengthBeyondTheCapIsRefused)
{
    auto pair = Connect(UniqueName("Cap"));
    ASSERT_TRUE(pair.server && pair.client);
    // The length field reads 0xFFFFFFF0, or 4294967280. Taken as a signed 32-bit number it would
    // be -16, so a signed comparison with the cap would let it pass.
    const uint8_t header[8] = {0xFF, 0xFF, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(pair.client->Write(header, sizeof header, 100), KVAPI_OK);
    PipeMessenger receiver(pair.server.release());
    // Start values other than null and 0 make it visible that a failed receive clears both
    // outputs.
    void* body = reinterpret_cast<void*>(1);
    int32_t length = 5;
    const auto t0 = Clock::now();
    EXPECT_FALSE(receiver.ReceiveMessage(&body, &length, 1000));
    EXPECT_LT(PipeMsSince(t0), 400);  // refused at once, not waiting for 4 GiB
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0);

    uint8_t capHeader[8];
    PipeMessenger::EncodeHeader(PipeMessenger::MaxMessageSize + 1, capHeader);
    ASSERT_EQ(pair.client->Write(capHeader, sizeof capHeader, 100), KVAPI_OK);
    // Receive names the reason, where ReceiveMessage reports just false. One byte above the cap is
    // already refused, although no body was sent.
    EXPECT_EQ(receiver.Receive(&body, &length, 1000), KVAPI_E_INVALID_HEADER);

    // The long form needs its two zero bytes; a body that would fit does not help.
    for (const uint8_t filler : {0x01, 0x80}) {
        SCOPED_TRACE(int(filler));
        // Drops what a refused message may have left in the pipe, such as the body bytes 1 to 5;
        // they would otherwise be taken for the next header.
        receiver.Flush();
        const uint8_t longForm[13] = {0xFF, 0xFF, filler, 0x00, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5};
        ASSERT_EQ(pair.client->Write(longForm, sizeof longForm, 100), KVAPI_OK);
        EXPECT_EQ(receiver.Receive(&body, &length, 1000), KVAPI_E_INVALID_HEADER);
        EXPECT_EQ(body, nullptr);
    }
}

TEST_F(XpPipeTest, PeerGoneMidMessageIsACommunicationError)
{
    auto pair = Connect(UniqueName("Gone"));
    ASSERT_TRUE(pair.server && pair.client);
    uint8_t header[8];
    PipeMessenger::EncodeHeader(70000, header);
    ASSERT_EQ(pair.client->Write(header, 8, 100), KVAPI_OK);
    std::vector<uint8_t> part(1000, 1);
    ASSERT_EQ(pair.client->Write(part.data(), part.size(), 100), KVAPI_OK);
    // Bytes already in a FIFO stay readable after its writer closes, so the header can still be
    // read below.
    pair.client.reset();  // the peer disappears

    uint8_t got[8];
    ASSERT_EQ(pair.server->Read(got, 8, 100), KVAPI_OK);
    std::vector<uint8_t> body(70000);
    const auto t0 = Clock::now();
    // The header promised 70000 bytes but 1000 are there. Even with no time limit, the read has to
    // end at the end of the file instead of waiting for the rest.
    EXPECT_EQ(pair.server->Read(body.data(), body.size(), -1), KVAPI_E_COMMUNICATION);
    EXPECT_LT(PipeMsSince(t0), 400);
    // Writing to it is an error too, and the process lives on.
    EXPECT_EQ(pair.server->Write(part.data(), part.size(), 100), KVAPI_E_COMMUNICATION);
}

TEST_F(XpPipeTest, TimeoutsAndCancel)
{
    auto pair = Connect(UniqueName("Wait"));
    ASSERT_TRUE(pair.server && pair.client);
    uint8_t buf[16];
    auto t0 = Clock::now();
    EXPECT_EQ(pair.server->Read(buf, sizeof buf, 0), KVAPI_E_TIMEOUT);
    EXPECT_LT(PipeMsSince(t0), 50);
    t0 = Clock::now();
    EXPECT_EQ(pair.server->Read(buf, sizeof buf, 150), KVAPI_E_TIMEOUT);
    EXPECT_GE(PipeMsSince(t0), 90);  // one step of 100 ms

    // A read given 4 bytes of 10 keeps them and stores the rest behind them.
    ASSERT_EQ(pair.client->Write("0123", 4, 100), KVAPI_OK);
    std::thread late([&] {
        XpSleep(50);
        EXPECT_EQ(pair.client->Write("456789", 6, 100), KVAPI_OK);
    });
    ASSERT_EQ(pair.server->Read(buf, 10, 1000), KVAPI_OK);
    late.join();
    EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);

    // CancelIo ends a pending unlimited read within a step; the messenger reports it.
    PipeMessenger receiver(pair.server.release());
    // Atomic because it is read while the waiter is still running. The plain bool next to it is
    // read after join, which orders the accesses.
    std::atomic<bool> returned{false};
    bool received = true;
    std::thread waiter([&] {
        void* body = nullptr;
        int32_t length = 0;
        received = receiver.ReceiveMessage(&body, &length, -1);
        returned = true;
    });
    XpSleep(50);
    // Still pending after 50 ms, so it is the cancel that ends the read and not an early failure.
    EXPECT_FALSE(returned);
    t0 = Clock::now();
    ASSERT_EQ(receiver.Cancel(), KVAPI_OK);
    waiter.join();
    EXPECT_LT(PipeMsSince(t0), 400);
    EXPECT_FALSE(received);
    EXPECT_TRUE(receiver.Reset());
    ASSERT_EQ(receiver.Connection()->ResumeIo(), KVAPI_OK);
    // A hand-made message: 01 00 is the length 1 and Z the body. The size is passed explicitly
    // because the text contains a zero byte.
    ASSERT_EQ(pair.client->Write("\x01\x00Z", 3, 100), KVAPI_OK);
    void* body = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(receiver.ReceiveMessage(&body, &length, 1000));
    EXPECT_EQ(length, 1);
    free(body);

    ASSERT_EQ(pair.client->Write("junkjunk", 8, 100), KVAPI_OK);
    XpSleep(20);
    EXPECT_EQ(receiver.Flush(), KVAPI_OK);
    EXPECT_EQ(receiver.Connection()->Read(buf, 1, 0), KVAPI_E_TIMEOUT);
}

TEST_F(XpPipeTest, ConnectFailures)
{
    XpPipeConnectionLinux idle;
    uint8_t b;
    EXPECT_EQ(idle.Read(&b, 1, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(idle.CancelIo(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(idle.Flush(), KVAPI_E_NOT_INITIALIZED);

    // No listening FIFO at all: at once.
    auto t0 = Clock::now();
    // A failed connect leaves the object unconnected, so it can be used again for the next
    // attempt.
    EXPECT_EQ(idle.Connect(UniqueName("Nobody").c_str()), KVAPI_E_COMMUNICATION);
    EXPECT_LT(PipeMsSince(t0), 100);
    EXPECT_EQ(EntriesInDir(), 0u);

    // A listening FIFO whose server never answers.
    const std::string mute = UniqueName("Mute");
    const std::string mutePath = m_dir + "/" + mute;
    ASSERT_EQ(mkfifo(mutePath.c_str(), 0600), 0);
    // On Linux, opening a FIFO with O_RDWR succeeds without a peer and supplies a reader. The
    // client can then send its request, but no answer comes and it has to run into its time-out.
    const int fd = open(mutePath.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    t0 = Clock::now();
    EXPECT_EQ(idle.Connect(mute.c_str()), KVAPI_E_TIMEOUT);
    EXPECT_GE(PipeMsSince(t0), 400);
    EXPECT_EQ(EntriesInDir(), 1u);  // the client's FIFOs are gone again
    close(fd);

    auto pair = Connect(UniqueName("Twice"));
    ASSERT_TRUE(pair.client);
    // The state is checked ahead of the name: no service is called plain "Twice", yet the result
    // is KVAPI_E_IN_USE.
    EXPECT_EQ(pair.client->Connect("Twice"), KVAPI_E_IN_USE);
}

TEST_F(XpPipeTest, ListenerOpensOnlyFifosAsItsClientsMakeThem)
{
    const std::string service = UniqueName("Guard");
    XpPipeListenerLinux listener;
    ASSERT_EQ(listener.Create(service.c_str()), KVAPI_OK);
    const std::string dir = listener.Directory();
    // The name form of a client's FIFO: the service name, the process id and a number, joined by
    // underscores, in the listener's directory.
    auto clientPath = [&](int n) { return dir + service + "_" + std::to_string(getpid()) + "_" + std::to_string(n); };

    // The client's reply FIFO, made as a client makes it, to hear the refusals on.
    const std::string reply = clientPath(1);
    ASSERT_EQ(mkfifo(reply.c_str(), 0600), 0);
    // A non-blocking open for reading succeeds without a writer. It has to come first, because a
    // non-blocking open for writing fails while a FIFO has no reader.
    const int replyFd = open(reply.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(replyFd, 0);
    const int replyKeepFd = open(reply.c_str(), O_WRONLY | O_NONBLOCK);  // no end-of-file between answers
    ASSERT_GE(replyKeepFd, 0);

    // Things a client must not make the server open or write to. Each FIFO has a reader,
    // so that a write-open of it would succeed.
    const std::string regular = clientPath(2);
    { FILE* f = fopen(regular.c_str(), "w"); ASSERT_NE(f, nullptr); fputs("keep", f); fclose(f); }
    char outsideDir[] = "/tmp/kvoutsideXXXXXX";
    ASSERT_NE(mkdtemp(outsideDir), nullptr);
    const std::string outside = std::string(outsideDir) + "/fifo";
    ASSERT_EQ(mkfifo(outside.c_str(), 0600), 0);
    const int outsideFd = open(outside.c_str(), O_RDONLY | O_NONBLOCK);
    const std::string link = clientPath(3);
    // The link's own name has the client's form, but it leads to a FIFO outside the directory, so
    // a check of the name alone would accept it.
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const std::string plain = dir + "plain";  // a FIFO without the client's name form
    ASSERT_EQ(mkfifo(plain.c_str(), 0600), 0);
    const int plainFd = open(plain.c_str(), O_RDONLY | O_NONBLOCK);
    const std::string other = dir + UniqueName("Other");  // another service's listening FIFO
    ASSERT_EQ(mkfifo(other.c_str(), XpPipeListenerLinux::ListenFifoMode), 0);
    const int otherFd = open(other.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(otherFd, 0);
    const std::string own = dir + service;

    // This open succeeds only because the listener holds its FIFO open for reading since Create.
    const int listenFd = open(own.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(listenFd, 0);
    // A request is 200 bytes: two path fields of 100, first the FIFO the server reads from, then
    // the one it writes to. Copying at most 99 characters into the zeroed buffer keeps each path
    // terminated.
    auto request = [&](const std::string& first, const std::string& second) {
        char r[200] = {};
        std::memcpy(r, first.data(), std::min<size_t>(first.size(), 99));
        std::memcpy(r + 100, second.data(), std::min<size_t>(second.size(), 99));
        ASSERT_EQ(write(listenFd, r, sizeof r), 200);
    };
    // A bad FIFO to read from, told on the reply FIFO.
    const std::string refusedFirst[] = {
        regular, link, dir + "../" + std::string(outsideDir + 5) + "/fifo", plain, own, other,
    };
    // In the path with "../", outsideDir + 5 skips "/tmp/", so the path climbs out of the test
    // directory and down into the outside one.
    for (const std::string& first : refusedFirst)
        request(first, reply);
    // A bad FIFO to write to: nowhere to tell, nothing is written.
    for (const std::string& second : {regular, plain, own, other})
        request(reply, second);

    // All ten requests, 2000 bytes, already wait in the FIFO when Accept starts. The pointer
    // starts as a value other than null to show that a cancelled Accept clears it.
    IXpPipeConnection* accepted = reinterpret_cast<IXpPipeConnection*>(1);
    KVAPI_RESULT acceptResult = KVAPI_OK;
    std::thread server([&] { acceptResult = listener.Accept(&accepted); });
    KVAPI_RESULT answers[std::size(refusedFirst)] = {};
    for (auto& answer : answers)
        EXPECT_EQ(XpPipeBaseLinux::TimedFifoRead(replyFd, &answer, sizeof answer, 2000, nullptr), KVAPI_OK);
    // The last four refusals are not reported anywhere, so the server gets time to work through
    // them before it is cancelled.
    XpSleep(300);
    ASSERT_EQ(listener.Cancel(), KVAPI_OK);
    server.join();
    for (const KVAPI_RESULT a : answers)
        EXPECT_EQ(a, KVAPI_E_INVALID_ARG);
    EXPECT_EQ(acceptResult, KVAPI_E_CANCELLED);
    EXPECT_EQ(accepted, nullptr);
    uint8_t extra[4];
    // replyKeepFd still holds a write end, so an empty FIFO gives -1 here and not the 0 of an end
    // of file. A second answer to one request would be read instead.
    EXPECT_EQ(read(replyFd, extra, sizeof extra), -1) << "one answer per refused request";
    // These FIFOs may have no writer left, in which case read returns 0; either 0 or -1 means that
    // no byte arrived.
    EXPECT_LE(read(otherFd, extra, sizeof extra), 0) << "nothing written into another listening FIFO";
    EXPECT_LE(read(plainFd, extra, sizeof extra), 0);
    char content[8] = {};
    FILE* f = fopen(regular.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(content, sizeof content, f), nullptr);
    fclose(f);
    EXPECT_STREQ(content, "keep");

    for (const int fd : {listenFd, replyFd, replyKeepFd, outsideFd, plainFd, otherFd})
        close(fd);
    std::filesystem::remove_all(outsideDir);
}

TEST_F(XpPipeTest, StrayBytesInFrontOfARequestDoNotShiftLaterOnes)
{
    const std::string service = UniqueName("Stray");
    auto listener = std::unique_ptr<IXpPipeListener>(Xp::Instance().CreatePipeListener());
    ASSERT_EQ(listener->Create(service.c_str()), KVAPI_OK);
    const int listenFd = open((m_dir + "/" + service).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(listenFd, 0);
    // A request is 200 bytes long, so the strays cover one byte, a fragment, one byte less,
    // exactly one request and one byte more.
    const std::string strays[] = {
        "x", "garbage", std::string(199, 'j'), std::string(200, 'j'), std::string(201, 'j'),
        m_dir.substr(0, 3),  // the start of a path, cut short
    };
    for (const std::string& stray : strays) {
        SCOPED_TRACE(stray.size());
        // The stray lies in front of the client's request. Read in fixed blocks of 200, a single
        // "x" would shift the request by one byte, and since the listener serves all rounds, the
        // shift would carry over to later clients.
        ASSERT_EQ(write(listenFd, stray.data(), stray.size()), ssize_t(stray.size()));
        IXpPipeConnection* accepted = nullptr;
        KVAPI_RESULT acceptResult = KVAPI_E_INTERNAL;
        std::thread server([&] { acceptResult = listener->Accept(&accepted); });
        std::unique_ptr<IXpPipeConnection> client(Xp::Instance().CreatePipeConnection());
        const KVAPI_RESULT connected = client->Connect(service.c_str());
        // Accept may still be waiting when the connect failed; without the cancel, join would not
        // return.
        if (connected != KVAPI_OK)
            listener->Cancel();
        server.join();
        ASSERT_EQ(connected, KVAPI_OK);
        ASSERT_EQ(acceptResult, KVAPI_OK);
        std::unique_ptr<IXpPipeConnection> served(accepted);
        ASSERT_EQ(client->Write("ping", 4, 100), KVAPI_OK);
        char got[4];
        ASSERT_EQ(served->Read(got, 4, 1000), KVAPI_OK);
        EXPECT_EQ(std::memcmp(got, "ping", 4), 0);
    }
    close(listenFd);
}

TEST_F(XpPipeTest, TricklingPeerCannotHoldATransfer)
{
    auto pair = Connect(UniqueName("Trickle"));
    ASSERT_TRUE(pair.server && pair.client);
    std::atomic<bool> stop{false};
    // One byte every 90 ms: never idle for a whole wait step.
    auto trickle = [&](std::vector<uint8_t> bytes) {
        // The bytes are copied because the parameter is gone once trickle returns. The pair and
        // the stop flag are shared by reference, so the thread must be joined before they go out
        // of scope.
        return std::thread([&, bytes] {
            for (size_t i = 0; i < bytes.size() && !stop; i++) {
                pair.client->Write(&bytes[i], 1, 100);
                XpSleep(90);
            }
        });
    };

    std::thread peer = trickle(std::vector<uint8_t>(60, 'a'));
    uint8_t buffer[60];
    auto t0 = Clock::now();
    // The 300 ms cover the whole read. If each arriving byte started the time-out afresh, one
    // every 90 ms would keep the read going for the full 5.4 s.
    EXPECT_EQ(pair.server->Read(buffer, sizeof buffer, 300), KVAPI_E_TIMEOUT);
    EXPECT_LT(PipeMsSince(t0), 1000) << "60 bytes take 5.4 s to trickle in";
    stop = true;
    peer.join();
    // Clears the bytes that were written but not read, so that the next message starts with its
    // own header.
    pair.server->Flush();

    // A message whose body trickles in: the body time-out is one deadline.
    stop = false;
    // The braces make two elements, 60 and 0, which form the short header for 60 bytes. The resize
    // to 62 then appends the 60 body bytes.
    std::vector<uint8_t> message{60, 0};
    message.resize(62, 'b');
    peer = trickle(message);
    // Taking the server end is possible while the peer thread runs, since that thread uses the
    // client end alone.
    PipeMessenger receiver(pair.server.release());
    void* body = nullptr;
    int32_t length = -1;
    t0 = Clock::now();
    EXPECT_EQ(receiver.Receive(&body, &length, 1000), KVAPI_E_TIMEOUT);
    // The bound adds the wait for the header to the body time-out. The whole message would need 62
    // * 90 = 5580 ms to arrive.
    EXPECT_LT(PipeMsSince(t0), 1000 + PipeMessenger::BodyTimeoutMs);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0);
    stop = true;
    peer.join();
}

TEST_F(XpPipeTest, ListenerStates)
{
    XpPipeListenerLinux listener;
    IXpPipeConnection* c = nullptr;
    EXPECT_EQ(listener.Accept(&c), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(listener.Cancel(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(listener.Activate(), KVAPI_E_NOT_INITIALIZED);
    const std::string service = UniqueName("State");
    ASSERT_EQ(listener.Create(service.c_str()), KVAPI_OK);
    EXPECT_EQ(listener.Create(service.c_str()), KVAPI_E_IN_USE);
    EXPECT_EQ(listener.Activate(), KVAPI_OK);
    // An active listener reports KVAPI_E_IN_USE even for a name that is too long; the fresh one
    // below gets as far as the length check.
    EXPECT_EQ(listener.Create(std::string(120, 'x').c_str()), KVAPI_E_IN_USE);
    XpPipeListenerLinux tooLong;
    EXPECT_EQ(tooLong.Create(std::string(120, 'x').c_str()), KVAPI_E_BUF_TOO_SMALL);

    KVAPI_RESULT r = KVAPI_OK;
    std::thread server([&] { r = listener.Accept(&c); });
    XpSleep(50);
    const auto t0 = Clock::now();
    ASSERT_EQ(listener.Cancel(), KVAPI_OK);
    server.join();
    EXPECT_LT(PipeMsSince(t0), 400);
    EXPECT_EQ(r, KVAPI_E_CANCELLED);
}

TEST_F(XpPipeTest, RemoveIfOwnerGone)
{
    const std::string service = UniqueName("Stale");
    const std::string path = m_dir + "/" + service;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    XpPipeConnectionLinux c;
    // This process is the named owner and is alive, so the FIFO stays and the call returns false.
    EXPECT_FALSE(c.RemoveIfOwnerGone(service.c_str(), getpid()));
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Waiting also reaps the child. Until then it would remain a zombie whose process id still
    // exists.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(c.RemoveIfOwnerGone(service.c_str(), child));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The file is already gone and no real owner is named, and the result is still true.
    EXPECT_TRUE(c.RemoveIfOwnerGone(service.c_str(), 0));
}

TEST_F(XpPipeTest, TransfersWithDescriptorsAbove1024)
{
    // Descriptors of 1024 and above do not fit the fd_set of select, so waiting on them needs
    // another call such as poll. The soft limit may have to be raised to get that far, which a
    // process may do up to its hard limit.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1200) {
        if (limit.rlim_max < 1200)
            GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below 1200";
        limit.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> fillers;
    // open returns the lowest free number, so once it reaches 1040 the lower ones are taken and
    // the FIFOs opened by Connect get higher ones.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1040; fd = open("/dev/null", O_RDONLY))
        fillers.push_back(fd);
    auto pair = Connect(UniqueName("High"));
    ASSERT_TRUE(pair.server && pair.client);
    uint8_t buf[4];
    // Checks the waiting path with nothing to read first, then a real transfer over the same high
    // descriptors.
    EXPECT_EQ(pair.server->Read(buf, 4, 120), KVAPI_E_TIMEOUT);
    ASSERT_EQ(pair.client->Write("ping", 4, 100), KVAPI_OK);
    ASSERT_EQ(pair.server->Read(buf, 4, 1000), KVAPI_OK);
    EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
    for (const int fd : fillers)
        close(fd);
}
