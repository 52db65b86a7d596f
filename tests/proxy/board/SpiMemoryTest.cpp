// The SPI memories keep what is written through the proxies.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/CoreFixture.h"
#include "Proxy/Board/KvProxySPIMF.h"
#include "Proxy/Board/KvProxySPIPROM.h"
#include "sim/SimSpiFlash.h"

using namespace Kvapi;
using KvSim::SimSpiFlash;

namespace {

// The simulated block and the proxy are both set up with this port, so requests address the block
// that was added.
constexpr int32_t kPort = 0;
constexpr uint32_t kSize = 4096;

class SpiMemoryTest : public CoreFixture
{
protected:
    template <class P>
    P Make(SimSpiFlash::Kind kind, SimSpiFlash** block)
    {
        // Adding the proxy's type number gives each proxy class a block id of its own. The card
        // takes over the block; the caller gets a plain pointer for looking at the simulated
        // memory directly.
        const uint32_t id = 0x3000 + uint32_t(P::Type);
        *block = static_cast<SimSpiFlash*>(
            &m_card.AddBlock(std::make_unique<SimSpiFlash>(kind, id, kPort, kSize)));
        EXPECT_EQ((*block)->Code(), P::IoctlCode);
        return P(m_core.GetDriver(), "", kPort, id);
    }

    template <class P>
    static std::vector<uint8_t> ReadBack(P& p, uint32_t address, int capacity)
    {
        // 0xEE is neither the erased value 0xFF nor a byte these tests write, so a byte the read
        // left alone shows up in the comparison.
        std::vector<uint8_t> data(size_t(capacity), 0xEE);
        int length = -1;
        EXPECT_EQ(p.Read(address, data.data(), capacity, &length), KVAPI_OK);
        // A read that leaves length at -1 yields an empty vector; without the clamp the cast would
        // ask for a huge size.
        data.resize(size_t(std::max(length, 0)));
        return data;
    }
};

} // namespace

TEST_F(SpiMemoryTest, FlashProgramsErasesAndReadsBack)
{
    SimSpiFlash* flash = nullptr;
    KvProxySPIMF p = Make<KvProxySPIMF>(SimSpiFlash::Kind::Flash, &flash);
    ASSERT_EQ(p.SetWriteProtect(false), KVAPI_OK);
    EXPECT_FALSE(flash->WriteProtected());

    const std::vector<uint8_t> image = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ASSERT_EQ(p.Write(100, image.data(), int(image.size())), KVAPI_OK);
    EXPECT_EQ(ReadBack(p, 100, 5), image);
    // Addresses 98 and 99 lie before the image and are still erased, so only the third byte is
    // data.
    EXPECT_EQ(ReadBack(p, 98, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x12}));

    // Programming over data only clears bits; an erase brings the range back to 0xFF.
    const std::vector<uint8_t> over = {0xF0, 0x0F};
    ASSERT_EQ(p.Write(100, over.data(), 2), KVAPI_OK);
    // Old and new bytes are ANDed: 0x12 & 0xF0 = 0x10 and 0x34 & 0x0F = 0x04.
    EXPECT_EQ(ReadBack(p, 100, 2), (std::vector<uint8_t>{0x10, 0x04}));
    ASSERT_EQ(p.Erase(100, 2), KVAPI_OK);
    EXPECT_EQ(ReadBack(p, 100, 5), (std::vector<uint8_t>{0xFF, 0xFF, 0x56, 0x78, 0x9A}));

    // A read at the end gets what is left; writes and erases beyond it are refused.
    EXPECT_EQ(ReadBack(p, kSize - 2, 8).size(), 2u);
    EXPECT_NE(p.Write(kSize - 1, image.data(), 2), KVAPI_OK);
    EXPECT_NE(p.Erase(kSize, 1), KVAPI_OK);
    // The refused two-byte write began on this last valid byte, so 0xFF here shows that not even
    // the part that fits was stored.
    EXPECT_EQ(flash->Memory()[kSize - 1], 0xFF);

    ASSERT_EQ(p.SetWriteProtect(true), KVAPI_OK);
    EXPECT_TRUE(flash->WriteProtected());
}

TEST_F(SpiMemoryTest, PromOverwritesAndReadsBack)
{
    SimSpiFlash* prom = nullptr;
    KvProxySPIPROM p = Make<KvProxySPIPROM>(SimSpiFlash::Kind::Prom, &prom);
    const std::vector<uint8_t> first = {1, 2, 3, 4}, second = {0xA0, 0x0B};
    ASSERT_EQ(p.Write(0, first.data(), 4), KVAPI_OK);
    ASSERT_EQ(p.Write(1, second.data(), 2), KVAPI_OK);
    // Unlike the flash, new bytes replace old ones without an erase: ANDing 2 with 0xA0 would have
    // left 0.
    EXPECT_EQ(ReadBack(p, 0, 4), (std::vector<uint8_t>{1, 0xA0, 0x0B, 4}));
    // A read gets no more than the room asked for.
    std::vector<uint8_t> small(2);
    int length = -1;
    EXPECT_EQ(p.Read(0, small.data(), 2, &length), KVAPI_OK);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(small, (std::vector<uint8_t>{1, 0xA0}));
}
