#define UPDATE_LOG_MODULE "update_comm"
#include "flash/flash_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/func_guard.h"
#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_paths.h"
#include "common/update_rate.h"
#include "fetch/acquire.h"
#include "flash/flash_readback.h"
#include "flash/partition_map.h"

#define WRITE_ATTEMPTS 10
#define WRITE_PAUSE_S 1
#define CMDLINE_MAX 4096
#define CMD_TEXT_MAX 1024
#define NUM_LEN 32
// Text for a shell, which has to expand the pattern, so it goes through FUNC_System and not as a
// word list. The directory itself stays, as do entries whose names begin with a dot.
#define RUNTIME_CLEAR_CMD "rm -rf /var/runtime/*"

namespace {

using FileGuard = FUNC_Guard<FILE *, nullptr, &fclose>;

/* 0 when one line of the mount table holds pszA and, if given, pszB. */
int MountsHaveLine(const char *pszMounts, const char *pszA, const char *pszB)
{
    FileGuard file(fopen(pszMounts, "re"));
    if (file.Get() == nullptr) {
        UPDATE_LOG("fopen %s is error \r\n", pszMounts);
        printf("fopen %s is error \r", pszMounts);
        fflush(stdout);
        return -1;
    }
    char *pszLine = nullptr;
    size_t ulCap = 0;
    int iRet = -1;
    while (getline(&pszLine, &ulCap, file.Get()) >= 0) {
        // Both words must be on the same line, so a /dev/root line and a yaffs2 mount elsewhere do
        // not add up to a match. They are plain substrings, and one word may span two fields.
        if (strstr(pszLine, pszA) != nullptr && (pszB == nullptr || strstr(pszLine, pszB) != nullptr)) {
            iRet = 0;
            break;
        }
    }
    // getline allocates and grows this one buffer for all lines, and it has to be freed even when
    // no line was read.
    free(pszLine);
    return iRet;
}

/* 0 when the first line of the kernel command line holds pszWord. */
int CmdlineHas(const char *pszCmdline, const char *pszWord)
{
    FileGuard file(fopen(pszCmdline, "re"));
    if (file.Get() == nullptr) {
        return -1;
    }
    char szLine[CMDLINE_MAX] = {0};
    // An unreadable or empty file gives the same -1 as a missing word. Only the first CMDLINE_MAX
    // - 1 characters are searched, and parts of words count: "ext4" is found in "rootfstype=ext4".
    if (fgets(szLine, sizeof(szLine), file.Get()) == nullptr || szLine[0] == '\0') {
        return -1;
    }
    return (strstr(szLine, pszWord) != nullptr) ? 0 : -1;
}

/* The watch counts the bytes of a write, its retries and its read-back as
 * progress while this is held. */
struct FlashWorkMark {
    FlashWorkMark() { UPDATE_FlashWorkBegin(); }
    ~FlashWorkMark() { UPDATE_FlashWorkEnd(); }
    FlashWorkMark(const FlashWorkMark &) = delete;
    FlashWorkMark &operator=(const FlashWorkMark &) = delete;
};

/* How one call writes: which writer, and what the probes found. */
typedef struct {
    bool bSingleFile;
    const char *pszAppletHost;
    const char *pszNandwrite;
    const char *pszNandwriteMboot;
    bool bProgramTarget;   /* program or web partition written with "-o" */
    bool bUbiBoot;         /* boot loader written with nandwrite_mboot */
    bool bRuntimeShortcut; /* configuration: empty /var/runtime instead of erasing */
    const unsigned char *pucSha256; /* the image's digest as checked, for the read-back; NULL: none */
    int iCheckedFd;                 /* the checked copy the read-back compares with; -1: none */
} WRITE_PLAN_S;

// The monotonic clock does not jump when the time of day is set, so differences stay usable as
// durations. 12 s and 345678901 ns give 12345.
long MonotonicMs(void)
{
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<long>(stNow.tv_sec) * 1000L + stNow.tv_nsec / 1000000L;
}

/* A write that ends with status 0 may still have left other bytes (an
 * uncorrectable page, a faulty writer): what the flash now holds is
 * compared with what the check saw. true when it matches or nothing is
 * to be compared. */
bool ReadBackOk(const WRITE_PLAN_S *pstPlan, const char *pszDev, uint64_t ulStart, uint64_t ulFileOffset,
                uint64_t ulLength, long lEraseMs, long lWriteMs, int iAttempt, const char *pszKind)
{
    if (pstPlan->pucSha256 == nullptr) {
        return true;
    }
    long lStart = MonotonicMs();
    bool bCopy = (pstPlan->iCheckedFd >= 0);
    uint32_t uiOffset = static_cast<uint32_t>(ulFileOffset);
    uint32_t uiLength = static_cast<uint32_t>(ulLength);
    int iMatch = bCopy ? FLASH_ReadBackEquals(pszDev, ulStart, pstPlan->iCheckedFd, uiOffset, uiLength)
                       : FLASH_ReadBackMatches(pszDev, ulStart, uiOffset, uiLength, pstPlan->pucSha256);
    long lReadMs = MonotonicMs() - lStart;
    if (iMatch == 1) {
        UPDATE_LOG("read back %s: %llu bytes as checked, %s (erase %ld ms, write %ld ms, read-back %ld ms)\n", pszDev,
                   static_cast<unsigned long long>(ulLength), bCopy ? "compared with the checked copy" : "hashed",
                   lEraseMs, lWriteMs, lReadMs);
        return true;
    }
    UPDATE_LOG_PRINT("%s flash read back failed[%d]: %s does not hold the checked image.\n", pszKind, iAttempt,
                     pszDev);
    return false;
}

/* Bytes the NAND device can take (good blocks only), or -1 when it cannot be asked. */
long long UsableBytes(const char *pszDev)
{
    FdGuard dev(open(pszDev, O_RDONLY | O_CLOEXEC));
    if (dev.Get() < 0) {
        return -1;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(dev.Get(), MEMGETINFO, &stInfo) != 0) {
        return -1;
    }
    // Starts from the whole size and takes off each bad block: 0x800000 bytes in 0x20000 byte
    // blocks with two bad ones leaves 0x7c0000.
    long long llUsable = stInfo.size;
    // An erase size of 0 skips the loop, which would otherwise never advance.
    for (uint64_t ulOff = 0; stInfo.erasesize != 0 && ulOff < stInfo.size; ulOff += stInfo.erasesize) {
        loff_t llOff = static_cast<loff_t>(ulOff);
        int iBad = ioctl(dev.Get(), MEMGETBADBLOCK, &llOff);
        // A failed query ends the scan and keeps the figure reached so far, which is the full size
        // when the first query fails.
        if (iBad < 0) {
            break;
        }
        if (iBad > 0) {
            llUsable -= stInfo.erasesize;
        }
    }
    return llUsable;
}

/* false, after saying so, when the good blocks of a NAND device that could
 * be asked are fewer than the image needs. */
bool FitsGoodBlocks(const char *pszDev, uint64_t ulLength)
{
    long long llUsable = UsableBytes(pszDev);
    if (llUsable < 0 || ulLength <= static_cast<uint64_t>(llUsable)) {
        return true;
    }
    UPDATE_LOG_PRINT("%s: %llu bytes do not fit its %llu bytes of good blocks: not retried.\n", pszDev,
                     static_cast<unsigned long long>(ulLength), static_cast<unsigned long long>(llUsable));
    return false;
}

/* The image range must hold something, lie in the file and, on NAND, fit
 * the partition, before the partition is erased: a failed or empty write
 * leaves it blank (a package without a boot loader image would erase the
 * boot loader). */
int CheckImageRange(const char *pszDev, const char *pszImage, uint64_t ulPartSize, uint64_t ulFileOffset,
                    uint64_t ulFileLength, bool bNand)
{
    if (ulFileLength == 0) {
        UPDATE_LOG_PRINT("image for %s is empty, nothing erased.\n", pszDev);
        return -1;
    }
    FdGuard image(open(pszImage, O_RDONLY | O_CLOEXEC));
    struct stat stImage;
    // fstat is not called after a failed open, so errno in the message belongs to the call that
    // failed.
    if (image.Get() < 0 || fstat(image.Get(), &stImage) != 0) {
        UPDATE_LOG_PRINT("cannot read image %s (%s), %s left untouched.\n", pszImage, strerror(errno), pszDev);
        return -1;
    }
    uint64_t ulFileSize = static_cast<uint64_t>(stImage.st_size);
    // Comparing with what is left after the offset avoids a sum that could overflow; the first
    // test keeps the subtraction from wrapping. In a file of 1000 bytes, offset 900 and length 200
    // is refused because only 100 remain.
    if (ulFileOffset > ulFileSize || ulFileLength > ulFileSize - ulFileOffset) {
        UPDATE_LOG_PRINT("image range %llu+%llu reaches past the end of %s (%llu bytes), %s left untouched.\n",
                         static_cast<unsigned long long>(ulFileOffset), static_cast<unsigned long long>(ulFileLength),
                         pszImage, static_cast<unsigned long long>(ulFileSize), pszDev);
        return -1;
    }
    if (!bNand) {
        return 0;
    }
    long long llUsable = UsableBytes(pszDev);
    // The device's own count of good space goes before the size passed in. If the device cannot be
    // asked and ulPartSize is 0, there is nothing to compare with and the size test is left out.
    uint64_t ulTarget = (llUsable >= 0) ? static_cast<uint64_t>(llUsable) : ulPartSize;
    if ((llUsable >= 0 || ulPartSize != 0) && ulFileLength > ulTarget) {
        UPDATE_LOG_PRINT("image of %llu bytes does not fit %s (%llu bytes), nothing erased.\n",
                         static_cast<unsigned long long>(ulFileLength), pszDev,
                         static_cast<unsigned long long>(ulTarget));
        return -1;
    }
    return 0;
}

/* Logs and prints the command as one line of words, then runs it without a
 * shell: a path with blanks stays one argument. */
int RunShown(const char *const apszArgv[])
{
    char szText[CMD_TEXT_MAX] = {0};
    UPDATE_FormatLoggedCmd(apszArgv, -1, szText, sizeof(szText));
    UPDATE_LOG_PRINT("%s\n", szText);
    // The list must end with a null pointer. The cast only fits the parameter type; some of the
    // words are string literals and must not be written to.
    return FUNC_RunArgv(const_cast<char *const *>(apszArgv));
}

void FormatU64(char *pszOut, uint64_t ulValue, bool bHex)
{
    // pszOut must hold NUM_LEN bytes, as the bound is fixed here. The longest result is 20 digits,
    // or 0x and 16 hex digits; 4096 gives 4096 or 0x1000.
    snprintf(pszOut, NUM_LEN, bHex ? "0x%llx" : "%llu", static_cast<unsigned long long>(ulValue));
}

int WriteNor(const WRITE_PLAN_S *pstPlan, unsigned int uiMethod, const char *pszDev, const char *pszImage,
             uint64_t ulFileOffset, uint64_t ulFileLength, uint64_t ulFlashOffset)
{
    char szOff[NUM_LEN] = {0};
    char szLen[NUM_LEN] = {0};
    char szFlash[NUM_LEN] = {0};
    FormatU64(szOff, ulFileOffset, false);
    FormatU64(szLen, ulFileLength, false);
    FormatU64(szFlash, ulFlashOffset, false);
    const char *apszErase[] = {pstPlan->pszAppletHost, "flash_eraseall", pszDev, nullptr};
    /* NOR images are placed by absolute offset on the whole chip. */
    const char *apszCopy[] = {pstPlan->pszAppletHost, "flashcp", "-g", szOff, "-l", szLen, "-o", szFlash,
                              pszImage, UPDATE_PATH_MTD0, nullptr};
    const char *const *ppszArgv = (uiMethod == FLASH_METHOD_CLEAR) ? apszErase : apszCopy;

    for (int iAttempt = 0; iAttempt < WRITE_ATTEMPTS; iAttempt++) {
        long lStart = MonotonicMs();
        int iRet = RunShown(ppszArgv);
        if (iRet == 0 && (uiMethod == FLASH_METHOD_CLEAR || ReadBackOk(pstPlan, UPDATE_PATH_MTD0, ulFlashOffset, ulFileOffset,
                                                                 ulFileLength, 0, MonotonicMs() - lStart, iAttempt,
                                                                 "NOR"))) {
            return 0;
        }
        UPDATE_LOG_PRINT("NOR flash write failed[%d] error [%d]\n", iAttempt, iRet);
        if (iAttempt == WRITE_ATTEMPTS - 1) {
            UPDATE_LOG_PRINT("NOR flash write final failed.");
            break;
        }
        FUNC_Sleep(WRITE_PAUSE_S);
    }
    return -1;
}

int WriteEmmc(const WRITE_PLAN_S *pstPlan, unsigned int uiMethod, const char *pszDev, const char *pszImage,
              uint64_t ulPartSize, uint64_t ulFileOffset, uint64_t ulFileLength, uint64_t ulFlashOffset)
{
    const char *pszCmdFmt = pstPlan->bSingleFile ? "update CMD is %s\n" : "update CMD :%s\n";
    int iRet;
    if (uiMethod == FLASH_METHOD_CLEAR) {
        UPDATE_LOG_PRINT(pszCmdFmt, RUNTIME_CLEAR_CMD);
        iRet = FUNC_System(RUNTIME_CLEAR_CMD);
    } else {
        char aszNum[4][NUM_LEN] = {{0}};
        FormatU64(aszNum[0], ulFileOffset, true);
        FormatU64(aszNum[1], ulFileLength, true);
        FormatU64(aszNum[2], ulFlashOffset, true);
        FormatU64(aszNum[3], ulPartSize, true);
        const char *apszArgv[9] = {UPDATE_PATH_MMCWRITE, pszImage};
        int iWord = 2;
        if (uiMethod == FLASH_METHOD_FILESYSTEM) {
            apszArgv[iWord++] = "ext4";
        }
        for (auto &szNum : aszNum) {
            apszArgv[iWord++] = szNum;
        }
        apszArgv[iWord] = nullptr;
        char szText[CMD_TEXT_MAX] = {0};
        UPDATE_FormatLoggedCmd(apszArgv, -1, szText, sizeof(szText));
        UPDATE_LOG_PRINT(pszCmdFmt, szText);
        iRet = FUNC_RunArgv(const_cast<char *const *>(apszArgv));
    }
    if (iRet != 0) {
        UPDATE_LOG_PRINT("update %s failed!\n", pszDev);
        return -1;
    }
    (void)FUNC_System("sync");
    (void)FUNC_System("sync");
    (void)FUNC_System("echo 1 > /proc/sys/vm/drop_caches");
    return 0;
}

int EraseNand(const WRITE_PLAN_S *pstPlan, const char *pszDev)
{
    const char *apszErase[] = {pstPlan->pszAppletHost, "flash_eraseall", pszDev, nullptr};
    int iRet = RunShown(apszErase);
    if (iRet != 0) {
        UPDATE_LOG("Erase flash failed, err=%d\n", iRet);
        UPDATE_LOG_PRINT("Erase flash failed.");
    }
    // This is the status of the erase run, not always -1, and WriteNand and WriteImage pass it on;
    // callers must test for nonzero.
    return iRet;
}

int WriteNand(const WRITE_PLAN_S *pstPlan, unsigned int uiMethod, const char *pszDev, const char *pszImage,
              uint64_t ulFileOffset, uint64_t ulFileLength)
{
    char szOff[NUM_LEN] = {0};
    char szLen[NUM_LEN] = {0};
    FormatU64(szOff, ulFileOffset, false);
    FormatU64(szLen, ulFileLength, false);
    const bool bMboot = pstPlan->bUbiBoot && uiMethod == FLASH_METHOD_LOADER;
    const char *apszMboot[] = {pstPlan->pszNandwriteMboot, "-g", szOff, "-l", szLen, "-m", pszImage, nullptr};
    const char *apszWrite[] = {pstPlan->pszNandwrite, "-p", pszDev, "-g", szOff, "-l", szLen, "-m", pszImage, nullptr};
    const char *const *ppszArgv = bMboot ? apszMboot : apszWrite;
    /* The erase alone leaves the partition blank: a write tool that cannot
     * run would fail ten times after it. */
    const char *pszTool = (ppszArgv[0] != nullptr) ? ppszArgv[0] : "";
    if (uiMethod != FLASH_METHOD_CLEAR && access(pszTool, X_OK) != 0) {
        UPDATE_LOG_PRINT("cannot execute %s (%s), %s left untouched.\n", pszTool, strerror(errno), pszDev);
        return -1;
    }

    long lStart = MonotonicMs();
    int iRet = EraseNand(pstPlan, pszDev);
    long lEraseMs = MonotonicMs() - lStart;
    if (iRet != 0) {
        return iRet;
    }
    /* The configuration image is never written: installing it clears it. */
    if (uiMethod == FLASH_METHOD_CLEAR) {
        return 0;
    }

    if (bMboot) {
        if (!pstPlan->bSingleFile) {
            printf("MTD_BOOTLOAD\n");
        }
    } else if (pstPlan->bProgramTarget) {
        apszWrite[1] = "-o";
        if (!pstPlan->bSingleFile) {
            printf("MTD_PROGRAM\n");
        }
    }
    fflush(stdout);

    for (int iAttempt = 0; iAttempt < WRITE_ATTEMPTS; iAttempt++) {
        /* NAND only clears bits: a failed write may have programmed pages
         * (a worn block fails after the program), so every retry starts
         * from erased blocks. */
        if (iAttempt > 0) {
            lStart = MonotonicMs();
            if ((iRet = EraseNand(pstPlan, pszDev)) != 0) {
                return iRet;
            }
            lEraseMs = MonotonicMs() - lStart;
            if (!FitsGoodBlocks(pszDev, ulFileLength)) {
                return -1;
            }
        }
        lStart = MonotonicMs();
        if (RunShown(ppszArgv) == 0 && ReadBackOk(pstPlan, pszDev, 0, ulFileOffset, ulFileLength, lEraseMs,
                                                  MonotonicMs() - lStart, iAttempt, "NAND")) {
            return 0;
        }
        UPDATE_LOG_PRINT("NAND flash write failed[%d].\n", iAttempt);
        /* The write tool marks a block that fails its program bad: once the
         * good blocks cannot hold the image, no retry can. */
        if (!FitsGoodBlocks(pszDev, ulFileLength)) {
            return -1;
        }
        if (iAttempt == WRITE_ATTEMPTS - 1) {
            UPDATE_LOG_PRINT("NAND flash write final failed.");
            break;
        }
        FUNC_Sleep(WRITE_PAUSE_S);
    }
    return -1;
}

int WriteImage(const WRITE_PLAN_S *pstPlan, const UPDATE_FLASH_REQUEST_S *pstRequest)
{
    const char *pszDev = pstRequest->pszDev;
    const char *pszImage = pstRequest->pszPackage;
    const uint64_t ulPartSize = pstRequest->ulPartSize;
    const uint64_t ulFlashType = pstRequest->ulFlashType;
    const uint64_t ulFileOffset = pstRequest->ulFileOffset;
    const uint64_t ulFileLength = pstRequest->ulFileLength;
    const uint64_t ulFlashOffset = pstRequest->ulFlashOffset;
    const unsigned int uiMethod = pstRequest->uiMethod;
    UPDATE_LOG_PRINT("Begin write flash, mtd:%s\n", pszDev);
    FlashWorkMark stWork;

    bool bNand = ulFlashType != FLASH_TYPE_NOR && ulFlashType != FLASH_TYPE_EMMC;
    if (bNand && uiMethod == FLASH_METHOD_CLEAR && pstPlan->bRuntimeShortcut) {
        (void)FUNC_System(RUNTIME_CLEAR_CMD);
        UPDATE_LOG_PRINT(RUNTIME_CLEAR_CMD ".");
        return 0;
    }
    if (uiMethod != FLASH_METHOD_CLEAR &&
        CheckImageRange(pszDev, pszImage, ulPartSize, ulFileOffset, ulFileLength, bNand) != 0) {
        return -1;
    }

    int iRet;
    if (ulFlashType == FLASH_TYPE_NOR) {
        iRet = WriteNor(pstPlan, uiMethod, pszDev, pszImage, ulFileOffset, ulFileLength, ulFlashOffset);
    } else if (ulFlashType == FLASH_TYPE_EMMC) {
        iRet = WriteEmmc(pstPlan, uiMethod, pszDev, pszImage, ulPartSize, ulFileOffset, ulFileLength, ulFlashOffset);
    } else {
        iRet = WriteNand(pstPlan, uiMethod, pszDev, pszImage, ulFileOffset, ulFileLength);
    }
    if (iRet != 0) {
        return iRet;
    }
    UPDATE_LOG_PRINT("Write flash over.");
    return 0;
}

}  // namespace

// These probes answer 0 for yes and -1 for no or unreadable, the reverse of a bool, so callers
// compare with 0.
int UPDATE_IsRootYaffs2(const char *pszMounts) { return MountsHaveLine(pszMounts, "/dev/root", "yaffs2"); }
int UPDATE_IsRuntimeYaffs2(const char *pszMounts) { return MountsHaveLine(pszMounts, "/var/runtime", "yaffs2"); }
// One string covers two neighbouring fields of the mount table, device and mount point, so ubi1_0
// mounted elsewhere does not match.
int UPDATE_IsRuntimeUbi(const char *pszMounts) { return MountsHaveLine(pszMounts, "ubi1_0 /var/runtime", nullptr); }
int UPDATE_IsCmdlineJffs2(const char *pszCmdline) { return CmdlineHas(pszCmdline, "jffs2"); }
int UPDATE_IsCmdlineSquashfs(const char *pszCmdline) { return CmdlineHas(pszCmdline, "squashfs"); }
int UPDATE_IsCmdlineExt4(const char *pszCmdline) { return CmdlineHas(pszCmdline, "ext4"); }

int UPDATE_PartitionCapacity(const char *pszDev, uint64_t ulPartSize, uint64_t ulFlashType, uint64_t *pulBytes)
{
    *pulBytes = ulPartSize;
    if (ulFlashType == FLASH_TYPE_NOR || ulFlashType == FLASH_TYPE_EMMC) {
        return 0;
    }
    long long llUsable = UsableBytes(pszDev);
    if (llUsable < 0) {
        return 0;
    }
    *pulBytes = static_cast<uint64_t>(llUsable);
    return 1;
}

int UPDATE_WriteFlash(const UPDATE_FLASH_PATHS_S *pstPaths, const UPDATE_FLASH_REQUEST_S *pstRequest)
{
    bool bRoot = UPDATE_IsRootYaffs2(pstPaths->pszMounts) == 0;
    bool bJffs2 = UPDATE_IsCmdlineJffs2(pstPaths->pszCmdline) == 0;
    bool bSquashfs = UPDATE_IsCmdlineSquashfs(pstPaths->pszCmdline) == 0;
    bool bUbi = UPDATE_IsRuntimeUbi(pstPaths->pszMounts) == 0;
    bool bExt4 = UPDATE_IsCmdlineExt4(pstPaths->pszCmdline) == 0;
    bool bPlainRoot = !bJffs2 && !bRoot;

    WRITE_PLAN_S stPlan;
    stPlan.bSingleFile = false;
    stPlan.pszAppletHost = pstPaths->pszAppletHost;
    stPlan.pszNandwrite = pstPaths->pszNandwrite;
    stPlan.pszNandwriteMboot = pstPaths->pszNandwriteMboot;
    stPlan.bProgramTarget = !bRoot && pstRequest->uiMethod == FLASH_METHOD_FILESYSTEM;
    stPlan.bUbiBoot = bPlainRoot && !bSquashfs && !bExt4;
    stPlan.bRuntimeShortcut = bUbi || (bPlainRoot && !bSquashfs);
    stPlan.pucSha256 = pstRequest->pucSha256;
    stPlan.iCheckedFd = FLASH_CheckedCopy(pstRequest->pstChecked);
    return WriteImage(&stPlan, pstRequest);
}

int UPDATE_WriteFlashFile(const UPDATE_FLASH_PATHS_S *pstPaths, const UPDATE_FLASH_REQUEST_S *pstRequest)
{
    WRITE_PLAN_S stPlan;
    stPlan.bSingleFile = true;
    stPlan.pszAppletHost = pstPaths->pszAppletHost;
    stPlan.pszNandwrite = pstPaths->pszNandwrite;
    stPlan.pszNandwriteMboot = pstPaths->pszNandwriteMboot;
    stPlan.bProgramTarget = pstRequest->uiMethod == FLASH_METHOD_FILESYSTEM;
    stPlan.bUbiBoot = false;
    stPlan.bRuntimeShortcut = false;
    stPlan.pucSha256 = nullptr; /* a bare image file carries no checked digest */
    stPlan.iCheckedFd = -1;
    return WriteImage(&stPlan, pstRequest);
}
