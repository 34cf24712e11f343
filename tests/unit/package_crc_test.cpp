#include <gtest/gtest.h>

#include "package/package.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

TEST(PackageCrc, CheckValueOfAllForms)
{
    const unsigned char auc[] = "123456789";
    EXPECT_EQ(UPDATE_CrcCalcBytewise(auc, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_CrcCalcSliced(auc, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_CrcCalc(auc, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_CrcCalc(auc, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

/* The fast forms must agree with the byte table for every length, start
 * alignment and incoming register, including the fold boundaries. */
TEST(PackageCrc, FastFormsMatchByteTable)
{
    Bytes data = RandomBytes(300000, 3);
    std::mt19937 gen(5);
    std::vector<size_t> vecLens;
    for (size_t n = 0; n <= 300; n++) {
        vecLens.push_back(n);
    }
    const size_t auiBig[] = {1023, 1024, 1025, 4095, 65536, 262143, 262144, 299000};
    vecLens.insert(vecLens.end(), std::begin(auiBig), std::end(auiBig));
    for (size_t uiLen : vecLens) {
        for (size_t uiStart = 0; uiStart < 16; uiStart++) {
            uint32_t uiReg = (uiLen % 3 == 0) ? 0xFFFFFFFFu : (uint32_t)gen();
            uint32_t uiRef = UPDATE_CrcCalcBytewise(&data[uiStart], uiLen, uiReg);
            ASSERT_EQ(UPDATE_CrcCalcSliced(&data[uiStart], uiLen, uiReg), uiRef) << "len " << uiLen << " at " << uiStart;
            ASSERT_EQ(UPDATE_CrcCalc(&data[uiStart], uiLen, uiReg), uiRef) << "len " << uiLen << " at " << uiStart;
        }
    }
    /* Chained calls equal one call over the whole buffer. */
    uint32_t uiChained = UPDATE_CrcCalc(&data[0], 100000, 0xFFFFFFFFu);
    uiChained = UPDATE_CrcCalc(&data[100000], 7, uiChained);
    uiChained = UPDATE_CrcCalc(&data[100007], 200000 - 7, uiChained);
    EXPECT_EQ(uiChained, UPDATE_CrcCalcBytewise(&data[0], 300000, 0xFFFFFFFFu));
    if (!UPDATE_CrcHasClmul()) {
        std::cout << "note: no carry-less multiply on this CPU, sliced path only\n";
    }
}

TEST(PackageCrc, CheckCoversDataRegionOnly)
{
    Scratch dir;
    Bytes pkg = MakePackage("h", "c", {{0, RandomBytes(500000, 9)}}, 1);
    uint32_t uiExpect = UPDATE_CrcCalcBytewise(&pkg[4096], pkg.size() - 4096, 0xFFFFFFFFu);
    WriteFile(dir.Path("p"), pkg);
    EXPECT_EQ(UPDATE_CheckCrc(uiExpect, dir.Path("p").c_str()), 0);

    Bytes head = pkg;
    head[100] ^= 0x55;
    head[4095] ^= 0x55;
    WriteFile(dir.Path("head_changed"), head);
    EXPECT_EQ(UPDATE_CheckCrc(uiExpect, dir.Path("head_changed").c_str()), 0);

    Bytes data = pkg;
    data[4096 + 300000] ^= 0x01;
    WriteFile(dir.Path("data_changed"), data);
    EXPECT_EQ(UPDATE_CheckCrc(uiExpect, dir.Path("data_changed").c_str()), -1);

    WriteFile(dir.Path("exact4096"), Bytes(4096, 0xAB));
    WriteFile(dir.Path("short"), Bytes(100, 0xAB));
    EXPECT_EQ(UPDATE_CheckCrc(0xFFFFFFFFu, dir.Path("exact4096").c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(0xFFFFFFFFu, dir.Path("short").c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(0xFFFFFFFFu, dir.Path("absent").c_str()), -3);
}

TEST(PackageCrc, CountCrcOfOpenFile)
{
    Scratch dir;
    Bytes pkg = RandomBytes(4096 + 262144 * 2 + 17, 21);
    WriteFile(dir.Path("p"), pkg);
    int fd = open(dir.Path("p").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t uiCrc = 0;
    EXPECT_EQ(UPDATE_CountCrc(fd, &uiCrc), 0);
    close(fd);
    EXPECT_EQ(uiCrc, UPDATE_CrcCalcBytewise(&pkg[4096], pkg.size() - 4096, 0xFFFFFFFFu));
}

}  // namespace
