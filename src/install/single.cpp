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
#include "install/component.h"

#define SINGLE_ATTEMPTS 3
#define SINGLE_PAUSE_S 1
#define SINGLE_TFTP_BLOCK "8192"
#define SINGLE_PATH_MAX 560

namespace {

/* The first component asked for that the single mode offers. */
const UPDATE_COMPONENT_S *PickRow(uint64_t ulType)
{
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        const UPDATE_COMPONENT_S *pstComp = &g_pstComponentTable->pstRow[i];
        if ((ulType & pstComp->ulBit) != 0 && pstComp->pszSingleFile != nullptr && pstComp->iSlot >= 0) {
            return pstComp;
        }
    }
    return nullptr;
}

#define SINGLE_WATCH_MS 200

/* The client writes the image into the tool's fresh file: its size is
 * watched, and a download larger than the partition is stopped. */
typedef struct {
    int fd;
    uint64_t ulLimit;
    uint64_t ulSeen;
} SINGLE_WATCH_S;

int CheckDownload(void *pCtx)
{
    SINGLE_WATCH_S *pstWatch = static_cast<SINGLE_WATCH_S *>(pCtx);
    struct stat st;
    if (fstat(pstWatch->fd, &st) != 0) {
        return 0;
    }
    pstWatch->ulSeen = static_cast<uint64_t>(st.st_size);
    return (pstWatch->ulSeen > pstWatch->ulLimit) ? 1 : 0;
}

int Download(const UPDATE_OPTION_S *pstOption, const char *pszRemote, const char *pszLocal, const char *pszDev,
             uint64_t ulLimit)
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
    /* Created fresh, root's alone: the client writes this file, never one
     * or a link someone else left at the name. */
    FdGuard stFile(FUNC_CreateFresh(pszLocal, 0600));
    if (stFile.Get() < 0) {
        UPDATE_LOG_PRINT("cannot create %s: %s\n", pszLocal, strerror(-stFile.Get()));
        return -1;
    }
    SINGLE_WATCH_S stCtx = {stFile.Get(), ulLimit, 0};
    const FUNC_WATCH_S stWatch = {SINGLE_WATCH_MS, CheckDownload, &stCtx};
    for (int iAttempt = 0; iAttempt < SINGLE_ATTEMPTS; iAttempt++) {
        if (iAttempt > 0) {
            FUNC_Sleep(SINGLE_PAUSE_S);
        }
        int iRet = FUNC_RunWatched(ppszArgv, nullptr, &stWatch);
        if (CheckDownload(&stCtx) != 0) {
            UPDATE_LOG_PRINT("download stopped: %llu bytes received, more than %s holds (%llu), nothing written.\n",
                             static_cast<unsigned long long>(stCtx.ulSeen), pszDev,
                             static_cast<unsigned long long>(ulLimit));
            break;
        }
        if (iRet == 0) {
            UPDATE_LOG("loading done!\n");
            return 0;
        }
        UPDATE_LOG("loading attempt %d failed, status %d\n", iAttempt + 1, iRet);
        if (iAttempt + 1 == SINGLE_ATTEMPTS) {
            UPDATE_LOG_PRINT("load image file failed! please try again!");
        }
    }
    return -1;
}

/* The writer erases NAND before writing: an image that cannot be read, or is
 * empty, must be refused here, not found missing after the erase. */
int64_t ReadableSize(const char *pszFile)
{
    // Opening proves that the file can be read, which stat alone would not. fstat runs only on a
    // valid descriptor, so errno belongs to the call that failed.
    FdGuard file(open(pszFile, O_RDONLY | O_CLOEXEC));
    struct stat stFile;
    if (file.Get() < 0 || fstat(file.Get(), &stFile) != 0) {
        UPDATE_LOG_PRINT("cannot read image %s (%s), nothing written.\n", pszFile, strerror(errno));
        return -1;
    }
    // A directory can be opened read-only as well, hence the test of the file type.
    if (!S_ISREG(stFile.st_mode) || stFile.st_size == 0) {
        UPDATE_LOG_PRINT("image %s is empty or not a file, nothing written.\n", pszFile);
        return -1;
    }
    return static_cast<int64_t>(stFile.st_size);
}

}  // namespace

int UPDATE_UpdateSingle(const UPDATE_OPTION_S *pstOption, const char *pszTmpDir, const char *pszAppletHost,
                        const char *pszNandwrite)
{
    const UPDATE_COMPONENT_S *pstRow = PickRow(pstOption->UpdateType);
    const PARTITION_INFO_S *pstMap = g_pstPartitionInfo;
    if (pstRow == nullptr || pstMap == nullptr || pstMap->pstLayout == nullptr ||
        pstMap->astItem[pstRow->iSlot].pszDev == nullptr) {
        UPDATE_LOG_PRINT("not support this type, please check you param!");
        return -1;
    }

    char szRemote[SINGLE_PATH_MAX] = {0};
    if (pstOption->PathFlag == 1) {
        snprintf(szRemote, sizeof(szRemote), "%s/%s", pstOption->path, pstRow->pszSingleFile);
    } else {
        snprintf(szRemote, sizeof(szRemote), "%s", pstRow->pszSingleFile);
    }
    char szTmpFile[SINGLE_PATH_MAX] = {0};
    int iLen = snprintf(szTmpFile, sizeof(szTmpFile), "%s/%s", pszTmpDir, pstRow->pszSingleFile);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szTmpFile)) {
        UPDATE_LOG_PRINT("path too long: %s\n", pszTmpDir);
        return -1;
    }
    const bool bFetch = pstOption->TransType == TRANS_TYPE_TFTP || pstOption->TransType == TRANS_TYPE_FTP;
    /* A local image is written where it lies. */
    const char *pszFile = (!bFetch && pstOption->PathFlag == 1) ? szRemote : szTmpFile;
    const bool bConfig = pstRow->uiMethod == FLASH_METHOD_CLEAR;

    UPDATE_SetRate(5);
    if (!g_bServiceStopped) {
        (void)UPDATE_StopService();
    }
    UPDATE_SetRate(10);

    const FLASH_LAYOUT_S *pstRegion = &pstMap->pstLayout[pstRow->uiRegion];
    const char *pszDev = pstMap->astItem[pstRow->iSlot].pszDev;
    /* A fetched image that is refused or fails to arrive is not left behind. */
    const bool bFetched = bFetch && !bConfig;
    if (bFetched && Download(pstOption, szRemote, szTmpFile, pszDev, pstRegion->ulSize) != 0) {
        (void)unlink(szTmpFile);
        return -1;
    }
    UPDATE_SetRate(40);

    /* The configuration partition is cleared whatever the image holds. */
    int64_t llSize = 0;
    if (!bConfig) {
        llSize = ReadableSize(pszFile);
        if (llSize < 0) {
            if (bFetched) {
                (void)unlink(szTmpFile);
            }
            return -1;
        }
    }
    const UPDATE_FLASH_PATHS_S stFlash = {nullptr, nullptr, pszAppletHost, pszNandwrite, nullptr};
    UPDATE_FLASH_REQUEST_S stWrite;
    stWrite.pszDev = pszDev;
    stWrite.pszPackage = pszFile;
    stWrite.ulPartSize = pstRegion->ulSize;
    stWrite.ulFlashType = pstMap->ulFlashType;
    stWrite.ulFileOffset = 0;
    stWrite.ulFileLength = static_cast<uint64_t>(llSize);
    stWrite.ulFlashOffset = pstRegion->ulOffset;
    stWrite.pucSha256 = nullptr;
    stWrite.uiMethod = pstRow->uiMethod;
    int iRet = UPDATE_WriteFlashFile(&stFlash, &stWrite);
    if (iRet != 0) {
        if (bFetched) {
            (void)unlink(szTmpFile);
        }
        if (pstRow->pszFailure != nullptr) {
            UPDATE_LOG_PRINT("%s", pstRow->pszFailure);
        }
        return iRet;
    }
    return 0;
}
