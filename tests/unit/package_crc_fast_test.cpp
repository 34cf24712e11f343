#include <gtest/gtest.h>

#include "package/package.h"
#include "package/package_crc_fast.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

#if defined(__aarch64__)
/* The PMULL fold against the byte table directly, so that it stays checked
 * even if the dispatch in front of it changed: every length class around the
 * 64- and 16-byte fold steps, odd starts, any incoming register. */
TEST(PackageCrcFast, PmullMatchesByteTable)
{
    if (!UPDATE_CrcDetectPmull()) {
        GTEST_SKIP() << "no PMULL on this processor";
    }
    Bytes data = RandomBytes(70000, 11);
    const size_t auiLens[] = {64, 65, 79, 80, 81, 127, 128, 129, 143, 144, 191, 192, 255, 256, 4096, 65536, 69983};
    const uint32_t auiRegs[] = {0xFFFFFFFFu, 0u, 0x80000001u, 0x12345678u};
    for (size_t uiLen : auiLens) {
        for (size_t uiStart : {0u, 1u, 7u, 15u}) {
            for (uint32_t uiReg : auiRegs) {
                ASSERT_EQ(UPDATE_CrcCalcPmull(&data[uiStart], uiLen, uiReg),
                          UPDATE_CrcCalcBytewise(&data[uiStart], uiLen, uiReg))
                    << "len " << uiLen << " at " << uiStart << " register " << uiReg;
            }
        }
    }
    EXPECT_EQ(1, UPDATE_CrcHasClmul());
}
#endif

}  // namespace
