#define UPDATE_LOG_MODULE "update_comm"
#include "custom/custom.h"

#include "common/func_exec.h"
#include "common/func_guard.h"
#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define CUSTOM_PATH_LEN 128
// UPDATE_AdaptManuInfo copies one buffer of this size whole over another, so both must keep the
// same length.
#define CUSTOM_LINE_LEN 512
#define CUSTOM_MD5_LINE 128
// md5sum prints 32 hex digits and then the file name. The two files compared have different names,
// so only the digits may take part.
#define CUSTOM_MD5_HEX 32
#define CUSTOM_CMD_LEN 512

using FileGuard = FUNC_Guard<FILE *, nullptr, &fclose>;

/* The identity lines of manuinfo.txt that the board's own values replace. */
const char *const g_apszIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};

/* "%s/%s" into a zero-filled buffer; -1 when it does not fit. */
int JoinPath(char *pszBuf, size_t uiSize, const char *pszDir, const char *pszName)
{
    memset(pszBuf, 0, uiSize);
    int iLen = snprintf(pszBuf, uiSize, "%s/%s", pszDir, pszName);
    // snprintf returns the length the full text would need. With a 128-byte buffer a joined path
    // of 127 characters fits, and one of 128 gives -1.
    return (iLen < 0 || (size_t)iLen >= uiSize) ? -1 : 0;
}

/* 0 missing, 1 a regular file, -1 anything else: an item is read only as the
 * file it claims to be, never through a link. */
int ItemKind(const char *pszPath)
{
    struct stat st;
    // Every lstat failure counts as missing, not only an absent file.
    if (lstat(pszPath, &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) ? 1 : -1;
}

/* A file only this process's user can have made or changed: what a logo
 * step hands to flash_tool. */
bool IsOwnFile(const char *pszPath)
{
    struct stat st;
    return lstat(pszPath, &st) == 0 && FUNC_IsOwnFile(&st) == 1;
}

/* Before a logo is moved to its fixed name: it is root's alone, and whatever
 * someone else left at the name is gone, so the move lands on the name
 * itself, not in a directory or through a link found there. */
int PlaceLogo(const char *pszSrc, const char *pszTarget)
{
    if (chmod(pszSrc, 0600) != 0) {
        return -1;
    }
    return FUNC_RemovePath(pszTarget);
}

/* fopen that never follows a link at the path's end. */
FILE *OpenNoFollow(const char *pszPath, int iFlags, const char *pszMode)
{
    // The mode 0666 matters only when the caller passes O_CREAT. iFlags and pszMode must agree,
    // such as O_RDWR with "r+" or "w+".
    int fd = open(pszPath, iFlags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE *fp = fdopen(fd, pszMode);
    if (fp == nullptr) {
        // A failed fdopen leaves the descriptor with this function; after success fclose closes it
        // together with the stream.
        close(fd);
    }
    return fp;
}

/* A word vector through the runner table: every path one word, never a
 * shell. pszStdout, when given, receives the command's standard output;
 * pszStdin, when given, is its input. */
int Run(std::initializer_list<const char *> lstWords, const char *pszStdout = nullptr,
        const char *pszStdin = nullptr)
{
    const char *apszArgv[10] = {nullptr};
    size_t uiCount = 0;
    for (const char *pszWord : lstWords) {
        // The last slot stays nullptr to end the vector, so nine words fit and further ones are
        // dropped without an error. The longest calls in this code use six.
        if (uiCount + 1 < sizeof(apszArgv) / sizeof(apszArgv[0])) {
            apszArgv[uiCount++] = pszWord;
        }
    }
    FUNC_REDIRECT_S stRedirect = {pszStdout, 0, nullptr, 0, pszStdin};
    bool bRedirect = pszStdout != nullptr || pszStdin != nullptr;
    return FUNC_RunCommand(apszArgv, bRedirect ? &stRedirect : nullptr);
}

/* The first line of the board's environment listing that holds pszKey, as a
 * "grep KEY" over it would print it (cut to the line buffer): 1 when found. */
int FindEnvLine(const char *pszProcEnv, const char *pszKey, char *pszLine, size_t uiSize)
{
    FileGuard fp(fopen(pszProcEnv, "r"));
    if (fp.Get() == nullptr) {
        return 0;
    }
    char *pszRead = nullptr;
    size_t uiCap = 0;
    // getline may move the buffer as it grows, so the guard keeps the address of the pointer and
    // frees whatever it holds at the end, also after a failed read.
    std::unique_ptr<char *, void (*)(char **)> guard(&pszRead, [](char **pp) { free(*pp); });
    while (getline(&pszRead, &uiCap, fp.Get()) >= 0) {
        if (strstr(pszRead, pszKey) != nullptr) {
            memset(pszLine, 0, uiSize);
            snprintf(pszLine, uiSize, "%s", pszRead);
            return 1;
        }
    }
    return 0;
}

/* First line of a small text file, cut to the buffer: 0, or -1. */
int ReadFirstLine(const char *pszPath, char *pszLine, size_t uiSize)
{
    FileGuard fp(fopen(pszPath, "r"));
    memset(pszLine, 0, uiSize);
    // An empty file fails too, since fgets then has nothing to return.
    if (fp.Get() == nullptr || fgets(pszLine, (int)uiSize, fp.Get()) == nullptr) {
        return -1;
    }
    return 0;
}

// Puts the content of a file into the NVRAM item pszName. Only the bytes before the first zero
// byte, and at most NVRAM_VALUE_LEN of them, are stored; a file that loses content this way is
// caught later by the MD5 comparison in UPDATE_SaveInfoToNvram.
int StoreFile(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath, const char *pszName)
{
    FileGuard fp(OpenNoFollow(pszPath, O_RDONLY, "r"));
    if (fp.Get() == nullptr) {
        UPDATE_LOG("open %s error!", pszPath);
        return -1;
    }
    std::unique_ptr<char, void (*)(void *)> pcBuf((char *)calloc(1, NVRAM_VALUE_LEN), free);
    std::unique_ptr<NVRAM_ITEM_S, void (*)(void *)> pstItem((NVRAM_ITEM_S *)calloc(1, sizeof(NVRAM_ITEM_S)),
                                                             free);
    if (pcBuf == nullptr || pstItem == nullptr) {
        UPDATE_LOG("malloc fail!");
        return -1;
    }
    size_t uiRead = fread(pcBuf.get(), 1, NVRAM_VALUE_LEN, fp.Get());
    snprintf(pstItem->szName, sizeof(pstItem->szName), "%s", pszName);
    // A file that fills the buffer leaves no terminator, so the search for one is limited to the
    // bytes read. The item came zero-filled from calloc, and what lies beyond the copied bytes
    // stays zero.
    memcpy(pstItem->szValue, pcBuf.get(), strnlen(pcBuf.get(), uiRead));
    if (pstCtx->pfSetNvram(pstCtx->pszNvram, pstItem.get()) != 0) {
        UPDATE_LOG("save Env to flash error\n");
        return -1;
    }
    return 0;
}

} // namespace

int UPDATE_Md5sumFile(const char *pszPath, const char *pszOut)
{
    /* The redirection then truncates root's own file, never one someone else
     * made or linked there. */
    int fd = FUNC_CreateFresh(pszOut, 0600);
    if (fd < 0) {
        UPDATE_LOG("md5sum execute fail");
        return -1;
    }
    close(fd);
    int iRet = Run({"md5sum", pszPath}, pszOut);
    if (iRet != 0) {
        UPDATE_LOG("md5sum execute fail");
    }
    return iRet;
}

int UPDATE_ReadInfoFromNvram(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszName)
{
    char szCopy[CUSTOM_PATH_LEN];
    char szFile[NVRAM_NAME_LEN + 8] = {0};
    snprintf(szFile, sizeof(szFile), "%s.txt", pszName);
    if (JoinPath(szCopy, sizeof(szCopy), pstCtx->pszWorkDir, szFile) != 0) {
        UPDATE_LOG("open fp error!");
        return -1;
    }
    std::unique_ptr<NVRAM_ITEM_S, void (*)(void *)> pstItem((NVRAM_ITEM_S *)calloc(1, sizeof(NVRAM_ITEM_S)),
                                                             free);
    if (pstItem == nullptr) {
        UPDATE_LOG("malloc fail!");
        return -1;
    }
    snprintf(pstItem->szName, sizeof(pstItem->szName), "%s", pszName);
    if (pstCtx->pfGetNvram(pstCtx->pszNvram, pstItem.get()) != 0) {
        UPDATE_LOG("read env from flash error");
        return -1;
    }
    int fd = FUNC_CreateFresh(szCopy, 0600);
    FILE *fp = (fd >= 0) ? fdopen(fd, "w+") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        UPDATE_LOG("open fp error!");
        return -1;
    }
    size_t uiLen = strnlen(pstItem->szValue, sizeof(pstItem->szValue));
    size_t uiWritten = fwrite(pstItem->szValue, 1, uiLen, fp);
    /* fclose flushes: a failing flush is a short write too. */
    if (fclose(fp) != 0 || uiWritten != uiLen) {
        UPDATE_LOG("write fp error!");
        return -1;
    }
    return 0;
}

// Stores pszPath under pszName and proves it by reading the value back. The check comes after the
// write, so -1 can also mean that the item has already changed. The digest and copy files are
// removed only on success; after a failure they stay in the work directory.
int UPDATE_SaveInfoToNvram(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath, const char *pszName)
{
    // The name serves both as the NVRAM item and as the name of the copy file, and just these two
    // are accepted.
    if (pszPath == nullptr || pszPath[0] == '\0' || pszName == nullptr || pszName[0] == '\0' ||
        (strcmp(pszName, "CfgInfo") != 0 && strcmp(pszName, "ManuInfo") != 0)) {
        UPDATE_LOG("input parameter err");
        return -1;
    }
    char szSrcMd5[CUSTOM_PATH_LEN], szDstMd5[CUSTOM_PATH_LEN], szCopy[CUSTOM_PATH_LEN];
    char szManuCopy[CUSTOM_PATH_LEN], szCfgCopy[CUSTOM_PATH_LEN];
    char szFile[NVRAM_NAME_LEN + 8] = {0};
    snprintf(szFile, sizeof(szFile), "%s.txt", pszName);
    if (JoinPath(szSrcMd5, sizeof(szSrcMd5), pstCtx->pszWorkDir, "md5_src.txt") != 0 ||
        JoinPath(szDstMd5, sizeof(szDstMd5), pstCtx->pszWorkDir, "md5_dst.txt") != 0 ||
        JoinPath(szCopy, sizeof(szCopy), pstCtx->pszWorkDir, szFile) != 0 ||
        JoinPath(szManuCopy, sizeof(szManuCopy), pstCtx->pszWorkDir, "ManuInfo.txt") != 0 ||
        JoinPath(szCfgCopy, sizeof(szCfgCopy), pstCtx->pszWorkDir, "CfgInfo.txt") != 0) {
        UPDATE_LOG("input parameter err");
        return -1;
    }
    if (UPDATE_Md5sumFile(pszPath, szSrcMd5) != 0) {
        UPDATE_LOG("SrcFile md5 calculate fail");
        return -1;
    }
    // The order matters: the read back must follow the store, and it creates the szCopy file that
    // is summed next.
    if (StoreFile(pstCtx, pszPath, pszName) != 0 || UPDATE_ReadInfoFromNvram(pstCtx, pszName) != 0) {
        UPDATE_LOG("File write env fail");
        return -1;
    }
    if (UPDATE_Md5sumFile(szCopy, szDstMd5) != 0) {
        UPDATE_LOG("DstFile md5 calculate fail");
        return -1;
    }
    char szSrcLine[CUSTOM_MD5_LINE], szDstLine[CUSTOM_MD5_LINE];
    if (ReadFirstLine(szSrcMd5, szSrcLine, sizeof(szSrcLine)) != 0) {
        UPDATE_LOG("get Srcmd5 info fail\n");
        return -1;
    }
    if (ReadFirstLine(szDstMd5, szDstLine, sizeof(szDstLine)) != 0) {
        UPDATE_LOG("get Dstmd5 info fail\n");
        return -1;
    }
    // Without the length test, two equal lines shorter than 32 characters would match, as strncmp
    // stops at their common end. A short second line needs no test of its own: it differs from a
    // full first one.
    if (strlen(szSrcLine) < CUSTOM_MD5_HEX || strncmp(szSrcLine, szDstLine, CUSTOM_MD5_HEX) != 0) {
        UPDATE_LOG("md5 check fail\n");
        return -1;
    }
    (void)Run({"rm", "-rf", szSrcMd5, szDstMd5, szManuCopy, szCfgCopy});
    return 0;
}

// The file is optional: a missing one returns 0 and leaves the stored CfgInfo as it is.
int UPDATE_LoadCfgInfo(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath)
{
    int iKind = ItemKind(pszPath);
    if (iKind == 0) {
        return 0;
    }
    if (iKind < 0) {
        UPDATE_LOG("%s is not a regular file\n", pszPath);
        return -1;
    }
    return UPDATE_SaveInfoToNvram(pstCtx, pszPath, "CfgInfo");
}

int UPDATE_AdaptManuInfo(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszSrc, const char *pszDst)
{
    FileGuard fpSrc(OpenNoFollow(pszSrc, O_RDWR, "r+"));
    if (fpSrc.Get() == nullptr) {
        UPDATE_LOG_PRINT("Read MaunInfoFile: %s failed\n", pszSrc);
        return -1;
    }
    (void)Run({"rm", "-rf", pszDst});
    FdGuard fdDst(FUNC_CreateFresh(pszDst, 0600));
    if (fdDst.Get() < 0) {
        UPDATE_LOG_PRINT("Write MaunInfoFile: %s failed\n", pszDst);
        return -1;
    }
    char szLine[CUSTOM_LINE_LEN];
    while (memset(szLine, 0, sizeof(szLine)), fgets(szLine, sizeof(szLine), fpSrc.Get()) != nullptr) {
        /* The key is the text before the first ':'; the identity keys hold no
         * ':', so a key that begins with one is a line that begins with it. */
        for (const char *pszKey : g_apszIdentityKeys) {
            if (strncmp(szLine, pszKey, strlen(pszKey)) == 0) {
                char szEnv[CUSTOM_LINE_LEN];
                if (FindEnvLine(pstCtx->pszProcEnv, pszKey, szEnv, sizeof(szEnv))) {
                    memcpy(szLine, szEnv, sizeof(szLine));
                }
                break;
            }
        }
        if (FUNC_WriteFull(fdDst.Get(), szLine, strlen(szLine)) != 0) {
            UPDATE_LOG_PRINT("Write MaunInfoFile: %s failed\n", pszDst);
            return -1;
        }
    }
    if (ferror(fpSrc.Get())) {
        UPDATE_LOG_PRINT("Read MaunInfoFile: %s failed\n", pszSrc);
        return -1;
    }
    if (close(fdDst.Release()) != 0) {
        UPDATE_LOG_PRINT("Write MaunInfoFile: %s failed\n", pszDst);
        return -1;
    }
    return 0;
}

// Takes manuinfo.txt from the oem directory, adapts it to the board and stores the adapted copy,
// manuinfoTmp.txt, as ManuInfo. A missing file returns 0 and changes nothing.
int UPDATE_LoadManuInfo(const UPDATE_CUSTOM_CTX_S *pstCtx)
{
    char szOem[CUSTOM_PATH_LEN], szSrc[CUSTOM_PATH_LEN], szDst[CUSTOM_PATH_LEN];
    // The later joins build on szOem, so the first must succeed before they run; || keeps that
    // order.
    if (JoinPath(szOem, sizeof(szOem), pstCtx->pszWorkDir, "oem") != 0 ||
        JoinPath(szSrc, sizeof(szSrc), szOem, "manuinfo.txt") != 0 ||
        JoinPath(szDst, sizeof(szDst), szOem, "manuinfoTmp.txt") != 0) {
        return -1;
    }
    UPDATE_LOG("UPDATE_LoadManuInfo file : %s.\n", szSrc);
    int iKind = ItemKind(szSrc);
    if (iKind == 0) {
        return 0;
    }
    if (iKind < 0) {
        UPDATE_LOG("%s is not a regular file\n", szSrc);
        return -1;
    }
    if (UPDATE_AdaptManuInfo(pstCtx, szSrc, szDst) != 0) {
        UPDATE_LOG("UPDATE_AdaptManuInfo file failed: %s.\n", szSrc);
        return -1;
    }
    return UPDATE_SaveInfoToNvram(pstCtx, szDst, "ManuInfo");
}

int UPDATE_LoadBootLogoFile(const UPDATE_CUSTOM_CTX_S *pstCtx)
{
    char szOem[CUSTOM_PATH_LEN], szSrc[CUSTOM_PATH_LEN], szTarget[CUSTOM_PATH_LEN];
    char szWorkDir[CUSTOM_PATH_LEN];
    if (JoinPath(szOem, sizeof(szOem), pstCtx->pszWorkDir, "oem") != 0 ||
        JoinPath(szSrc, sizeof(szSrc), szOem, "bootlogo_non.gz") != 0 ||
        JoinPath(szWorkDir, sizeof(szWorkDir), pstCtx->pszWorkDir, "") != 0) {
        UPDATE_LOG("UPDATE_LoadBootLogoFile %s failed.\n", "bootlogo_non.gz");
        return -1;
    }
    /* A board with its own custom logo area shows the OEM logo from there. */
    bool bCustomArea = false;
    FileGuard fp(fopen(pstCtx->pszProcMtd, "r"));
    if (fp.Get() != nullptr) {
        char szLine[CUSTOM_LINE_LEN] = {0};
        while (fgets(szLine, sizeof(szLine), fp.Get()) != nullptr) {
            if (strstr(szLine, "customlogo.gz") != nullptr) {
                bCustomArea = true;
                break;
            }
        }
    }
    fp.Reset();
    if (JoinPath(szTarget, sizeof(szTarget), pstCtx->pszWorkDir,
                 bCustomArea ? "customlogo.gz" : "bootlogo_non.gz") != 0) {
        UPDATE_LOG("UPDATE_LoadBootLogoFile %s failed.\n", "bootlogo_non.gz");
        return -1;
    }
    (void)PlaceLogo(szSrc, szTarget);
    (void)Run({"mv", szSrc, bCustomArea ? szTarget : szWorkDir});
    if (!IsOwnFile(szTarget)) {
        UPDATE_LOG("UPDATE_LoadBootLogoFile %s failed.\n", "bootlogo_non.gz");
        return -1;
    }
    char szCmd[CUSTOM_CMD_LEN];
    memset(szCmd, 0, sizeof(szCmd));
    snprintf(szCmd, sizeof(szCmd), "flash_tool w %s", szTarget);
    UPDATE_LOG("%s\n", szCmd);
    int iRet = Run({"flash_tool", "w", szTarget});
    if (iRet != 0) {
        UPDATE_LOG("UPDATE_LoadBootLogoFile %s failed.\n", "bootlogo_non.gz");
    }
    return iRet;
}

int UPDATE_LoadPreviewLogoFile(const UPDATE_CUSTOM_CTX_S *pstCtx)
{
    char szOem[CUSTOM_PATH_LEN], szPacked[CUSTOM_PATH_LEN], szTarget[CUSTOM_PATH_LEN];
    if (JoinPath(szOem, sizeof(szOem), pstCtx->pszWorkDir, "oem") != 0 ||
        JoinPath(szPacked, sizeof(szPacked), szOem, "previewlogo.gz") != 0 ||
        JoinPath(szTarget, sizeof(szTarget), pstCtx->pszWorkDir, "previewlogo.gz") != 0) {
        UPDATE_LOG("UPDATE_LoadPreviewLogoFile %s failed.\n", "previewlogo.zip");
        return -1;
    }
    /* tar would write through whatever the archive left under that name. */
    (void)unlink(szPacked);
    int iRet = Run({"tar", "-C", szOem, "-czf", szPacked, "previewlogo.zip"});
    if (ItemKind(szPacked) > 0) {
        (void)PlaceLogo(szPacked, szTarget);
        (void)Run({"mv", szPacked, szTarget});
        if (!IsOwnFile(szTarget)) {
            iRet = -1;
        } else {
            UPDATE_LOG("flash_tool w %s", szTarget);
            iRet = Run({"flash_tool", "w", szTarget});
        }
    }
    if (iRet != 0) {
        UPDATE_LOG("UPDATE_LoadPreviewLogoFile %s failed.\n", "previewlogo.zip");
    }
    return iRet;
}

int UPDATE_LoadWebLogoFile(const UPDATE_CUSTOM_CTX_S *pstCtx)
{
    char szOem[CUSTOM_PATH_LEN], szTarget[CUSTOM_PATH_LEN];
    if (JoinPath(szOem, sizeof(szOem), pstCtx->pszWorkDir, "oem") != 0 ||
        JoinPath(szTarget, sizeof(szTarget), pstCtx->pszWorkDir, "res_compress.tar.gz") != 0) {
        UPDATE_LOG("UPDATE_LoadWebLogoFile %s failed.\n", "res.zip");
        return -1;
    }
    /* tar then writes root's own fresh file at the name, never through a
     * link or into a file someone else left there. */
    int fd = FUNC_CreateFresh(szTarget, 0600);
    if (fd < 0) {
        UPDATE_LOG("UPDATE_LoadWebLogoFile %s failed.\n", "res.zip");
        return -1;
    }
    close(fd);
    (void)Run({"tar", "-C", szOem, "-zcvf", szTarget, "res.zip"});
    UPDATE_LOG("flash_tool w %s", szTarget);
    int iRet = Run({"flash_tool", "w", szTarget});
    if (iRet != 0) {
        UPDATE_LOG("UPDATE_LoadWebLogoFile %s failed.\n", "res.zip");
    }
    return iRet;
}

int UPDATE_LoadCustom(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath)
{
    char szOem[CUSTOM_PATH_LEN], szItem[CUSTOM_PATH_LEN], szFresh[CUSTOM_PATH_LEN], szFreshOem[CUSTOM_PATH_LEN];
    if (JoinPath(szOem, sizeof(szOem), pstCtx->pszWorkDir, "oem") != 0 ||
        JoinPath(szFresh, sizeof(szFresh), pstCtx->pszWorkDir, "oem.XXXXXX") != 0) {
        UPDATE_LOG("tar file %s failed.\n", pszPath);
        return -1;
    }
    /* The check, the unpack and the comparison after it read one open
     * file (by its descriptor's name), so all three see the same bytes. */
    FdGuard stArchive(open(pszPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stZip;
    char szArchive[CUSTOM_PATH_LEN] = {0};
    if (stArchive.Get() < 0 || fstat(stArchive.Get(), &stZip) != 0 || !S_ISREG(stZip.st_mode) ||
        FUNC_FdPath(UPDATE_PATH_SELF_FD, stArchive.Get(), szArchive, sizeof(szArchive)) != 0) {
        UPDATE_LOG("tar file %s failed.\n", pszPath);
        return -1;
    }
    /* Refused before anything is unpacked: the unpacker runs as root. */
    if (UPDATE_CheckCustomArchive(szArchive) != 0) {
        UPDATE_LOG("tar file %s failed.\n", pszPath);
        return -1;
    }
    /* Only the oem entries, into a fresh empty directory and never over a
     * file: unzip finds nothing to replace, so it never asks on the console. */
    if (mkdtemp(szFresh) == nullptr) {
        UPDATE_LOG("tar file %s failed.\n", pszPath);
        return -1;
    }
    if (JoinPath(szFreshOem, sizeof(szFreshOem), szFresh, "oem") != 0 || mkdir(szFreshOem, 0700) != 0) {
        UPDATE_LOG("tar file %s failed.\n", pszPath);
        (void)Run({"rm", "-rf", szFresh});
        return -1;
    }
    char szCmd[CUSTOM_CMD_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "unzip -n %s oem/* -d %s", pszPath, szFresh);
    UPDATE_LOG("%s .\n", szCmd);
    /* Nothing it could ask may ever reach a console. */
    int iRet = Run({"unzip", "-n", szArchive, "oem/*", "-d", szFresh}, nullptr, UPDATE_PATH_NULL_INPUT);
    if (iRet == 0 && UPDATE_VerifyCustomTree(szArchive, szFresh) != 0) {
        iRet = -1;
    }
    stArchive.Reset();
    if (iRet == 0 && FUNC_PlaceFresh(szFreshOem, szOem) != 0) {
        UPDATE_LOG("cannot move %s to %s: %s\n", szFreshOem, szOem, strerror(errno));
        iRet = -1;
    }
    (void)Run({"rm", "-rf", szFresh});
    if (iRet != 0) {
        UPDATE_LOG("tar file %s failed.\n", pszPath);
        return iRet;
    }
    if (UPDATE_LoadManuInfo(pstCtx) != 0) {
        UPDATE_LOG("UPDATE_LoadManuInfo failed.\n");
    }
    if (JoinPath(szItem, sizeof(szItem), szOem, "cfginfo.txt") != 0 || UPDATE_LoadCfgInfo(pstCtx, szItem) != 0) {
        UPDATE_LOG("UPDATE_LoadCfgInfo failed.\n");
    }
    static const struct {
        const char *pszName;
        int (*pfLoad)(const UPDATE_CUSTOM_CTX_S *);
    } s_astLogos[] = {{"bootlogo_non.gz", UPDATE_LoadBootLogoFile},
                      {"previewlogo.zip", UPDATE_LoadPreviewLogoFile},
                      {"res.zip", UPDATE_LoadWebLogoFile}};
    for (const auto &stLogo : s_astLogos) {
        int iKind = (JoinPath(szItem, sizeof(szItem), szOem, stLogo.pszName) == 0) ? ItemKind(szItem) : 0;
        if (iKind < 0) {
            UPDATE_LOG("%s is not a regular file: not written\n", szItem);
        } else if (iKind > 0) {
            (void)stLogo.pfLoad(pstCtx);
        }
    }
    return 0;
}
