/* The package head as a device reads it: head area, head text fields, the
 * sub-image table and its bounds rule, the stream record, and the one-pass
 * check over the whole file. */
#include <cstring>

#include "fuzz_common.h"
#include "package/package.h"
#include "package/package_seal.h"
#include "package/version.h"

FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    fuzz::MemFile stFile(pucData, uiLen);
    if (!stFile.Ok()) {
        return 0;
    }
    char szHead[UPDATE_HEAD_TEXT_LEN];
    char szCompat[UPDATE_COMPAT_LIST_LEN];
    unsigned char aucCarried[UPDATE_DIGEST_LEN] = {0};
    if (UPDATE_ReadImageHead(stFile.Path(), nullptr, szHead, szCompat, aucCarried) == 0) {
        UPDATE_HEAD_FIELDS_S stFields;
        UPDATE_ParseHead(szHead, &stFields);
        if (strlen(stFields.szInner) > UPDATE_HEAD_INNER_LEN || strlen(stFields.szCrc) > UPDATE_HEAD_CRC_LEN) {
            abort();
        }
    }
    uint32_t uiCount = 0;
    UPDATE_FILE_S *pstTable = UPDATE_GetFileStruct(stFile.Path(), &uiCount);
    for (uint32_t i = 0; i < 20; i++) {
        const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, i);
        if (i >= uiCount && pstEntry->FileLength != 0) {
            abort();
        }
    }
    free(pstTable);
    UPDATE_STREAM_SIG_S stRecord;
    UPDATE_FindStreamSig(pucData, uiLen, &stRecord);
    /* No key file: a record makes the check fail, never crash. */
    uint32_t uiCrc = 0;
    int iCrcRet = 0;
    int iSigRet = 0;
    const UPDATE_IMAGE_CHECK_S stCheck = {stFile.Path(), "/nonexistent/key", 1, &uiCrc, aucCarried, nullptr, 0};
    (void)UPDATE_CheckPackageImages(&stCheck, nullptr, &iCrcRet, &iSigRet);
    return 0;
}
