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
#include "install/handover.h"
#include "package/package.h"
#include "package/package_checked.h"
#include "package/version.h"

namespace {

/* The package as the delegation holds it, released on every way out. */
struct HeldPackage {
    UPDATE_PACKAGE_S st;
    const UPDATE_PACKAGE_PATHS_S *pstPaths;
    explicit HeldPackage(const UPDATE_PACKAGE_PATHS_S *pstWith) : pstPaths(pstWith) { UPDATE_PackageInit(&st); }
    ~HeldPackage() { UPDATE_PackageRelease(&st, pstPaths); }
    HeldPackage(const HeldPackage &) = delete;
    HeldPackage &operator=(const HeldPackage &) = delete;
};

/* Nobody can take the words: each is named, in the log too (not open yet
 * this early); the caller publishes the failure. */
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
    const UPDATE_PACKAGE_PATHS_S stPackagePaths = {pstPaths->pszPubKey, pstPaths->pstFetch, pstPaths->pszFdDir,
                                                   pstPaths->bRequireStream};
    HeldPackage stPackage(&stPackagePaths);
    UPDATE_PACKAGE_S *pstPackage = &stPackage.st;
    int iRet = UPDATE_OpenPackage(pstOption, &stPackagePaths, pstPackage);
    if (iRet != 0) {
        /* A missing table was reported as such. */
        if (pstPackage->szHead[0] == '\0') {
            UPDATE_LOG_PRINT("Get File failed.");
        }
        UPDATE_SetResult(iRet);
        return iRet;
    }
    const UPDATE_FILE_S *pstTool = UPDATE_FileEntry(pstPackage->pstTable, pstPackage->uiCount, UPDATE_ToolIndex());
    if (pstTool->FileLength == 0) {
        RefuseWords(apszWords, pstPaths->pstFetch->pszLogFile);
        UPDATE_OutcomeReason("usage");
        UPDATE_SetResult(-1);
        return -1;
    }

    /* Nothing of the package runs before it is known to be intact and signed. */
    iRet = UPDATE_VerifyPackage(pstPackage, &stPackagePaths, UPDATE_CrcWanted(pstOption));
    if (iRet != 0) {
        UPDATE_SetResult(iRet);
        return iRet;
    }

    iRet = UPDATE_ReplaceUpdate(pstTool, pstPackage->stVerified.szPath, pstPaths->pszTool);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("RelocateUpdate failed.");
        UPDATE_SetResult(iRet);
        return iRet;
    }

    char szDir[UPDATE_DIR_LEN] = {0};
    if (UPDATE_GetBinDir(pstPackage->szLocalFile, szDir) != 0) {
        return -1;
    }
    char szUpdatePara[UPDATE_PARA_LEN] = {0};
    if (UPDATE_EncodeUpdatePara(pstOption, szWords, szUpdatePara) != 0) {
        UPDATE_LOG_PRINT("RelocateUpdate failed: the words do not fit in %u characters.\n",
                         static_cast<unsigned>(UPDATE_PARA_LEN - 1));
        return -1;
    }
    UPDATE_PackageFreeTable(pstPackage);
    return UPDATE_LaunchDelegation(pstPaths->pszTool, szDir, pstOption, apszWords);
}
