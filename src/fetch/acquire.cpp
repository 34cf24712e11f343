#include "fetch/acquire.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/update_console.h"
#include "common/update_escape.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_rate.h"
#include "fetch/curl_lib.h"
#include "fetch/source.h"

#define FETCH_ATTEMPTS 3
#define FETCH_RETRY_PAUSE_S 1
#define FETCH_TFTP_BLOCK "8192"
#define FETCH_MIN_CLOUD_BYTES 10239.0
#define FETCH_CURL_STALLED 28
#define FETCH_PASSWORD_MASK "******"
/* How often a running client's file is looked at. */
#define FETCH_CLIENT_POLL_MS 100u
/* A cloud download's state, both in the status record and as its result. */
#define CLOUD_DONE 0u
#define CLOUD_STARTED 1u
#define CLOUD_TOO_SMALL 2u
#define CLOUD_FAILED 4u

namespace {

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

/* Carries the loaded library with the handle: the handle is released
 * through the same entry points that made it. */
struct CurlCleanup {
    // May be null when the library did not load: the handle is null then too, and unique_ptr does
    // not call its deleter for a null pointer.
    const UPDATE_CURL_API_S *pstApi;
    void operator()(CURL *pCurl) const { pstApi->pfEasyCleanup(pCurl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

/* The directory that holds the local file must exist before a client writes it. */
void MakeParentDir(const char *pszFile)
{
    char szDir[512] = {0};
    snprintf(szDir, sizeof(szDir), "%s", pszFile);
    char *pcSlash = strrchr(szDir, '/');
    // No slash means the working directory and a slash at index 0 the root; neither has to be
    // made.
    if (pcSlash == nullptr || pcSlash == szDir) {
        return;
    }
    *pcSlash = '\0';
    // Makes the last level only: for /a/b/p.bin it creates /a/b and fails when /a is missing. The
    // failure is just logged, and the client then meets it when it opens its file.
    if (mkdir(szDir, 0755) != 0 && errno != EEXIST) {
        UPDATE_LOG("mkdir %s failed: %s\n", szDir, strerror(errno));
    }
}

// Hands the code back so that a caller can log and return in one statement.
int CloudFailure(int iCode)
{
    UPDATE_LOG_PRINT("download version failed.");
    UPDATE_LOG_PRINT("Get remote bin file failed.");
    return iCode;
}

// A missing file counts as 0 bytes, which suits its use as a log offset: a log not yet created is
// read from its start.
long FileSize(const char *pszPath)
{
    struct stat st;
    return (pszPath != nullptr && stat(pszPath, &st) == 0) ? static_cast<long>(st.st_size) : 0;
}

// Changes the record in memory only; the failure paths follow it with UPDATE_WriteDownloadStat.
void SetDownloadStat(uint32_t uiStat)
{
    pthread_mutex_lock(&g_ProgressMutex);
    g_stDownload.Stat = uiStat;
    pthread_mutex_unlock(&g_ProgressMutex);
}

// Zeros switch the checks off: no maximum means no size test, and a zero floor or window means no
// speed test. A change does not reach a guard that is already set up.
UPDATE_FETCH_LIMITS_S g_stLimits = {0, 0, 0};

// Monotonic, so that setting the system clock during a download cannot stretch or shrink the speed
// window. 2 s and 500000000 ns give 2500.
uint64_t NowMs(void)
{
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000u + static_cast<uint64_t>(stNow.tv_nsec) / 1000000u;
}

/* A running tftp or ftp client, judged by the file it writes. */
typedef struct {
    UPDATE_FETCH_GUARD_S stGuard;
    const char *pszFile;
    // The guard's verdict, kept for UPDATE_FetchByClient, which reads it after the run to tell a
    // stopped client from one that failed by itself.
    int iStop;
} FETCH_CLIENT_WATCH_S;

// The announced size is passed as 0 because only the growing file is seen here, so the size limit
// acts on bytes already written. A file not yet created counts as 0 bytes, and the speed window
// runs during that time as well.
int CheckClient(void *pCtx)
{
    FETCH_CLIENT_WATCH_S *pstWatch = static_cast<FETCH_CLIENT_WATCH_S *>(pCtx);
    struct stat stFile;
    uint64_t ullBytes = (stat(pstWatch->pszFile, &stFile) == 0) ? static_cast<uint64_t>(stFile.st_size) : 0;
    pstWatch->iStop = UPDATE_FetchGuardCheck(&pstWatch->stGuard, NowMs(), ullBytes, 0);
    return pstWatch->iStop;
}

bool SameInode(int iFd, const char *pszPath)
{
    struct stat stOwn;
    struct stat stName;
    return fstat(iFd, &stOwn) == 0 && lstat(pszPath, &stName) == 0 && stOwn.st_dev == stName.st_dev &&
           stOwn.st_ino == stName.st_ino;
}

/* The downloaded file is still the one made for the download. */
bool StillNamed(int iFd, const char *pszPath)
{
    if (SameInode(iFd, pszPath)) {
        return true;
    }
    UPDATE_ESCAPED_S stLocal;
    UPDATE_LOG_PRINT("the package %s was replaced during its download: nothing done.\n",
                     UPDATE_Escape(pszPath, &stLocal));
    return false;
}

/* A package an earlier cloud run left behind is taken only when nobody but
 * root can have written it; anything else at the name goes. */
bool KeepEarlierDownload(const char *pszLocal)
{
    struct stat st;
    if (lstat(pszLocal, &st) != 0) {
        return false;
    }
    UPDATE_ESCAPED_S stLocal;
    if (FUNC_IsOwnFile(&st) == 1) {
        UPDATE_LOG("%s already present, taken as the package\n", UPDATE_Escape(pszLocal, &stLocal));
        return true;
    }
    UPDATE_LOG_PRINT("%s was not made by this tool: removed, downloaded again\n", UPDATE_Escape(pszLocal, &stLocal));
    return false;
}

} // namespace

// Keeps the last non-empty line that starts at or after lFrom and before lTo, so the text comes
// from one run even when the log holds others. With 100 and 160, a line starting at 150 counts in
// full and one starting at 160 does not. A line of more than 255 characters is read in pieces, of
// which the last non-empty one stays. pszOut needs room for at least the NUL and stays empty when
// nothing is found.
void UPDATE_ClientMessage(const char *pszLog, long lFrom, long lTo, char *pszOut, size_t uiOutLen)
{
    pszOut[0] = '\0';
    FilePtr pFile((pszLog != nullptr) ? fopen(pszLog, "re") : nullptr, &fclose);
    if (pFile == nullptr || fseek(pFile.get(), lFrom, SEEK_SET) != 0) {
        return;
    }
    char szLine[256] = {0};
    while (ftell(pFile.get()) < lTo && fgets(szLine, sizeof(szLine), pFile.get()) != nullptr) {
        szLine[strcspn(szLine, "\r\n")] = '\0';
        if (szLine[0] != '\0') {
            snprintf(pszOut, uiOutLen, "%s", szLine);
        }
    }
}

void UPDATE_ShownUrl(const char *pszUrl, char *pszOut, size_t uiOutLen)
{
    const char *pszScheme = strstr(pszUrl, "://");
    const char *pszHost = (pszScheme != nullptr) ? pszScheme + 3 : pszUrl;
    // The search for @ stops at the end of the authority, so an @ in the path does not cut off the
    // host.
    size_t uiAuthority = strcspn(pszHost, "/?#");
    const char *pszAt = static_cast<const char *>(memchr(pszHost, '@', uiAuthority));
    const char *pszRest = (pszAt != nullptr) ? pszAt + 1 : pszHost;
    size_t uiRest = strcspn(pszRest, "?#");
    snprintf(pszOut, uiOutLen, "%.*s%.*s", static_cast<int>(pszHost - pszUrl), pszUrl, static_cast<int>(uiRest),
             pszRest);
}

void UPDATE_SetFetchLimits(const UPDATE_FETCH_LIMITS_S *pstLimits)
{
    static const UPDATE_FETCH_LIMITS_S s_stNone = {0, 0, 0};
    // Copied by value, so the caller's structure need not live on; NULL restores the state without
    // limits.
    g_stLimits = (pstLimits != nullptr) ? *pstLimits : s_stNone;
}

const UPDATE_FETCH_LIMITS_S *UPDATE_GetFetchLimits(void)
{
    return &g_stLimits;
}

// Leaves bStarted at 0, so the first speed check only opens the window and cannot fail.
void UPDATE_FetchGuardInit(UPDATE_FETCH_GUARD_S *pstGuard, const UPDATE_FETCH_LIMITS_S *pstLimits)
{
    memset(pstGuard, 0, sizeof(*pstGuard));
    pstGuard->stLimits = *pstLimits;
}

// Tests the size first, the announced length before the received bytes, so an oversized download
// is refused as soon as its length is known. Speed is then judged over consecutive windows of at
// least uiWindowS seconds. The guard carries the window from call to call, so one guard belongs to
// one transfer.
int UPDATE_FetchGuardCheck(UPDATE_FETCH_GUARD_S *pstGuard, uint64_t ullNowMs, uint64_t ullBytes,
                           uint64_t ullAnnounced)
{
    const UPDATE_FETCH_LIMITS_S *pstLimits = &pstGuard->stLimits;
    if (pstLimits->ullMaxBytes != 0 && ullAnnounced > pstLimits->ullMaxBytes) {
        UPDATE_LOG_PRINT("download refused: the server announces %llu bytes, more than a package for this board "
                         "can have (%llu)\n",
                         (unsigned long long)ullAnnounced, (unsigned long long)pstLimits->ullMaxBytes);
        return UPDATE_FETCH_TOO_LARGE;
    }
    if (pstLimits->ullMaxBytes != 0 && ullBytes > pstLimits->ullMaxBytes) {
        UPDATE_LOG_PRINT("download stopped: %llu bytes received, more than a package for this board can have "
                         "(%llu)\n",
                         (unsigned long long)ullBytes, (unsigned long long)pstLimits->ullMaxBytes);
        return UPDATE_FETCH_TOO_LARGE;
    }
    if (pstLimits->uiFloorBps == 0 || pstLimits->uiWindowS == 0) {
        return UPDATE_FETCH_GO_ON;
    }
    /* A file that shrank was started again: its window too. */
    if (!pstGuard->bStarted || ullBytes < pstGuard->ullWindowBytes || ullNowMs < pstGuard->ullWindowMs) {
        // Taking this branch for smaller values also keeps the unsigned subtractions below from
        // wrapping.
        pstGuard->bStarted = 1;
        pstGuard->ullWindowMs = ullNowMs;
        pstGuard->ullWindowBytes = ullBytes;
        return UPDATE_FETCH_GO_ON;
    }
    uint64_t ullElapsedMs = ullNowMs - pstGuard->ullWindowMs;
    if (ullElapsedMs < static_cast<uint64_t>(pstLimits->uiWindowS) * 1000u) {
        return UPDATE_FETCH_GO_ON;
    }
    uint64_t ullGot = ullBytes - pstGuard->ullWindowBytes;
    // Multiplied out instead of divided, so nothing is lost to rounding, and based on the real
    // elapsed time because a check may come late. With a floor of 1000 and 30000 ms, 29999 bytes
    // give 29999000 < 30000000 and stop the download, while 30000 bytes pass.
    if (ullGot * 1000u < static_cast<uint64_t>(pstLimits->uiFloorBps) * ullElapsedMs) {
        UPDATE_LOG_PRINT("download stopped: %llu bytes in %llu s, below %u bytes per second\n",
                         (unsigned long long)ullGot, (unsigned long long)(ullElapsedMs / 1000u),
                         pstLimits->uiFloorBps);
        return UPDATE_FETCH_TOO_SLOW;
    }
    // Each passed window starts a new one, so a fast beginning does not make up for a slow stretch
    // later.
    pstGuard->ullWindowMs = ullNowMs;
    pstGuard->ullWindowBytes = ullBytes;
    return UPDATE_FETCH_GO_ON;
}

// Joins the words with single spaces for the log. An iMaskIndex of -1 masks nothing, as the index
// starts at 0.
void UPDATE_FormatLoggedCmd(const char *const apszArgv[], int iMaskIndex, char *pszOut, size_t uiOutLen)
{
    if (uiOutLen == 0) {
        return;
    }
    memset(pszOut, 0, uiOutLen);
    size_t uiUsed = 0;
    for (int i = 0; apszArgv[i] != nullptr && uiUsed + 1 < uiOutLen; i++) {
        /* A fixed mask, so not even the password's length shows. */
        const char *pszWord = (i == iMaskIndex) ? FETCH_PASSWORD_MASK : apszArgv[i];
        int iLen = snprintf(pszOut + uiUsed, uiOutLen - uiUsed, "%s%s", (i > 0) ? " " : "", pszWord);
        if (iLen < 0) {
            break;
        }
        // snprintf returns the length it wanted to write, so a cut word moves uiUsed to the end or
        // past it and the loop condition stops there; the text keeps its NUL.
        uiUsed += (size_t)iLen;
    }
}

int UPDATE_ClientArgv(const UPDATE_OPTION_S *pstOption, const char *pszSrcFile, const UPDATE_FETCH_PATHS_S *pstPaths,
                      const char *apszArgv[UPDATE_CLIENT_ARGV])
{
    if (pstOption->TransType == TRANS_TYPE_FTP) {
        /* The remote file is a positional word of ftpget: "--" keeps a path
         * that begins with "-" from being read as an option. */
        const char *const apszFtp[] = {pstPaths->pszFtpProg, "-u", pstOption->user, "-p", pstOption->password, "--",
                                       pstOption->remote, pstPaths->pszLocalFile, pszSrcFile, nullptr};
        static_assert(sizeof(apszFtp) / sizeof(apszFtp[0]) <= UPDATE_CLIENT_ARGV, "client line too long");
        memcpy(apszArgv, apszFtp, sizeof(apszFtp));
        return 4;
    }
    /* In tftp the remote file is the value of -r and needs nothing. */
    const char *const apszTftp[] = {pstPaths->pszTftpProg, "-g", "-r", pszSrcFile, "-l", pstPaths->pszLocalFile,
                                    pstOption->remote, "-b", FETCH_TFTP_BLOCK, nullptr};
    static_assert(sizeof(apszTftp) / sizeof(apszTftp[0]) <= UPDATE_CLIENT_ARGV, "client line too long");
    memcpy(apszArgv, apszTftp, sizeof(apszTftp));
    return -1;
}

int UPDATE_FetchByClient(const UPDATE_OPTION_S *pstOption, const char *pszSrcFile,
                         const UPDATE_FETCH_PATHS_S *pstPaths)
{
    MakeParentDir(pstPaths->pszLocalFile);

    const char *ppszArgv[UPDATE_CLIENT_ARGV] = {nullptr};
    const int iPasswordIndex = UPDATE_ClientArgv(pstOption, pszSrcFile, pstPaths, ppszArgv);

    FUNC_REDIRECT_S stRedirect = {nullptr, 0, FUNC_LogSink(pstPaths->pszLogFile), 1, nullptr};

    char szLogged[1024] = {0};
    UPDATE_FormatLoggedCmd(ppszArgv, iPasswordIndex, szLogged, sizeof(szLogged));
    UPDATE_LOG_PRINT("loading Program.bin....");
    UPDATE_ESCAPED_S stLogged;
    UPDATE_LOG("loading cmd: %s\n", UPDATE_Escape(szLogged, &stLogged));

    int iRet = 0;
    int iRuns = 0;
    long lLogFrom = 0;
    long lLogTo = 0;
    for (int iAttempt = 0; iAttempt < FETCH_ATTEMPTS; iAttempt++) {
        /* The client opens the name without creating it anew: the file it
         * writes is one only root can reach, made again for every run
         * (a failed client removes its file). */
        int iFresh = FUNC_CreateFresh(pstPaths->pszLocalFile, 0600);
        if (iFresh < 0) {
            UPDATE_ESCAPED_S stLocal;
            UPDATE_LOG_PRINT("cannot create %s: %s\n", UPDATE_Escape(pstPaths->pszLocalFile, &stLocal),
                             strerror(-iFresh));
            return -1;
        }
        FdGuard stFresh(iFresh);
        /* The client writes the package: its bytes are the progress. */
        UPDATE_ConsolePhase("download", 0, true);
        FETCH_CLIENT_WATCH_S stClient;
        UPDATE_FetchGuardInit(&stClient.stGuard, &g_stLimits);
        stClient.pszFile = pstPaths->pszLocalFile;
        stClient.iStop = UPDATE_FETCH_GO_ON;
        const FUNC_WATCH_S stWatch = {FETCH_CLIENT_POLL_MS, CheckClient, &stClient};
        lLogFrom = FileSize(stRedirect.pszStderr);
        iRet = FUNC_RunWatched(ppszArgv, &stRedirect, &stWatch);
        lLogTo = FileSize(stRedirect.pszStderr);
        iRuns++;
        if (stClient.iStop != UPDATE_FETCH_GO_ON) {
            /* The same server would only do it again. */
            unlink(pstPaths->pszLocalFile);
            break;
        }
        if (iRet == 0) {
            if (!StillNamed(stFresh.Get(), pstPaths->pszLocalFile)) {
                return -1;
            }
            /* The client has gone, and its bytes with it: the line ends at what it wrote. */
            struct stat stGot;
            if (fstat(stFresh.Get(), &stGot) == 0 && stGot.st_size > 0) {
                UPDATE_ConsoleBytes(static_cast<uint64_t>(stGot.st_size), static_cast<uint64_t>(stGot.st_size));
            }
            UPDATE_LOG_PRINT("done!");
            return 0;
        }
        /* A failed run leaves nothing behind, as the client itself would. */
        if (SameInode(stFresh.Get(), pstPaths->pszLocalFile)) {
            (void)unlink(pstPaths->pszLocalFile);
        }
        UPDATE_LOG("loading attempt %d failed, status %d\n", iAttempt + 1, iRet);
        FUNC_Sleep(FETCH_RETRY_PAUSE_S);
    }
    UPDATE_LOG_PRINT("load bin file failed! please try again!");
    char szWhy[200] = {0};
    UPDATE_ClientMessage(stRedirect.pszStderr, lLogFrom, lLogTo, szWhy, sizeof(szWhy));
    UPDATE_ESCAPED_S stFile;
    UPDATE_ESCAPED_S stServer;
    UPDATE_ESCAPED_S stWhy;
    const char *pszClient = (pstOption->TransType == TRANS_TYPE_FTP) ? "ftp" : "tftp";
    UPDATE_LOG_PRINT("\n%s of %s from %s failed (%d runs); the client's last word (status %d): %s\n", pszClient,
                     UPDATE_Escape(pszSrcFile, &stFile), UPDATE_Escape(pstOption->remote, &stServer),
                     iRuns, iRet, (szWhy[0] != '\0') ? UPDATE_Escape(szWhy, &stWhy) : "none");
    return -1;
}

// libcurl calls this with an item size of 1, so the returned count is in bytes. A count below what
// was handed over makes libcurl end the transfer with a write error, which is how a full disk
// stops the download.
size_t UPDATE_CurlWrite(void *pData, size_t uiSize, size_t uiCount, void *pFile)
{
    /* The stream was made unbuffered when it was opened: setvbuf is only
     * defined before the first operation on a stream. */
    FILE *pStream = static_cast<FILE *>(pFile);
    size_t uiWritten = fwrite(pData, uiSize, uiCount, pStream);
    fflush(pStream);
    // Each block costs at least 1 ms, which limits the rate: blocks of 16384 bytes cannot exceed
    // about 16 MB per second.
    usleep(1000);
    return uiWritten;
}

/* The progress callback and the size figures of this libcurl generation are
 * the double-based ones. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {

/* Clears the shared download record and writes the set-up status file. */
int StartDownloadRecord(const char *pszUrl, const char *pszLocal, const char *pszStatFile)
{
    pthread_mutex_lock(&g_ProgressMutex);
    g_stDownload.Total = 0;
    g_stDownload.Now = 0;
    g_stDownload.DownladRate = 0;
    g_stDownload.Stat = CLOUD_STARTED;
    pthread_mutex_unlock(&g_ProgressMutex);
    memset(g_stDownload.Url, 0, sizeof(g_stDownload.Url));
    memset(g_stDownload.File, 0, sizeof(g_stDownload.File));

    int iRet = UPDATE_WriteStatRecord(pszStatFile, CLOUD_STARTED, 0u);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("failed to init download stat");
        return iRet;
    }
    // Filled in only after the status file was written; when that fails, the record names no
    // download.
    snprintf(g_stDownload.Url, sizeof(g_stDownload.Url), "%s", pszUrl);
    snprintf(g_stDownload.File, sizeof(g_stDownload.File), "%s", pszLocal);
    return 0;
}

/* A cloud download's watch: the bytes of earlier runs count with this one's. */
typedef struct {
    UPDATE_FETCH_GUARD_S stGuard;
    uint64_t ullResume;
} FETCH_CLOUD_WATCH_S;

int CloudProgress(void *pClient, double dTotal, double dNow, double dUpTotal, double dUpNow)
{
    FETCH_CLOUD_WATCH_S *pstWatch = static_cast<FETCH_CLOUD_WATCH_S *>(pClient);
    // dNow covers the current run only, so the bytes of earlier runs are added. Without them the
    // count would fall after a resume and the guard would restart its window.
    uint64_t ullNow = pstWatch->ullResume + ((dNow > 0) ? static_cast<uint64_t>(dNow) : 0u);
    /* A length beyond 2^63 is past every limit anyway. */
    uint64_t ullAnnounced = 0;
    // An unknown length arrives as 0 and leaves ullAnnounced at 0, which passes the size test.
    // After a resume at 3000000 a dTotal of 2000000 is judged as 5000000.
    if (dTotal > 0) {
        ullAnnounced = (dTotal >= 9.2e18) ? UINT64_MAX : pstWatch->ullResume + static_cast<uint64_t>(dTotal);
    }
    if (UPDATE_FetchGuardCheck(&pstWatch->stGuard, NowMs(), ullNow, ullAnnounced) != UPDATE_FETCH_GO_ON) {
        // A non-zero result makes libcurl abort with a code other than the stall, so
        // PerformWithResume does not resume a transfer the guard has ended.
        return 1;
    }
    return UPDATE_DownloadProgress(pClient, dTotal, dNow, dUpTotal, dUpNow);
}

void SetCloudOptions(const UPDATE_CURL_API_S *pstCurl, CURL *pCurl, const char *pszUrl, FILE *pFile,
                     long lLowSpeedTime, FETCH_CLOUD_WATCH_S *pstWatch)
{
    pstCurl->pfEasySetopt(pCurl, CURLOPT_URL, pszUrl);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_CurlWrite);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // threads.
    pstCurl->pfEasySetopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    // Together with the next option: below 1 byte per second for lLowSpeedTime seconds, libcurl
    // ends the transfer with the result that PerformWithResume treats as a stall.
    pstCurl->pfEasySetopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_LOW_SPEED_TIME, lLowSpeedTime);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_WRITEDATA, pFile);
    // libcurl calls the progress function only when this is 0; otherwise the guard would not run.
    pstCurl->pfEasySetopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_PROGRESSFUNCTION, CloudProgress);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_PROGRESSDATA, pstWatch);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    pstCurl->pfEasySetopt(pCurl, CURLOPT_MAXREDIRS, 3L);
}

/* Runs the transfer, resuming after each stall that brought bytes but not
 * the whole file. The last transfer's result; *pdLength its announced size. */
CURLcode PerformWithResume(const UPDATE_CURL_API_S *pstCurl, CURL *pCurl, FETCH_CLOUD_WATCH_S *pstWatch,
                           double *pdLength)
{
    /* Unsigned so that the running offset never overflows into undefined
     * behaviour; packages are far below 4 GiB. */
    uint32_t uiResume = 0;
    for (;;) {
        CURLcode eRet = pstCurl->pfEasyPerform(pCurl);
        long lCode = 0;
        pstCurl->pfEasyGetinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
        if (eRet != CURLE_OK || lCode != 200) {
            UPDATE_LOG_PRINT("Http breakpoint transmission fails. err is %d/%ld\n", (int)eRet, lCode);
        }
        double dReceived = 0;
        *pdLength = 0;
        pstCurl->pfEasyGetinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, pdLength);
        pstCurl->pfEasyGetinfo(pCurl, CURLINFO_SIZE_DOWNLOAD, &dReceived);
        uint32_t uiReceived = (uint32_t)(int64_t)dReceived;
        // The size reported is that of the run just made, so the sum is the next offset: runs of
        // 4000 and 2500 bytes resume at 6500. The stream stays open between runs, so new bytes
        // follow the old ones.
        uiResume += uiReceived;
        pstWatch->ullResume = uiResume;
        pstCurl->pfEasySetopt(pCurl, CURLOPT_RESUME_FROM, (long)uiResume);

        // A further run needs a stall that brought some bytes, so a server that stays silent ends
        // the loop instead of being asked again and again.
        if (eRet == FETCH_CURL_STALLED && uiReceived != 0 && uiReceived != (uint32_t)(int64_t)*pdLength) {
            UPDATE_LOG("download stalled at %u bytes, resuming\n", uiResume);
            continue;
        }
        return eRet;
    }
}

} // namespace

int UPDATE_FetchCloud(const char *pszUrl, const UPDATE_FETCH_PATHS_S *pstPaths)
{
    const char *pszLocal = pstPaths->pszLocalFile;
    const char *pszStatFile = UPDATE_GetDownloadStatPath();

    if (KeepEarlierDownload(pszLocal)) {
        return 0;
    }

    int iRet = StartDownloadRecord(pszUrl, pszLocal, pszStatFile);
    if (iRet != 0) {
        return CloudFailure(iRet);
    }

    int iFresh = FUNC_CreateFresh(pszLocal, 0600);
    FilePtr pFile((iFresh >= 0) ? fdopen(iFresh, "wb") : nullptr, &fclose);
    if (pFile == nullptr) {
        if (iFresh >= 0) {
            close(iFresh);
        }
        UPDATE_LOG("cannot create %s: %s\n", pszLocal, strerror((iFresh < 0) ? -iFresh : errno));
        UPDATE_LOG_PRINT("Fail to open file");
        return CloudFailure(-1);
    }
    setvbuf(pFile.get(), nullptr, _IONBF, 0);

    const UPDATE_CURL_API_S *pstCurl = UPDATE_LoadCurl();
    CurlPtr pCurl((pstCurl != nullptr) ? pstCurl->pfEasyInit() : nullptr, CurlCleanup{pstCurl});
    if (pCurl == nullptr) {
        UPDATE_LOG_PRINT("NULL pointer");
        return CloudFailure(-1);
    }

    char szUrl[256] = {0};
    snprintf(szUrl, sizeof(szUrl), "%s", pszUrl);
    FETCH_CLOUD_WATCH_S stWatch;
    UPDATE_FetchGuardInit(&stWatch.stGuard, &g_stLimits);
    stWatch.ullResume = 0;
    SetCloudOptions(pstCurl, pCurl.get(), szUrl, pFile.get(), pstPaths->lLowSpeedTime, &stWatch);

    double dLength = 0;
    UPDATE_ConsolePhase("download", 0, false);
    CURLcode eRet = PerformWithResume(pstCurl, pCurl.get(), &stWatch, &dLength);
    long lAnswer = 0;
    pstCurl->pfEasyGetinfo(pCurl.get(), CURLINFO_RESPONSE_CODE, &lAnswer);
    pCurl.reset();
    pFile.reset();

    if (eRet != CURLE_OK) {
        SetDownloadStat(CLOUD_FAILED);
        (void)UPDATE_WriteDownloadStat(); /* the download's failure is the result */
        unlink(pszLocal);
        unlink(pszStatFile);
        UPDATE_LOG_PRINT("Fail to call curl_easy_perform, err:%d", (int)eRet);
        iRet = CloudFailure(CLOUD_FAILED);
        char szShown[256] = {0};
        UPDATE_ShownUrl(szUrl, szShown, sizeof(szShown));
        UPDATE_ESCAPED_S stShown;
        UPDATE_LOG_PRINT("\ndownload of %s failed: %s\n", UPDATE_Escape(szShown, &stShown),
                         pstCurl->pfEasyStrerror(eRet));
        return iRet;
    }
    if (dLength > FETCH_MIN_CLOUD_BYTES) {
        SetDownloadStat(CLOUD_DONE);
        return 0;
    }
    SetDownloadStat(CLOUD_TOO_SMALL);
    (void)UPDATE_WriteDownloadStat(); /* the short file is the result */
    UPDATE_LOG_PRINT("File too small, maybe no file on website.");
    iRet = CloudFailure(CLOUD_TOO_SMALL);
    char szShown[256] = {0};
    UPDATE_ShownUrl(szUrl, szShown, sizeof(szShown));
    UPDATE_ESCAPED_S stShown;
    UPDATE_LOG_PRINT("\nhttp of %s failed; the server's answer: status %ld, %.0f bytes, no package there\n",
                     UPDATE_Escape(szShown, &stShown), lAnswer, (dLength > 0) ? dLength : 0.0);
    return iRet;
}
#pragma GCC diagnostic pop

int UPDATE_GetRemoteFile(const UPDATE_OPTION_S *pstOption, const char *pszSrcFile,
                         const UPDATE_FETCH_PATHS_S *pstPaths)
{
    const UPDATE_SOURCE_S *pstSource = UPDATE_FindSource(pstOption->TransType);
    if (pstSource == nullptr) {
        UPDATE_LOG_PRINT("unknown package source %u\n", (unsigned int)pstOption->TransType);
        return -1;
    }
    switch (pstSource->iFetcher) {
    case FETCH_BY_CLIENT:
        return UPDATE_FetchByClient(pstOption, pszSrcFile, pstPaths);
    case FETCH_BY_CLOUD:
        return UPDATE_FetchCloud(pstOption->url, pstPaths);
    default:
        return 0;
    }
}
