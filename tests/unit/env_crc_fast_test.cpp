#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "env/env_crc.h"
#include "env/env_crc_fast.h"

namespace {

#if defined(__aarch64__)
/* The CRC32-instruction form against the table form: every length up to a
 * few words past the 8-byte steps, every start within a word, continuation
 * from any value; and Crc32 itself takes it where the processor has it. */
TEST(EnvCrcFast, InstructionsMatchTable)
{
    if (!UPDATE_Crc32DetectArm()) {
        GTEST_SKIP() << "no CRC32 instructions on this processor";
    }
    std::mt19937 gen(17);
    std::vector<unsigned char> data(70000);
    for (unsigned char &uc : data) {
        uc = static_cast<unsigned char>(gen());
    }
    std::vector<size_t> vecLens;
    for (size_t n = 1; n <= 80; n++) {
        vecLens.push_back(n);
    }
    vecLens.insert(vecLens.end(), {511, 512, 4096, 65536, 69992});
    for (size_t uiLen : vecLens) {
        for (size_t uiStart = 0; uiStart < 8; uiStart++) {
            uint32_t uiCrc = (uiLen % 2 == 0) ? 0u : static_cast<uint32_t>(gen());
            uint32_t uiRef = Crc32Portable(uiCrc, &data[uiStart], static_cast<int>(uiLen));
            ASSERT_EQ(UPDATE_Crc32Arm(uiCrc, &data[uiStart], uiLen), uiRef) << "len " << uiLen << " at " << uiStart;
            ASSERT_EQ(Crc32(uiCrc, &data[uiStart], static_cast<int>(uiLen)), uiRef) << "len " << uiLen << " at " << uiStart;
        }
    }
    EXPECT_EQ(Crc32(0, nullptr, 5), 0u);
    EXPECT_EQ(Crc32(0x1234u, &data[0], 0), 0x1234u);
}
#endif

}  // namespace
