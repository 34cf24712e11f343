#define UPDATE_LOG_MODULE "update_comm"
#include "install/delegate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_result.h"
#include "common/update_escape.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_rate.h"
#include "fetch/file_name.h"
#include "install/handover.h"
#include "package/package.h"
#include "package/package_seal.h"
#include "package/version.h"

namespace {

/* The package's sealed copy, closed on every way out. */
struct SealedCopy {
    UPDATE_VERIFIED_S st;
    SealedCopy() { UPDATE_VerifiedInit(&st); }
    ~SealedCopy() { UPDATE_VerifiedRelease(&st); }
    SealedCopy(const SealedCopy &) = delete;
    SealedCopy &operator=(const SealedCopy &) = delete;
};

/* Nobody can take the words: each is named, in the log too (not open yet
 * this early), and nothing else changes (the rate file stays as it was). */
void RefuseWords(const char *const apszWords[], const char *pszLog)
{
    bool bOpened = !UPDATE_LogIsOpen() && UPDATE_LogOpen(pszLog) == 0;
    for (size_t i = 0; apszWords[i] != nullptr; i++) {
        UPDATE_ESCAPED_S stWord;
        UPDATE_LOG_PRINT("unknown component word '%s'\n", UPDATE_Escape(apszWords[i], &stWord));
    }
    UPDATE_LOG_PRINT("RelocateUpdate failed.");
    if (bOpened) {
        UPDATE_LogClose();
    }
}

}  // namespace

int RelocateUpdate(UPDATE_OPTION_S *pstOption, const char *const apszWords[], const UPDATE_RELOCATE_PATHS_S *pstPaths)
{
    /* The words as text, for the log and the length rule only. */
    char szWords[UPDATE_PARA_LEN] = {0};
    size_t uiUsed = 0;
    for (size_t i = 0; apszWords[i] != nullptr; i++) {
        int iLen = snprintf(szWords + uiUsed, sizeof(szWords) - uiUsed, "%s ", apszWords[i]);
        if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szWords) - uiUsed) {
            UPDATE_LOG_PRINT("RelocateUpdate failed: the words do not fit in %u characters.\n",
                             static_cast<unsigned>(UPDATE_PARA_LEN - 1));
            return -1;
        }
        uiUsed += static_cast<size_t>(iLen);
    }
    const char *pszWords = szWords;
    char szSrcFile[UPDATE_FILE_NAME_BUF] = {0};
    char szLocalFile[UPDATE_FILE_NAME_BUF] = {0};
    if (UPDATE_GetFileName(pstOption, szSrcFile, szLocalFile) != 0) {
        UPDATE_LOG_PRINT("package path too long: %s\n", pstOption->path);
        return -1;
    }

    char szHead[UPDATE_HEAD_TEXT_LEN] = {0};
    char szCompatList[UPDATE_COMPAT_LIST_LEN] = {0};
    unsigned char aucDigSigResult[UPDATE_DIGEST_LEN + 1] = {0};
    int iRet = UPDATE_GetImageHead(pstOption, szSrcFile, pstPaths->pstFetch, pstPaths->pszPubKey, szHead, szCompatList,
                                   aucDigSigResult);
    /* What is checked and run is one copy that nothing can change; the head
     * is read again from it. */
    SealedCopy stCopy;
    if (iRet == 0) {
        iRet = (UPDATE_SealPackage(szLocalFile, pstPaths->pszFdDir, &stCopy.st) == 0) ? 0 : -1;
    }
    if (iRet == 0) {
        memset(aucDigSigResult, 0, sizeof(aucDigSigResult));
        iRet = UPDATE_ReadImageHead(stCopy.st.szPath, pstPaths->pszPubKey, szHead, szCompatList, aucDigSigResult);
    }
    if (iRet != 0) {
        UPDATE_LOG_PRINT("Get File failed.");
        UPDATE_SetResult(iRet);
        return iRet;
    }
    const char *pszCopy = stCopy.st.szPath;

    uint32_t uiCount = 0;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> pstTable(UPDATE_GetFileStruct(pszCopy, &uiCount), &free);
    if (pstTable == nullptr) {
        UPDATE_LOG_PRINT("update failed! please try again!");
        UPDATE_SetResult(-1);
        return -1;
    }
    const UPDATE_FILE_S *pstTool = UPDATE_FileEntry(pstTable.get(), uiCount, UPDATE_ToolIndex());
    if (pstTool->FileLength == 0) {
        RefuseWords(apszWords, pstPaths->pstFetch->pszLogFile);
        UPDATE_OutcomeReason("usage");
        UPDATE_SetResult(-1);
        return -1;
    }

    /* Nothing of the package runs before it is known to be intact and signed. */
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_ParseHead(szHead, &stFields);
    bool bCheckCrc = (pstOption->ForceFlag != 1);
    bool bCheckSig = (access(pstPaths->pszPubKey, F_OK) == 0);
    int iCrcRet = 0;
    int iSigRet = 0;
    UPDATE_CheckPackage(pszCopy, bCheckCrc ? &stFields.uiCrc : nullptr, bCheckSig ? aucDigSigResult : nullptr,
                        &iCrcRet, &iSigRet);
    if (iCrcRet != 0) {
        UPDATE_LOG_PRINT("update check crc failed.");
        UPDATE_SetResult(UPDATE_ERR_CRC);
        return UPDATE_ERR_CRC;
    }
    if (iSigRet != 0) {
        UPDATE_LOG_PRINT("update check digital signature failed.");
        UPDATE_SetResult(UPDATE_ERR_SIGNATURE);
        return UPDATE_ERR_SIGNATURE;
    }

    iRet = UPDATE_ReplaceUpdate(pstTool, pszCopy, pstPaths->pszTool);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("RelocateUpdate failed.");
        UPDATE_SetResult(iRet);
        return iRet;
    }

    char szDir[UPDATE_DIR_LEN] = {0};
    if (UPDATE_GetBinDir(szLocalFile, szDir) != 0) {
        return -1;
    }
    char szUpdatePara[UPDATE_PARA_LEN] = {0};
    if (UPDATE_EncodeUpdatePara(pstOption, pszWords, szUpdatePara) != 0) {
        UPDATE_LOG_PRINT("RelocateUpdate failed: the words do not fit in %u characters.\n",
                         static_cast<unsigned>(UPDATE_PARA_LEN - 1));
        return -1;
    }
    pstTable.reset();
    return UPDATE_LaunchDelegation(pstPaths->pszTool, szDir, pstOption, apszWords);
}
