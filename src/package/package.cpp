#include "package/package.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_result.h"
#include "common/update_escape.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "fetch/acquire.h"
#include "fetch/source.h"
#include "common/update_option.h"

namespace {

// Stands in for every entry a table does not have, so callers can read fields without a null
// check. It is shared static storage and must not be passed to free().
const UPDATE_FILE_S g_stEmptyEntry = {};

}  // namespace

int UPDATE_ReadImageHead(const char *pszBinFile, const char *pszPubKey, char *szHead, char *szCompatList,
                         unsigned char *DigSigResult)
{
    UPDATE_ESCAPED_S stName;
    UPDATE_LOG("open file:%s\n", UPDATE_Escape(pszBinFile, &stName));
    FdGuard stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (stFd.Get() < 0) {
        int iErr = errno;
        UPDATE_LOG_PRINT("Get version failed (error %s)\n", strerror(iErr));
        UPDATE_LOG_PRINT("\ncannot open the package %s\n", stName.szText);
        return UPDATE_ERR_OPEN;
    }
    memset(szHead, 0, UPDATE_HEAD_TEXT_LEN);
    memset(szCompatList, 0, UPDATE_COMPAT_LIST_LEN);
    if (FUNC_PreadFull(stFd.Get(), szHead, UPDATE_HEAD_TEXT_LEN, 0) < 0 ||
        FUNC_PreadFull(stFd.Get(), szCompatList, UPDATE_COMPAT_LIST_LEN, UPDATE_HEAD_TEXT_LEN) < 0) {
        UPDATE_LOG_PRINT("Read version file failed!");
        return UPDATE_ERR_READ;
    }
    /* Both texts end at their last byte at the latest. */
    szHead[UPDATE_HEAD_TEXT_LEN - 1] = '\0';
    szCompatList[UPDATE_COMPAT_LIST_LEN - 1] = '\0';
    UPDATE_ESCAPED_S stHead;
    UPDATE_ESCAPED_S stList;
    UPDATE_LOG("read head:%s, compatlist:%s\n", UPDATE_Escape(szHead, &stHead), UPDATE_Escape(szCompatList, &stList));

    if (pszPubKey == nullptr || access(pszPubKey, F_OK) != 0) {
        return 0;
    }
    unsigned char *pucDigSig = (unsigned char *)calloc(1, UPDATE_DIGSIG_LEN);
    if (pucDigSig == nullptr) {
        UPDATE_PRINT("malloc failed!");
        return UPDATE_ERR_NO_MEMORY;
    }
    int iRet = 0;
    if (FUNC_PreadFull(stFd.Get(), pucDigSig, UPDATE_DIGSIG_LEN, UPDATE_DIGSIG_OFFSET) < 0) {
        UPDATE_LOG_PRINT("Read digital signature file failed!");
        iRet = UPDATE_ERR_READ;
    } else if (UPDATE_RsaDecryptKey(pszPubKey, pucDigSig, DigSigResult) != 0) {
        UPDATE_LOG_PRINT("Decrypt sha256 data failed!");
        UPDATE_OutcomeReason("signature");
        iRet = -1;
    }
    free(pucDigSig);
    return iRet;
}

// The count handed back is the number of entries allocated, which can be lower than the count in
// the package. It is set to 0 first, so a failed call never leaves an old value behind.
UPDATE_FILE_S *UPDATE_GetFileStruct(const char *pszBinFile, uint32_t *puiCount)
{
    UPDATE_ESCAPED_S stName;
    if (puiCount != nullptr) {
        *puiCount = 0;
    }
    FdGuard stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (stFd.Get() < 0) {
        UPDATE_LOG_PRINT("Get patifition failed. BinFile:%s\n", UPDATE_Escape(pszBinFile, &stName));
        return nullptr;
    }
    if (lseek(stFd.Get(), UPDATE_COUNT_OFFSET, SEEK_SET) != UPDATE_COUNT_OFFSET) {
        UPDATE_LOG_PRINT("lseek image file failed. BinFile:%s\n", UPDATE_Escape(pszBinFile, &stName));
        return nullptr;
    }
    uint32_t uiCount = 0;
    // Reading these 4 bytes at 2048 leaves the file position at 2052, where the table starts, so
    // the table read below needs no seek of its own. A count of zero is treated as a failure.
    if (FUNC_ReadFull(stFd.Get(), &uiCount, sizeof(uiCount)) != (ssize_t)sizeof(uiCount) || uiCount == 0) {
        UPDATE_LOG_PRINT("Read image file failed. BinFile:%s\n", UPDATE_Escape(pszBinFile, &stName));
        return nullptr;
    }
    UPDATE_LOG_PRINT("sub image count %lu\n", (unsigned long)uiCount);

    /* Entries past the end of the file, or past the cap, read as zero
     * exactly like entries past the count, so only those are kept: a huge
     * count costs no memory, however large the package. */
    uint32_t uiKept = uiCount;
    if (uiKept > UPDATE_TABLE_MAX_ENTRIES) {
        UPDATE_LOG("sub image table cut to %u entries\n", UPDATE_TABLE_MAX_ENTRIES);
        uiKept = UPDATE_TABLE_MAX_ENTRIES;
    }
    struct stat stInfo;
    if (fstat(stFd.Get(), &stInfo) == 0 && S_ISREG(stInfo.st_mode)) {
        off_t lAvail = stInfo.st_size - UPDATE_TABLE_OFFSET;
        // Rounds up so that a partly present last entry is kept. With a 2352-byte file 300 bytes
        // follow offset 2052, and (300 + 143) / 144 gives 3: two whole entries and one with 12
        // bytes from the file.
        uint64_t ulFit = (lAvail > 0) ? ((uint64_t)lAvail + sizeof(UPDATE_FILE_S) - 1) / sizeof(UPDATE_FILE_S) : 0;
        if (ulFit < uiKept) {
            // At least one entry is kept, since calloc may return NULL for a size of zero and that
            // would be taken for lack of memory.
            uiKept = (ulFit == 0) ? 1 : (uint32_t)ulFit;
        }
    }
    UPDATE_FILE_S *pstTable = (UPDATE_FILE_S *)calloc(uiKept, sizeof(UPDATE_FILE_S));
    if (pstTable == nullptr) {
        UPDATE_LOG_PRINT("malloc pstFileStruct failed.");
        return nullptr;
    }
    // A short read is not an error: calloc has zeroed the array, so whatever the file lacks reads
    // as zero.
    if (FUNC_ReadFull(stFd.Get(), pstTable, (size_t)uiKept * sizeof(UPDATE_FILE_S)) < 0) {
        UPDATE_LOG_PRINT("Read image file failed.");
        free(pstTable);
        return nullptr;
    }
    if (puiCount != nullptr) {
        *puiCount = uiKept;
    }
    return pstTable;
}

const UPDATE_FILE_S *UPDATE_FileEntry(const UPDATE_FILE_S *pstFileStruct, uint32_t uiCount, uint32_t uiIndex)
{
    if (pstFileStruct == nullptr || uiIndex >= uiCount) {
        return &g_stEmptyEntry;
    }
    // Points into the caller's table, so it is valid only until that table is freed.
    return &pstFileStruct[uiIndex];
}

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char *pszUnpackFileName)
{
    UPDATE_ESCAPED_S stName;
    std::unique_ptr<unsigned char, decltype(&free)> pucBuf(static_cast<unsigned char *>(malloc(UPDATE_BLOCK_SIZE)),
                                                           &free);
    if (pucBuf == nullptr) {
        UPDATE_PRINT("malloc head memery failed!");
        return UPDATE_ERR_NO_MEMORY;
    }
    FdGuard stIn(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (stIn.Get() < 0) {
        UPDATE_LOG_PRINT("Get Binfile: %s failed\n", UPDATE_Escape(pszBinFile, &stName));
        return UPDATE_ERR_OPEN;
    }
    if (lseek(stIn.Get(), static_cast<off_t>(FileOffset), SEEK_SET) != static_cast<off_t>(FileOffset)) {
        UPDATE_LOG_PRINT("lseek image file failed. BinFile:%s\n", UPDATE_Escape(pszBinFile, &stName));
        return UPDATE_ERR_SEEK;
    }
    /* A work file of a fixed name: made fresh, root's alone, so what is
     * written is what is later run or read. */
    FdGuard stOut(FUNC_CreateFresh(pszUnpackFileName, 0600));
    if (stOut.Get() < 0) {
        UPDATE_LOG_PRINT("open pszUnpackFileName file:%s. fail\n", UPDATE_Escape(pszUnpackFileName, &stName));
        return UPDATE_ERR_OPEN;
    }
    uint32_t uiLeft = FileLength;
    while (uiLeft > 0) {
        size_t uiWant = (uiLeft < UPDATE_BLOCK_SIZE) ? uiLeft : UPDATE_BLOCK_SIZE;
        ssize_t n = FUNC_ReadFull(stIn.Get(), pucBuf.get(), uiWant);
        if (n < 0) {
            UPDATE_LOG_PRINT("read bin file fail");
            return UPDATE_ERR_READ;
        }
        if (n == 0) {
            break;
        }
        if (FUNC_WriteFull(stOut.Get(), pucBuf.get(), static_cast<size_t>(n)) != 0) {
            UPDATE_LOG_PRINT("write new file fail");
            return UPDATE_ERR_WRITE;
        }
        uiLeft -= static_cast<uint32_t>(n);
    }
    return 0;
}
