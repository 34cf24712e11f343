#include "common/update_rate.h"
#include "common/update_result.h"

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/func_guard.h"
#include "common/update_console.h"
#include "common/update_log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

UPDATE_PROGRESS_S g_stProgress = {0, 0, 0};
UPDATE_DOWNLOAD_S g_stDownload = {0.0, 0.0, 0u, 0u, {0}, {0}};
pthread_mutex_t g_ProgressMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

#define RATE_PATH_SIZE 256
#define RATE_FAILED 101u
#define DOWNLOAD_STAT_MISSING 4u
#define DOWNLOAD_STAT_UNREADABLE 5u

char g_szRatePath[RATE_PATH_SIZE] = {0};
char g_szDownloadStatPath[RATE_PATH_SIZE] = {0};

/* Holds a locked mutex until the end of the scope: MutexGuard g(Lock(&m)). */
using MutexGuard = FUNC_Guard<pthread_mutex_t *, nullptr, &pthread_mutex_unlock>;
pthread_mutex_t *Lock(pthread_mutex_t *pMutex)
{
    pthread_mutex_lock(pMutex);
    return pMutex;
}

/* The download figure folded into a progress value, or 101 when the
 * download has failed. */
unsigned int FoldDownload(unsigned int uiRate)
{
    const char *pszPath = g_szDownloadStatPath;
    unsigned int uiStat = 0;
    unsigned int uiDownRate = 0;
    if (pszPath[0] == '\0' || access(pszPath, F_OK) != 0) {
        uiStat = DOWNLOAD_STAT_MISSING;
    } else {
        FILE *pFile = fopen(pszPath, "r");
        if (pFile == nullptr) {
            UPDATE_LOG_PRINT("failed to open");
            uiStat = DOWNLOAD_STAT_UNREADABLE;
        } else {
            /* Fields that do not parse keep their 0. */
            int iFields = fscanf(pFile, UPDATE_DOWNLOAD_STAT_FORMAT, &uiStat, &uiDownRate);
            (void)iFields;
            fclose(pFile);
        }
    }

    if (uiStat > 1) {
        UPDATE_LOG_PRINT("Download failed err is[%u]\n", uiStat);
        /* Later readings in this run must see the failure again. */
        unlink(pszPath);
        return RATE_FAILED;
    }
    /* A foreign record must not push the figure past a percentage. */
    if (uiDownRate > 100) {
        uiDownRate = 100;
    }
    return (uiRate + uiDownRate) / 2;
}

}  // namespace

void UPDATE_SetStatusPaths(const char *pszRateFile, const char *pszDownloadStatFile)
{
    snprintf(g_szRatePath, sizeof(g_szRatePath), "%s", (pszRateFile != nullptr) ? pszRateFile : "");
    snprintf(g_szDownloadStatPath, sizeof(g_szDownloadStatPath), "%s",
             (pszDownloadStatFile != nullptr) ? pszDownloadStatFile : "");
}

const char *UPDATE_GetRatePath(void)
{
    return g_szRatePath;
}

const char *UPDATE_GetDownloadStatPath(void)
{
    return g_szDownloadStatPath;
}

namespace {

void WriteProgressFile(unsigned int uiValue)
{
    char szValue[16] = {0};
    int iLen = snprintf(szValue, sizeof(szValue), "%u", uiValue);
    /* Replaced whole: rewritten in place, a reader could find it empty or
     * read "70" while it changed from "7" to "20". */
    int iRet = FUNC_ReplaceFile(g_szRatePath, szValue, static_cast<size_t>(iLen), 0644, 0);
    if (iRet == -1) {
        UPDATE_LOG("failed to open %s fd %d \n", g_szRatePath, iRet);
    } else if (iRet != 0) {
        UPDATE_LOG("failed to write %s\n", g_szRatePath);
    }
}

/* Writes the progress file (when this process has one), then stores the
 * value in one critical section. A failure code goes in with the 101 so the
 * watch loop never sees the generic -1 in its place. */
void PublishValue(unsigned int uiValue, const int *piResultCode)
{
    if (g_szRatePath[0] != '\0') {
        WriteProgressFile(uiValue);
    }
    if (uiValue <= 100) {
        UPDATE_ConsoleRate(uiValue);
    }

    MutexGuard guard(Lock(&g_ProgressMutex));
    if (uiValue == RATE_FAILED) {
        g_stProgress.Error = -1;
    } else {
        g_stProgress.Rate = static_cast<int32_t>(uiValue);
        g_stProgress.Finished = 0;
    }
    if (piResultCode != nullptr) {
        if (*piResultCode != 0) {
            g_stProgress.Error = *piResultCode;
        } else {
            g_stProgress.Rate = 0;
            g_stProgress.Finished = 0;
        }
    }
}

}  // namespace

void UPDATE_SetRate(unsigned int uiRate)
{
    unsigned int uiValue = uiRate;
    if (uiRate <= 100 && g_stDownload.Url[0] != '\0') {
        uiValue = FoldDownload(uiRate);
    }
    PublishValue(uiValue, nullptr);
}

void UPDATE_SetResult(int iCode)
{
    /* 101 is never folded with a download figure. */
    PublishValue(RATE_FAILED, &iCode);
}

int UPDATE_WriteDownloadStat(void)
{
    unsigned int uiStat;
    unsigned int uiDownRate;
    {
        MutexGuard guard(Lock(&g_ProgressMutex));
        uiStat = g_stDownload.Stat;
        uiDownRate = g_stDownload.DownladRate;
    }
    if (UPDATE_WriteStatRecord(g_szDownloadStatPath, uiStat, uiDownRate) != 0) {
        return -1;
    }
    UPDATE_SetRate(0);
    return 0;
}

int UPDATE_WriteStatRecord(const char *pszPath, uint32_t uiStat, uint32_t uiRate)
{
    char szRecord[1000] = {0};
    int iLen = snprintf(szRecord, sizeof(szRecord), UPDATE_DOWNLOAD_STAT_FORMAT, uiStat, uiRate);

    /* Readers poll this file without a lock while the download runs: a record
     * rewritten in place can be read half old, half new. */
    int iRet = FUNC_ReplaceFile(pszPath, szRecord, static_cast<size_t>(iLen), 0777, O_SYNC);
    if (iRet == -1) {
        UPDATE_LOG_PRINT("failed to open");
        return UPDATE_ERR_OPEN;
    }
    if (iRet != 0) {
        UPDATE_LOG_PRINT("failed to write");
        return UPDATE_ERR_WRITE;
    }
    return 0;
}

int UPDATE_DownloadProgress(void *pClient, double dTotal, double dNow, double dUpTotal, double dUpNow)
{
    (void)pClient;
    (void)dUpTotal;
    (void)dUpNow;
    {
        MutexGuard guard(Lock(&g_ProgressMutex));
        g_stDownload.Total = dTotal;
        g_stDownload.Now = dNow;
        g_stDownload.Stat = 0;
        /* Until the size is known, and against odd figures, stay a percentage. */
        double dRate = 0.0;
        if (dTotal > 0.0 && std::isfinite(dTotal) && std::isfinite(dNow)) {
            dRate = dNow * 100.0 / dTotal;
        }
        if (!(dRate > 0.0)) {
            dRate = 0.0;
        } else if (dRate > 100.0) {
            dRate = 100.0;
        }
        g_stDownload.DownladRate = static_cast<uint32_t>(dRate);
    }
    /* The status file is a courtesy to watchers: it reports its own failure. */
    (void)UPDATE_WriteDownloadStat();
    if (dNow >= 0.0 && dTotal >= 0.0 && std::isfinite(dNow) && std::isfinite(dTotal)) {
        UPDATE_ConsoleBytes(UPDATE_ClampBytes(dNow), UPDATE_ClampBytes(dTotal));
    }
    return 0;
}

namespace {

char g_szMovedPath[RATE_PATH_SIZE] = {0};
char g_szProcPath[RATE_PATH_SIZE] = {0};

/* Guarded by g_ProgressMutex. */
struct MOVED_STATE_S {
    uint64_t ulMoved;   /* bytes counted */
    bool bFlashWork;    /* the writer is at work */
    long lWorkerTid;    /* the thread that writes */
};
MOVED_STATE_S g_stMoved = {0, false, 0};

/* The sampler's own state (the watch's thread only). */
struct MOVED_SAMPLE_S {
    long lSource;     /* > 0 a child's pid, < 0 minus the worker's tid, 0 none */
    uint64_t ulLast;  /* its counter at the last sample */
};
MOVED_SAMPLE_S g_stSample = {0, 0};

/* One counter ("wchar: N") of a /proc io file; -1 when it cannot be read. */
int ReadIoCounter(const char *pszPath, const char *pszField, uint64_t *pulValue)
{
    FILE *pFile = fopen(pszPath, "re");
    if (pFile == nullptr) {
        return -1;
    }
    char szLine[128];
    size_t uiField = strlen(pszField);
    int iRet = -1;
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        unsigned long long ullValue = 0;
        if (strncmp(szLine, pszField, uiField) == 0 && szLine[uiField] == ':' &&
            sscanf(szLine + uiField + 1, "%llu", &ullValue) == 1) {
            *pulValue = ullValue;
            iRet = 0;
            break;
        }
    }
    fclose(pFile);
    return iRet;
}

void PublishMoved(uint64_t ulMoved)
{
    if (g_szMovedPath[0] == '\0') {
        return;
    }
    char szValue[32] = {0};
    int iLen = snprintf(szValue, sizeof(szValue), "%llu", static_cast<unsigned long long>(ulMoved));
    if (FUNC_ReplaceFile(g_szMovedPath, szValue, static_cast<size_t>(iLen), 0644, 0) != 0) {
        UPDATE_LOG("failed to write %s\n", g_szMovedPath);
    }
}

}  // namespace

void UPDATE_SetMovedPath(const char *pszMovedFile, const char *pszProc)
{
    snprintf(g_szMovedPath, sizeof(g_szMovedPath), "%s", (pszMovedFile != nullptr) ? pszMovedFile : "");
    snprintf(g_szProcPath, sizeof(g_szProcPath), "%s", (pszProc != nullptr) ? pszProc : "");
}

void UPDATE_FlashWorkBegin(void)
{
    MutexGuard guard(Lock(&g_ProgressMutex));
    g_stMoved.bFlashWork = true;
    g_stMoved.lWorkerTid = static_cast<long>(syscall(SYS_gettid));
}

void UPDATE_FlashWorkEnd(void)
{
    MutexGuard guard(Lock(&g_ProgressMutex));
    g_stMoved.bFlashWork = false;
}

uint64_t UPDATE_GetMoved(void)
{
    MutexGuard guard(Lock(&g_ProgressMutex));
    return g_stMoved.ulMoved;
}

void UPDATE_AddMoved(uint64_t ulBytes)
{
    if (ulBytes == 0) {
        return;
    }
    uint64_t ulMoved;
    {
        MutexGuard guard(Lock(&g_ProgressMutex));
        g_stMoved.ulMoved += ulBytes;
        ulMoved = g_stMoved.ulMoved;
    }
    PublishMoved(ulMoved);
}

int UPDATE_ReadMovedFile(uint64_t *pulMoved)
{
    if (g_szMovedPath[0] == '\0') {
        return -1;
    }
    FILE *pFile = fopen(g_szMovedPath, "re");
    if (pFile == nullptr) {
        return -1;
    }
    /* In /tmp anyone may put a file at the name: only one the second stage
     * (this user) wrote tells of movement, else a hung writer never ends. */
    struct stat st;
    if (fstat(fileno(pFile), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fclose(pFile);
        return -1;
    }
    unsigned long long ullValue = 0;
    int iGot = fscanf(pFile, "%llu", &ullValue);
    fclose(pFile);
    if (iGot != 1) {
        return -1;
    }
    *pulMoved = ullValue;
    return 0;
}

uint64_t UPDATE_SampleMoved(void)
{
    bool bWork;
    long lTid;
    {
        MutexGuard guard(Lock(&g_ProgressMutex));
        bWork = g_stMoved.bFlashWork;
        lTid = g_stMoved.lWorkerTid;
    }
    pid_t pid = FUNC_WaitedChild();
    if (!bWork) {
        g_stSample.lSource = 0;
        uint64_t ulMoved = UPDATE_GetMoved();
        uint64_t ulStage = 0;
        /* A process that hands over writes nothing itself: the program it
         * waits for is its second stage, whose count is what moves. */
        if (pid > 0 && ulMoved == 0 && UPDATE_ReadMovedFile(&ulStage) == 0) {
            return ulStage;
        }
        return ulMoved;
    }
    char szPath[RATE_PATH_SIZE + 64] = {0};
    long lSource;
    const char *pszField;
    if (pid > 0) {
        lSource = static_cast<long>(pid);
        pszField = "wchar";
        snprintf(szPath, sizeof(szPath), "%s/%ld/io", g_szProcPath, lSource);
    } else {
        lSource = -lTid;
        pszField = "rchar";
        snprintf(szPath, sizeof(szPath), "%s/self/task/%ld/io", g_szProcPath, lTid);
    }
    uint64_t ulValue = 0;
    if (g_szProcPath[0] == '\0' || ReadIoCounter(szPath, pszField, &ulValue) != 0) {
        g_stSample.lSource = 0;
        return UPDATE_GetMoved();
    }
    /* A new source is only the baseline: starting a tool moves nothing. */
    if (g_stSample.lSource == lSource && ulValue > g_stSample.ulLast) {
        UPDATE_AddMoved(ulValue - g_stSample.ulLast);
    }
    g_stSample.lSource = lSource;
    g_stSample.ulLast = ulValue;
    return UPDATE_GetMoved();
}

uint64_t UPDATE_ClampBytes(double dBytes)
{
    /* 2^64 exactly: the first double no uint64_t holds. */
    const double dLimit = 18446744073709551616.0;
    if (!(dBytes > 0.0)) {
        return 0;
    }
    if (dBytes >= dLimit) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(dBytes);
}
