/*
 * Checks the package CRC and the pass that computes it together with the SHA-256 digest. The
 * byte-table form is the reference: the faster forms, chained calls, shifted pieces and threaded
 * scans are compared with it over seeded random data, so a failure can be repeated. Later tests
 * write packages to a scratch directory and go through the file-level checks, where bytes before
 * offset 4096 do not count towards the CRC. The last test also reads the log to see which check
 * ran and in what order.
 */
#include <gtest/gtest.h>

#include "common/update_log.h"
#include "package/package.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

// The expected value is the published check value of CRC-32/MPEG-2: start register all ones, no
// bit reflection and no final inversion. The length 9 leaves out the string's terminator, and a
// length of 0 returns the register unchanged.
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
    // Large enough for the longest case: 299000 bytes from start 15 end at 299015.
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
            // Lengths divisible by three use the usual start value, the others a value from the
            // seeded generator, so a form that works only from all ones is caught.
            uint32_t uiReg = (uiLen % 3 == 0) ? 0xFFFFFFFFu : (uint32_t)gen();
            uint32_t uiRef = UPDATE_CrcCalcBytewise(&data[uiStart], uiLen, uiReg);
            ASSERT_EQ(UPDATE_CrcCalcSliced(&data[uiStart], uiLen, uiReg), uiRef) << "len " << uiLen << " at " << uiStart;
            ASSERT_EQ(UPDATE_CrcCalc(&data[uiStart], uiLen, uiReg), uiRef) << "len " << uiLen << " at " << uiStart;
        }
    }
    /* Chained calls equal one call over the whole buffer. */
    uint32_t uiChained = UPDATE_CrcCalc(&data[0], 100000, 0xFFFFFFFFu);
    // Seven bytes put the next piece at the odd offset 100007; the three lengths 100000, 7 and
    // 199993 add up to the 300000 of the single call.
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
    EXPECT_EQ(pkgtest::CheckCrc(uiExpect, dir.Path("p").c_str()), 0);

    Bytes head = pkg;
    // One byte well inside the head and the last byte before the data region: changing either must
    // not change the result.
    head[100] ^= 0x55;
    head[4095] ^= 0x55;
    WriteFile(dir.Path("head_changed"), head);
    EXPECT_EQ(pkgtest::CheckCrc(uiExpect, dir.Path("head_changed").c_str()), 0);

    Bytes data = pkg;
    // One flipped bit, which a CRC is certain to notice, at file offset 304096 and so past the
    // first 262144-byte block.
    data[4096 + 300000] ^= 0x01;
    WriteFile(dir.Path("data_changed"), data);
    EXPECT_EQ(pkgtest::CheckCrc(uiExpect, dir.Path("data_changed").c_str()), -1);

    // Files that end at or before offset 4096 have no data to count, so the register keeps its
    // start value and that value is what matches.
    WriteFile(dir.Path("exact4096"), Bytes(4096, 0xAB));
    WriteFile(dir.Path("short"), Bytes(100, 0xAB));
    EXPECT_EQ(pkgtest::CheckCrc(0xFFFFFFFFu, dir.Path("exact4096").c_str()), 0);
    EXPECT_EQ(pkgtest::CheckCrc(0xFFFFFFFFu, dir.Path("short").c_str()), 0);
    // A file that cannot be opened is told apart from a mismatch: -3, not -1.
    EXPECT_EQ(pkgtest::CheckCrc(0xFFFFFFFFu, dir.Path("absent").c_str()), -3);
}

TEST(PackageCrc, CountCrcOfOpenFile)
{
    Scratch dir;
    // 528401 bytes: two full 262144-byte blocks and a third of 4113, so the count has to handle a
    // short last block.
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

namespace {

/* Pieces taken apart combine into the CRC of the whole, for every split the
 * parallel pass can make (block edges, the data region's start, odd tails). */
TEST(PackageCrc, ShiftCombinesPieces)
{
    Bytes data = RandomBytes(600000, 31);
    const size_t auiSplits[] = {0, 1, 15, 16, 17, 4096, 262144, 262145, 599999, 600000};
    for (size_t uiSplit : auiSplits) {
        // The head starts from the real start value and the tail from zero. As the CRC is linear
        // under XOR, moving the head's register past the tail's length and XORing the tail's gives
        // the CRC of the whole. A split at 0 leaves the bare start value as the head; a split at
        // 600000 leaves a tail of 0 and a shift by nothing.
        uint32_t uiHead = UPDATE_CrcCalcBytewise(&data[0], uiSplit, 0xFFFFFFFFu);
        uint32_t uiTail = UPDATE_CrcCalcBytewise(&data[uiSplit], data.size() - uiSplit, 0);
        EXPECT_EQ(UPDATE_CrcShift(uiHead, data.size() - uiSplit) ^ uiTail,
                  UPDATE_CrcCalcBytewise(&data[0], data.size(), 0xFFFFFFFFu))
            << "split at " << uiSplit;
    }
    /* Moving past zero bytes is what the byte table does with zero bytes,
     * and lengths beyond 4 GiB compose. */
    Bytes zeros(70000, 0);
    EXPECT_EQ(UPDATE_CrcShift(0x12345678u, zeros.size()), UPDATE_CrcCalcBytewise(zeros.data(), zeros.size(), 0x12345678u));
    EXPECT_EQ(UPDATE_CrcShift(0x12345678u, 0), 0x12345678u);
    // 8589946937 bytes is too long to run through the byte table here, so the shift is compared
    // with itself: two moves in a row must equal one move by the sum.
    const uint64_t ulBig = (1ull << 33) + 12345;
    EXPECT_EQ(UPDATE_CrcShift(UPDATE_CrcShift(0xCAFEF00Du, ulBig), 70000),
              UPDATE_CrcShift(0xCAFEF00Du, ulBig + 70000));
}

/* One pass for both checks: the CRC and the digest do not depend on the
 * thread count, the sizes around the data region and the block edges, or on
 * whether the other part is computed alongside. */
TEST(PackageCrc, ScanAgreesWithSeparatePasses)
{
    Scratch dir;
    // The first two sizes have no data region, 4097 has one byte of it, and the last, 786449, ends
    // 17 bytes into a fourth block.
    const size_t auiSizes[] = {100, 4096, 4097, 262144, 262144 + 4096, 3 * 262144 + 17};
    for (size_t uiSize : auiSizes) {
        Bytes pkg = RandomBytes(uiSize, (uint32_t)uiSize);
        WriteFile(dir.Path("p"), pkg);
        uint32_t uiRef = (uiSize > 4096) ? UPDATE_CrcCalcBytewise(&pkg[4096], uiSize - 4096, 0xFFFFFFFFu)
                                         : 0xFFFFFFFFu;
        int fd = open(dir.Path("p").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        unsigned char aucOne[32];
        // One thread and no CRC asked gives the digest the other scans are held to. The same
        // descriptor then serves each scan without a seek between them, so a scan must not depend
        // on where the last one left the file position.
        ASSERT_EQ(UPDATE_ScanPackage(fd, NULL, aucOne, 1), 0);
        const unsigned int auiThreads[] = {1, 2, 3, 0};
        for (unsigned int uiThreads : auiThreads) {
            uint32_t uiCrc = 0;
            unsigned char aucBoth[32];
            ASSERT_EQ(UPDATE_ScanPackage(fd, &uiCrc, aucBoth, uiThreads), 0);
            EXPECT_EQ(uiCrc, uiRef) << uiSize << " bytes, " << uiThreads << " threads";
            EXPECT_EQ(memcmp(aucBoth, aucOne, 32), 0) << uiSize << " bytes, " << uiThreads << " threads";
            // Cleared so that a scan which leaves the output alone cannot pass on the previous
            // scan's value.
            uiCrc = 0;
            ASSERT_EQ(UPDATE_ScanPackage(fd, &uiCrc, NULL, uiThreads), 0);
            EXPECT_EQ(uiCrc, uiRef) << uiSize << " bytes, " << uiThreads << " threads, CRC only";
        }
        close(fd);
    }
}

/* The combined check reports as the two checks would one after the other. */
TEST(PackageCrc, CombinedCheckStopsWhereSeparateChecksWould)
{
    Scratch dir;
    std::string strLog = dir.Path("update.log");
    ASSERT_EQ(UPDATE_LogOpen(strLog.c_str()), 0);
    Bytes pkg = RandomBytes(300000, 41);
    WriteFile(dir.Path("p"), pkg);
    uint32_t uiCrc = UPDATE_CrcCalcBytewise(&pkg[4096], pkg.size() - 4096, 0xFFFFFFFFu);
    uint32_t uiWrongCrc = uiCrc ^ 1u;
    unsigned char aucDigest[32];
    int fd = open(dir.Path("p").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(UPDATE_ScanPackage(fd, nullptr, aucDigest, 1), 0);
    close(fd);
    unsigned char aucWrong[32];
    memcpy(aucWrong, aucDigest, 32);
    // Only the last byte differs, so the comparison has to reach it to fail.
    aucWrong[31] ^= 1;

    // One call of the combined check and its outcome. A null CRC or digest pointer means that
    // check is not asked for, and its result is then expected to be 0.
    struct Case {
        const char *pszName;
        const char *pszFile;
        const uint32_t *puiCrc;
        const unsigned char *pucDigest;
        int iCrcRet;
        int iSigRet;
        bool bCrcLogged; /* the counted CRC is logged */
        bool bDigestLogged;
    };
    // An error is charged to the first check asked for: an absent file gives -3 for the CRC, or
    // for the digest when the CRC is skipped. In "CRC fails first" the digest is wrong too, yet
    // its result stays 0 because that check is not reached.
    const Case astCases[] = {
        {"both pass", "p", &uiCrc, aucDigest, 0, 0, true, true},
        {"CRC fails first", "p", &uiWrongCrc, aucWrong, -1, 0, true, false},
        {"digest fails", "p", &uiCrc, aucWrong, 0, -1, true, true},
        {"CRC skipped", "p", NULL, aucDigest, 0, 0, false, true},
        {"digest skipped", "p", &uiCrc, NULL, 0, 0, true, false},
        {"absent, CRC asked", "absent", &uiCrc, aucDigest, -3, 0, false, false},
        {"absent, digest only", "absent", NULL, aucDigest, 0, -3, false, false},
        {"unreadable, CRC asked", "d", &uiCrc, aucDigest, -1, 0, false, false},
        {"unreadable, digest only", "d", NULL, aucDigest, 0, -1, false, true},
    };
    // A directory opens for reading but its reads fail, which reaches the read error path without
    // needing a damaged file.
    ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0755), 0);
    for (const Case &c : astCases) {
        // Empties the log so that the searches below find lines of this row alone.
        ASSERT_EQ(truncate(strLog.c_str(), 0), 0);
        // 99 is no expected result, so a result the check forgot to set shows up.
        int iCrcRet = 99;
        int iSigRet = 99;
        UPDATE_LogEndLine(); /* each row as a fresh run */
        testing::internal::CaptureStdout();
        pkgtest::CheckPackage(dir.Path(c.pszFile).c_str(), c.puiCrc, c.pucDigest, &iCrcRet, &iSigRet);
        /* A read error is printed once, whichever checks were asked. */
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  strcmp(c.pszFile, "d") == 0 ? "read head file failed!" : "")
            << c.pszName;
        EXPECT_EQ(iCrcRet, c.iCrcRet) << c.pszName;
        EXPECT_EQ(iSigRet, c.iSigRet) << c.pszName;
        std::string strText = ReadWhole(strLog);
        EXPECT_EQ(strText.find("start check sha256!") != std::string::npos, c.bDigestLogged) << c.pszName;
        size_t uiCrcLine = strText.find("Read head crc: ");
        EXPECT_EQ(uiCrcLine != std::string::npos, c.bCrcLogged) << c.pszName;
        if (c.bCrcLogged) {
            // The CRC line comes before the digest line. When the digest was not logged, find()
            // gives npos, the largest size_t, and the comparison still holds.
            EXPECT_LT(uiCrcLine, strText.find("start check sha256!")) << c.pszName;
        }
    }
    UPDATE_LogClose();
}

}  // namespace
