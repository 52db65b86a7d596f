// kvsimrun HOST PROGRAM [ARGS...]: runs a program against a simulated host (a built-in
// host or a description file), with the stand-in services the host needs on a pipe
// directory of its own. Exit status: the program's, 125 when the host cannot be made.
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "SimRunner.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvsimrun HOST PROGRAM [ARGS...]\n"
                             "  HOST: a host description file, or pcie, pcie2, none\n");
        return 125;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string preload = (self.parent_path() / "libkvsim.so").string();
    if (ec || ::access(preload.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "kvsim: the simulator library is not beside kvsimrun (%s)\n", preload.c_str());
        return 125;
    }
    KvSim::SimRunner runner;
    std::string error;
    if (!runner.Load(argv[1], &error) || !runner.Start(&error)) {
        std::fprintf(stderr, "kvsim: %s\n", error.c_str());
        return 125;
    }
    const int status = runner.Run(preload, std::vector<std::string>(argv + 2, argv + argc));
    runner.Stop();
    return status;
}
