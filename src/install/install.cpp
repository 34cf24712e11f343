#define UPDATE_LOG_MODULE "update_comm"
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/update_console.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_rate.h"
#include "custom/custom.h"
#include "flash/flash_writer.h"
#include "flash/partition_map.h"
#include "install/component.h"
#include "package/version.h"

#define INSTALL_LOGO_NAME "bootlogo_non.gz"
#define INSTALL_CMD_LEN 512
#define INSTALL_LINE_LEN 512
#define INSTALL_SELF_LEN 64

namespace {

/* Installations old enough to need a newer boot loader with some packages. */
typedef struct {
    // Local inner versions the row applies to, compared over their first 15 characters; unused
    // places are null.
    const char *apszInner[4];
    // With pszPairTwo, the lowest public version of the package for which the row counts, as two
    // two-digit parts.
    const char *pszPairOne;
    const char *pszPairTwo;
    // A boot loader whose revision is below this one has to be replaced.
    const char *pszRevision;
} FORCE_UBOOT_ROW_S;

const FORCE_UBOOT_ROW_S g_astForceUboot[] = {
    {{"QMDXV300R005B19", nullptr, nullptr, nullptr}, "08", "46", "11"},
    {{"QMDXV300R004B02", "QMDXV300R004B03", "QMDXV300R007B09", "QMDXV300R007B10"}, "18", "76", "07"},
    {{"QMDXV300R005B18", "QMDXV300R007B18", nullptr, nullptr}, "01", "17", "02"},
};

// Length of each version in the table above, such as "QMDXV300R005B19". A new row needs versions
// of the same length, or the comparison no longer covers them exactly.
#define FORCE_INNER_LEN 15
#define FORCE_PAIR_LEN 2

/* Two characters of pszText from uiFrom, zero-padded where it ends. */
void TakePair(const char *pszText, size_t uiFrom, char *pszPair)
{
    // Text that is too short yields an empty or one-character pair, which sorts before any
    // two-digit limit starting with the same character. From "abc18d76", position 3 gives "18" and
    // position 6 gives "76".
    size_t uiLen = strlen(pszText);
    pszPair[0] = (uiFrom < uiLen) ? pszText[uiFrom] : '\0';
    pszPair[1] = (uiFrom + 1 < uiLen) ? pszText[uiFrom + 1] : '\0';
    pszPair[2] = '\0';
}

/* Requests that stop the jffs2 collectors on NOR. */
uint64_t CollectorBits(void)
{
    uint64_t ulBits = 0;
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        if ((g_pstComponentTable->pstRow[i].uiFlags & COMPONENT_STOPS_GC) != 0) {
            ulBits |= g_pstComponentTable->pstRow[i].ulBit;
        }
    }
    return ulBits;
}

bool IsFullSet(uint64_t ulType, uint64_t ulMask)
{
    // Equality, not inclusion: a type that lacks one of the board's components, or asks for one
    // the board does not have, is no full set. Bits outside UPDATE_TYPE_ALL do not count.
    return (ulType & UPDATE_TYPE_ALL) == (ulMask & UPDATE_TYPE_ALL);
}

/* Every step reads the board's map; without one nothing is touched. */
bool HaveMap(void)
{
    // The layout is tested along with the map because WriteSlot takes sizes and names from it.
    if (g_pstPartitionInfo == nullptr || g_pstPartitionInfo->pstLayout == nullptr) {
        UPDATE_LOG_PRINT("no partition map selected: nothing installed\n");
        return false;
    }
    return true;
}

/* Where images are read: the checked copy when the job made one. */
const char *ImagePath(const UPDATE_INSTALL_S *pstInstall)
{
    // A job may have no verified copy at all, or one that was never opened; a descriptor below 0
    // marks the latter.
    const UPDATE_VERIFIED_S *pstVerified = pstInstall->pstVerified;
    return (pstVerified != nullptr && pstVerified->iFd >= 0) ? pstVerified->szPath : pstInstall->pszPath;
}

const UPDATE_FILE_S *SlotEntry(const UPDATE_INSTALL_S *pstInstall, unsigned int uiSlot)
{
    // The slot's place in the package's table comes from the board map, so this may be called only
    // after HaveMap has succeeded.
    return UPDATE_FileEntry(pstInstall->pstFileList, pstInstall->uiFileCount,
                            static_cast<uint32_t>(g_pstPartitionInfo->astItem[uiSlot].ulIndex));
}

void LogEntry(const UPDATE_FILE_S *pstEntry, bool bPrint)
{
    // The precision in %.*s bounds the name, so it is printed correctly even when it fills its
    // field without a terminator.
    static const char s_szFormat[] = "read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n";
    int iLength = static_cast<int>(pstEntry->FileLength);
    int iOffset = static_cast<int>(pstEntry->FileOffset);
    int iFlash = static_cast<int>(pstEntry->FlashOffset);
    if (bPrint) {
        UPDATE_LOG_PRINT(s_szFormat, UPDATE_FILE_NAME_LEN, pstEntry->FileName, iLength, iOffset, iFlash);
    } else {
        UPDATE_LOG(s_szFormat, UPDATE_FILE_NAME_LEN, pstEntry->FileName, iLength, iOffset, iFlash);
    }
}

/* A component the package does not carry is skipped: erasing its
 * partition would leave it blank. */
bool Carried(const UPDATE_INSTALL_S *pstInstall, const UPDATE_COMPONENT_S *pstComp)
{
    if (SlotEntry(pstInstall, static_cast<unsigned int>(pstComp->iSlot))->FileLength != 0) {
        return true;
    }
    const char *pszDev = g_pstPartitionInfo->astItem[pstComp->iSlot].pszDev;
    UPDATE_LOG("package carries no %s image: %s skipped, left as it is.\n", pstComp->pszName,
               (pszDev != nullptr) ? pszDev : "(no partition)");
    return false;
}

/* One sub-image to the partition of its component's slot. */
int WriteSlot(const UPDATE_INSTALL_S *pstInstall, const UPDATE_COMPONENT_S *pstComp)
{
    const PARTITION_INFO_S *pstMap = g_pstPartitionInfo;
    const unsigned int uiSlot = static_cast<unsigned int>(pstComp->iSlot);
    const UPDATE_FILE_S *pstEntry = SlotEntry(pstInstall, uiSlot);
    LogEntry(pstEntry, (pstComp->uiFlags & COMPONENT_SHOW_ENTRY) != 0);
    const char *pszDev = pstMap->astItem[uiSlot].pszDev;
    if (pszDev == nullptr) {
        UPDATE_LOG_PRINT("no partition for slot %u on this board\n", uiSlot);
        return -1;
    }
    const FLASH_LAYOUT_S *pstRegion = &pstMap->pstLayout[pstComp->uiRegion];
    char szPhase[40] = {0};
    snprintf(szPhase, sizeof(szPhase), "writing %.16s",
             (pstComp->pszPhase != nullptr) ? pstComp->pszPhase : pstRegion->szName);
    UPDATE_ConsolePhase(szPhase, pstEntry->FileLength, true);
    UPDATE_OutcomeWritten((pstComp->pszPhase != nullptr) ? pstComp->pszPhase : pstRegion->szName);
    UPDATE_FLASH_REQUEST_S stWrite;
    stWrite.pszDev = pszDev;
    stWrite.pszPackage = ImagePath(pstInstall);
    stWrite.ulPartSize = pstRegion->ulSize;
    stWrite.ulFlashType = pstMap->ulFlashType;
    stWrite.ulFileOffset = pstEntry->FileOffset;
    stWrite.ulFileLength = pstEntry->FileLength;
    stWrite.ulFlashOffset = pstEntry->FlashOffset;
    stWrite.pucSha256 = UPDATE_ImageDigest(pstInstall->pstVerified, pstEntry->FileOffset, pstEntry->FileLength);
    stWrite.uiMethod = pstComp->uiMethod;
    stWrite.pstChecked = pstInstall->pstVerified;
    int iRet = UPDATE_WriteFlash(&pstInstall->pstPaths->stFlash, &stWrite);
    if (iRet == 0) {
        UPDATE_ConsoleBytes(pstEntry->FileLength, pstEntry->FileLength);
    }
    return iRet;
}

/* The banner, the write, and the failure line where the row has one. */
int InstallRow(const UPDATE_INSTALL_S *pstInstall, const UPDATE_COMPONENT_S *pstComp)
{
    if (pstComp->pszBanner != nullptr) {
        UPDATE_LOG_PRINT("%s", pstComp->pszBanner);
    }
    int iRet = WriteSlot(pstInstall, pstComp);
    if (iRet != 0 && pstComp->pszFailure != nullptr) {
        UPDATE_LOG("%s\n", pstComp->pszFailure);
    }
    return iRet;
}

/* The boot loader request's hook (the environment's re-seal) runs right
 * before its write, after every other image. */
int BeforeRow(const UPDATE_INSTALL_S *pstInstall, const UPDATE_COMPONENT_S *pstComp)
{
    if (pstComp->ulBit != UPDATE_TYPE_UBOOT || pstInstall->pfBeforeUboot == nullptr) {
        return 0;
    }
    int iRet = pstInstall->pfBeforeUboot(pstInstall->pBeforeUbootCtx);
    if (iRet != 0 && pstComp->pszFailure != nullptr) {
        UPDATE_LOG("%s\n", pstComp->pszFailure);
    }
    return iRet;
}

/* "/tmp/busybox" must run the applets the writer starts: a host of root's
 * own already there (the second stage itself) is kept; otherwise it is made
 * fresh, as a link to a RAM copy of root's when there is one, else a copy of
 * the running executable. Whatever else stood at the name is removed. */
int PrepareAppletHost(const UPDATE_INSTALL_PATHS_S *pstPaths)
{
    const char *pszHost = pstPaths->stFlash.pszAppletHost;
    if (FUNC_IsOwnProgram(pszHost)) {
        return 0;
    }
    char szSelf[INSTALL_SELF_LEN] = {0};
    ssize_t iLen = readlink(pstPaths->pszSelfExe, szSelf, sizeof(szSelf));
    bool bSelf = iLen > 0 && static_cast<size_t>(iLen) < sizeof(szSelf);
    char szCmd[INSTALL_CMD_LEN] = {0};
    int iRet;
    if (FUNC_IsOwnProgram(pstPaths->pszRamSelf)) {
        snprintf(szCmd, sizeof(szCmd), "ln -s %s %s", pstPaths->pszRamSelf, pszHost);
        /* ln -s without -f fails on anything that came back at the name. */
        int iRemoved = FUNC_RemovePath(pszHost);
        const char *apszLink[] = {"ln", "-s", pstPaths->pszRamSelf, pszHost, nullptr};
        iRet = (iRemoved != 0) ? -1 : FUNC_RunCommand(apszLink, nullptr);
    } else {
        if (!bSelf) {
            int iErr = (iLen < 0) ? errno : ENAMETOOLONG;
            UPDATE_LOG_PRINT("read update link failed, error: %s\n", strerror(iErr));
            return -1;
        }
        szSelf[iLen] = '\0';
        snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szSelf, pszHost);
        FdGuard stHost(FUNC_CreateFresh(pszHost, 0700));
        char szInto[INSTALL_SELF_LEN] = {0};
        if (stHost.Get() < 0 || FUNC_FdPath(pstPaths->pszFdDir, stHost.Get(), szInto, sizeof(szInto)) != 0) {
            iRet = -1;
        } else {
            const char *apszCopy[] = {"cp", "-f", szSelf, szInto, nullptr};
            iRet = FUNC_RunCommand(apszCopy, nullptr);
        }
    }
    if (iRet != 0) {
        UPDATE_LOG_PRINT("exec cmd %s failed\n", szCmd);
    }
    return iRet;
}

/* The OEM archive (and its boot logo, where the board has a logo slot).
 * Returns a failure to stop at, or 0; *piPending gets the customisation's
 * own result, which does not stop the request. */
int ApplyCustom(const UPDATE_INSTALL_S *pstInstall, const UPDATE_INSTALL_PATHS_S *pstPaths, int *piPending)
{
    const UPDATE_FILE_S *pstCustom =
        UPDATE_FileEntry(pstInstall->pstFileList, pstInstall->uiFileCount, UPDATE_CustomIndex(g_pstPartitionInfo));
    UPDATE_LOG("customization length: %d.\n", static_cast<int>(pstCustom->FileLength));
    *piPending = 0;
    if (pstCustom->FileLength == 0 || (pstInstall->ulFlags & UPDATE_TYPE_UBOOT) != 0) {
        return 0;
    }

    /* Without a logo slot the slot's index names the boot loader's image,
     * which must never reach a logo area; the archive carries its own logo. */
    if (g_pstPartitionInfo->astItem[PARTITION_SLOT_BOOTLOGO].pszDev != nullptr) {
        char szLogo[INSTALL_CMD_LEN] = {0};
        snprintf(szLogo, sizeof(szLogo), "%s/%s", pstPaths->pszLogoDir, INSTALL_LOGO_NAME);
        const UPDATE_FILE_S *pstLogo = SlotEntry(pstInstall, PARTITION_SLOT_BOOTLOGO);
        int iRet = UPDATE_UnpackFile(ImagePath(pstInstall), pstLogo->FileOffset, pstLogo->FileLength, szLogo);
        if (iRet != 0) {
            UPDATE_LOG("update unpack custom file failed.\n");
            return iRet;
        }
        const char *apszLogo[] = {"flash_tool", "w", szLogo, nullptr};
        UPDATE_OutcomeWritten("bootlogo");
        iRet = FUNC_RunCommand(apszLogo, nullptr);
        if (iRet != 0) {
            UPDATE_LOG("UPDATE_LoadLogoFile %s failed.\n", INSTALL_LOGO_NAME);
            return iRet;
        }
    } else {
        UPDATE_LOG("no boot logo slot on this board: boot logo left to the customisation archive\n");
    }

    UPDATE_LOG("update custom file.\n");
    int iRet = UPDATE_UnpackFile(ImagePath(pstInstall), pstCustom->FileOffset, pstCustom->FileLength,
                                 pstPaths->pszCustomZip);
    if (iRet != 0) {
        UPDATE_LOG("update unpack custom file failed.\n");
        return iRet;
    }
    UPDATE_LOG("update UPDATE_LoadCustom.\n");
    UPDATE_OutcomeWritten("custom");
    *piPending = UPDATE_LoadCustom(pstPaths->pstCustom, pstPaths->pszCustomZip);
    if (*piPending != 0) {
        UPDATE_LOG("load custom failed.\n");
    }
    return 0;
}

/* The jffs2 collectors would write behind the writer's back on NOR. */
void StopJffs2Collectors(const char *pszProcMtd)
{
    // Stays 0 when the list cannot be opened, and then no collector is stopped.
    int iCount = 0;
    FILE *pFile = fopen(pszProcMtd, "r");
    if (pFile == nullptr) {
        UPDATE_LOG_PRINT("Failed to open %s\n", strerror(errno));
    } else {
        char szLine[INSTALL_LINE_LEN] = {0};
        while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
            // Counts the partition lines only; the heading of /proc/mtd starts with "dev:".
            if (strncmp(szLine, "mtd", 3) == 0) {
                iCount++;
            }
        }
        fclose(pFile);
    }
    // The collector threads carry the partition number in their names, counted from 0: four
    // partitions give jffs2_gcd_mtd0 to jffs2_gcd_mtd3. A partition without a mounted jffs2 has no
    // such thread, so the result of killall says nothing useful and is ignored.
    for (int j = 0; j < iCount; j++) {
        char szName[32] = {0};
        char szCmd[64] = {0};
        snprintf(szName, sizeof(szName), "jffs2_gcd_mtd%d", j);
        snprintf(szCmd, sizeof(szCmd), "killall -9 %s", szName);
        UPDATE_LOG_PRINT("kill cmd %s\n", szCmd);
        const char *apszKill[] = {"killall", "-9", szName, nullptr};
        (void)FUNC_RunCommand(apszKill, nullptr);
    }
}

/* Old installations get the package's boot loader right after the kernel. */
int ForceUbootIfNeeded(const UPDATE_INSTALL_S *pstInstall)
{
    char szRevision[UPDATE_VERSION_TEXT_LEN] = {0};
    if (UPDATE_IsUbootForced(szRevision) != 1) {
        return 0;
    }
    UPDATE_LOG_PRINT("Local need to force update uboot version: %s\n", szRevision);
    const UPDATE_COMPONENT_S *pstLoader = UPDATE_FindComponent(UPDATE_TYPE_UBOOT);
    if (pstLoader == nullptr || !Carried(pstInstall, pstLoader)) {
        return 0;
    }
    return InstallRow(pstInstall, pstLoader);
}

/* The configuration file system is taken out of use before its partition
 * is cleared. */
void TakeRuntimeOut(const UPDATE_INSTALL_S *pstInstall)
{
    const UPDATE_INSTALL_PATHS_S *pstPaths = pstInstall->pstPaths;
    UPDATE_LOG_PRINT("remount config mtd as read-only");
    if (UPDATE_IsRuntimeYaffs2(pstPaths->stFlash.pszMounts) == 0) {
        const char *apszUmount[] = {"umount", "/var/runtime", nullptr};
        (void)FUNC_RunCommand(apszUmount, nullptr);
        UPDATE_LOG_PRINT("umount filesystem.");
    } else if (UPDATE_IsCmdlineJffs2(pstPaths->stFlash.pszCmdline) == 0 ||
               (UPDATE_IsCmdlineSquashfs(pstPaths->stFlash.pszCmdline) == 0 &&
                UPDATE_IsRuntimeUbi(pstPaths->stFlash.pszMounts) != 0)) {
        const char *apszRemount[] = {"mount", "-o", "remount,ro", "-t", "jffs2", "/dev/mtdblock3", "/var/runtime",
                                     nullptr};
        (void)FUNC_RunCommand(apszRemount, nullptr);
    } else {
        UPDATE_LOG_PRINT("remount nothing");
    }
}

/* The components in the table's order, each reporting its progress first;
 * the forced boot loader follows the row that asks for it. */
int InstallComponents(const UPDATE_INSTALL_S *pstInstall, int iPending)
{
    const uint64_t ulFlags = pstInstall->ulFlags;
    int iRet = iPending;
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        const UPDATE_COMPONENT_S *pstComp = &g_pstComponentTable->pstRow[i];
        for (unsigned char ucRate : pstComp->aucRate) {
            if (ucRate != 0) {
                UPDATE_SetRate(ucRate);
            }
        }
        const bool bAsked = (ulFlags & pstComp->ulBit) != 0 && (pstComp->uiFlags & COMPONENT_ENGINE) != 0 &&
                            pstComp->iSlot >= 0;
        if (bAsked && (pstComp->uiFlags & COMPONENT_RUNTIME) != 0) {
            TakeRuntimeOut(pstInstall);
        }
        if (bAsked && ((pstComp->uiFlags & COMPONENT_IMAGE) == 0 || Carried(pstInstall, pstComp))) {
            iRet = BeforeRow(pstInstall, pstComp);
            if (iRet != 0) {
                return iRet;
            }
            iRet = InstallRow(pstInstall, pstComp);
            if (iRet != 0 && (pstComp->uiFlags & COMPONENT_STOPS) != 0) {
                return iRet;
            }
        }
        if ((pstComp->uiFlags & COMPONENT_THEN_LOADER) != 0 && (ulFlags & UPDATE_TYPE_UBOOT) == 0) {
            int iForce = ForceUbootIfNeeded(pstInstall);
            if (iForce != 0) {
                return iForce;
            }
        }
    }
    return iRet;
}

/* The package gets its name back. When the second stage left the package
 * in place, both names are one file, which rename() leaves as it is: the
 * second name is then dropped instead. */
void RestoreName(const UPDATE_HANDOVER_S *pstHandOver)
{
    struct stat stLink;
    struct stat stBin;
    // Device and inode must both match, since inode numbers are unique only within one file
    // system. If either name is missing the test fails and the rename below is tried.
    if (lstat(pstHandOver->szLinkFile, &stLink) == 0 && lstat(pstHandOver->szBinFile, &stBin) == 0 &&
        stLink.st_dev == stBin.st_dev && stLink.st_ino == stBin.st_ino) {
        if (unlink(pstHandOver->szLinkFile) != 0) {
            UPDATE_LOG_PRINT("failed to rename %s to %s, error: %s\n", pstHandOver->szLinkFile,
                             pstHandOver->szBinFile, strerror(errno));
        }
        return;
    }
    // Reached when the second stage removed or replaced the package's own name. rename() puts the
    // linked file back under it, displacing whatever has that name now. A failure is logged and
    // does not change the request's result.
    if (rename(pstHandOver->szLinkFile, pstHandOver->szBinFile) != 0) {
        UPDATE_LOG_PRINT("failed to rename %s to %s, error: %s\n", pstHandOver->szLinkFile, pstHandOver->szBinFile,
                         strerror(errno));
    }
}

int RunRequest(UPDATE_INSTALL_S *pstInstall, uint64_t ulFlags, const char *pszName)
{
    // Both fields are set afresh each time, because UPDATE_InstallOne changes ulFlags and would
    // otherwise carry bits into the next request.
    pstInstall->ulFlags = ulFlags;
    pstInstall->pszName = pszName;
    int iRet = UPDATE_InstallOne(pstInstall);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("update %s failed! ulRet=%d\n", pszName, iRet);
    }
    return iRet;
}

}  // namespace

// Returns the boot loader revision below which an update is forced, or null when no row applies. A
// local "QMDXV300R004B02" with a package whose pairs are "18" and "76" gives "07". So does "19"
// with any second pair, while "18" and "75" stay under the row's threshold and give null.
const char *UPDATE_ForceUbootLimit(const char *pszLocalInner, const char *pszImagePub)
{
    char szFirst[FORCE_PAIR_LEN + 1];
    char szSecond[FORCE_PAIR_LEN + 1];
    TakePair(pszImagePub, 3, szFirst);
    TakePair(pszImagePub, 6, szSecond);
    for (const FORCE_UBOOT_ROW_S &stRow : g_astForceUboot) {
        bool bInner = false;
        for (const char *pszInner : stRow.apszInner) {
            // Characters after the first 15 are ignored, so a local version with a suffix still
            // matches its row.
            if (pszInner != nullptr && strncmp(pszLocalInner, pszInner, FORCE_INNER_LEN) == 0 &&
                strlen(pszLocalInner) >= FORCE_INNER_LEN) {
                bInner = true;
            }
        }
        if (!bInner) {
            continue;
        }
        // Text order equals number order here because both sides have two digits. The second pair
        // matters only when the first ones are equal.
        int iFirst = strcmp(szFirst, stRow.pszPairOne);
        if (iFirst > 0 || (iFirst == 0 && strcmp(szSecond, stRow.pszPairTwo) >= 0)) {
            return stRow.pszRevision;
        }
    }
    return nullptr;
}

// Gives 1 when the boot loader is below the limit for this local version and package, else 0.
// pszRevision may be null; otherwise it needs UPDATE_VERSION_TEXT_LEN bytes, as the whole buffer
// is copied. It is left untouched when no limit applies.
int UPDATE_IsUbootForced(char *pszRevision)
{
    const char *pszLimit =
        UPDATE_ForceUbootLimit(g_stUpdateVersion.LocalInnerVersion, g_stUpdateVersion.ImagePubVersion);
    if (pszLimit == nullptr) {
        return 0;
    }
    char szRevision[UPDATE_VERSION_TEXT_LEN] = {0};
    (void)UPDATE_GetUbootVersion(szRevision);
    if (pszRevision != nullptr) {
        memcpy(pszRevision, szRevision, sizeof(szRevision));
    }
    return UPDATE_IsRevisionBelow(szRevision, pszLimit);
}

// Compares the two characters from position 2. With the limit "11", the text "1.07" gives 1 and
// "1.11" gives 0, since an equal revision is not below. A text too short to reach that position
// counts as below each limit in the table.
int UPDATE_IsRevisionBelow(const char *pszRevision, const char *pszLimit)
{
    char szRevision[FORCE_PAIR_LEN + 1];
    TakePair(pszRevision, 2, szRevision);
    return (strcmp(szRevision, pszLimit) < 0) ? 1 : 0;
}

int UPDATE_InstallImage(UPDATE_INSTALL_S *pstInstall, UPDATE_HANDOVER_S *pstHandOver)
{
    if (!HaveMap()) {
        return -1;
    }
    const UPDATE_INSTALL_PATHS_S *pstPaths = pstInstall->pstPaths;
    const uint64_t ulFlags = pstInstall->ulFlags;

    UPDATE_LOG("rm oem \n");
    char szCmd[INSTALL_CMD_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pstPaths->pszOemDir);
    const char *apszRm[] = {"rm", "-rf", pstPaths->pszOemDir, nullptr};
    int iRet = FUNC_RunCommand(apszRm, nullptr);
    if (iRet != 0) {
        UPDATE_LOG("rm oem : %s failed.\n", szCmd);
        return iRet;
    }

    const UPDATE_FILE_S *pstTool =
        UPDATE_FileEntry(pstInstall->pstFileList, pstInstall->uiFileCount, UPDATE_ToolIndex(g_pstPartitionInfo));
    if ((ulFlags & UPDATE_TYPE_UPDATE) != 0 && pstTool->FileLength != 0) {
        const UPDATE_HANDOVER_REQUEST_S stRequest = {ulFlags,
                                                     pstInstall->pstOption->ForceFlag,
                                                     pstInstall->pszPath,
                                                     ImagePath(pstInstall),
                                                     pstInstall->pstFileList,
                                                     pstInstall->uiFileCount,
                                                     pstInstall->pszName};
        return UPDATE_HandOver(&stRequest, pstHandOver, pstPaths->pstHandOver);
    }

    UPDATE_LoadLanguage(pstPaths->pstCustom);

    iRet = PrepareAppletHost(pstPaths);
    if (iRet != 0) {
        return iRet;
    }

    int iPending = 0;
    iRet = ApplyCustom(pstInstall, pstPaths, &iPending);
    if (iRet != 0) {
        return iRet;
    }

    if ((ulFlags & CollectorBits()) != 0 && g_pstPartitionInfo->ulFlashType == FLASH_TYPE_NOR) {
        StopJffs2Collectors(pstPaths->pszProcMtd);
    }

    return InstallComponents(pstInstall, iPending);
}

int UPDATE_InstallOne(UPDATE_INSTALL_S *pstInstall)
{
    if (!HaveMap()) {
        return -1;
    }
    // Reduces a full request to what the board has. The test is for the exact value, so it must
    // come before the first-stage bit is added below.
    if (pstInstall->ulFlags == UPDATE_TYPE_ALL) {
        pstInstall->ulFlags &= g_pstPartitionInfo->ulMask;
    }
    if ((pstInstall->pstOption->UpdateType & UPDATE_TYPE_UPDATE) != 0) {
        pstInstall->ulFlags |= UPDATE_TYPE_UPDATE;
    }
    UPDATE_HANDOVER_S stHandOver;
    // bLinked is read after the call even when no hand-over took place, so it must start at 0.
    memset(&stHandOver, 0, sizeof(stHandOver));
    int iRet = UPDATE_InstallImage(pstInstall, &stHandOver);
    // Done for failed requests too, so that the package does not keep its second name.
    if (stHandOver.bLinked == 1) {
        RestoreName(&stHandOver);
    }
    return iRet;
}

int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall)
{
    if (!HaveMap()) {
        return -1;
    }
    uint64_t ulType = pstInstall->pstOption->UpdateType;
    const uint64_t ulMask = g_pstPartitionInfo->ulMask;
    if (IsFullSet(ulType, ulMask)) {
        int iRet = RunRequest(pstInstall, UPDATE_TYPE_ALL, COMPONENT_ALL_REQUEST);
        if (iRet != 0) {
            return iRet;
        }
        ulType &= ~static_cast<uint64_t>(UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE);
    } else {
        ulType &= ~static_cast<uint64_t>(UPDATE_TYPE_UPDATE);
    }
    /* One request a component, lowest bit first. */
    for (unsigned int uiBit = 0; uiBit < 64; uiBit++) {
        const uint64_t ulBit = 1ULL << uiBit;
        const UPDATE_COMPONENT_S *pstComp = UPDATE_FindComponent(ulBit);
        if ((ulType & ulBit) == 0 || pstComp == nullptr || (pstComp->uiFlags & COMPONENT_NO_REQUEST) != 0) {
            continue;
        }
        int iRet = RunRequest(pstInstall, ulBit, pstComp->pszRequest);
        if (iRet != 0) {
            return iRet;
        }
    }
    return 0;
}

void UPDATE_ShowResult(const UPDATE_OPTION_S *pstOption)
{
    if (pstOption == nullptr) {
        return;
    }
    uint64_t ulMask = (g_pstPartitionInfo != nullptr) ? g_pstPartitionInfo->ulMask : 0;
    uint64_t ulType = pstOption->UpdateType;
    if ((ulType & UPDATE_TYPE_UPDATE) != 0) {
        return;
    }
    if (IsFullSet(ulType, ulMask)) {
        UPDATE_LOG_PRINT("update all success!");
        return;
    }
    for (unsigned int uiBit = 0; uiBit < 64; uiBit++) {
        const UPDATE_COMPONENT_S *pstComp = UPDATE_FindComponent(1ULL << uiBit);
        if ((ulType & (1ULL << uiBit)) != 0 && pstComp != nullptr && pstComp->pszResult != nullptr) {
            UPDATE_LOG_PRINT("update %s success!\n", pstComp->pszResult);
        }
    }
}
