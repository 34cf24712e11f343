#define UPDATE_LOG_MODULE "update_comm"
#include "install/handover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_console.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_paths.h"
#include "common/update_rate.h"
#include "flash/partition_map.h"
#include "install/component.h"

#define HANDOVER_FS_TMPFS 0x01021994UL
#define HANDOVER_FS_RAMFS 0x858458F6UL
#define HANDOVER_MAX_WORDS (UPDATE_PARA_LEN / 2 + 8)

namespace {

// Adds the whole word or nothing. With 505 characters in use "-f " fits (508); with 510 it would
// need 513, over the limit of 511, and gives -1. The copy includes the terminator, so the text
// stays ready for the next call.
int Append(char *szUpdatePara, const char *pszWord)
{
    size_t uiUsed = strnlen(szUpdatePara, UPDATE_PARA_LEN);
    size_t uiWord = strlen(pszWord);
    if (uiUsed + uiWord > UPDATE_PARA_LEN - 1) {
        return -1;
    }
    memcpy(szUpdatePara + uiUsed, pszWord, uiWord + 1);
    return 0;
}

/* The words that ask the second stage for ulUpdateType; a set that has no
 * word of its own is "all " for a hand-over (iFlag 0) and nothing else. */
int AppendTypeWord(char *szUpdatePara, uint64_t ulUpdateType, int iFlag)
{
    const UPDATE_COMPONENT_S *pstComp = UPDATE_FindComponent(ulUpdateType);
    if (pstComp != nullptr && (pstComp->uiFlags & COMPONENT_HANDED) != 0 && pstComp->apszWord[0] != nullptr) {
        char szWord[40] = {0};
        snprintf(szWord, sizeof(szWord), "%s ", pstComp->apszWord[0]);
        return Append(szUpdatePara, szWord);
    }
    return Append(szUpdatePara, (ulUpdateType == UPDATE_TYPE_ALL || iFlag == 0) ? COMPONENT_ALL_WORD " " : "");
}

/* Where the second stage reads the package: its own directory when it lies
 * in RAM, else a copy in RAM. */
int ChooseDir(const char *pszBinFile, const char *pszCopy, const char *pszRamPackage, char *pszDir)
{
    bool bCopy = false;
    // A package already at the RAM path needs no look at its file system, and must not be copied
    // onto itself.
    if (strcmp(pszBinFile, pszRamPackage) != 0) {
        struct statfs stFs;
        if (statfs(pszBinFile, &stFs) != 0) {
            UPDATE_LOG_PRINT("update check fs of file %s error %s.\n", pszBinFile, strerror(errno));
            // When the file system cannot be told, the package is treated as not being in RAM.
            bCopy = true;
        } else {
            unsigned long ulMagic = static_cast<unsigned long>(stFs.f_type);
            if (ulMagic != HANDOVER_FS_TMPFS && ulMagic != HANDOVER_FS_RAMFS) {
                UPDATE_LOG_PRINT("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszBinFile, ulMagic,
                                 HANDOVER_FS_TMPFS, HANDOVER_FS_RAMFS);
                bCopy = true;
            }
        }
    }
    if (!bCopy) {
        return UPDATE_GetBinDir(pszBinFile, pszDir);
    }

    UPDATE_LOG_PRINT("update relocate %s -> %s\n", pszBinFile, pszRamPackage);
    char szCmd[1100] = {0};
    // This text serves the log only; the command runs from the argument array below, so blanks in
    // a path do not split it.
    snprintf(szCmd, sizeof(szCmd), "cp -f %s %s", pszCopy, pszRamPackage);
    const char *apszCopy[] = {"cp", "-f", pszCopy, pszRamPackage, nullptr};
    int iRet = FUNC_RunCommand(apszCopy, nullptr);
    if (iRet != 0) {
        UPDATE_LOG("relocate cmd %s failed.\n", szCmd);
        return iRet;
    }
    return UPDATE_GetBinDir(pszRamPackage, pszDir);
}

}  // namespace

int UPDATE_EncodeUpdateType(uint64_t ulUpdateType, int iFlag, char *szUpdatePara)
{
    return AppendTypeWord(szUpdatePara, ulUpdateType, iFlag);
}

// These words lead with a blank, unlike the type words. "program " followed by " -f -w" leaves two
// blanks in a row, which the splitting at launch treats as one separator. The longest result, " -f
// -w", takes 7 of the 8 bytes.
int UPDATE_EncodeRebootFlag(uint16_t usForceFlag, uint16_t usRebootFlag, char *szUpdatePara)
{
    char szWords[8] = {0};
    snprintf(szWords, sizeof(szWords), "%s%s", (usForceFlag == 1) ? " -f" : "", (usRebootFlag == 1) ? " -r" : " -w");
    return Append(szUpdatePara, szWords);
}

int UPDATE_EncodeUpdatePara(const UPDATE_OPTION_S *pstOption, const char *pszWords, char *szUpdatePara)
{
    char szWork[UPDATE_PARA_LEN];
    // The words are built in a copy and written back only when all of them fit. The copy reads all
    // UPDATE_PARA_LEN bytes, so the caller's buffer must have that size and be initialised.
    memcpy(szWork, szUpdatePara, sizeof(szWork));
    szWork[UPDATE_PARA_LEN - 1] = '\0';
    // The first-stage bit is removed so that a single component matches its case in TypeWord.
    // Program with ForceFlag 1, RebootFlag 0 and the words "abc " gives "program -f -w abc ".
    if (UPDATE_EncodeUpdateType(pstOption->UpdateType & ~static_cast<uint64_t>(UPDATE_TYPE_UPDATE), 1, szWork) != 0 ||
        (pstOption->ForceFlag == 1 && Append(szWork, "-f ") != 0) ||
        (pstOption->RebootFlag == 0 && Append(szWork, "-w ") != 0) || Append(szWork, pszWords) != 0) {
        return -1;
    }
    memcpy(szUpdatePara, szWork, sizeof(szWork));
    return 0;
}

int UPDATE_ReplaceUpdate(const UPDATE_FILE_S *pstEntry, const char *pszBinFile, const char *pszTool)
{
    UPDATE_LOG("replace update ......\n");
    UPDATE_LOG("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n", UPDATE_FILE_NAME_LEN,
               pstEntry->FileName, static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset),
               pszBinFile);
    int iRet = UPDATE_UnpackFile(pszBinFile, pstEntry->FileOffset, pstEntry->FileLength, pszTool);
    if (iRet != 0) {
        UPDATE_LOG("unpack update to %s failed.\n", pszTool);
    }
    return iRet;
}

int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir)
{
    memset(pszDir, 0, UPDATE_DIR_LEN);
    const char *pszFound = strstr(pszBinFile, UPDATE_PACKAGE_NAME);
    if (pszFound == nullptr) {
        UPDATE_LOG_PRINT("update invalid bin file %s (no %s).\n", pszBinFile, UPDATE_PACKAGE_NAME);
        return -1;
    }
    size_t uiLen = static_cast<size_t>(pszFound - pszBinFile);
    if (uiLen >= UPDATE_DIR_LEN) {
        UPDATE_LOG_PRINT("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
                         static_cast<unsigned>(uiLen), static_cast<unsigned>(UPDATE_DIR_LEN - 1));
        return -1;
    }
    if (uiLen == 0) {
        pszDir[0] = '.';
    } else {
        memcpy(pszDir, pszBinFile, uiLen);
    }
    return 0;
}

int UPDATE_LaunchUpdate(const char *pszTool, const char *pszDir, const char *szUpdatePara)
{
    /* Only the encoders' table words are split here. */
    char szWords[UPDATE_PARA_LEN] = {0};
    snprintf(szWords, sizeof(szWords), "%s", szUpdatePara);
    const char *apszWords[HANDOVER_MAX_WORDS] = {nullptr};
    size_t uiCount = 0;
    char *pszSave = nullptr;
    for (char *pszWord = strtok_r(szWords, " \t", &pszSave); pszWord != nullptr && uiCount < HANDOVER_MAX_WORDS - 1;
         pszWord = strtok_r(nullptr, " \t", &pszSave)) {
        apszWords[uiCount++] = pszWord;
    }
    return UPDATE_LaunchUpdateWords(pszTool, pszDir, apszWords);
}

int UPDATE_LaunchDelegation(const char *pszTool, const char *pszDir, const UPDATE_OPTION_S *pstOption,
                            const char *const apszWords[])
{
    char szType[UPDATE_PARA_LEN] = {0};
    (void)UPDATE_EncodeUpdateType(pstOption->UpdateType & ~static_cast<uint64_t>(UPDATE_TYPE_UPDATE), 1, szType);
    szType[strcspn(szType, " ")] = '\0';
    const char *apszAll[HANDOVER_MAX_WORDS] = {nullptr};
    size_t uiCount = 0;
    if (szType[0] != '\0') {
        apszAll[uiCount++] = szType;
    }
    if (pstOption->ForceFlag == 1) {
        apszAll[uiCount++] = "-f";
    }
    if (pstOption->RebootFlag == 0) {
        apszAll[uiCount++] = "-w";
    }
    for (size_t i = 0; apszWords != nullptr && apszWords[i] != nullptr; i++) {
        if (uiCount >= HANDOVER_MAX_WORDS - 1) {
            UPDATE_LOG_PRINT("RelocateUpdate failed: more than %u words.\n",
                             static_cast<unsigned>(HANDOVER_MAX_WORDS - 1));
            return -1;
        }
        apszAll[uiCount++] = apszWords[i];
    }
    return UPDATE_LaunchUpdateWords(pszTool, pszDir, apszAll);
}

int UPDATE_LaunchUpdateWords(const char *pszTool, const char *pszDir, const char *const apszWords[])
{
    /* Extracted fresh as root's alone; runnable by root only. */
    (void)chmod(pszTool, 0700);

    char *apszArgv[HANDOVER_MAX_WORDS + 6] = {nullptr};
    size_t uiArgc = 0;
    apszArgv[uiArgc++] = const_cast<char *>(pszTool);
    apszArgv[uiArgc++] = const_cast<char *>("update");
    apszArgv[uiArgc++] = const_cast<char *>("-local");
    apszArgv[uiArgc++] = const_cast<char *>(pszDir);
    for (size_t i = 0; apszWords[i] != nullptr && uiArgc < HANDOVER_MAX_WORDS + 4; i++) {
        apszArgv[uiArgc++] = const_cast<char *>(apszWords[i]);
    }
    apszArgv[uiArgc++] = const_cast<char *>("-loop");
    apszArgv[uiArgc] = nullptr;

    char szCmd[1200] = {0};
    size_t uiUsed = 0;
    for (size_t i = 0; i < uiArgc && uiUsed < sizeof(szCmd) - 1; i++) {
        int iLen = snprintf(szCmd + uiUsed, sizeof(szCmd) - uiUsed, "%s%s", (i == 0) ? "" : " ", apszArgv[i]);
        if (iLen < 0) {
            break;
        }
        uiUsed += static_cast<size_t>(iLen);
    }
    UPDATE_LOG("%s\n", szCmd);
    UPDATE_LOG_PRINT("Launch update cmd (%s)\n", szCmd);
    UPDATE_OutcomeHandedOver();
    int iRet = FUNC_RunArgv(apszArgv);
    UPDATE_OutcomeTakeChild();
    if (iRet != 0) {
        UPDATE_LOG_PRINT("Launch update cmd (%s) failed\n", szCmd);
        return iRet;
    }
    return 0;
}

int UPDATE_CreateHardLink(UPDATE_HANDOVER_S *pstHandOver)
{
    // link() works within one file system and fails when the new name exists. Both names therefore
    // lie in the same directory.
    if (link(pstHandOver->szBinFile, pstHandOver->szLinkFile) != 0) {
        UPDATE_LOG_PRINT("failed to create hard link %s for %s, error %s\n", pstHandOver->szLinkFile,
                         pstHandOver->szBinFile, strerror(errno));
        return -1;
    }
    UPDATE_LOG("create hard link %s success\n", pstHandOver->szLinkFile);
    return 0;
}

int UPDATE_HandOver(const UPDATE_HANDOVER_REQUEST_S *pstRequest, UPDATE_HANDOVER_S *pstHandOver,
                    const UPDATE_HANDOVER_PATHS_S *pstPaths)
{
    const char *pszBinFile = pstRequest->pszBinFile;
    const char *pszCopy = pstRequest->pszCopy;
    const char *pszName = pstRequest->pszName;
    const UPDATE_FILE_S *pstFileStruct = pstRequest->pstFileStruct;
    const uint32_t uiFileCount = pstRequest->uiFileCount;
    const UPDATE_FILE_S *pstTool = UPDATE_FileEntry(pstFileStruct, uiFileCount, UPDATE_ToolIndex(g_pstPartitionInfo));
    int iRet = UPDATE_ReplaceUpdate(pstTool, pszCopy, pstPaths->pszTool);
    if (iRet != 0) {
        return iRet;
    }

    char szUpdatePara[UPDATE_PARA_LEN] = {0};
    (void)UPDATE_EncodeUpdateType(pstRequest->ulFlags & ~static_cast<uint64_t>(UPDATE_TYPE_UPDATE), 0, szUpdatePara);
    (void)UPDATE_EncodeRebootFlag(pstRequest->usForceFlag, 0, szUpdatePara);
    UPDATE_LOG_PRINT("after encode, szUpdatePara: %s\n", szUpdatePara);

    char szDir[UPDATE_DIR_LEN] = {0};
    iRet = ChooseDir(pszBinFile, pszCopy, pstPaths->pszRamPackage, szDir);
    if (iRet != 0) {
        return iRet;
    }

    /* A cut name would link or rename another file. */
    int iLink = snprintf(pstHandOver->szLinkFile, sizeof(pstHandOver->szLinkFile), "%s/ln%s", szDir, pszName);
    int iBin = snprintf(pstHandOver->szBinFile, sizeof(pstHandOver->szBinFile), "%s/%s", szDir,
                        UPDATE_PACKAGE_NAME);
    if (iLink < 0 || iLink >= static_cast<int>(sizeof(pstHandOver->szLinkFile)) || iBin < 0 ||
        iBin >= static_cast<int>(sizeof(pstHandOver->szBinFile))) {
        UPDATE_LOG_PRINT("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
                         static_cast<unsigned>(strlen(szDir)), static_cast<unsigned>(UPDATE_DIR_LEN - 1));
        return -1;
    }
    struct stat stLink;
    if (lstat(pstHandOver->szLinkFile, &stLink) != 0) {
        if (UPDATE_CreateHardLink(pstHandOver) != 0) {
            return -1;
        }
        pstHandOver->bLinked = 1;
    }

    UPDATE_SetRate(20);
    /* The package's tool draws its own line on the same terminal. */
    UPDATE_ConsolePhase("hand-over", 0, false);
    UPDATE_ConsoleStop();
    return UPDATE_LaunchUpdate(pstPaths->pszTool, szDir, szUpdatePara);
}
