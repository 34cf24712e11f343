#define UPDATE_LOG_MODULE "update_nvram"
#include "env/nvram.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "common/func_io.h"
#include "common/update_escape.h"
#include "common/update_log.h"

namespace {

// The descriptor goes into the caller's guard, so it is still held for the ioctl that follows.
int OpenNvram(const char *pszDevice, FdGuard &fd)
{
    fd.Reset(open(pszDevice, O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) {
        UPDATE_LOG_PRINT("open %s\n", pszDevice);
        return -1;
    }
    return 0;
}

// Bounded by the field, because a record handed in by a caller may have a name without a NUL.
size_t NameLen(const NVRAM_ITEM_S *pstItem)
{
    return strnlen(pstItem->szName, NVRAM_NAME_LEN);
}

}  // namespace

int SetNvramValue(const char *pszDevice, NVRAM_ITEM_S *pstItem)
{
    if (pszDevice == nullptr || pstItem == nullptr) {
        return -1;
    }
    FdGuard fd;
    if (OpenNvram(pszDevice, fd) != 0) {
        return -1;
    }
    if (ioctl(fd.Get(), NVRAM_IOCTL_STORE, pstItem) != 0) {
        // Saved first, since the calls that build the message may change errno.
        int iErr = errno;
        UPDATE_LOG_PRINT("Failed to set nvram value(%.*s) of %.*s, errno(%s)\n",
                         static_cast<int>(UPDATE_NvramValueLen(pstItem)), pstItem->szValue,
                         static_cast<int>(NameLen(pstItem)), pstItem->szName, strerror(iErr));
        return -1;
    }
    return 0;
}

int GetNvramValue(const char *pszDevice, NVRAM_ITEM_S *pstItem)
{
    if (pszDevice == nullptr || pstItem == nullptr) {
        return -1;
    }
    FdGuard fd;
    if (OpenNvram(pszDevice, fd) != 0) {
        return -1;
    }
    if (ioctl(fd.Get(), NVRAM_IOCTL_FETCH, pstItem) != 0) {
        int iErr = errno;
        UPDATE_LOG_PRINT("Failed to get nvram value of %.*s, errno(%s)\n", static_cast<int>(NameLen(pstItem)),
                         pstItem->szName, strerror(iErr));
        return -1;
    }
    return 0;
}

int UPDATE_FillNvramItem(NVRAM_ITEM_S *pstItem, const char *pszName, const char *pszValue)
{
    if (pstItem == nullptr) {
        return -1;
    }
    memset(pstItem, 0, sizeof(*pstItem));
    // 63 characters are the longest name accepted: at 64 strnlen gives the full field and no room
    // is left for the NUL, which the memset has already put behind a shorter name.
    if (pszName == nullptr || strnlen(pszName, NVRAM_NAME_LEN) >= NVRAM_NAME_LEN) {
        return -1;
    }
    memcpy(pstItem->szName, pszName, strlen(pszName));
    if (pszValue != nullptr) {
        memcpy(pstItem->szValue, pszValue, strnlen(pszValue, NVRAM_VALUE_LEN));
    }
    return 0;
}

size_t UPDATE_NvramValueLen(const NVRAM_ITEM_S *pstItem)
{
    return (pstItem == nullptr) ? 0 : strnlen(pstItem->szValue, NVRAM_VALUE_LEN);
}

int UPDATE_GetInProgress(const char *pszDevice, char *pszOut, size_t uiSize)
{
    if (pszOut == nullptr || uiSize == 0) {
        return -1;
    }
    // Emptied before the first step that can fail, so a result of 1 or -1 does not leave old bytes
    // in the caller's buffer.
    pszOut[0] = '\0';
    NVRAM_ITEM_S stItem;
    if (pszDevice == nullptr || UPDATE_FillNvramItem(&stItem, NVRAM_NAME_IN_PROGRESS, nullptr) != 0) {
        return -1;
    }
    /* Asked on every run: a board that never had a record is not a failure. */
    FdGuard fd;
    fd.Reset(open(pszDevice, O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) {
        UPDATE_LOG("open %s\n", pszDevice);
        return -1;
    }
    if (ioctl(fd.Get(), NVRAM_IOCTL_FETCH, &stItem) != 0) {
        int iErr = errno;
        // ENOENT means that no record of this name exists; other errors count as a failing device.
        if (iErr == ENOENT) {
            return 1;
        }
        UPDATE_LOG("Failed to get nvram value of %s, errno(%s)\n", NVRAM_NAME_IN_PROGRESS, strerror(iErr));
        return -1;
    }
    size_t uiLen = UPDATE_NvramValueLen(&stItem);
    // With uiSize 16 a value of 40 bytes is cut to 15 and the NUL goes to index 15. The
    // subtraction cannot wrap, as a size of 0 was refused at the top.
    if (uiLen > uiSize - 1) {
        uiLen = uiSize - 1;
    }
    memcpy(pszOut, stItem.szValue, uiLen);
    pszOut[uiLen] = '\0';
    return 0;
}

int UPDATE_SetInProgress(const char *pszDevice, const char *pszRecord)
{
    NVRAM_ITEM_S stItem;
    if (UPDATE_FillNvramItem(&stItem, NVRAM_NAME_IN_PROGRESS, (pszRecord != nullptr) ? pszRecord : "") != 0) {
        return -1;
    }
    return SetNvramValue(pszDevice, &stItem);
}

int UPDATE_FormatInterrupted(const char *pszRecord, char *pszLine, size_t uiSize)
{
    if (pszLine == nullptr || uiSize == 0) {
        return -1;
    }
    pszLine[0] = '\0';
    if (pszRecord == nullptr || pszRecord[0] == '\0') {
        return 0;
    }
    /* The public version carries no '$' (the head is split at them); the
     * CRC comes last. */
    const char *pszFirst = strchr(pszRecord, '$');
    const char *pszLast = strrchr(pszRecord, '$');
    if (pszFirst == nullptr || pszLast == pszFirst || pszLast[1] == '\0' ||
        strspn(pszLast + 1, "0123456789") != strlen(pszLast + 1)) {
        return -1;
    }
    char szPub[NVRAM_VALUE_LEN / 4] = {0};
    char szInner[NVRAM_VALUE_LEN / 4] = {0};
    snprintf(szPub, sizeof(szPub), "%.*s", static_cast<int>(pszFirst - pszRecord), pszRecord);
    snprintf(szInner, sizeof(szInner), "%.*s", static_cast<int>(pszLast - pszFirst - 1), pszFirst + 1);
    /* The fields come from a package's head: shown escaped. */
    char szPubShown[4 * sizeof(szPub)];
    char szInnerShown[4 * sizeof(szInner)];
    snprintf(pszLine, uiSize, "interrupted installation of %s (inner %s, CRC %s): run the same package again",
             UPDATE_EscapeTo(szPub, szPubShown, sizeof(szPubShown)),
             UPDATE_EscapeTo(szInner, szInnerShown, sizeof(szInnerShown)), pszLast + 1);
    return 1;
}

int UPDATE_ReadInterrupted(const char *pszDevice, char *pszLine, size_t uiSize)
{
    if (pszLine == nullptr || uiSize == 0) {
        return -1;
    }
    pszLine[0] = '\0';
    char szRecord[NVRAM_VALUE_LEN + 1] = {0};
    int iRet = UPDATE_GetInProgress(pszDevice, szRecord, sizeof(szRecord));
    if (iRet == 1) {
        return 0;
    }
    if (iRet != 0) {
        return -1;
    }
    return UPDATE_FormatInterrupted(szRecord, pszLine, uiSize);
}
