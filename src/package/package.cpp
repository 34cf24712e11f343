#include "package/package.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_paths.h"
#include "fetch/acquire.h"
#include "common/update_option.h"

namespace {

const UPDATE_FILE_S g_stEmptyEntry = {};

}  // namespace

int UPDATE_ReadImageHead(const char *pszBinFile, const char *pszPubKey, char *szHead, char *szCompatList,
                         unsigned char *DigSigResult)
{
    UPDATE_LOG("open file:%s\n", pszBinFile);
    FdGuard stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (stFd.Get() < 0) {
        UPDATE_LOG_PRINT("Get version failed (error %s)\n", strerror(errno));
        return -3;
    }
    memset(szHead, 0, UPDATE_HEAD_TEXT_LEN);
    memset(szCompatList, 0, UPDATE_COMPAT_LIST_LEN);
    if (FUNC_PreadFull(stFd.Get(), szHead, UPDATE_HEAD_TEXT_LEN, 0) < 0 ||
        FUNC_PreadFull(stFd.Get(), szCompatList, UPDATE_COMPAT_LIST_LEN, UPDATE_HEAD_TEXT_LEN) < 0) {
        UPDATE_LOG_PRINT("Read version file failed!");
        return -5;
    }
    /* Both texts end at their last byte at the latest. */
    szHead[UPDATE_HEAD_TEXT_LEN - 1] = '\0';
    szCompatList[UPDATE_COMPAT_LIST_LEN - 1] = '\0';
    UPDATE_LOG("read head:%s, compatlist:%s\n", szHead, szCompatList);

    if (pszPubKey == nullptr || access(pszPubKey, F_OK) != 0) {
        return 0;
    }
    unsigned char *pucDigSig = (unsigned char *)calloc(1, UPDATE_DIGSIG_LEN);
    if (pucDigSig == nullptr) {
        UPDATE_PRINT("malloc failed!");
        return -2;
    }
    int iRet = 0;
    if (FUNC_PreadFull(stFd.Get(), pucDigSig, UPDATE_DIGSIG_LEN, UPDATE_DIGSIG_OFFSET) < 0) {
        UPDATE_LOG_PRINT("Read digital signature file failed!");
        iRet = -5;
    } else if (UPDATE_RsaDecryptKey(pszPubKey, pucDigSig, DigSigResult) != 0) {
        UPDATE_LOG_PRINT("Decrypt sha256 data failed!");
        iRet = -1;
    }
    free(pucDigSig);
    return iRet;
}

int UPDATE_GetImageHead(uint16_t TransType, uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType,
                        const char *remote, const char *user, const char *password, const char *pszSrcFile,
                        const char *url, char *szHead, char *szCompatList, unsigned char *DigSigResult)
{
    UPDATE_OPTION_S stOption;
    memset(&stOption, 0, sizeof(stOption));
    stOption.TransType = TransType;
    stOption.ForceFlag = ForceFlag;
    stOption.CheckFlag = CheckFlag;
    stOption.UpdateType = UpdateType;
    snprintf(stOption.remote, sizeof(stOption.remote), "%s", remote != nullptr ? remote : "");
    snprintf(stOption.user, sizeof(stOption.user), "%s", user != nullptr ? user : "");
    snprintf(stOption.password, sizeof(stOption.password), "%s", password != nullptr ? password : "");
    snprintf(stOption.url, sizeof(stOption.url), "%s", url != nullptr ? url : "");
    int iRet = UPDATE_GetRemoteFile(&stOption, pszSrcFile, UPDATE_PATH_PACKAGE);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("Get remote bin file failed.");
        return iRet;
    }
    const char *pszFile = pszSrcFile;
    if (TransType == TRANS_TYPE_TFTP || TransType == TRANS_TYPE_FTP || TransType == 4) {
        pszFile = UPDATE_PATH_PACKAGE;
    }
    return UPDATE_ReadImageHead(pszFile, UPDATE_PATH_PUB_KEY, szHead, szCompatList, DigSigResult);
}

UPDATE_FILE_S *UPDATE_GetFileStruct(const char *pszBinFile, uint32_t *puiCount)
{
    if (puiCount != nullptr) {
        *puiCount = 0;
    }
    FdGuard stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (stFd.Get() < 0) {
        UPDATE_LOG_PRINT("Get patifition failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    if (lseek(stFd.Get(), UPDATE_COUNT_OFFSET, SEEK_SET) != UPDATE_COUNT_OFFSET) {
        UPDATE_LOG_PRINT("lseek image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    uint32_t uiCount = 0;
    if (FUNC_ReadFull(stFd.Get(), &uiCount, sizeof(uiCount)) != (ssize_t)sizeof(uiCount) || uiCount == 0) {
        UPDATE_LOG_PRINT("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    UPDATE_LOG_PRINT("sub image count %lu\n", (unsigned long)uiCount);

    /* Entries past the end of the file read as zero, exactly like entries
     * past the count, so only the ones the file can hold are kept: a huge
     * count in a damaged package then costs no memory. */
    uint32_t uiKept = uiCount;
    struct stat stInfo;
    if (fstat(stFd.Get(), &stInfo) == 0 && S_ISREG(stInfo.st_mode)) {
        off_t lAvail = stInfo.st_size - UPDATE_TABLE_OFFSET;
        uint64_t ulFit = (lAvail > 0) ? ((uint64_t)lAvail + sizeof(UPDATE_FILE_S) - 1) / sizeof(UPDATE_FILE_S) : 0;
        if (ulFit < uiKept) {
            uiKept = (ulFit == 0) ? 1 : (uint32_t)ulFit;
        }
    }
    UPDATE_FILE_S *pstTable = (UPDATE_FILE_S *)calloc(uiKept, sizeof(UPDATE_FILE_S));
    if (pstTable == nullptr) {
        UPDATE_LOG_PRINT("malloc pstFileStruct failed.");
        return nullptr;
    }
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

UPDATE_FILE_S *UPDATE_GetFileStruct(const char *pszBinFile)
{
    return UPDATE_GetFileStruct(pszBinFile, nullptr);
}

const UPDATE_FILE_S *UPDATE_FileEntry(const UPDATE_FILE_S *pstFileStruct, uint32_t uiCount, uint32_t uiIndex)
{
    if (pstFileStruct == nullptr || uiIndex >= uiCount) {
        return &g_stEmptyEntry;
    }
    return &pstFileStruct[uiIndex];
}

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char *pszUnpackFileName)
{
    unsigned char *pucBuf = (unsigned char *)malloc(UPDATE_BLOCK_SIZE);
    if (pucBuf == nullptr) {
        UPDATE_PRINT("malloc head memery failed!");
        return -2;
    }
    int iRet = 0;
    int fdIn = open(pszBinFile, O_RDONLY | O_CLOEXEC);
    int fdOut = -1;
    if (fdIn < 0) {
        UPDATE_LOG_PRINT("Get Binfile: %s failed\n", pszBinFile);
        iRet = -3;
    } else if (lseek(fdIn, (off_t)FileOffset, SEEK_SET) != (off_t)FileOffset) {
        UPDATE_LOG_PRINT("lseek image file failed. BinFile:%s\n", pszBinFile);
        iRet = -4;
    } else if ((fdOut = open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777)) < 0) {
        UPDATE_LOG_PRINT("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        iRet = -3;
    } else {
        uint32_t uiLeft = FileLength;
        while (uiLeft > 0) {
            size_t uiWant = (uiLeft < UPDATE_BLOCK_SIZE) ? uiLeft : UPDATE_BLOCK_SIZE;
            ssize_t n = FUNC_ReadFull(fdIn, pucBuf, uiWant);
            if (n < 0) {
                UPDATE_LOG_PRINT("read bin file fail");
                iRet = -5;
                break;
            }
            if (n == 0) {
                break;
            }
            if (FUNC_WriteFull(fdOut, pucBuf, (size_t)n) != 0) {
                UPDATE_LOG_PRINT("write new file fail");
                iRet = -6;
                break;
            }
            uiLeft -= (uint32_t)n;
        }
    }
    if (fdOut >= 0) {
        close(fdOut);
    }
    if (fdIn >= 0) {
        close(fdIn);
    }
    free(pucBuf);
    return iRet;
}
