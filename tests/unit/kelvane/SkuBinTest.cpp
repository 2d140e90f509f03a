/*
 * Checks the SKU.BIN image that kv::generate_skubin writes from a context's FRU image and
 * compressed document. The image has a header, three 32-byte entries at 160, 192 and 224, the FRU
 * data at 256 and the compressed data at the next 64-byte boundary. The whole file is padded to a
 * multiple of 64. Contexts are filled with synthetic byte patterns so each copy and checksum can
 * be checked at its offset. Further tests cover the size limit, replacement through a temporary
 * name, failed creation and writes, and the wrapping sum zero_cksum.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ScratchDir.h"
#include "SkuBin.h"

namespace {

// Little-endian readers for the 24-bit offset and length fields and the 16-bit checksums.
uint32_t u24(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Fills the FRU image with 0x80 + i and the compressed data with i * 7 + 1, each truncated to a
// byte, so data copied to a wrong offset would not match.
kv::KelvaneContext contextWith(size_t fruLen, size_t gzLen) {
    kv::KelvaneContext ctx;
    for (size_t i = 0; i < fruLen; ++i) ctx.fruImage.push_back(static_cast<uint8_t>(0x80 + i));
    for (size_t i = 0; i < gzLen; ++i) ctx.compressed.push_back(static_cast<uint8_t>(i * 7 + 1));
    return ctx;
}

class SkuBin : public ScratchDir {};

}  // namespace

TEST_F(SkuBin, LayoutOfTheHeaderEntriesAndData) {
    struct Case { size_t fru, gz, gzOffset, total; };
    // FRU data of 88 bytes ends at 344, which rounds up to 384 for the compressed data, and 384 +
    // 1000 = 1384 rounds up to 1408. 72 bytes end at 328, which also rounds to 384. An empty
    // document leaves 384 as the total.
    const Case cases[] = {
        {88, 1000, 384, 1408},  // gap after the FRU image, tail padding
        {128, 64, 384, 448},    // FRU ends on a 64-byte boundary: no gap
        {72, 0, 384, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fru " << c.fru << " gz " << c.gz);
        kv::KelvaneContext ctx = contextWith(c.fru, c.gz);
        // Each test passes a zeroed working buffer of SKUBIN_MAX_SIZE bytes.
        std::vector<uint8_t> image(kv::SKUBIN_MAX_SIZE, 0);
        ASSERT_EQ(kv::generate_skubin(ctx, image.data()), 0);
        std::vector<uint8_t> bin = readFile("SKU.BIN");
        ASSERT_EQ(bin.size(), c.total);

        EXPECT_EQ(std::string(bin.begin(), bin.begin() + 8), "TRESKOVA");
        // The header holds the magic, a byte 3, the total size as 24 bits, a zero 16-bit field and
        // the 16-bit wrapping sum of the first 14 bytes. Bytes 16 to 159 are zero.
        EXPECT_EQ(bin[8], 3);
        EXPECT_EQ(u24(bin, 9), c.total);
        EXPECT_EQ(u16(bin, 12), 0);
        uint16_t sum = 0;
        for (int i = 0; i < 14; ++i) sum = static_cast<uint16_t>(sum + bin[i]);
        EXPECT_EQ(u16(bin, 14), sum);
        for (size_t i = 16; i < 160; ++i) ASSERT_EQ(bin[i], 0) << i;

        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bin[160])), "NVRAM_MAC00.dat");
        // The MAC entry names a file, but its offset, length and checksum are all zero.
        EXPECT_EQ(u24(bin, 160 + 24), 0u);
        EXPECT_EQ(u24(bin, 160 + 27), 0u);
        EXPECT_EQ(u16(bin, 160 + 30), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bin[192])), "NVRAM_FRU00.dat");
        EXPECT_EQ(u24(bin, 192 + 24), 256u);
        EXPECT_EQ(u24(bin, 192 + 27), c.fru);
        // Each entry's checksum is zero_cksum over its own data only.
        EXPECT_EQ(u16(bin, 192 + 30), kv::zero_cksum(ctx.fruImage.data(), c.fru));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bin[224])), "sku.xml.gz");
        EXPECT_EQ(u24(bin, 224 + 24), c.gzOffset);
        EXPECT_EQ(u24(bin, 224 + 27), c.gz);
        EXPECT_EQ(u16(bin, 224 + 30), kv::zero_cksum(ctx.compressed.data(), c.gz));
        // Names are NUL-padded to 24 bytes.
        for (size_t e : {160u, 192u, 224u}) {
            for (size_t i = e + std::strlen(reinterpret_cast<const char*>(&bin[e])); i < e + 24; ++i)
                ASSERT_EQ(bin[i], 0) << i;
        }

        EXPECT_TRUE(std::equal(ctx.fruImage.begin(), ctx.fruImage.end(), bin.begin() + 256));
        // The gap between the FRU data and the compressed data is zero, and so is the padding from
        // its end to the total.
        for (size_t i = 256 + c.fru; i < c.gzOffset; ++i) ASSERT_EQ(bin[i], 0) << i;
        EXPECT_TRUE(std::equal(ctx.compressed.begin(), ctx.compressed.end(),
                               bin.begin() + long(c.gzOffset)));
        for (size_t i = c.gzOffset + c.gz; i < c.total; ++i) ASSERT_EQ(bin[i], 0) << i;
    }
}

TEST_F(SkuBin, LargestImageIsWrittenOneMoreByteIsRefused) {
    std::vector<uint8_t> image(kv::SKUBIN_MAX_SIZE, 0);
    // 72 bytes of FRU data put the compressed data at 384, so 32768 - 384 bytes of it fill the
    // image to exactly 32768.
    kv::KelvaneContext fits = contextWith(72, 32768 - 384);
    ASSERT_EQ(kv::generate_skubin(fits, image.data()), 0);
    EXPECT_EQ(readFile("SKU.BIN").size(), 32768u);
    std::filesystem::remove("SKU.BIN");

    // One byte more gives 32769, which rounds up to the 64-byte multiple 32832 reported in the
    // message; nothing is written.
    kv::KelvaneContext tooBig = contextWith(72, 32768 - 384 + 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(kv::generate_skubin(tooBig, image.data()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error! SKU.BIN is too big (size = 32832\n)");
    EXPECT_FALSE(std::filesystem::exists("SKU.BIN"));
}

TEST_F(SkuBin, ReplacesAnOldImageInsteadOfAppending) {
    writeFile("SKU.BIN", std::string(4096, 'X'));
    kv::KelvaneContext ctx = contextWith(72, 10);
    std::vector<uint8_t> image(kv::SKUBIN_MAX_SIZE, 0);
    ASSERT_EQ(kv::generate_skubin(ctx, image.data()), 0);
    // 10 bytes at 384 end at 394, which rounds to 448. The old 4096 bytes are neither kept nor
    // appended to.
    EXPECT_EQ(readFile("SKU.BIN").size(), 448u);
}

TEST_F(SkuBin, UnwritableDirectoryIsReported) {
    if (geteuid() == 0) {
        // root writes anyway; a directory in its place makes the open fail.
        std::filesystem::create_directory("SKU.BIN");
    } else {
        // A non-root user gets a directory without write permission, so the temporary file cannot
        // be created.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_exec);
    }
    kv::KelvaneContext ctx = contextWith(72, 10);
    std::vector<uint8_t> image(kv::SKUBIN_MAX_SIZE, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(kv::generate_skubin(ctx, image.data()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error! Can't create SKU.BIN");
    // Permissions are restored before the last check and the scratch directory's cleanup; no
    // temporary file may be left behind.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
    EXPECT_FALSE(std::filesystem::exists(kv::SKUBIN_TEMP));
}

// The image is written under its temporary name first: a write that fails
// there leaves neither that file nor SKU.BIN.
TEST_F(SkuBin, FailedWriteLeavesNoFile) {
    // The temporary name is a link to /dev/full, so the write fails for lack of space.
    std::filesystem::create_symlink("/dev/full", kv::SKUBIN_TEMP);
    kv::KelvaneContext ctx = contextWith(72, 10);
    std::vector<uint8_t> image(kv::SKUBIN_MAX_SIZE, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(kv::generate_skubin(ctx, image.data()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error! Can't create SKU.BIN");
    EXPECT_FALSE(std::filesystem::is_symlink(kv::SKUBIN_TEMP));
    EXPECT_TRUE(files().empty());
}

// SKU.BIN is replaced, never rewritten in place: a reader that has the old
// file (here through a second link to it) keeps it whole.
TEST_F(SkuBin, NewImageReplacesTheOldFileWhole) {
    writeFile("earlier", "earlier image");
    std::filesystem::create_hard_link("earlier", "SKU.BIN");
    kv::KelvaneContext ctx = contextWith(72, 10);
    std::vector<uint8_t> image(kv::SKUBIN_MAX_SIZE, 0);
    ASSERT_EQ(kv::generate_skubin(ctx, image.data()), 0);
    // The old contents survive under the other link, so SKU.BIN was replaced by a new file, not
    // overwritten.
    EXPECT_EQ(twtest::readFile("earlier"), "earlier image");
    const std::vector<uint8_t> written = readFile("SKU.BIN");
    ASSERT_GE(written.size(), 8u);
    EXPECT_EQ(std::memcmp(written.data(), "TRESKOVA", 8), 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"SKU.BIN", "earlier"}));
}

TEST(ZeroCksum, IsAPlainWrappingSum) {
    std::vector<uint8_t> b(300, 0xFF);
    // 300 * 255 = 76500 wraps to 10964 in 16 bits. 70000 bytes test a length above 65535, and a
    // length of 0 gives 0.
    EXPECT_EQ(kv::zero_cksum(b.data(), b.size()), static_cast<uint16_t>(300 * 255));
    std::vector<uint8_t> big(70000, 0xFF);
    EXPECT_EQ(kv::zero_cksum(big.data(), big.size()), static_cast<uint16_t>(70000u * 255u));
    EXPECT_EQ(kv::zero_cksum(b.data(), 0), 0);
}
