// The firmware images of a PCIe card of the new driver read back from its simulated flash
// and checked by MD5 against the package description; OpenSSL gives the reference digests.
#define OPENSSL_SUPPRESS_DEPRECATED  // the one-shot MD5() is all the reference needs

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "KvDeviceInt.h"
#include "SimCards.h"
#include "sim/SimPcieFirmware.h"
#include "sim/SimSpiFlash.h"

using namespace Kvapi;

namespace {

// Each test installs a package description and its images in a simulated flash, attaches a
// KvDeviceInt and compares what it reads back with digests that OpenSSL computes over the same
// bytes. Install has to run before a test uses m_dev, since it creates the flash and does the
// attaching. The tests then disturb either the flash content or the stated digest, and Released
// shows after successes and failures alike that the flash block is no longer claimed.
constexpr uint32_t FlashFbId = 0x6F0;

std::string OpenSslDigest(const std::vector<uint8_t>& data)
{
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5(data.data(), data.size(), md);
    std::string text = "0x";
    char hex[3];
    for (unsigned char c : md) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        text += hex;
    }
    return text;
}

std::string Upper(std::string s)
{
    // The cast matters because toupper is undefined for a negative char value.
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<uint8_t> Image(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    // The i >> 8 term tells the 256-byte pages apart: 7 * 256 is 0 modulo 256, so without it every
    // page would repeat the first. With seed 1, byte 0 is 31 and byte 256 is 32.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + size_t(seed) * 31 + (i >> 8));
    return v;
}

KvSim::SimReleaseVariant Variant(int n, uint32_t address, const std::vector<uint8_t>& image,
                                 const std::string& md5)
{
    return {.m_mnemonic = "KVA5086_" + std::to_string(n), .m_version = 3,
            .m_buildDate = "2024-03-07 09:05", .m_address = address, .m_size = int(image.size()),
            .m_md5 = md5};
}

class KvDeviceImageTest : public SimCardsTest
{
protected:
    void SetUp() override { AddCards({Card(5086200015)}); }

    /// Writes the images at their addresses and the package that describes them.
    void Install(const std::vector<KvSim::SimReleaseVariant>& variants,
                 const std::vector<std::vector<uint8_t>>& images)
    {
        KvSim::SimRelease release;
        release.m_version = 3;
        release.m_buildDate = "2024-03-07 09:05";
        release.m_variants = variants;
        m_flash = &KvSim::SimAddFirmwareFlash(*m_cards[0], 0x20000,
                                              KvSim::SimReleaseDocument(release));
        // The two lists run in parallel: image i lands at the address of variant i, so there must
        // be a variant for each image.
        for (size_t i = 0; i < images.size(); i++)
            m_flash->Load(variants[i].m_address, images[i]);
        ASSERT_EQ(m_dev.AttachToSerialInt(5086200015, false), KVAPI_OK);
    }

    bool Released() const { return m_cards[0]->Holder(FlashFbId, -1) == nullptr; }

    KvSim::SimSpiFlash* m_flash = nullptr;
    KvDeviceInt m_dev;
};

} // namespace

TEST_F(KvDeviceImageTest, OneCorruptedImageAmongThree)
{
    const auto a = Image(0x300, 1), b = Image(0x1000, 2), c = Image(0x555, 3);
    Install({Variant(1, 0x0, a, OpenSslDigest(a)), Variant(2, 0x1000, b, OpenSslDigest(b)),
             Variant(3, 0x2000, c, OpenSslDigest(c))},
            {a, b, c});
    // Flips one bit of the second image after the package was described: b[0x123] is 0x34 and
    // becomes 0x24. The XOR guarantees a different byte whatever the pattern holds.
    m_flash->Load(0x1000 + 0x123, {uint8_t(b[0x123] ^ 0x10)});

    std::vector<FwImageCheck> checks(1);  // appended to, not replaced
    EXPECT_EQ(m_dev.CheckFirmwareImages(checks), KVAPI_E_INVALID);
    ASSERT_EQ(checks.size(), 4u);
    // Entry 0 is the element that was there before the call, so entry n belongs to variant n. The
    // mismatch of variant 2 does not end the run, as variant 3 is still read and compared.
    EXPECT_TRUE(checks[1].m_Matches);
    EXPECT_FALSE(checks[2].m_Matches);
    EXPECT_TRUE(checks[3].m_Matches);
    EXPECT_EQ(checks[1].m_Md5, OpenSslDigest(a));
    EXPECT_NE(checks[2].m_Md5, OpenSslDigest(b));
    EXPECT_EQ(checks[2].m_Image.m_Md5, OpenSslDigest(b));
    EXPECT_EQ(checks[3].m_Image.m_Address, 0x2000u);
    EXPECT_TRUE(Released());

    std::string md5;
    EXPECT_EQ(m_dev.GetVariantImageMd5(3, md5), KVAPI_OK);
    EXPECT_EQ(md5, OpenSslDigest(c));
    EXPECT_EQ(m_dev.GetVariantImageMd5(2, md5), KVAPI_E_INVALID);
    EXPECT_EQ(m_dev.GetVariantImageMd5(2), KVAPI_E_INVALID);
    // Variant numbers start at 1, so 0 is a bad argument, while 4 is well formed but absent from
    // the package.
    EXPECT_EQ(m_dev.GetVariantImageMd5(0, md5), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(md5.empty());
    EXPECT_EQ(m_dev.GetVariantImageMd5(4, md5), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(Released());
}

TEST_F(KvDeviceImageTest, DigestTextsAndTheirComparison)
{
    const auto a = Image(0x200, 4);
    Install({Variant(1, 0x0, a, "")}, {a});
    KvFirmwareReleaseInfo release;
    ASSERT_EQ(m_dev.GetFirmwareReleaseInfo(&release, false), KVAPI_OK);
    // A copy, so the digest, size and address can be changed below without touching the release.
    KvFirmwareVariantInfo image = release.m_Variants.at(1);

    struct Case
    {
        const char* what;
        std::string expected;
        KVAPI_RESULT result;
    };
    // Upper also turns the prefix into "0X", hence the substr(2) and the fresh "0x". The rows show
    // that the case of the digits is ignored but the prefix is required.
    const Case cases[] = {
        {"no digest stated", "", KVAPI_OK},
        {"lower case", OpenSslDigest(a), KVAPI_OK},
        {"upper-case digits", "0x" + Upper(OpenSslDigest(a)).substr(2), KVAPI_OK},
        {"another image's", OpenSslDigest(Image(0x200, 5)), KVAPI_E_INVALID},
        {"without its prefix", OpenSslDigest(a).substr(2), KVAPI_E_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image.m_Md5 = c.expected;
        // The stale text proves that the digest is written even when the comparison fails.
        std::string md5 = "stale";
        EXPECT_EQ(m_dev.GetImageMd5(image, md5), c.result);
        EXPECT_EQ(md5, OpenSslDigest(a)) << "always lower case";
        EXPECT_TRUE(Released());
    }

    image.m_Size = 0;
    image.m_Md5.clear();
    std::string md5;
    // With size 0 nothing is read into the hash, so the result is MD5's well-known digest of an
    // empty message.
    ASSERT_EQ(m_dev.GetImageMd5(image, md5), KVAPI_OK);
    EXPECT_EQ(md5, "0xd41d8cd98f00b204e9800998ecf8427e");

    // A read past the flash fails in the flash layer: no digest, access given back.
    image.m_Address = 0x1F000;
    // 0x1F000 + 0x2000 is 0x21000, which is 0x1000 beyond the 0x20000 bytes of the flash.
    image.m_Size = 0x2000;
    EXPECT_TRUE(KvapiFailed(m_dev.GetImageMd5(image, md5)));
    EXPECT_TRUE(md5.empty());
    EXPECT_TRUE(Released());

    KvDeviceInt detached;
    std::vector<FwImageCheck> checks;
    EXPECT_EQ(detached.CheckFirmwareImages(checks), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(detached.GetImageMd5(image, md5), KVAPI_E_NOT_ATTACHED);
}
