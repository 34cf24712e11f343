/*
 * Asks the MTD driver to unlock a NOR device over its full reported size. Failures are only logged
 * and nothing is returned, so a caller cannot tell whether the unlock took effect.
 */
#include "flash/unlock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/update_log.h"
#include "flash/partition_map.h"

void UPDATE_UnlockFlash(const char *pszDev)
{
    if (g_pstPartitionInfo == nullptr || g_pstPartitionInfo->ulFlashType != FLASH_TYPE_NOR || pszDev == nullptr) {
        return;
    }
    int fd = open(pszDev, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        UPDATE_LOG_PRINT("failed to open %s, error %s!\n", pszDev, strerror(errno));
        return;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(fd, MEMGETINFO, &stInfo) != 0) {
        UPDATE_LOG_PRINT("failed to get mtd info, error %s\n", strerror(errno));
        close(fd);
        return;
    }
    struct erase_info_user stErase;
    memset(&stErase, 0, sizeof(stErase));
    stErase.start = 0;
    // The range runs from 0 over the size MEMGETINFO reported, which is why that query comes first
    // and its failure ends the call.
    stErase.length = stInfo.size;
    if (ioctl(fd, MEMUNLOCK, &stErase) != 0) {
        UPDATE_LOG_PRINT("failed to unlock flash, error %s\n", strerror(errno));
    } else {
        UPDATE_LOG_PRINT("unlock flash success!");
    }
    close(fd);
}
