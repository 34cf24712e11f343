#include "install/single.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_rate.h"
#include "fetch/acquire.h"
#include "flash/flash_writer.h"
#include "flash/partition_map.h"
#include "host/host_prep.h"

#define SINGLE_ATTEMPTS 3
#define SINGLE_PAUSE_S 1
#define SINGLE_TFTP_BLOCK "8192"
#define SINGLE_PATH_MAX 560

namespace {

typedef struct {
    uint32_t uiBit;
    const char *pszName; /* the /tmp file's name and the remote name */
    int iSlot;
    int iRegion;
} SINGLE_ROW_S;

/* Searched in this order: the first requested component wins. */
const SINGLE_ROW_S g_astSingle[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", PARTITION_SLOT_KERNEL, FLASH_REGION_KERNEL},
    {UPDATE_TYPE_PROGRAM, "program.img", PARTITION_SLOT_PROGRAM, FLASH_REGION_PROGRAM},
    {UPDATE_TYPE_ACTIVEX, "activex.img", PARTITION_SLOT_WEB, FLASH_REGION_WEB},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", PARTITION_SLOT_UBOOT, FLASH_REGION_UBOOT},
    {UPDATE_TYPE_SLAVEUBOOT, "u-boot_slave.bin", PARTITION_SLOT_SLAVEUBOOT, FLASH_REGION_SLAVEUBOOT},
    {UPDATE_TYPE_SLAVEKERNEL, "uImage_slave", PARTITION_SLOT_SLAVEKERNEL, FLASH_REGION_SLAVEKERNEL},
    {UPDATE_TYPE_SLAVEPROGRAM, "program_slave.img", PARTITION_SLOT_SLAVEPROGRAM, FLASH_REGION_SLAVEPROGRAM},
    {UPDATE_TYPE_CONFIG, "config.img", PARTITION_SLOT_CONFIG, FLASH_REGION_CONFIG},
};

const SINGLE_ROW_S *PickRow(uint32_t uiType)
{
    for (const SINGLE_ROW_S &stRow : g_astSingle) {
        if ((uiType & stRow.uiBit) != 0) {
            return &stRow;
        }
    }
    return nullptr;
}

int Download(const UPDATE_OPTION_S *pstOption, const char *pszRemote, const char *pszLocal)
{
    const char *apszTftp[] = {"tftp", "-g", "-r", pszRemote, "-l", pszLocal, pstOption->remote, "-b",
                              SINGLE_TFTP_BLOCK, nullptr};
    const char *apszFtp[] = {"ftpget", "-u", pstOption->user, "-p", pstOption->password, pstOption->remote,
                             pszLocal, pszRemote, nullptr};
    const bool bFtp = pstOption->TransType == TRANS_TYPE_FTP;
    const char *const *ppszArgv = bFtp ? apszFtp : apszTftp;

    char szLogged[1024] = {0};
    UPDATE_FormatLoggedCmd(ppszArgv, bFtp ? 4 : -1, szLogged, sizeof(szLogged));
    UPDATE_LOG("loadinging....\n");
    UPDATE_LOG("loading cmd: %s\n", szLogged);
    printf("\n");
    fflush(stdout);
    for (int iAttempt = 0; iAttempt < SINGLE_ATTEMPTS; iAttempt++) {
        if (iAttempt > 0) {
            FUNC_Sleep(SINGLE_PAUSE_S);
        }
        int iRet = FUNC_RunCommand(ppszArgv, nullptr);
        if (iRet == 0) {
            UPDATE_LOG("loading done!\n");
            return 0;
        }
        UPDATE_LOG("loading attempt %d failed, status %d\n", iAttempt + 1, iRet);
    }
    UPDATE_LOG_PRINT("load image file failed! please try again!");
    return -1;
}

/* The writer erases NAND before writing: an image that cannot be read, or is
 * empty, must be refused here, not found missing after the erase. */
int64_t ReadableSize(const char *pszFile)
{
    FdGuard file(open(pszFile, O_RDONLY | O_CLOEXEC));
    struct stat stFile;
    if (file.Get() < 0 || fstat(file.Get(), &stFile) != 0) {
        UPDATE_LOG_PRINT("cannot read image %s (%s), nothing written.\n", pszFile, strerror(errno));
        return -1;
    }
    if (!S_ISREG(stFile.st_mode) || stFile.st_size == 0) {
        UPDATE_LOG_PRINT("image %s is empty or not a file, nothing written.\n", pszFile);
        return -1;
    }
    return static_cast<int64_t>(stFile.st_size);
}

}  // namespace

int64_t UPDATE_GetFileSize(const char *pszPath)
{
    struct stat st;
    if (stat(pszPath, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int UPDATE_UpdateSingle(const UPDATE_OPTION_S *pstOption, const char *pszTmpDir, const char *pszAppletHost,
                        const char *pszNandwrite)
{
    const SINGLE_ROW_S *pstRow = PickRow(pstOption->UpdateType);
    const PARTITION_INFO_S *pstMap = g_pstPartitionInfo;
    if (pstRow == nullptr || pstMap == nullptr || pstMap->pstLayout == nullptr ||
        pstMap->astItem[pstRow->iSlot].pszDev == nullptr) {
        UPDATE_LOG_PRINT("not support this type, please check you param!");
        return -1;
    }

    char szRemote[SINGLE_PATH_MAX] = {0};
    if (pstOption->PathFlag == 1) {
        snprintf(szRemote, sizeof(szRemote), "%s/%s", pstOption->path, pstRow->pszName);
    } else {
        snprintf(szRemote, sizeof(szRemote), "%s", pstRow->pszName);
    }
    char szTmpFile[SINGLE_PATH_MAX] = {0};
    int iLen = snprintf(szTmpFile, sizeof(szTmpFile), "%s/%s", pszTmpDir, pstRow->pszName);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szTmpFile)) {
        UPDATE_LOG_PRINT("path too long: %s\n", pszTmpDir);
        return -1;
    }
    const bool bFetch = pstOption->TransType == TRANS_TYPE_TFTP || pstOption->TransType == TRANS_TYPE_FTP;
    /* A local image is written where it lies. */
    const char *pszFile = (!bFetch && pstOption->PathFlag == 1) ? szRemote : szTmpFile;
    const bool bConfig = pstRow->uiBit == UPDATE_TYPE_CONFIG;

    UPDATE_SetRate(5);
    if (!g_bServiceStopped) {
        (void)UPDATE_StopService();
    }
    UPDATE_SetRate(10);

    if (bFetch && !bConfig && Download(pstOption, szRemote, szTmpFile) != 0) {
        return -1;
    }
    UPDATE_SetRate(40);

    /* The configuration partition is cleared whatever the image holds. */
    int64_t llSize = 0;
    if (!bConfig) {
        llSize = ReadableSize(pszFile);
        if (llSize < 0) {
            return -1;
        }
    }
    const FLASH_LAYOUT_S *pstRegion = &pstMap->pstLayout[pstRow->iRegion];
    const UPDATE_FLASH_PATHS_S stFlash = {nullptr, nullptr, pszAppletHost, pszNandwrite, nullptr};
    int iRet = UPDATE_WriteFlashFile(&stFlash, pstMap->astItem[pstRow->iSlot].pszDev, pszFile, pstRegion->ulSize,
                                     pstMap->ulFlashType, 0, static_cast<uint64_t>(llSize), pstRegion->ulOffset);
    if (iRet != 0) {
        if (pstRow->uiBit == UPDATE_TYPE_UIMAGE) {
            UPDATE_LOG_PRINT("update uImage failed.");
        }
        return iRet;
    }
    return 0;
}
