/*
 * Brings XML into canonical form by running xmllint over a temporary file. Golden files take the
 * same path, so attribute order and similar differences in spelling do not count.
 */
#include "RpcTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace KvRpcTest {

std::string Canonical(const std::string& xml)
{
#ifdef KV_XMLLINT
    // A writable array is required, since mkstemp replaces the six X in place.
    char path[] = "/tmp/kvrpc_c14n_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    (void)!write(fd, xml.data(), xml.size());
    close(fd);
    const std::string cmd = std::string(KV_XMLLINT) + " --c14n " + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
#else
    (void)xml;
    // Built without xmllint; callers take the empty string as a reason to skip.
    return {};
#endif
}

std::string Golden(const std::string& name, const std::string& xml)
{
    const std::string path = std::string(KV_TEST_DATA_DIR) + "/rpc/" + name + ".xml";
    if (getenv("KV_RPC_WRITE_GOLDEN"))
        std::ofstream(path) << Canonical(xml);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return Canonical(ss.str());
}

} // namespace KvRpcTest
