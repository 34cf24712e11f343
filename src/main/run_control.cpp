#include "main/run_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_result.h"
#include "common/update_console.h"
#include "common/update_escape.h"
#include "common/func_guard.h"
#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_paths.h"
#include "env/nvram.h"
#include "host/host_prep.h"
#include "install/relocate.h"
#include "install/install.h"
#include "install/single.h"
#include "flash/unlock.h"
#include "main/update_cmdline.h"
#include "package/version.h"
#include "update_config.h"

namespace {

/* The update log is open from the start of a run to every way out of it. */
int CloseLog(int)
{
    UPDATE_LogClose();
    return 0;
}
enum { LOG_HELD = 0 };
using LogGuard = FUNC_Guard<int, -1, &CloseLog>;

const char g_szPasswordMask[] = "********";
const unsigned int g_auiRebootPause[] = {6, 2, 1};

/* Completion of the worker. A lock of its own: it is taken by nothing else,
 * so it never nests with the progress mutex. */
enum { JOB_NONE = 0, JOB_RUNNING = 1, JOB_DONE = 2 };
pthread_mutex_t g_JobMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_JobCond;
pthread_once_t g_JobCondOnce = PTHREAD_ONCE_INIT;
int g_iJobState = JOB_NONE;

void InitJobCond(void)
{
    pthread_condattr_t stAttr;
    pthread_condattr_init(&stAttr);
    pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_JobCond, &stAttr);
    pthread_condattr_destroy(&stAttr);
}

typedef struct {
    void *(*pfEntry)(void *);
    UPDATE_OPTION_S *pstOption;
} UPDATE_WORKER_S;

/* One worker per process; it lives in static storage so a worker that is
 * still running when the process ends holds nothing on the heap. */
UPDATE_WORKER_S g_stWorker;

void *WorkerMain(void *pArg)
{
    UPDATE_WORKER_S *pstWorker = static_cast<UPDATE_WORKER_S *>(pArg);
    (void)pstWorker->pfEntry(pstWorker->pstOption);
    UPDATE_JobDone();
    return nullptr;
}

void SetJobState(int iState)
{
    pthread_once(&g_JobCondOnce, InitJobCond);
    pthread_mutex_lock(&g_JobMutex);
    g_iJobState = iState;
    pthread_cond_broadcast(&g_JobCond);
    pthread_mutex_unlock(&g_JobMutex);
}

int JobState(void)
{
    pthread_mutex_lock(&g_JobMutex);
    int iState = g_iJobState;
    pthread_mutex_unlock(&g_JobMutex);
    return iState;
}

/* One second between polls, cut short when the worker ends: the next poll
 * then sees the job's outcome at once instead of up to a second later. */
void WatchPause(void)
{
    if (JobState() == JOB_RUNNING) {
        (void)UPDATE_WaitJobDone(1000u);
    } else {
        FUNC_Sleep(1);
    }
}

/* While the worker waits for a program it started (the second stage of a
 * hand-over), the value that program left in the progress file; -1 while it
 * waits for none. An unreadable file counts as no rise (iBest). */
int StageRate(int iBest)
{
    if (FUNC_WaitedChild() <= 0) {
        return -1;
    }
    const char *pszPath = UPDATE_GetRatePath();
    int iRate = (iBest < 0) ? 0 : iBest;
    FILE *pFile = (pszPath[0] != '\0') ? fopen(pszPath, "re") : nullptr;
    if (pFile == nullptr) {
        return iRate;
    }
    unsigned int uiValue = 0;
    if (fscanf(pFile, "%u", &uiValue) == 1 && uiValue <= 101u) {
        iRate = static_cast<int>(uiValue);
    }
    fclose(pFile);
    return iRate;
}

/* The single-file writer runs its applets from this executable: the board's
 * own busybox need not carry them. pszBuf holds uiLen bytes. */
const char *RunningExecutable(char *pszBuf, size_t uiLen)
{
    ssize_t lLen = readlink(UPDATE_PATH_SELF_EXE, pszBuf, uiLen - 1);
    if (lLen <= 0 || static_cast<size_t>(lLen) >= uiLen - 1) {
        return UPDATE_PATH_BUSYBOX;
    }
    pszBuf[lLen] = '\0';
    return (access(pszBuf, X_OK) == 0) ? pszBuf : UPDATE_PATH_BUSYBOX;
}

}  // namespace

void UPDATE_JobDone(void)
{
    SetJobState(JOB_DONE);
}

int UPDATE_WaitJobDone(unsigned int uiTimeoutMs)
{
    pthread_once(&g_JobCondOnce, InitJobCond);
    struct timespec stEnd;
    clock_gettime(CLOCK_MONOTONIC, &stEnd);
    stEnd.tv_sec += uiTimeoutMs / 1000u;
    stEnd.tv_nsec += static_cast<long>(uiTimeoutMs % 1000u) * 1000000L;
    if (stEnd.tv_nsec >= 1000000000L) {
        stEnd.tv_sec++;
        stEnd.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_JobMutex);
    int iRc = 0;
    while (g_iJobState == JOB_RUNNING && iRc != ETIMEDOUT) {
        iRc = pthread_cond_timedwait(&g_JobCond, &g_JobMutex, &stEnd);
    }
    int iRet = (g_iJobState == JOB_RUNNING) ? -1 : 0;
    pthread_mutex_unlock(&g_JobMutex);
    return iRet;
}

void UPDATE_PrintStartInfo(int argc, char **argv, const UPDATE_OPTION_S *pstOption)
{
    char szArgs[512] = {0};
    size_t iUsed = 0;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        bool bSecret = i > 0 && (strcmp(argv[i - 1], "-p") == 0 || strcmp(argv[i - 1], "-password") == 0);
        const char *pszWord = bSecret ? g_szPasswordMask : argv[i];
        int iLen = snprintf(szArgs + iUsed, sizeof(szArgs) - iUsed, "%s ", pszWord);
        if (iLen < 0 || iUsed + static_cast<size_t>(iLen) >= sizeof(szArgs) - 1) {
            iUsed = strnlen(szArgs, sizeof(szArgs) - 1);
            break;
        }
        iUsed += static_cast<size_t>(iLen);
    }
    UPDATE_ESCAPED_S stArgs;
    UPDATE_LOG_PRINT("Start update process: %s\n", UPDATE_Escape(szArgs, &stArgs));
    if (UPDATE_LogIsOpen()) {
        char szRemote[4 * sizeof(pstOption->remote)];
        char szUser[4 * sizeof(pstOption->user)];
        UPDATE_LOG("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
                   pstOption->TransType, pstOption->UpdateType, pstOption->ForceFlag,
                   UPDATE_EscapeTo(pstOption->remote, szRemote, sizeof(szRemote)),
                   UPDATE_EscapeTo(pstOption->user, szUser, sizeof(szUser)), g_szPasswordMask);
    }
}

int UPDATE_CreateThread(void *(*pfEntry)(void *), UPDATE_OPTION_S *pstOption)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&stAttr);
        return -1;
    }
    g_stWorker.pfEntry = pfEntry;
    g_stWorker.pstOption = pstOption;
    SetJobState(JOB_RUNNING);
    pthread_t tThread;
    int iRc = pthread_create(&tThread, &stAttr, WorkerMain, &g_stWorker);
    pthread_attr_destroy(&stAttr);
    if (iRc != 0) {
        SetJobState(JOB_NONE);
        return -1;
    }
    return 0;
}

int UPDATE_WatchPoll(UPDATE_WATCH_S *pstWatch, const UPDATE_PROGRESS_S *pstProgress, int iStageRate,
                     uint64_t ulMoved, int *piResult)
{
    if (pstProgress->Error != 0) {
        *piResult = pstProgress->Error;
        return 0;
    }
    if (pstProgress->Finished == 1 || pstProgress->Rate > 99) {
        *piResult = 0;
        return 0;
    }
    bool bRise = false;
    if (pstProgress->Rate > pstWatch->iBest) {
        pstWatch->iBest = pstProgress->Rate;
        bRise = true;
    }
    if (iStageRate < 0) {
        pstWatch->iStageBest = -1;
    } else if (iStageRate > pstWatch->iStageBest) {
        pstWatch->iStageBest = iStageRate;
        bRise = true;
    }
    if (ulMoved != pstWatch->ulMoved) {
        pstWatch->ulMoved = ulMoved;
        bRise = true;
    }
    pstWatch->iIdle = bRise ? 0 : pstWatch->iIdle + 1;
    return 1;
}

int UPDATE_Watch(void)
{
    UPDATE_LOG_PRINT("Begin to start watch!\n");
    UPDATE_WATCH_S stWatch = {0, 0, -1, UPDATE_SampleMoved()};
    for (;;) {
        int iStageRate = StageRate(stWatch.iStageBest);
        uint64_t ulMoved = UPDATE_SampleMoved();
        pthread_mutex_lock(&g_ProgressMutex);
        UPDATE_PROGRESS_S stProgress = g_stProgress;
        int iResult = 0;
        int iGoOn = UPDATE_WatchPoll(&stWatch, &stProgress, iStageRate, ulMoved, &iResult);
        pthread_mutex_unlock(&g_ProgressMutex);
        if (iGoOn == 0 && iResult == -1 && JobState() == JOB_RUNNING) {
            /* A bare 101 (a failed download folded into a rate) comes before
             * the job's own code: the job's word is the run's result. */
            (void)UPDATE_WaitJobDone(UPDATE_JOB_DONE_WAIT_MS);
            pthread_mutex_lock(&g_ProgressMutex);
            iResult = g_stProgress.Error;
            pthread_mutex_unlock(&g_ProgressMutex);
        }
        if (iGoOn == 0) {
            if (iResult != 0) {
                UPDATE_LOG_PRINT("err:%d!\n", iResult);
            }
            return iResult;
        }
        WatchPause();
        UPDATE_ConsoleTick();
        if (stWatch.iIdle > UPDATE_WATCH_IDLE_MAX) {
            return UPDATE_ERR_NO_PROGRESS;
        }
    }
}

void UPDATE_Reboot(const char *pszResetHook)
{
    for (unsigned int uiPause : g_auiRebootPause) {
        FUNC_Sleep(uiPause);
        FUNC_Sync();
        (void)FUNC_Kill(1, SIGTERM);
    }
    if (pszResetHook == nullptr) {
        return;
    }
    FILE *pFile = fopen(pszResetHook, "w");
    if (pFile != nullptr) {
        fputc('r', pFile);
        fclose(pFile);
    }
}

void UPDATE_CleanTmp(void)
{
    (void)FUNC_System("rm -rf " UPDATE_PATH_PACKAGE " " UPDATE_PATH_PS_RESULT);
}

void UPDATE_CleanAll(void)
{
    UPDATE_CleanTmp();
    (void)FUNC_System("rm -rf " UPDATE_PATH_RATE);
}

namespace {

/* A check takes no reboot: what it stopped for its download stays stopped. */
void ReportStoppedServices(const UPDATE_OPTION_S *pstOption)
{
    if (pstOption->CheckFlag != 0 && g_bServiceStopped) {
        UPDATE_LOG_PRINT("the check stopped the recorder's services for its download (daemon, core, postgres, "
                         "smart, audio and video); they stay stopped until the recorder is rebooted\n");
    }
}

}  // namespace

void UPDATE_RecordOutcome(int iResult)
{
    char szRecord[UPDATE_IN_PROGRESS_LEN] = {0};
    if (UPDATE_GetInProgress(UPDATE_PATH_NVRAM, szRecord, sizeof(szRecord)) == 0 && szRecord[0] != '\0') {
        UPDATE_OutcomeInterrupted(szRecord);
    }
    UPDATE_OutcomeVersions(g_stUpdateVersion.LocalPubVersion, g_stUpdateVersion.ImagePubVersion);
    (void)UPDATE_OutcomeWrite(iResult);
}

int UPDATE_CompleteRun(const UPDATE_OPTION_S *pstOption, int iResult, const char *pszResetHook, const char *pszChip)
{
    bool bReboot = pstOption->RebootFlag == 1 && pstOption->CheckFlag == 0;
    if (iResult != 0) {
        if (pstOption->CheckFlag != 0) {
            UPDATE_LOG_PRINT("load or update failed!err:%d\n", iResult);
            UPDATE_CleanAll();
            UPDATE_UnlockFlash(pszChip);
            ReportStoppedServices(pstOption);
            UPDATE_RecordOutcome(iResult);
            return iResult;
        }
        /* Before the reboot: whether the recorder still runs what it ran. */
        char szWritten[UPDATE_OUTCOME_LIST_LEN] = {0};
        if (UPDATE_OutcomeWrittenList(szWritten, sizeof(szWritten)) == 0) {
            UPDATE_LOG_PRINT("nothing was written to flash\n");
        } else if (strcmp(szWritten, "unknown") == 0) {
            UPDATE_LOG_PRINT("the package's own tool wrote to flash; what it wrote is not known\n");
        } else {
            UPDATE_LOG_PRINT("written to flash before the failure: %s\n", szWritten);
        }
        UPDATE_RecordOutcome(iResult);
        UPDATE_LOG_PRINT("Update failed. System reboot soon...\n");
        UPDATE_UnlockFlash(pszChip);
        UPDATE_Reboot(pszResetHook);
        return iResult;
    }
    UPDATE_UnlockFlash(pszChip);
    UPDATE_ShowResult(pstOption);
    ReportStoppedServices(pstOption);
    UPDATE_RecordOutcome(0);
    if (bReboot) {
        UPDATE_LOG_PRINT("Update success. System reboot now...");
        UPDATE_Reboot(pszResetHook);
    }
    return 0;
}

int UPDATE_RunUpdate(int argc, char **argv, UPDATE_OPTION_S *pstOption, void *(*pfJob)(void *))
{
    std::unique_ptr<UPDATE_OPTION_S, decltype(&free)> pOption(pstOption, &free);
    if (UPDATE_RelocateSelf(argv, UPDATE_PATH_SELF_EXE, UPDATE_PATH_MEMUPDATE, UPDATE_PATH_STAGE2,
                            UPDATE_PATH_SELF_FD) != 0) {
        UPDATE_RecordOutcome(-1);
        UPDATE_Reboot(UPDATE_PATH_RESET_HOOK);
        return -1;
    }

    /* pidof matches a process by its name, not by the path it was started
     * with: a run started by full path must still find the one running. */
    const char *pszSlash = strrchr(argv[0], '/');
    if (FUNC_CountPid(pszSlash != nullptr ? pszSlash + 1 : argv[0], UPDATE_PATH_PS_RESULT) >= 2) {
        printf("Update is running, please wait.\n");
        fflush(stdout);
        /* The running one's record is the one that counts. */
        UPDATE_OutcomeStart(nullptr, pstOption->CheckFlag);
        return -1;
    }

    (void)UPDATE_LogOpen(UPDATE_PATH_LOG);
    LogGuard stLog(LOG_HELD);
    UPDATE_ConsoleInit(STDERR_FILENO);
    UPDATE_PrintStartInfo(argc, argv, pstOption);

    int iRet = UPDATE_CheckRemote(pstOption);
    if (iRet != 0) {
        return iRet;
    }

    if (pstOption->DebugFlag == 1) {
        char szSelf[256] = {0};
        iRet = UPDATE_UpdateSingle(pstOption, UPDATE_PATH_TMP, RunningExecutable(szSelf, sizeof(szSelf)),
                                   UPDATE_PATH_NANDWRITE);
        if (iRet != 0) {
            UPDATE_LOG_PRINT("load or update failed!\n");
            /* /tmp is anyone's: a reboot program another user put there
             * would run as root, so only root's own is run. Decided while
             * the log is open; nobody else can replace root's file there. */
            bool bBoardReboot = FUNC_IsOwnProgram(UPDATE_PATH_REBOOT_PROG);
            if (!bBoardReboot && access(UPDATE_PATH_REBOOT_PROG, F_OK) == 0) {
                UPDATE_LOG("%s is not root's own file: not run\n", UPDATE_PATH_REBOOT_PROG);
            }
            UPDATE_RecordOutcome(iRet);
            stLog.Reset();
            pOption.reset();
            UPDATE_CleanAll();
            if (bBoardReboot) {
                (void)FUNC_System("sleep 3;" UPDATE_PATH_REBOOT_PROG ";sleep 1;reboot;sleep 2;echo r > "
                                  UPDATE_PATH_RESET_HOOK);
            } else {
                (void)FUNC_System("sleep 3;sleep 1;reboot;sleep 2;echo r > " UPDATE_PATH_RESET_HOOK);
            }
            return iRet;
        }
        return UPDATE_CompleteRun(pstOption, 0, UPDATE_PATH_RESET_HOOK, UPDATE_PATH_MTD0);
    }

    if (pthread_mutex_init(&g_ProgressMutex, nullptr) != 0) {
        UPDATE_LOG_PRINT("Init mutex failed!\n");
        UPDATE_RecordOutcome(-1);
        UPDATE_Reboot(UPDATE_PATH_RESET_HOOK);
        return -1;
    }

    if (UPDATE_CreateThread(pfJob, pstOption) != 0) {
        UPDATE_LOG_PRINT("load or update failed!\n");
        UPDATE_RecordOutcome(-1);
        UPDATE_Reboot(UPDATE_PATH_RESET_HOOK);
        return -1;
    }

    iRet = UPDATE_Watch();
    UPDATE_ConsoleStop();
    /* The job's closing steps (record file, removal of the package) follow
     * its last progress value; let them finish. A stalled job is not waited
     * for, and while it may still run it keeps the options record. */
    bool bJobEnded = UPDATE_WaitJobDone(iRet == UPDATE_ERR_NO_PROGRESS ? 0u : UPDATE_JOB_DONE_WAIT_MS) == 0;
    iRet = UPDATE_CompleteRun(pstOption, iRet, UPDATE_PATH_RESET_HOOK, UPDATE_PATH_MTD0);
    if (!bJobEnded) {
        /* The worker may still log: closing the stream under it would free
         * what it writes to. The end of the process flushes it. */
        (void)stLog.Release();
        (void)pOption.release();
    }
    return iRet;
}
