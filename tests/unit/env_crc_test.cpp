#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <zlib.h>

#include "env/env_crc.h"

namespace {

uint32_t ZlibCrc(uint32_t uiCrc, const unsigned char *puc, size_t uiLen)
{
    return static_cast<uint32_t>(crc32(uiCrc, puc, static_cast<uInt>(uiLen)));
}

TEST(EnvCrc, CheckValue)
{
    const unsigned char auc[] = "123456789";
    EXPECT_EQ(Crc32(0, auc, 9), 0xCBF43926u);
}

TEST(EnvCrc, EmptyOrNegativeLengthKeepsTheValue)
{
    const unsigned char auc[4] = {1, 2, 3, 4};
    for (uint32_t uiCrc : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Crc32(uiCrc, auc, 0), uiCrc);
        EXPECT_EQ(Crc32(uiCrc, auc, -1), uiCrc);
    }
}

/* Every start alignment and the lengths around the word loop's edges, with
 * fresh and running values, against zlib. */
TEST(EnvCrc, MatchesZlibForLengthsAlignmentsAndRunningValues)
{
    std::mt19937 gen(11);
    std::vector<unsigned char> data(1 << 20);
    for (unsigned char &uc : data) {
        uc = static_cast<unsigned char>(gen());
    }
    std::vector<size_t> vecLens;
    for (size_t n = 0; n <= 40; n++) {
        vecLens.push_back(n);
    }
    for (int i = 0; i < 60; i++) {
        // The 16 bytes held back keep every range inside the buffer, since a start of up to 7 is
        // added to the length below.
        vecLens.push_back(gen() % (data.size() - 16));
    }
    // These are the two environment block sizes less the four bytes of the seal word, the lengths
    // a block seal sums.
    vecLens.push_back(0x20000 - 4);
    vecLens.push_back(0x80000 - 4);
    for (size_t uiLen : vecLens) {
        for (size_t uiStart = 0; uiStart < 8; uiStart++) {
            // Even lengths start from 0, odd ones from a random running value.
            uint32_t uiSeed = (uiLen % 2 == 0) ? 0u : static_cast<uint32_t>(gen());
            ASSERT_EQ(Crc32(uiSeed, &data[uiStart], static_cast<int>(uiLen)),
                      ZlibCrc(uiSeed, &data[uiStart], uiLen))
                << "len " << uiLen << " at " << uiStart << " seed " << uiSeed;
        }
    }
}

TEST(EnvCrc, ChainedCallsEqualOneCall)
{
    std::mt19937 gen(12);
    std::vector<unsigned char> data(100003);
    for (unsigned char &uc : data) {
        uc = static_cast<unsigned char>(gen());
    }
    // The cut {0, 1} makes the first piece empty, and {99999, 100002} leaves one byte for the
    // last.
    const int aiCuts[][2] = {{0, 1}, {1, 2}, {3, 7}, {4096, 50001}, {99999, 100002}};
    for (const auto &cut : aiCuts) {
        uint32_t uiCrc = Crc32(0, data.data(), cut[0]);
        uiCrc = Crc32(uiCrc, data.data() + cut[0], cut[1] - cut[0]);
        uiCrc = Crc32(uiCrc, data.data() + cut[1], static_cast<int>(data.size()) - cut[1]);
        EXPECT_EQ(uiCrc, ZlibCrc(0, data.data(), data.size())) << cut[0] << "/" << cut[1];
    }
}

}  // namespace
