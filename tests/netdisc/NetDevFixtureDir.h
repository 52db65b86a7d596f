// A private KVAPI_PIPES_PATH, so that no service of the machine answers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "NetDevServiceStandIn.h"

namespace Kvapi::Test {

// Points KVAPI_PIPES_PATH at a fresh temporary directory, then unsets the variable and deletes the
// directory on Remove or destruction.
class PipeDirectory
{
public:
    void Make()
    {
        char dir[] = "/tmp/kvnetdiscXXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
    }
    void Remove()
    {
        // An empty name means Make did not succeed or Remove has already run, so a repeated call
        // does nothing.
        if (m_dir.empty())
            return;
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
    ~PipeDirectory() { Remove(); }

private:
    std::string m_dir;
};

} // namespace Kvapi::Test
