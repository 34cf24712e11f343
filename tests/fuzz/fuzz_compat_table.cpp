/* The compatibility list against a board type, and a sub-image table read
 * from a package whose count and entries are the input. Input: board type,
 * a line feed, then the bytes from offset 2048 of a package that carries
 * the rest as its compatibility list too. */
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "package/package.h"
#include "package/version.h"

FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    const uint8_t *pucNl = static_cast<const uint8_t *>(memchr(pucData, '\n', uiLen < 128 ? uiLen : 128));
    size_t uiBoard = (pucNl != nullptr) ? static_cast<size_t>(pucNl - pucData) : 0;
    char szBoard[128] = {0};
    memcpy(szBoard, pucData, uiBoard);
    const uint8_t *pucRest = pucData + uiBoard + ((pucNl != nullptr) ? 1 : 0);
    size_t uiRest = uiLen - static_cast<size_t>(pucRest - pucData);

    char szCompat[UPDATE_COMPAT_LIST_LEN] = {0};
    memcpy(szCompat, pucRest, uiRest < sizeof(szCompat) ? uiRest : sizeof(szCompat));
    char szCopy[UPDATE_COMPAT_LIST_LEN];
    memcpy(szCopy, szCompat, sizeof(szCopy));
    int iRet = UPDATE_CheckBoardType(szCompat, szBoard);
    /* In-place splitting only ever ends names. */
    for (size_t i = 0; i < sizeof(szCompat); i++) {
        if (szCompat[i] != szCopy[i] && !(szCopy[i] == '$' && szCompat[i] == '\0')) {
            abort();
        }
    }
    if (iRet != 0 && iRet != -1) {
        abort();
    }

    std::vector<uint8_t> pkg(UPDATE_COUNT_OFFSET, 0);
    pkg.insert(pkg.end(), pucRest, pucRest + uiRest);
    fuzz::MemFile stFile(pkg.data(), pkg.size());
    uint32_t uiCount = 0;
    UPDATE_FILE_S *pstTable = UPDATE_GetFileStruct(stFile.Path(), &uiCount);
    uint32_t uiSum = 0;
    for (uint32_t i = 0; i < 64; i++) {
        uiSum += UPDATE_FileEntry(pstTable, uiCount, i)->FileLength;
    }
    (void)uiSum;
    free(pstTable);
    return 0;
}
