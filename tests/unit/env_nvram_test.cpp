#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/update_log.h"
#include "env/nvram.h"
#include "test_files.h"

namespace {

TEST(EnvNvram, RecordLayoutIsTheDriversOwn)
{
    // The three numbers leave no padding: a 64-byte name followed by a 5120-byte value makes 5184.
    // Moving or resizing a field changes what the driver reads.
    EXPECT_EQ(offsetof(NVRAM_ITEM_S, szName), 0u);
    EXPECT_EQ(offsetof(NVRAM_ITEM_S, szValue), 64u);
    EXPECT_EQ(sizeof(NVRAM_ITEM_S), 5184u);
}

TEST(EnvNvram, FillKeepsValuesWithinTheField)
{
    struct Case {
        const char *pszName;
        size_t uiValueLen;
        size_t uiStoredLen; /* length read back from the record */
    };
    const Case astCases[] = {
        {"empty value", 0, 0},
        {"one byte", 1, 1},
        {"room for the NUL", 5119, 5119},
        {"exactly the field, no NUL", 5120, 5120},
        {"longer than the field", 7000, 5120},
    };
    for (const Case &c : astCases) {
        std::string strValue(c.uiValueLen, 'v');
        NVRAM_ITEM_S stItem;
        // The record starts full of 0x5A, so a byte the fill did not write shows up in the loops
        // below. On fresh stack memory a missed byte could happen to be zero.
        memset(&stItem, 0x5A, sizeof(stItem));
        ASSERT_EQ(UPDATE_FillNvramItem(&stItem, "CfgInfo", strValue.c_str()), 0) << c.pszName;
        EXPECT_STREQ(stItem.szName, "CfgInfo") << c.pszName;
        EXPECT_EQ(UPDATE_NvramValueLen(&stItem), c.uiStoredLen) << c.pszName;
        // The length is passed explicitly because at 5120 bytes the field holds no NUL, and
        // building the string from the pointer alone would read past the record. For the 7000-byte
        // value both sides come down to the first 5120 bytes.
        EXPECT_EQ(std::string(stItem.szValue, UPDATE_NvramValueLen(&stItem)), strValue.substr(0, c.uiStoredLen))
            << c.pszName;
        /* Nothing of the old record is left behind the name or the value. */
        for (size_t i = strlen(stItem.szName); i < NVRAM_NAME_LEN; i++) {
            ASSERT_EQ(stItem.szName[i], '\0') << c.pszName << " name byte " << i;
        }
        for (size_t i = c.uiStoredLen; i < NVRAM_VALUE_LEN; i++) {
            ASSERT_EQ(stItem.szValue[i], '\0') << c.pszName << " value byte " << i;
        }
    }
}

TEST(EnvNvram, FillRefusesANameThatWouldBeCut)
{
    NVRAM_ITEM_S stItem;
    // 63 characters and the NUL fill the 64-byte name field exactly. The null value given with it
    // is accepted and stored as an empty one.
    std::string strFits(63, 'n');
    ASSERT_EQ(UPDATE_FillNvramItem(&stItem, strFits.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(stItem.szName), strFits);
    EXPECT_EQ(UPDATE_NvramValueLen(&stItem), 0u);

    std::string strLong(64, 'n');
    // Dirtying the record again shows that a refused fill still empties both fields, so a caller
    // that ignores the -1 does not send the previous item.
    memset(&stItem, 0x5A, sizeof(stItem));
    EXPECT_EQ(UPDATE_FillNvramItem(&stItem, strLong.c_str(), "x"), -1);
    EXPECT_EQ(stItem.szName[0], '\0');
    EXPECT_EQ(stItem.szValue[0], '\0');
    EXPECT_EQ(UPDATE_FillNvramItem(&stItem, nullptr, "x"), -1);
}

/* The device's failures as the caller sees them; the board's device covers
 * the requests themselves. */
TEST(EnvNvram, DeviceFailuresAreReportedWithResultMinusOne)
{
    LoggedScratch dir("envnv");
    ASSERT_TRUE(dir.Ready());
    const std::string &strLog = dir.LogPath();
    std::string strMissing = dir.Path("hal_nvram");
    std::string strPlain = dir.Path("plain");
    { std::ofstream(strPlain) << "not a device"; }

    NVRAM_ITEM_S stItem;
    std::string strValue(NVRAM_VALUE_LEN, 'w'); /* a full field: no NUL to stop at */
    ASSERT_EQ(UPDATE_FillNvramItem(&stItem, "ManuInfo", strValue.c_str()), 0);

    struct Case {
        const char *pszName;
        const std::string *pstrDevice;
        bool bStore;
        std::string strMessage;
    };
    /* A request on a plain file fails with ENOTTY from the kernel; qemu-user,
     * which does not pass unknown requests on, answers ENOSYS. */
    const std::string strRefused = std::string("errno(") + strerror(ENOTTY) + ")";
    // Both error texts are built with strerror, so the comparison follows the C library in use
    // instead of a fixed wording.
    const std::string strEmulated = std::string("errno(") + strerror(ENOSYS) + ")";
    const Case astCases[] = {
        {"store, no device", &strMissing, true, "open " + strMissing + "\n"},
        {"fetch, no device", &strMissing, false, "open " + strMissing + "\n"},
        {"store refused", &strPlain, true, "Failed to set nvram value(" + strValue + ") of ManuInfo, " + strRefused + "\n"},
        {"fetch refused", &strPlain, false, "Failed to get nvram value of ManuInfo, " + strRefused + "\n"},
    };
    for (const Case &c : astCases) {
        // The log is emptied before each case; otherwise the tag searched for at the end of the
        // loop could have been left by an earlier case.
        ASSERT_EQ(truncate(strLog.c_str(), 0), 0);
        testing::internal::CaptureStdout();
        int iRet = c.bStore ? SetNvramValue(c.pstrDevice->c_str(), &stItem)
                            : GetNvramValue(c.pstrDevice->c_str(), &stItem);
        std::string strOut = testing::internal::GetCapturedStdout();
        // The emulator's answer is rewritten to the kernel's before comparing, so one expected
        // message serves both environments.
        size_t uiAt = strOut.find(strEmulated);
        if (uiAt != std::string::npos) {
            strOut.replace(uiAt, strEmulated.size(), strRefused);
        }
        EXPECT_EQ(iRet, -1) << c.pszName;
        EXPECT_EQ(strOut, c.strMessage) << c.pszName;
        EXPECT_NE(ReadWhole(strLog).find("[update_nvram "), std::string::npos) << c.pszName;
    }
    // Two requests, one of them a store, were made on this file, and neither may have turned into
    // an ordinary write.
    EXPECT_EQ(ReadWhole(strPlain), "not a device");
}

/* The in-progress record is asked for on every run: a failing device is
 * logged, not shown, and never taken as a record. */
TEST(EnvNvram, InProgressRecordOnAFailingDevice)
{
    LoggedScratch dir("envnvip");
    ASSERT_TRUE(dir.Ready());
    std::string strMissing = dir.Path("hal_nvram");
    std::string strPlain = dir.Path("plain");
    { std::ofstream(strPlain) << "not a device"; }
    for (const std::string *pstrDevice : {&strMissing, &strPlain}) {
        // The old text in the buffer must be gone after the failure, or a caller could take it for
        // a record of an interrupted update.
        char szOut[16] = "stale";
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_GetInProgress(pstrDevice->c_str(), szOut, sizeof(szOut)), -1) << *pstrDevice;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << *pstrDevice;
        EXPECT_STREQ(szOut, "") << *pstrDevice;
        testing::internal::CaptureStdout();
        // Unlike the query above, failing to store the record must be visible on stdout; only the
        // presence of some text is checked, not its wording.
        EXPECT_EQ(UPDATE_SetInProgress(pstrDevice->c_str(), "B0129P31$Q$1"), -1) << *pstrDevice;
        EXPECT_NE(testing::internal::GetCapturedStdout(), "") << *pstrDevice;
    }
    // The missing path fails at open, so this line of the log comes from the request refused by
    // the plain file.
    EXPECT_NE(ReadWhole(dir.LogPath()).find("Failed to get nvram value of UpdateInProgress"), std::string::npos);
    EXPECT_EQ(ReadWhole(strPlain), "not a device");
}

}  // namespace

namespace {

/* The board's nvram device, reached only when the system suite runs this
 * binary on the board with the device named here. */
const char *BoardNvram()
{
    // The result is null when the variable is unset, and the tests below take that as the sign to
    // skip.
    return getenv("UPDATE_TEST_NVRAM_DEVICE");
}

TEST(EnvNvramDevice, StoreAndFetch)
{
    const char *pszDevice = BoardNvram();
    if (pszDevice == nullptr) {
        GTEST_SKIP() << "needs the board's nvram device";
    }
    struct Case {
        const char *pszName;
        std::string strValue;
    };
    const Case astCases[] = {
        {"CfgInfo", "language=1;video=0"},
        {"ManuInfo", std::string(NVRAM_VALUE_LEN, 'm')}, /* the whole field, no NUL */
        {"Empty", ""},
    };
    // All items are stored before the first is fetched, so a store that overwrote another item's
    // value would be caught by the second loop.
    for (const Case &c : astCases) {
        NVRAM_ITEM_S stItem;
        ASSERT_EQ(UPDATE_FillNvramItem(&stItem, c.pszName, c.strValue.c_str()), 0);
        ASSERT_EQ(SetNvramValue(pszDevice, &stItem), 0) << c.pszName;
    }
    for (const Case &c : astCases) {
        NVRAM_ITEM_S stItem;
        // A fetch needs only the name in the record; the value starts out empty and is filled in
        // by the device.
        ASSERT_EQ(UPDATE_FillNvramItem(&stItem, c.pszName, nullptr), 0);
        ASSERT_EQ(GetNvramValue(pszDevice, &stItem), 0) << c.pszName;
        EXPECT_EQ(std::string(stItem.szValue, UPDATE_NvramValueLen(&stItem)), c.strValue) << c.pszName;
    }
    NVRAM_ITEM_S stItem;
    // A name the device has no value for is a failure with ENOENT, which differs from the item
    // "Empty" above, fetched successfully with length 0.
    ASSERT_EQ(UPDATE_FillNvramItem(&stItem, "NeverStored", nullptr), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetNvramValue(pszDevice, &stItem), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Failed to get nvram value of NeverStored, errno(") + strerror(ENOENT) + ")\n");
}

/* Run with the device failing every request. */
TEST(EnvNvramDevice, RefusedRequests)
{
    const char *pszDevice = BoardNvram();
    if (pszDevice == nullptr) {
        GTEST_SKIP() << "needs the board's nvram device";
    }
    NVRAM_ITEM_S stItem;
    ASSERT_EQ(UPDATE_FillNvramItem(&stItem, "CfgInfo", "language=2"), 0);
    // One capture spans both calls, so the expected text also fixes their order: the store's
    // message, which quotes the value, and then the fetch's, which has none to quote.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetNvramValue(pszDevice, &stItem), -1);
    EXPECT_EQ(GetNvramValue(pszDevice, &stItem), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Failed to set nvram value(language=2) of CfgInfo, errno(") + strerror(EIO) +
                  ")\nFailed to get nvram value of CfgInfo, errno(" + strerror(EIO) + ")\n");
}

}  // namespace

TEST(EnvInProgress, InterruptedLineFromTheRecord)
{
    struct {
        const char *record;
        int result;
        const char *line;
    } cases[] = {
        {"B0129P31$QMDXV300R007B30SP05$12345",
         1, "interrupted installation of B0129P31 (inner QMDXV300R007B30SP05, CRC 12345): run the same package again"},
        /* an inner version with '$' of its own: the CRC is the last field */
        {"B0129P31$IN$NER$7", 1, "interrupted installation of B0129P31 (inner IN$NER, CRC 7): run the same package again"},
        {"B0129P31$\x1b[2J$7", 1, "interrupted installation of B0129P31 (inner \\x1B[2J, CRC 7): run the same package again"},
        {"", 0, ""},
        {"B0129P31", -1, ""},
        {"B0129P31$INNER", -1, ""},
        {"B0129P31$INNER$", -1, ""},
        {"B0129P31$INNER$12a", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        char szLine[UPDATE_INTERRUPTED_LINE_LEN];
        memset(szLine, 'x', sizeof(szLine));
        EXPECT_EQ(c.result, UPDATE_FormatInterrupted(c.record, szLine, sizeof(szLine)));
        EXPECT_STREQ(c.line, szLine);
    }
}
