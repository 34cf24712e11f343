#define UPDATE_LOG_MODULE "update_comm"
#include "install/install_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "common/update_log.h"
#include "common/update_option.h"
#include "flash/flash_writer.h"
#include "install/component.h"

#define CHECK_WRAP_LIMIT 0xFFFFFFFFull

namespace {

/* The components an install request writes from a package image. */
bool IsImage(const UPDATE_COMPONENT_S &stComp)
{
    const unsigned int uiNeed = COMPONENT_ENGINE | COMPONENT_IMAGE;
    return (stComp.uiFlags & uiNeed) == uiNeed && stComp.iSlot >= 0;
}

/* Components an install request clears rather than writes. */
uint64_t ClearedBits(void)
{
    uint64_t ulBits = 0;
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        const UPDATE_COMPONENT_S &stComp = g_pstComponentTable->pstRow[i];
        if ((stComp.uiFlags & (COMPONENT_ENGINE | COMPONENT_IMAGE)) == COMPONENT_ENGINE) {
            ulBits |= stComp.ulBit;
        }
    }
    return ulBits;
}

/* The entry's bytes lie in the file, reached without a 32-bit wrap: the
 * package format counts in 32 bits, so a wrapped end names other bytes. */
int CheckRange(const char *pszPackage, uint64_t ulFileSize, uint32_t uiIndex, const UPDATE_FILE_S *pstEntry,
               const char *pszTarget)
{
    // Widened before adding: offset 0xFFFFFFF0 plus length 0x20 gives 0x100000010 and is refused,
    // while a 32-bit sum would give 0x10 and pass the file-size test below.
    uint64_t ulEnd = static_cast<uint64_t>(pstEntry->FileOffset) + pstEntry->FileLength;
    if (ulEnd > CHECK_WRAP_LIMIT) {
        UPDATE_LOG_PRINT("image-table entry %u: offset %u + length %u wraps 32 bits, %s left untouched.\n", uiIndex,
                         pstEntry->FileOffset, pstEntry->FileLength, pszTarget);
        return -1;
    }
    // An end equal to the file size passes, since the last image may finish on the file's last
    // byte.
    if (ulEnd > ulFileSize) {
        UPDATE_LOG_PRINT("image range %llu+%llu reaches past the end of %s (%llu bytes), %s left untouched.\n",
                         static_cast<unsigned long long>(pstEntry->FileOffset),
                         static_cast<unsigned long long>(pstEntry->FileLength), pszPackage,
                         static_cast<unsigned long long>(ulFileSize), pszTarget);
        return -1;
    }
    return 0;
}

/* One image component: carried or not, and when carried, sound. */
int CheckComponent(const PARTITION_INFO_S *pstMap, const UPDATE_REQUEST_S *pstRequest, const UPDATE_COMPONENT_S &stComp,
                   const UPDATE_FILE_S *pstTable, uint32_t uiCount, const char *pszPackage, uint64_t ulFileSize,
                   UPDATE_REQUEST_RESULT_S *pstResult)
{
    const PARTITION_ITEM_S &stItem = pstMap->astItem[stComp.iSlot];
    uint32_t uiIndex = static_cast<uint32_t>(stItem.ulIndex);
    const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, uiIndex);
    const char *pszDev = (stItem.pszDev != nullptr) ? stItem.pszDev : "(no partition)";
    if (pstEntry->FileLength == 0) {
        UPDATE_LOG_PRINT("package carries no %s image: %s skipped, left as it is.\n", stComp.pszName, pszDev);
        pstResult->ulMissing |= stComp.ulBit;
        return 0;
    }
    if (stItem.pszDev == nullptr) {
        UPDATE_LOG_PRINT("no partition for slot %d on this board\n", stComp.iSlot);
        return -1;
    }
    if (CheckRange(pszPackage, ulFileSize, uiIndex, pstEntry, pszDev) != 0) {
        return -1;
    }
    uint64_t ulPartSize = (pstMap->pstLayout != nullptr) ? pstMap->pstLayout[stComp.uiRegion].ulSize : 0;
    uint64_t ulCapacity = ulPartSize;
    int iCounted = 0;
    if (pstRequest->bProbeDevices) {
        iCounted = UPDATE_PartitionCapacity(pszDev, ulPartSize, pstMap->ulFlashType, &ulCapacity);
    }
    /* Counted on the device, 0 good blocks is a dead partition; only a
     * layout size of 0 is unknown. */
    if ((iCounted == 1 || ulCapacity != 0) && pstEntry->FileLength > ulCapacity) {
        UPDATE_LOG_PRINT("image of %llu bytes does not fit %s (%llu bytes), nothing erased.\n",
                         static_cast<unsigned long long>(pstEntry->FileLength), pszDev,
                         static_cast<unsigned long long>(ulCapacity));
        return -1;
    }
    pstResult->ulCarried |= stComp.ulBit;
    return 0;
}

/* An entry that is unpacked rather than written (tool, archive). */
int CheckUnpacked(const UPDATE_FILE_S *pstTable, uint32_t uiCount, uint32_t uiIndex, const char *pszPackage,
                  uint64_t ulFileSize, const char *pszTarget)
{
    const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, uiIndex);
    // The tool and the archive are optional: an empty entry is accepted and leaves no trace in the
    // result.
    if (pstEntry->FileLength == 0) {
        return 0;
    }
    return CheckRange(pszPackage, ulFileSize, uiIndex, pstEntry, pszTarget);
}

}  // namespace

int UPDATE_WillHandOver(const PARTITION_INFO_S *pstMap, uint64_t ulUpdateType, const UPDATE_FILE_S *pstTable,
                        uint32_t uiCount)
{
    if (pstMap == nullptr || (ulUpdateType & UPDATE_TYPE_UPDATE) == 0) {
        return 0;
    }
    return UPDATE_FileEntry(pstTable, uiCount, UPDATE_ToolIndex(pstMap))->FileLength != 0 ? 1 : 0;
}

void UPDATE_ComponentNames(uint64_t ulBits, char *pszOut, size_t uiLen)
{
    if (uiLen == 0) {
        return;
    }
    pszOut[0] = '\0';
    size_t uiUsed = 0;
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        const UPDATE_COMPONENT_S &stComp = g_pstComponentTable->pstRow[i];
        if (!IsImage(stComp) || (ulBits & stComp.ulBit) == 0) {
            continue;
        }
        int iLen = snprintf(pszOut + uiUsed, uiLen - uiUsed, "%s%s", (uiUsed == 0) ? "" : " ", stComp.pszName);
        if (iLen < 0 || static_cast<size_t>(iLen) >= uiLen - uiUsed) {
            pszOut[uiUsed] = '\0'; /* a cut name would name another component */
            break;
        }
        uiUsed += static_cast<size_t>(iLen);
    }
}

int UPDATE_CheckRequest(const PARTITION_INFO_S *pstMap, const UPDATE_REQUEST_S *pstRequest, const char *pszPackage,
                        const UPDATE_FILE_S *pstTable, uint32_t uiCount, UPDATE_REQUEST_RESULT_S *pstResult)
{
    memset(pstResult, 0, sizeof(*pstResult));
    if (pstMap == nullptr) {
        UPDATE_LOG_PRINT("no partition map selected: nothing installed\n");
        return -1;
    }
    struct stat stPackage;
    if (stat(pszPackage, &stPackage) != 0) {
        UPDATE_LOG_PRINT("cannot read package %s (%s), nothing installed.\n", pszPackage, strerror(errno));
        return -1;
    }
    const uint64_t ulFileSize = static_cast<uint64_t>(stPackage.st_size);
    const uint64_t ulType = pstRequest->ulUpdateType & pstMap->ulMask;

    uint64_t ulImages = ulType;
    if (pstRequest->bForceUboot && (ulType & ~static_cast<uint64_t>(UPDATE_TYPE_UPDATE | UPDATE_TYPE_UBOOT)) != 0) {
        ulImages |= UPDATE_TYPE_UBOOT;
    }
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        const UPDATE_COMPONENT_S &stComp = g_pstComponentTable->pstRow[i];
        if (IsImage(stComp) && (ulImages & stComp.ulBit) != 0 &&
            CheckComponent(pstMap, pstRequest, stComp, pstTable, uiCount, pszPackage, ulFileSize, pstResult) != 0) {
            return -1;
        }
    }

    const uint32_t uiTool = UPDATE_ToolIndex(pstMap);
    const uint32_t uiCustom = UPDATE_CustomIndex(pstMap);
    if (pstRequest->bHandOver &&
        CheckUnpacked(pstTable, uiCount, uiTool, pszPackage, ulFileSize, "the update tool") !=
            0) {
        return -1;
    }
    /* A request other than the boot loader's applies the archive. */
    const uint64_t ulCustomRequests = ulType & ~static_cast<uint64_t>(UPDATE_TYPE_UPDATE | UPDATE_TYPE_UBOOT);
    const UPDATE_FILE_S *pstCustom = UPDATE_FileEntry(pstTable, uiCount, uiCustom);
    if (ulCustomRequests != 0 &&
        CheckUnpacked(pstTable, uiCount, uiCustom, pszPackage, ulFileSize,
                      "the customisation") != 0) {
        return -1;
    }

    /* The configuration needs no image (it is cleared), the full set may
     * consist of the archive alone; anything else must bring an image. */
    bool bSomething = pstResult->ulCarried != 0 || (ulType & ClearedBits()) != 0 ||
                      ((ulType & UPDATE_TYPE_OEM) != 0 && pstCustom->FileLength != 0);
    if (!bSomething) {
        UPDATE_LOG_PRINT("package carries none of the requested components, nothing installed.\n");
        return -1;
    }
    return 0;
}
