#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "LanthorApp.h"

namespace {

// A standard descriptor that the caller closed would be taken by the first file the
// library opens (a device node, a service FIFO, its null stream), and the report would
// go there. Each gets /dev/null opened against its direction, so that it stays taken and
// every use of it still fails. Runs before the library's own start-up objects.
__attribute__((constructor(101))) void HoldClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    Lanthor::LanthorApp app;
    return app.Run(argc, argv);
}
