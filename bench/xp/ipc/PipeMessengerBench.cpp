// Framed messages over a FIFO pair against a plain write/read loop over the same pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Ipc/XpPipeConnectionLinux.h"

using namespace Kvapi;

namespace {

// Two FIFOs, one each way, with both ends open in this process.
class FifoPair
{
public:
    FifoPair()
    {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/kvbenchXXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        m_dir = dir;
        const std::string ab = m_dir + "/ab", ba = m_dir + "/ba";
        if (mkfifo(ab.c_str(), 0600) != 0 || mkfifo(ba.c_str(), 0600) != 0)
            std::abort();
        // Each read end opens before its write end: a non-blocking open for writing fails with
        // ENXIO while a FIFO has no reader. Blocking opens would hang here, as one thread opens
        // both ends.
        abRead = open(ab.c_str(), O_RDONLY | O_NONBLOCK);
        abWrite = open(ab.c_str(), O_WRONLY | O_NONBLOCK);
        baRead = open(ba.c_str(), O_RDONLY | O_NONBLOCK);
        baWrite = open(ba.c_str(), O_WRONLY | O_NONBLOCK);
        if (abRead < 0 || abWrite < 0 || baRead < 0 || baWrite < 0)
            std::abort();
        // Open descriptors keep the FIFOs alive without their names, so nothing stays in /tmp
        // however the run ends. The directory must be empty before rmdir.
        unlink(ab.c_str());
        unlink(ba.c_str());
        rmdir(m_dir.c_str());
        // The connections close the descriptors when the messengers go.
        sender = std::make_unique<PipeMessenger>(new XpPipeConnectionLinux(baRead, abWrite));
        // Crossed against the sender: what one writes to ab the other reads from ab, and ba runs
        // the opposite way.
        receiver = std::make_unique<PipeMessenger>(new XpPipeConnectionLinux(abRead, baWrite));
    }

    // The plain benchmark uses these directly, but the connections own them, so they must not be
    // closed here or used after the messengers are gone.
    int abRead, abWrite, baRead, baWrite;
    std::unique_ptr<PipeMessenger> sender, receiver;

private:
    std::string m_dir;
};

// Returns only when all n bytes are written. A block larger than the pipe's free space goes out in
// parts, so another thread must be reading meanwhile. When the pipe is full, poll sleeps until
// there is room or 100 ms pass, then the write is tried again.
void WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 100);
    }
}

// The counterpart of WriteAll: gathers partial reads until exactly n bytes are in, with no notion
// of where a block begins.
void ReadAll(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        pollfd pf{fd, POLLIN, 0};
        poll(&pf, 1, 100);
    }
}

void BM_FramedMessages(benchmark::State& state)
{
    const auto size = static_cast<int32_t>(state.range(0));
    FifoPair fifos;
    std::vector<uint8_t> body(static_cast<size_t>(size));
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(i * 13);

    // Once, before timing: a message arrives whole.
    {
        void* got = nullptr;
        int32_t length = 0;
        // Sent from a second thread because the message can exceed what the pipe holds, and a lone
        // thread could wait forever for its own read.
        std::thread t([&] { fifos.sender->SendMessage(body.data(), size); });
        const bool ok = fifos.receiver->ReceiveMessage(&got, &length, 2000);
        t.join();
        // The length is compared before memcmp, which would otherwise read past a shorter message.
        if (!ok || length != size || std::memcmp(got, body.data(), body.size()) != 0) {
            state.SkipWithError("framed message did not arrive intact");
            std::free(got);
            return;
        }
        std::free(got);
    }

    std::thread receiver([&] {
        for (;;) {
            void* got = nullptr;
            int32_t length = 0;
            if (!fifos.receiver->ReceiveMessage(&got, &length, 5000))
                return;
            std::free(got);
            // The timed messages are 65536 or 1048576 bytes, so a length of 1 can't be one of
            // them.
            if (length == 1)
                return;  // the end
        }
    });
    for (auto _ : state) {
        if (!fifos.sender->SendMessage(body.data(), size)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    const uint8_t end = 0;
    // Also reached after a failed send. The receiver then leaves on this message or on its 5 s
    // limit, and the join can complete.
    fifos.sender->SendMessage(&end, 1);
    receiver.join();
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_PlainWriteRead(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    FifoPair fifos;
    std::vector<uint8_t> block(size);
    for (size_t i = 0; i < size; i++)
        block[i] = static_cast<uint8_t>(i * 13);  // byte 0 is 0: not the end

    // Once, before timing: a block arrives whole.
    {
        std::vector<uint8_t> in(size);
        std::thread t([&] { WriteAll(fifos.abWrite, block.data(), size); });
        ReadAll(fifos.abRead, in.data(), size);
        t.join();
        if (in != block) {
            state.SkipWithError("the block did not arrive intact");
            return;
        }
    }

    std::thread receiver([&] {
        std::vector<uint8_t> in(size);
        for (;;) {
            // Blocks are told apart by size alone, so writer and reader must agree on it and even
            // the end mark has to be a full block.
            ReadAll(fifos.abRead, in.data(), size);
            if (in[0] == 1)
                return;  // the end
        }
    });
    for (auto _ : state)
        WriteAll(fifos.abWrite, block.data(), size);
    // Changed only after the timed loop, since a 1 in byte 0 stops the receiver. This last block
    // isn't counted in the bytes processed.
    block[0] = 1;
    WriteAll(fifos.abWrite, block.data(), size);
    receiver.join();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

} // namespace

// Wall time is used because the work is shared with a receiver thread and the sender may sleep in
// poll, neither of which the main thread's CPU time would show.
BENCHMARK(BM_FramedMessages)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainWriteRead)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

BENCHMARK_MAIN();
