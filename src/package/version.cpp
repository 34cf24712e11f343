/*
 * Decides whether a package may be installed on this board, and reads the installed version and
 * board texts which that decision needs. UPDATE_CheckUpdateValid drives it: it reads the version
 * file, splits the package's head, matches the board type against the compatibility list, and then
 * applies the version rule unless the request's flags end the check earlier. The order matters,
 * because the head and the list are cut in place and g_stUpdateVersion is filled along the way.
 * Head and compatibility list are both walked with the same iterator, UPDATE_ListStart and
 * UPDATE_ListNext.
 */
#include "package/version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/update_escape.h"
#include "common/update_result.h"
#include "common/update_log.h"
#include "common/update_paths.h"
#include "package/ver_cmp.h"

extern char **environ;

UPDATE_VERSION_S g_stUpdateVersion;

namespace {

const char kUnknown[] = "Unknown";
const int kVersionLine = 127;
// A line read holds at most 127 characters and the version keys are 4 long, so 127 - 4 = 123 is
// the longest value it can carry.
const int kValueMax = 123;

void StoreText(char *pszOut, size_t uiSize, const char *pszIn)
{
    if (pszOut != nullptr) {
        snprintf(pszOut, uiSize, "%s", pszIn);
    }
}

/* Copies blank-delimited word number iWord (0-based) of pszText, at most
 * uiMax characters; an absent word gives an empty text. */
void CopyWord(const char *pszText, int iWord, char *pszOut, size_t uiMax)
{
    // Each pass skips blanks and then one word. Once the text has ended, further passes find empty
    // words, so an index past the last word leaves n at 0. pszOut needs uiMax + 1 bytes.
    const char *p = pszText;
    size_t n = 0;
    for (int i = 0; i <= iWord; i++) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            p++;
        }
        const char *pStart = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            p++;
        }
        if (i == iWord) {
            n = static_cast<size_t>(p - pStart);
            if (n > uiMax) {
                n = uiMax;
            }
            memcpy(pszOut, pStart, n);
        }
    }
    pszOut[n] = '\0';
}

// Stores the first word after the key, so "PUB: V1 x" gives "V1". A key without a value empties
// the output, unlike a missing key, which leaves it alone.
void TakeValue(const char *pszLine, size_t uiKeyLen, char *pszOut)
{
    char szWord[kValueMax + 1] = {0};
    CopyWord(pszLine + uiKeyLen, 0, szWord, kValueMax);
    if (pszOut != nullptr) {
        snprintf(pszOut, UPDATE_VERSION_TEXT_LEN, "%s", szWord);
    }
}

}  // namespace

int UPDATE_ReadVersionFile(const char *pszPath, const char *pszAltPath, const UPDATE_VERSION_TEXTS_S *pstOut)
{
    const char *pszChosen = pszPath;
    struct stat stInfo;
    // The alternative is chosen only when stat fails on pszPath or no path is given; a file that
    // exists but cannot be opened is not replaced by it.
    if (pszAltPath != nullptr && (pszPath == nullptr || stat(pszPath, &stInfo) != 0)) {
        pszChosen = pszAltPath;
    }
    FILE *pFile = (pszChosen != nullptr) ? fopen(pszChosen, "re") : nullptr;
    if (pFile == nullptr) {
        UPDATE_LOG_PRINT("open version file error");
        StoreText(pstOut->pszPub, UPDATE_VERSION_TEXT_LEN, kUnknown);
        StoreText(pstOut->pszNew, UPDATE_VERSION_TEXT_LEN, kUnknown);
        StoreText(pstOut->pszInner, UPDATE_VERSION_TEXT_LEN, kUnknown);
        return -1;
    }
    char szLine[kVersionLine + 1];
    memset(szLine, 0, sizeof(szLine));
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        if (strncmp(szLine, "PUB:", 4) == 0) {
            TakeValue(szLine, 4, pstOut->pszPub);
        } else if (strncmp(szLine, "NEW:", 4) == 0) {
            TakeValue(szLine, 4, pstOut->pszNew);
        } else if (strncmp(szLine, "INN:", 4) == 0) {
            TakeValue(szLine, 4, pstOut->pszInner);
        } else if (strncmp(szLine, "BUILD:", 6) == 0) {
            // The first word is the date, cut to 10 characters, the second the time, cut to 8; a
            // line with one word gives an empty time.
            char szDate[11] = {0};
            char szTime[9] = {0};
            CopyWord(szLine + 6, 0, szDate, 10);
            CopyWord(szLine + 6, 1, szTime, 8);
            StoreText(pstOut->pszBuildDate, sizeof(szDate), szDate);
            StoreText(pstOut->pszBuildTime, sizeof(szTime), szTime);
        }
        memset(szLine, 0, sizeof(szLine));
    }
    fclose(pFile);
    return 0;
}

int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszNewVersion, char *pszInnerVersion,
                             char *pszBuildDate, char *pszBuildTime)
{
    const UPDATE_VERSION_TEXTS_S stOut = {pszPubVersion, pszNewVersion, pszInnerVersion, pszBuildDate, pszBuildTime};
    return UPDATE_ReadVersionFile(UPDATE_PATH_VERSION, UPDATE_PATH_VERSION_ALT, &stOut);
}

int UPDATE_ReadKernelLine(const char *pszFile, char *pszLine)
{
    // Stored first so that every failure below leaves this text; UPDATE_CheckUpdateValid ignores
    // the result and relies on that.
    snprintf(pszLine, UPDATE_VERSION_TEXT_LEN, "%s", kUnknown);
    if (pszFile == nullptr) {
        return -1;
    }
    int aiPipe[2];
    // Close-on-exec keeps the original pipe ends out of cat; the dup2 action below gives it the
    // write end as standard output, and that copy survives the exec.
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&stActions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char szCat[] = "cat";
    char *apszArgv[] = {szCat, const_cast<char *>(pszFile), nullptr};
    pid_t pid = -1;
    int iRet = posix_spawnp(&pid, "cat", &stActions, nullptr, apszArgv, environ);
    posix_spawn_file_actions_destroy(&stActions);
    // The parent's copy of the write end has to go, or the reads below would never see the end of
    // the stream after cat exits.
    close(aiPipe[1]);
    if (iRet != 0) {
        close(aiPipe[0]);
        return -1;
    }
    FILE *pStream = fdopen(aiPipe[0], "r");
    if (pStream == nullptr) {
        close(aiPipe[0]);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    char szBuf[256];
    memset(szBuf, 0, sizeof(szBuf));
    int iResult = -1;
    if (fgets(szBuf, sizeof(szBuf), pStream) != nullptr && szBuf[0] != '\0') {
        // The last character goes, normally the newline: "ABC" plus newline has length 4 and gives
        // "ABC". szBuf[0] is not NUL here, so the subtraction cannot wrap; a lone newline gives an
        // empty text and still counts as success.
        size_t uiLen = strlen(szBuf) - 1;
        if (uiLen > UPDATE_VERSION_TEXT_LEN - 1) {
            uiLen = UPDATE_VERSION_TEXT_LEN - 1;
        }
        memcpy(pszLine, szBuf, uiLen);
        pszLine[uiLen] = '\0';
        iResult = 0;
    }
    /* Drain so that cat never blocks on a full pipe before it is reaped. */
    while (fgets(szBuf, sizeof(szBuf), pStream) != nullptr) {
    }
    fclose(pStream);
    int iStatus = 0;
    // A signal may interrupt the wait, and without the retry cat would stay a zombie. Its exit
    // status is not used: only a line read makes the result 0.
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return iResult;
}

int UPDATE_GetBoardType(char *pszBoardType)
{
    return UPDATE_ReadKernelLine(UPDATE_PATH_BOARD_TYPE, pszBoardType);
}

int UPDATE_GetUbootVersion(char *pszUbootVersion)
{
    return UPDATE_ReadKernelLine(UPDATE_PATH_UBOOT_REV, pszUbootVersion);
}

// The list borrows pszText, which must outlive it. The length is fixed here, so
// UPDATE_CheckBoardType can write NULs into the text while walking it.
void UPDATE_ListStart(UPDATE_LIST_S *pstList, const char *pszText, size_t uiMax)
{
    pstList->pszText = pszText;
    pstList->uiLen = strnlen(pszText, uiMax);
    pstList->uiPos = 0;
}

int UPDATE_ListNext(UPDATE_LIST_S *pstList, const char **ppszItem, size_t *puiLen)
{
    // A position equal to the length still yields an item, the empty one after a trailing '$' or
    // in an empty text. "A$$B" has length 4: the position goes 0, 2, 3 and then 5, which ends the
    // list.
    if (pstList->uiPos > pstList->uiLen) {
        return 0;
    }
    const char *pszStart = pstList->pszText + pstList->uiPos;
    const void *pSep = memchr(pszStart, '$', pstList->uiLen - pstList->uiPos);
    size_t uiItem = (pSep != nullptr) ? static_cast<size_t>(static_cast<const char *>(pSep) - pszStart)
                                      : pstList->uiLen - pstList->uiPos;
    *ppszItem = pszStart;
    *puiLen = uiItem;
    pstList->uiPos += uiItem + 1;
    return 1;
}

void UPDATE_ParseHead(const char *szHead, UPDATE_HEAD_FIELDS_S *pstFields)
{
    // Fields the head lacks stay empty, and an empty CRC text converts to 0.
    memset(pstFields, 0, sizeof(*pstFields));
    static const size_t auiLimit[4] = {UPDATE_HEAD_INNER_LEN, UPDATE_HEAD_TAG_LEN, UPDATE_HEAD_PUB_LEN,
                                       UPDATE_HEAD_CRC_LEN};
    char *apszOut[4] = {pstFields->szInner, pstFields->szTag, pstFields->szPub, pstFields->szCrc};
    UPDATE_LIST_S stList;
    UPDATE_ListStart(&stList, szHead, UPDATE_HEAD_TEXT_LEN - 1);
    const char *pszItem = nullptr;
    size_t n = 0;
    for (int i = 0; i < 4 && UPDATE_ListNext(&stList, &pszItem, &n); i++) {
        // An item that is too long loses its end; the iterator has already moved past the whole
        // item, so the next field still starts at its own '$'.
        if (n > auiLimit[i]) {
            n = auiLimit[i];
        }
        memcpy(apszOut[i], pszItem, n);
        apszOut[i][n] = '\0';
    }
    /* Ten decimal digits can exceed 32 bits; such a value saturates. */
    unsigned long long ullCrc = strtoull(pstFields->szCrc, nullptr, 10);
    pstFields->uiCrc = (ullCrc > 0xFFFFFFFFull) ? 0xFFFFFFFFu : static_cast<uint32_t>(ullCrc);
}

int UPDATE_CheckBoardType(char *szCompatList, const char *pszBoardType)
{
    /* The text ends at its first NUL or after 1279 characters; nothing past
     * the text is touched, so a shorter buffer is safe too. Empty names
     * (doubled or trailing '$') are no names. */
    UPDATE_LIST_S stList;
    UPDATE_ListStart(&stList, szCompatList, UPDATE_COMPAT_LIST_LEN - 1);
    /* The loop below cuts the list into names: keep it whole for the refusal. */
    char szWhole[UPDATE_COMPAT_LIST_LEN] = {0};
    memcpy(szWhole, szCompatList, (stList.uiLen < sizeof(szWhole)) ? stList.uiLen : sizeof(szWhole) - 1);
    const char *pszItem = nullptr;
    size_t uiItem = 0;
    int iNames = 0;
    while (iNames < UPDATE_COMPAT_NAMES_MAX && UPDATE_ListNext(&stList, &pszItem, &uiItem)) {
        // Empty names use up no place among the UPDATE_COMPAT_NAMES_MAX.
        if (uiItem == 0) {
            continue;
        }
        size_t uiEnd = static_cast<size_t>(pszItem - szCompatList) + uiItem;
        // The iterator already stands behind this separator, so it can be overwritten. The last
        // name ends at uiLen, where a write would touch a byte past the text.
        if (uiEnd < stList.uiLen) {
            szCompatList[uiEnd] = '\0';
        }
        iNames++;
        size_t uiShort = (uiItem > UPDATE_COMPAT_NAME_LEN) ? UPDATE_COMPAT_NAME_LEN : uiItem;
        char szShort[UPDATE_COMPAT_NAME_LEN + 1] = {0};
        memcpy(szShort, pszItem, uiShort);
        char szShortLog[4 * sizeof(szShort)];
        char szTypeLog[4 * 128];
        UPDATE_LOG("Get compatible board type: %s, pszBoardType: %s\n",
                   UPDATE_EscapeTo(szShort, szShortLog, sizeof(szShortLog)),
                   UPDATE_EscapeTo(pszBoardType, szTypeLog, sizeof(szTypeLog)));
        // A name shorter than 19 characters must match the board type whole, since its NUL is
        // compared too; a longer board type can match a 19-character name on its first 19.
        if (strncmp(szShort, pszBoardType, UPDATE_COMPAT_NAME_LEN) == 0) {
            UPDATE_LOG("Board Compatible\n");
            return 0;
        }
    }
    UPDATE_LOG_PRINT("Board type is not compatible.");
    char szTypeShown[4 * 128];
    char szListShown[4 * 256];
    UPDATE_LOG_PRINT("\nthis board is '%s'; the package is for '%s' (names separated by '$')\n",
                     UPDATE_EscapeTo(pszBoardType, szTypeShown, sizeof(szTypeShown)),
                     UPDATE_EscapeTo(szWhole, szListShown, sizeof(szListShown)));
    return -1;
}

int UPDATE_CheckUpdateValid(const UPDATE_VALID_REQUEST_S *pstRequest, char *szHead, char *szCompatList,
                            uint32_t *puCrcNum)
{
    const char *pszVersionPath = pstRequest->pszVersionPath;
    const char *pszVersionAltPath = pstRequest->pszVersionAltPath;
    const char *pszBoardTypePath = pstRequest->pszBoardTypePath;
    const uint16_t ForceFlag = pstRequest->usForceFlag;
    const uint16_t CheckFlag = pstRequest->usCheckFlag;
    const uint16_t UpdateType = pstRequest->usUpdateType;
    const char *pszInProgress = pstRequest->pszInProgress;
    char szPub[129] = {0};
    char szNew[129] = {0};
    char szInner[129] = {0};
    const UPDATE_VERSION_TEXTS_S stTexts = {szPub, szNew, szInner, nullptr, nullptr};
    if (UPDATE_ReadVersionFile(pszVersionPath, pszVersionAltPath, &stTexts) != 0) {
        UPDATE_LOG("get Currentversion failed!\n");
        UPDATE_LOG_PRINT("\nthe installed version file %s (or %s) cannot be read: nothing is installed without it\n",
                         pszVersionPath, pszVersionAltPath);
        return UPDATE_ERR_NOT_NEWER;
    }
    snprintf(g_stUpdateVersion.LocalPubVersion, sizeof(g_stUpdateVersion.LocalPubVersion), "%s", szPub);
    snprintf(g_stUpdateVersion.LocalNewVersion, sizeof(g_stUpdateVersion.LocalNewVersion), "%s", szNew);
    snprintf(g_stUpdateVersion.LocalInnerVersion, sizeof(g_stUpdateVersion.LocalInnerVersion), "%s", szInner);

    szHead[UPDATE_HEAD_TEXT_LEN - 1] = '\0';
    UPDATE_HEAD_FIELDS_S stFields;
    // Must run before the loop below turns each '$' into NUL, after which the parser would see
    // only the first item.
    UPDATE_ParseHead(szHead, &stFields);
    for (char *p = szHead; *p != '\0'; p++) {
        if (*p == '$') {
            *p = '\0';
        }
    }
    /* The record keeps 127 characters and its terminator. */
    snprintf(g_stUpdateVersion.ImagePubVersion, sizeof(g_stUpdateVersion.ImagePubVersion), "%.127s",
             stFields.szPub);
    *puCrcNum = stFields.uiCrc;
    UPDATE_ESCAPED_S stText;
    UPDATE_LOG("crcSum:%s, *puCrcNum:%u\n", UPDATE_Escape(stFields.szCrc, &stText), *puCrcNum);

    char szBoardType[128] = "Unknown";
    UPDATE_ReadKernelLine(pszBoardTypePath, szBoardType);
    if (UPDATE_CheckBoardType(szCompatList, szBoardType) != 0) {
        return UPDATE_ERR_BOARD;
    }
    // Force skips the version rule only: the version file must have been readable and the board
    // must have matched to get here.
    if (ForceFlag == 1) {
        return 0;
    }
    UPDATE_ESCAPED_S stImageInner;
    UPDATE_ESCAPED_S stImagePub;
    UPDATE_LOG("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
               "\nImage PubVersion: %s\n",
               UPDATE_Escape(szBoardType, &stText), szInner, UPDATE_Escape(stFields.szInner, &stImageInner), szPub,
               UPDATE_Escape(stFields.szPub, &stImagePub));
    // With this bit set in the update type, the version rule applies only when the check flag is
    // 1.
    if ((UpdateType & 0x40u) != 0 && CheckFlag != 1) {
        return 0;
    }
    char szThis[UPDATE_IN_PROGRESS_LEN] = {0};
    (void)UPDATE_FormatInProgress(stFields.szPub, stFields.szInner, stFields.uiCrc, szThis, sizeof(szThis));
    // Had szThis not been filled, it would be empty, and an empty identity is not accepted as the
    // package whose installation was cut.
    if (UPDATE_IsVersionAccepted(stFields.szPub, szPub, szThis, pszInProgress) == 1) {
        return 0;
    }
    UPDATE_LOG_PRINT("Local version bigger than or equal as update version, not need update!");
    UPDATE_LOG_PRINT("\ninstalled version %s, package version %s: only a newer version is installed; -force "
                     "installs it all the same, and skips the CRC check\n",
                     UPDATE_Escape(szPub, &stImageInner),
                     UPDATE_Escape(stFields.szPub, &stImagePub));
    return UPDATE_ERR_NOT_NEWER;
}

int UPDATE_FormatInProgress(const char *pszPub, const char *pszInner, uint32_t uiCrc, char *pszOut, size_t uiSize)
{
    if (pszOut == nullptr || uiSize == 0) {
        return -1;
    }
    /* Cut as the version record keeps them, whichever copy the caller has. */
    int iLen = snprintf(pszOut, uiSize, "%.127s$%.127s$%u", (pszPub != nullptr) ? pszPub : "",
                        (pszInner != nullptr) ? pszInner : "", uiCrc);
    // The longest text is 127 + 1 + 127 + 1 + 10 = 266 characters, so UPDATE_IN_PROGRESS_LEN
    // suffices. In a smaller buffer the cut text is emptied, since it would no longer identify one
    // package.
    if (iLen < 0 || static_cast<size_t>(iLen) >= uiSize) {
        pszOut[0] = '\0';
        return -1;
    }
    return 0;
}

int UPDATE_IsVersionAccepted(const char *pszImagePub, const char *pszLocalPub, const char *pszThis,
                             const char *pszInProgress)
{
    // VER_Compare gives 0 for invalid texts as well as for equal ones, so strcmp settles equality
    // below; a missing text gives -1 and is caught by the null checks.
    if (VER_Compare(pszImagePub, pszLocalPub) > 0) {
        return 1;
    }
    /* Only the very package whose installation was cut, and only while the
     * installed version is exactly its own: an older one is still refused. */
    if (pszImagePub == nullptr || pszLocalPub == nullptr || pszThis == nullptr || pszInProgress == nullptr ||
        pszThis[0] == '\0' || strcmp(pszImagePub, pszLocalPub) != 0 || strcmp(pszThis, pszInProgress) != 0) {
        return 0;
    }
    UPDATE_ESCAPED_S stText;
    UPDATE_LOG_PRINT("Installation of %s was cut, installing it again.\n", UPDATE_Escape(pszImagePub, &stText));
    return 1;
}
