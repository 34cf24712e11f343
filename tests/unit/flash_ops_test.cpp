/*
 * Checks the flash code's text lines and small decisions against results the tests hold or work
 * out themselves. The line tests pass each row to the formatter under test and to Printf, which
 * uses the C library, and compare bytes and length. The other tests feed tables to
 * FLASH_MinWriteUnit, with a scratch directory in place of sysfs, and to FLASH_EraseFailAction.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "flash/flash_ops.h"
#include "test_files.h"

namespace {

/* The applets' lines must stay byte for byte what these printf formats give. */
std::string Printf(size_t ulSize, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
std::string Printf(size_t ulSize, const char *pszFmt, ...)
{
    // ulSize is the limit being imitated, not the size of szBuf, so it must not exceed
    // FLASH_LINE_MAX. Longer text comes back cut to ulSize - 1 characters.
    char szBuf[FLASH_LINE_MAX] = {0};
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(szBuf, ulSize, pszFmt, ap);
    va_end(ap);
    return szBuf;
}

struct PROGRESS_CASE_S {
    int iMode;
    unsigned long ulCount;
    unsigned long ulTotal;
    unsigned int uiPercent;
};

TEST(FlashLine, ProgressLineMatchesPrintf)
{
    // Indexed by iMode, so the order must follow the values of the FLASH_PROGRESS_ constants.
    static const char *const apszLabel[] = {"Erasing block", "Writing kb", "Verifying kb"};
    // The percentage is printed as given, not worked out from the counts: 7 of 0 with 700 must
    // print "7/0 (700%)". The ordinary rows hold rounded-down values, such as 8 * 100 / 9 = 88.
    const PROGRESS_CASE_S astCase[] = {
        {FLASH_PROGRESS_ERASE, 1, 24, 4},
        {FLASH_PROGRESS_ERASE, 24, 24, 100},
        {FLASH_PROGRESS_WRITE, 0, 9, 0},
        {FLASH_PROGRESS_WRITE, 8, 9, 88},
        {FLASH_PROGRESS_VERIFY, 32760, 32768, 99},
        {FLASH_PROGRESS_VERIFY, 7, 0, 700},
        {FLASH_PROGRESS_WRITE, ULONG_MAX, ULONG_MAX, UINT_MAX},
        {FLASH_PROGRESS_ERASE, 10, 100, 10},
    };
    for (const PROGRESS_CASE_S &stCase : astCase) {
        char szLine[FLASH_LINE_MAX];
        size_t ulLen = FLASH_FormatProgress(szLine, sizeof(szLine), stCase.iMode, stCase.ulCount, stCase.ulTotal,
                                            stCase.uiPercent);
        std::string strWant = Printf(sizeof(szLine), "\r%s: %lu/%lu (%u%%) ", apszLabel[stCase.iMode],
                                     stCase.ulCount, stCase.ulTotal, stCase.uiPercent);
        EXPECT_EQ(std::string(szLine, ulLen), strWant) << stCase.ulCount << "/" << stCase.ulTotal;
        EXPECT_EQ(szLine[ulLen], '\0');
    }
}

struct ERASE_CASE_S {
    uint32_t uiEraseKib;
    uint32_t uiStart;
    unsigned int uiPercent;
};

TEST(FlashLine, EraseAllLineMatchesPrintf)
{
    // The percentage is padded to two columns and the address is bare hex, so 0x10000 with 5
    // percent ends in "@ 10000 -  5% complete."
    const ERASE_CASE_S astCase[] = {
        {128, 0, 0},          {128, 0xc00000, 100}, {64, 0x10000, 5},
        {128, 0x5be0000, 99}, {0, 0, 0},            {UINT32_MAX, UINT32_MAX, 4294},
    };
    for (const ERASE_CASE_S &stCase : astCase) {
        char szLine[FLASH_LINE_MAX];
        size_t ulLen =
            FLASH_FormatEraseAll(szLine, sizeof(szLine), stCase.uiEraseKib, stCase.uiStart, stCase.uiPercent);
        std::string strWant = Printf(sizeof(szLine), "\rErasing %u Kibyte @ %x - %2u%% complete.",
                                     stCase.uiEraseKib, stCase.uiStart, stCase.uiPercent);
        EXPECT_EQ(std::string(szLine, ulLen), strWant) << stCase.uiStart;
    }
}

/* A buffer too short for the line holds its start, terminated, as snprintf's would. */
TEST(FlashLine, ShortBufferCutsTheLine)
{
    // The full line has 31 characters, so these sizes all cut it. Size 1 has room for the
    // terminator alone; size 12 keeps the carriage return and "Writing kb". The returned length is
    // what was stored, unlike snprintf's, which counts the uncut text.
    for (size_t ulSize : {size_t{1}, size_t{2}, size_t{12}, size_t{20}}) {
        char szLine[FLASH_LINE_MAX];
        // With this filler, a missing terminator or a byte written at szLine[ulSize] shows up
        // below.
        memset(szLine, 'x', sizeof(szLine));
        size_t ulLen = FLASH_FormatProgress(szLine, ulSize, FLASH_PROGRESS_WRITE, 12345, 67890, 18);
        EXPECT_EQ(std::string(szLine, ulLen), Printf(ulSize, "\r%s: %lu/%lu (%u%%) ", "Writing kb", 12345ul,
                                                     67890ul, 18u));
        EXPECT_EQ(szLine[ulLen], '\0');
        EXPECT_EQ(szLine[ulSize], 'x');
    }
}

/* flashcp's length rule: a NAND that writes subpages takes lengths the page
 * size does not divide. */
TEST(FlashMinWrite, SubpageFromSysfsElseThePage)
{
    ScratchDir scratch("minwrite");
    ASSERT_FALSE(scratch.Dir().empty());
    struct Case {
        const char *name;
        const char *subpage; /* content of 90:8/subpagesize; nullptr: no such file */
        uint32_t writesize;
        uint32_t unit;
    } cases[] = {
        {"NAND with 512-byte subpages", "512\n", 2048, 512},
        {"NAND without subpage writes", "2048\n", 2048, 2048},
        {"no sysfs entry: the page", nullptr, 2048, 2048},
        {"zero: the page", "0\n", 2048, 2048},
        {"above the page: the page", "4096\n", 2048, 2048},
        {"unreadable number: the page", "many\n", 2048, 2048},
        {"NOR: byte writes", "1\n", 1, 1},
    };
    const std::string strEntry = scratch.Path("90:8");
    ASSERT_EQ(0, mkdir(strEntry.c_str(), 0755));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without the removal, the nullptr row would read the number left by the row before it.
        // The first row has nothing to remove, so the result is ignored.
        std::remove((strEntry + "/subpagesize").c_str());
        if (c.subpage != nullptr) {
            std::ofstream(strEntry + "/subpagesize") << c.subpage;
        }
        // The device number picks the directory 90:8 made above. A value of 512 stands, while 0,
        // 4096 and text that is no number fall back to the page of 2048.
        EXPECT_EQ(c.unit, FLASH_MinWriteUnit(scratch.Dir().c_str(), makedev(90, 8), c.writesize));
        /* another device's entry is not read */
        EXPECT_EQ(c.writesize, FLASH_MinWriteUnit(scratch.Dir().c_str(), makedev(90, 10), c.writesize));
    }
}

TEST(FlashEraseFail, OnlyAnIoErrorOnNandMarksTheBlockBad)
{
    // Both conditions must hold for a block to be marked: EIO on NOR ends in DIE just as EINVAL on
    // NAND does.
    struct Case {
        bool nand;
        int err;
        int action;
    } cases[] = {
        {true, EIO, FLASH_ERASE_FAIL_MARK_BAD},
        {true, EINVAL, FLASH_ERASE_FAIL_DIE},  /* a request the driver refuses: not the block's fault */
        {true, EROFS, FLASH_ERASE_FAIL_DIE},
        {false, EIO, FLASH_ERASE_FAIL_DIE},    /* NOR has no bad blocks to mark */
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.action, FLASH_EraseFailAction(c.nand, c.err)) << c.nand << " " << strerror(c.err);
    }
}

}  // namespace
