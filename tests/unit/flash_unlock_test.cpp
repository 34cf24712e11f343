/*
 * Compares what UPDATE_UnlockFlash prints with the outcome of the same kind of request made
 * directly on the device just before, so the test holds whether or not the driver supports
 * unlocking.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "flash/partition_map.h"
#include "flash/unlock.h"
#include "flash_runner_fixture.h"

namespace {

/* Needs a real NOR-like MTD device, so it runs on the emulated board only
 * (the board suite names the device in UNIT_NOR_DEV). */
TEST(FlashUnlockNor, UnlocksTheWholeChipOfANorMap)
{
    const char *pszDev = getenv("UNIT_NOR_DEV");
    if (pszDev == nullptr) {
        GTEST_SKIP() << "no NOR device given (UNIT_NOR_DEV)";
    }
    int iFd = open(pszDev, O_RDWR);
    ASSERT_GE(iFd, 0) << strerror(errno);
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    ASSERT_EQ(0, ioctl(iFd, MEMGETINFO, &stInfo));
    // Start 0 with the size from MEMGETINFO covers the whole chip.
    struct erase_info_user stRange = {0, stInfo.size};
    int iExpected = ioctl(iFd, MEMUNLOCK, &stRange);
    // Saved at once because close may change errno; it matters only when the request failed.
    int iErr = errno;
    close(iFd);
    // The success text has no line break, while the failure text ends with one.
    std::string strExpected = (iExpected == 0) ? "unlock flash success!"
                                               : std::string("failed to unlock flash, error ") + strerror(iErr) + "\n";

    // Variant 4 must select a NOR map, which is confirmed before the call.
    ScopedMap map(4);
    ASSERT_TRUE(map.Selected());
    ASSERT_EQ(FLASH_TYPE_NOR, g_pstPartitionInfo->ulFlashType);
    testing::internal::CaptureStdout();
    UPDATE_UnlockFlash(pszDev);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strExpected, strOut);
}

}  // namespace
