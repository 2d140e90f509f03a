/*
 * Lays out the SKU.BIN image in a caller's buffer and then writes it to disk. The image holds a
 * 256-byte header with a three-entry table, then the FRU image, then the compressed SKU document,
 * each starting on a 64-byte boundary. build_skubin only lays the bytes out and gives the total
 * size. generate_skubin calls it and writes that many bytes to a temporary file, which is renamed
 * to SKU.BIN only after every step has succeeded.
 */
#include "SkuBin.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kv {

namespace {

// The table starts at byte 160 and holds three 32-byte entries, so it ends at 160 + 3 * 32 = 256,
// exactly filling the header.
constexpr size_t ENTRY_TABLE = 160;
constexpr size_t ENTRY_SIZE = 32;

// Example: 356 rounds up to 384, and 384 stays 384.
size_t roundUp64(size_t n) { return (n + 63) & ~size_t(63); }

// Little-endian, three bytes. The sizes are capped at SKUBIN_MAX_SIZE (32768), so they always fit
// in 24 bits.
void putU24(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Each entry holds the name at bytes 0-23, a 24-bit offset at 24, a 24-bit size at 27 and a 16-bit
// sum at 30. Header byte 8 is rewritten on each call, so after the third call it holds the count,
// 3.
void writeEntry(uint8_t* image, int index, const char* name, size_t offset, size_t size,
                uint16_t sum) {
    uint8_t* e = image + ENTRY_TABLE + ENTRY_SIZE * static_cast<size_t>(index);
    std::memcpy(e, name, std::strlen(name));
    putU24(e + 24, offset);
    putU24(e + 27, size);
    putU16(e + 30, sum);
    image[8] = static_cast<uint8_t>(index + 1);
}

}  // namespace

uint16_t zero_cksum(const uint8_t* bytes, size_t count) {
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + bytes[i]);
    return sum;
}

bool build_skubin(const KelvaneContext& ctx, uint8_t* image, size_t* total) {
    const size_t fruLen = ctx.fruImage.size();
    const size_t gzLen = ctx.compressed.size();
    // Example: a 100-byte FRU image gives roundUp64(356) = 384. With 1000 compressed bytes the
    // total is roundUp64(1384) = 1408.
    const size_t gzOffset = roundUp64(SKUBIN_HEADER_SIZE + fruLen);
    *total = roundUp64(gzOffset + gzLen);
    if (*total > SKUBIN_MAX_SIZE) return false;

    std::memset(image, 0, *total);  // header, gaps and tail padding
    std::memcpy(image, "TRESKOVA", 8);
    writeEntry(image, 0, "NVRAM_MAC00.dat", 0, 0, 0);
    if (fruLen) std::memcpy(image + SKUBIN_HEADER_SIZE, ctx.fruImage.data(), fruLen);
    writeEntry(image, 1, "NVRAM_FRU00.dat", SKUBIN_HEADER_SIZE, fruLen,
               zero_cksum(ctx.fruImage.data(), fruLen));
    if (gzLen) std::memcpy(image + gzOffset, ctx.compressed.data(), gzLen);
    writeEntry(image, 2, "sku.xml.gz", gzOffset, gzLen,
               zero_cksum(ctx.compressed.data(), gzLen));
    putU24(image + 9, *total);
    // The checksum covers header bytes 0-15, and that includes its own slot at 14-15. The slot is
    // still zero from the memset when the sum is taken.
    putU16(image + 14, zero_cksum(image, 16));
    return true;
}

int generate_skubin(const KelvaneContext& ctx, uint8_t* image) {
    size_t total = 0;
    if (!build_skubin(ctx, image, &total)) {
        std::printf("Error! SKU.BIN is too big (size = %d\n)", static_cast<int>(total));
        return 1;
    }
    // Complete and on disk before it takes the name a station reads.
    std::FILE* f = std::fopen(SKUBIN_TEMP, "wb");
    if (!f) {
        std::printf("Error! Can't create SKU.BIN");
        return 1;
    }
    // Each later step puts the call before `&& ok`. Because of that ordering, fflush, fsync and
    // fclose still run after an earlier failure, and the stream is always closed.
    bool ok = std::fwrite(image, 1, total, f) == total;
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = (std::fclose(f) == 0) && ok;
    // The rename runs only when the data is known to be on disk. A failed write therefore never
    // replaces an existing SKU.BIN.
    ok = ok && std::rename(SKUBIN_TEMP, "SKU.BIN") == 0;
    if (!ok) {
        // Removing the temporary file means a failed run leaves no partial image behind.
        std::remove(SKUBIN_TEMP);
        std::printf("Error! Can't create SKU.BIN");
        return 1;
    }
    return 0;
}

}  // namespace kv
