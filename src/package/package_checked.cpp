/*
 * Brings a package into one local copy and checks it there. UPDATE_OpenPackage settles the names,
 * runs the fetch, has TakeCopy fill stVerified, then reads the head and the table through
 * stVerified.szPath. UPDATE_VerifyPackage scans that same path with the CRC, signature digest and
 * table that the opening left in UPDATE_PACKAGE_S. One structure therefore goes through
 * UPDATE_PackageInit, UPDATE_OpenPackage, UPDATE_VerifyPackage and UPDATE_PackageRelease, in that
 * order. An opening that fails part way can leave a copy in the structure, so the release is
 * needed then too.
 */
#include "package/package_checked.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/update_escape.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_result.h"
#include "fetch/source.h"
#include "package/version.h"

namespace {

/* Why a local package could not be opened, in the words of -local. */
void ExplainLocalSource(const char *pszFile)
{
    char szDir[UPDATE_FILE_NAME_BUF] = {0};
    snprintf(szDir, sizeof(szDir), "%s", pszFile);
    // Cutting at the last slash leaves the directory: /a/b/Program.bin becomes /a/b. A name
    // without a slash stays whole and is looked up itself.
    char *pcSlash = strrchr(szDir, '/');
    if (pcSlash != nullptr) {
        *pcSlash = '\0';
    }
    struct stat st;
    const char *pszWhy = "holds no Program.bin";
    if (stat(szDir, &st) != 0) {
        pszWhy = "does not exist";
    } else if (!S_ISDIR(st.st_mode)) {
        pszWhy = "is not a directory";
    }
    UPDATE_ESCAPED_S stDir;
    UPDATE_LOG_PRINT("-local takes a directory holding Program.bin: %s %s\n", UPDATE_Escape(szDir, &stDir), pszWhy);
}

bool IsFetched(uint16_t usTransType)
{
    const UPDATE_SOURCE_S *pstSource = UPDATE_FindSource(usTransType);
    return pstSource != nullptr && pstSource->iFetcher != FETCH_BY_NONE;
}

int TakeCopy(const UPDATE_OPTION_S *pstOption, const UPDATE_PACKAGE_PATHS_S *pstPaths, UPDATE_PACKAGE_S *pstPackage)
{
    const char *pszRam = pstPaths->pstFetch->pszLocalFile;
    bool bSecondStage = (pstOption->UpdateType & UPDATE_TYPE_UPDATE) == 0;
    // Failing to adopt a sealed copy is no error: the code goes on and takes a new one.
    if (bSecondStage && UPDATE_AdoptSealed(pstPaths->pszFdDir, &pstPackage->stVerified) == 0) {
        return 0;
    }
    const char *pszFile = IsFetched(pstOption->TransType) ? pszRam : pstPackage->szLocalFile;
    struct stat st;
    // Only a named local package is tested here; a fetched one is read from pszRam. errno is
    // printed first because later calls may change it.
    if (!IsFetched(pstOption->TransType) && stat(pszFile, &st) != 0) {
        UPDATE_ESCAPED_S stName;
        UPDATE_LOG_PRINT("Get version failed (error %s)\n", strerror(errno));
        UPDATE_LOG_PRINT("\ncannot open the package %s\n", UPDATE_Escape(pszFile, &stName));
        ExplainLocalSource(pszFile);
        return UPDATE_ERR_OPEN;
    }
    const UPDATE_TAKE_PATHS_S stTake = {pszRam, pstPaths->pszFdDir, UPDATE_GetFetchLimits()->ullMaxBytes};
    if (UPDATE_TakePackage(pszFile, &stTake, &pstPackage->stVerified) != 0) {
        return -1;
    }
    /* From here on the package's name is its copy's, for the hand-over too. */
    if (pszFile == pszRam || pstPackage->stVerified.bMadeCopy == 1) {
        // For a local package pszFile points at this same buffer, so after the write it reads as
        // the new name too.
        snprintf(pstPackage->szLocalFile, sizeof(pstPackage->szLocalFile), "%s", pszRam);
    }
    return 0;
}

}  // namespace

void UPDATE_PackageInit(UPDATE_PACKAGE_S *pstPackage)
{
    memset(pstPackage, 0, sizeof(*pstPackage));
    // Must follow the memset, which would wipe whatever this call sets.
    UPDATE_VerifiedInit(&pstPackage->stVerified);
}

void UPDATE_PackageFreeTable(UPDATE_PACKAGE_S *pstPackage)
{
    free(pstPackage->pstTable);
    // The null pointer and zero count make a second call harmless, so the table may be freed early
    // and UPDATE_PackageRelease still run later.
    pstPackage->pstTable = nullptr;
    pstPackage->uiCount = 0;
}

void UPDATE_PackageRelease(UPDATE_PACKAGE_S *pstPackage, const UPDATE_PACKAGE_PATHS_S *pstPaths)
{
    UPDATE_PackageFreeTable(pstPackage);
    // Works from stVerified, so it has to come before the call that releases it.
    UPDATE_DropCopy(&pstPackage->stVerified, pstPaths->pstFetch->pszLocalFile);
    UPDATE_VerifiedRelease(&pstPackage->stVerified);
}

int UPDATE_OpenPackage(const UPDATE_OPTION_S *pstOption, const UPDATE_PACKAGE_PATHS_S *pstPaths,
                       UPDATE_PACKAGE_S *pstPackage)
{
    if (UPDATE_GetFileName(pstOption, pstPackage->szSrcFile, pstPackage->szLocalFile) != 0) {
        UPDATE_ESCAPED_S stPath;
        UPDATE_LOG_PRINT("package path too long: %s\n", UPDATE_Escape(pstOption->path, &stPath));
        return -1;
    }
    int iRet = UPDATE_GetRemoteFile(pstOption, pstPackage->szSrcFile, pstPaths->pstFetch);
    if (iRet != 0) {
        UPDATE_OutcomeReason("download");
        UPDATE_LOG_PRINT("Get remote bin file failed.");
        UPDATE_LOG_PRINT("Failed to get Image head.\n");
        return iRet;
    }
    iRet = TakeCopy(pstOption, pstPaths, pstPackage);
    // Taken after TakeCopy, so it names the copy actually held, whether adopted or new.
    const char *pszCopy = pstPackage->stVerified.szPath;
    if (iRet == 0) {
        memset(pstPackage->aucDigSig, 0, sizeof(pstPackage->aucDigSig));
        iRet = UPDATE_ReadImageHead(pszCopy, pstPaths->pszPubKey, pstPackage->szHead, pstPackage->szCompatList,
                                    pstPackage->aucDigSig);
    }
    if (iRet != 0) {
        UPDATE_LOG_PRINT("Failed to get Image head.\n");
        return iRet;
    }
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_ParseHead(pstPackage->szHead, &stFields);
    pstPackage->uiCrc = stFields.uiCrc;
    pstPackage->pstTable = UPDATE_GetFileStruct(pszCopy, &pstPackage->uiCount);
    if (pstPackage->pstTable == nullptr) {
        UPDATE_LOG_PRINT("update failed! please try again!\n");
        return -1;
    }
    return 0;
}

bool UPDATE_CrcWanted(const UPDATE_OPTION_S *pstOption)
{
    // CheckFlag 1 gives true whatever ForceFlag holds. With CheckFlag 0, ForceFlag 1 gives false
    // and ForceFlag 0 gives true.
    return pstOption->CheckFlag == 1 || pstOption->ForceFlag != 1;
}

int UPDATE_VerifyPackage(UPDATE_PACKAGE_S *pstPackage, const UPDATE_PACKAGE_PATHS_S *pstPaths, bool bCheckCrc)
{
    bool bCheckSig = (access(pstPaths->pszPubKey, F_OK) == 0);
    int iCrcRet = 0;
    int iSigRet = 0;
    /* The same pass keeps each image's digest for the read-back after its write. */
    const UPDATE_IMAGE_CHECK_S stCheck = {pstPackage->stVerified.szPath,
                                          pstPaths->pszPubKey,
                                          pstPaths->bRequireStream,
                                          bCheckCrc ? &pstPackage->uiCrc : nullptr,
                                          bCheckSig ? pstPackage->aucDigSig : nullptr,
                                          pstPackage->pstTable,
                                          pstPackage->uiCount};
    int iScan = UPDATE_CheckPackageImages(&stCheck, &pstPackage->stVerified, &iCrcRet, &iSigRet);
    // The CRC verdict comes first because UPDATE_CheckPackageImages stops at a CRC failure and
    // leaves iSigRet at 0. With the CRC wanted, a pass that could not read the copy also ends
    // here, as it sets iCrcRet.
    if (iCrcRet != 0) {
        UPDATE_LOG_PRINT("update check crc failed.\n");
        return UPDATE_ERR_CRC;
    }
    if (bCheckSig) {
        if (iSigRet != 0) {
            UPDATE_LOG_PRINT("update check digital signature failed.\n");
            return UPDATE_ERR_SIGNATURE;
        }
        UPDATE_LOG("Count sha256 over!\n");
    }
    // A failed pass gets this far only when neither check was wanted and the scan ran just for the
    // image digests. An unopenable copy, for example, then sets iSigRet, which nothing above
    // looked at.
    if (iScan != 0) {
        UPDATE_LOG_PRINT("update failed! please try again!\n");
        return -1;
    }
    return 0;
}
