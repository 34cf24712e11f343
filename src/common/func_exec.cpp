#include "common/func_io.h"
#include "common/func_exec.h"

#include "common/update_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

#define EXEC_CMD_MAX 511
#define EXEC_ARG_SLOTS 31
#define EXEC_ARG_SIZE 64
#define EXEC_ARG_MAX 30

/* Candidate program paths of one PATH lookup, built before the child exists
 * so the child itself only calls execve. */
#define EXEC_PATH_CANDIDATES 32
#define EXEC_PATH_SIZE 512

typedef struct {
    char aszPath[EXEC_PATH_CANDIDATES][EXEC_PATH_SIZE];
    int iCount;
} EXEC_CANDIDATES_S;

/* What a child reports through its close-on-exec pipe when it cannot run. */
typedef struct {
    int iStage; /* 1: redirection, 2: exec */
    int iErrno;
} EXEC_FAILURE_S;

#define EXEC_STAGE_REDIRECT 1
#define EXEC_STAGE_EXEC 2

int OpenErrorPipe(int aiFd[2])
{
    return pipe2(aiFd, O_CLOEXEC);
}

/* Child side only: async-signal-safe calls. */
void ChildReport(int iFd, int iStage, int iErr)
{
    if (iFd < 0) {
        return;
    }
    EXEC_FAILURE_S stFail;
    stFail.iStage = iStage;
    stFail.iErrno = iErr;
    ssize_t sRet;
    do {
        sRet = write(iFd, &stFail, sizeof(stFail));
    } while (sRet < 0 && errno == EINTR);
}

/* Parent side: 1 and the failure when the child reported one, 0 when its exec
 * succeeded (the pipe closed with nothing in it). */
int ReadChildFailure(int iFd, EXEC_FAILURE_S *pstFail)
{
    ssize_t sRet;
    do {
        sRet = read(iFd, pstFail, sizeof(*pstFail));
    } while (sRet < 0 && errno == EINTR);
    return (sRet == static_cast<ssize_t>(sizeof(*pstFail))) ? 1 : 0;
}

int WaitChild(pid_t pid, int *piStatus, int iOptions)
{
    pid_t ret;
    do {
        ret = waitpid(pid, piStatus, iOptions);
    } while (ret < 0 && errno == EINTR);
    return (ret == pid) ? 0 : -1;
}

/* Child side: point fd at path (append or truncate), as a shell redirection
 * would. Returns 0 or the error number. */
int ChildRedirect(int iTargetFd, const char *pszPath, int bAppend)
{
    if (pszPath == nullptr) {
        return 0;
    }
    int iFlags = O_WRONLY | O_CREAT | (bAppend ? O_APPEND : O_TRUNC);
    int iFd = open(pszPath, iFlags, 0666);
    if (iFd < 0) {
        return errno;
    }
    if (iFd != iTargetFd) {
        if (dup2(iFd, iTargetFd) < 0) {
            int iErr = errno;
            close(iFd);
            return iErr;
        }
        close(iFd);
    }
    return 0;
}

void BuildCandidates(const char *pszName, EXEC_CANDIDATES_S *pstCand)
{
    pstCand->iCount = 0;
    if (strchr(pszName, '/') != nullptr) {
        snprintf(pstCand->aszPath[0], EXEC_PATH_SIZE, "%s", pszName);
        pstCand->iCount = 1;
        return;
    }
    const char *pszPathEnv = getenv("PATH");
    if (pszPathEnv == nullptr) {
        pszPathEnv = "/bin:/usr/bin:/sbin:/usr/sbin";
    }
    const char *pszCur = pszPathEnv;
    while (pstCand->iCount < EXEC_PATH_CANDIDATES) {
        const char *pszEnd = strchr(pszCur, ':');
        size_t ulLen = (pszEnd != nullptr) ? static_cast<size_t>(pszEnd - pszCur) : strlen(pszCur);
        /* An empty PATH element means the current directory. */
        int iLen;
        if (ulLen == 0) {
            iLen = snprintf(pstCand->aszPath[pstCand->iCount], EXEC_PATH_SIZE, "%s", pszName);
        } else {
            iLen = snprintf(pstCand->aszPath[pstCand->iCount], EXEC_PATH_SIZE, "%.*s/%s",
                            static_cast<int>(ulLen), pszCur, pszName);
        }
        if (iLen > 0 && iLen < EXEC_PATH_SIZE) {
            pstCand->iCount++;
        }
        if (pszEnd == nullptr) {
            break;
        }
        pszCur = pszEnd + 1;
    }
}

int RealSystem(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }

    struct sigaction stIgnore;
    struct sigaction stOldQuit;
    struct sigaction stOldInt;
    memset(&stIgnore, 0, sizeof(stIgnore));
    stIgnore.sa_handler = SIG_IGN;
    sigemptyset(&stIgnore.sa_mask);
    sigaction(SIGQUIT, &stIgnore, &stOldQuit);
    sigaction(SIGINT, &stIgnore, &stOldInt);

    sigset_t stBlock;
    sigset_t stOldMask;
    sigemptyset(&stBlock);
    sigaddset(&stBlock, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stBlock, &stOldMask);

    int iStatus = -1;
    int iErr = 0;
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGQUIT, &stOldQuit, nullptr);
        sigaction(SIGINT, &stOldInt, nullptr);
        pthread_sigmask(SIG_SETMASK, &stOldMask, nullptr);
        const char *apszArgv[] = {"sh", "-c", pszCmd, nullptr};
        execve("/bin/sh", const_cast<char *const *>(apszArgv), environ);
        _exit(127);
    }
    if (pid < 0) {
        iErr = errno;
        iStatus = -1;
    } else if (WaitChild(pid, &iStatus, 0) != 0) {
        iErr = errno;
        iStatus = -1;
    }

    sigaction(SIGQUIT, &stOldQuit, nullptr);
    sigaction(SIGINT, &stOldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &stOldMask, nullptr);

    if (iStatus == -1) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", pszCmd, strerror(iErr));
        return -1;
    }
    if (WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    if (WIFSIGNALED(iStatus)) {
        UPDATE_LOG_PRINT("system: Abnormal signal termination, exit status: %d cmd: %s\n",
                         WTERMSIG(iStatus), pszCmd);
        return WTERMSIG(iStatus);
    }
    return -1;
}

int RealRunArgv(char *const apszArgv[])
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        UPDATE_LOG_PRINT("Invalid argument: empty command\n");
        return -1;
    }

    int aiPipe[2] = {-1, -1};
    if (OpenErrorPipe(aiPipe) != 0) {
        UPDATE_LOG_PRINT("Failed to vfork %s\n", strerror(errno));
        return -1;
    }
    FdGuard readEnd(aiPipe[0]);
    FdGuard writeEnd(aiPipe[1]);

    pid_t pid = fork();
    if (pid == 0) {
        execve(apszArgv[0], apszArgv, environ);
        ChildReport(aiPipe[1], EXEC_STAGE_EXEC, errno);
        _exit(1);
    }
    if (pid < 0) {
        UPDATE_LOG_PRINT("Failed to vfork %s\n", strerror(errno));
        return -1;
    }
    writeEnd.Reset();

    EXEC_FAILURE_S stFail;
    if (ReadChildFailure(readEnd.Get(), &stFail) != 0) {
        UPDATE_LOG_PRINT("Failed to exe cmd %s\n", strerror(stFail.iErrno));
    }

    for (;;) {
        int iStatus = 0;
        if (WaitChild(pid, &iStatus, WUNTRACED | WCONTINUED) != 0) {
            UPDATE_LOG_PRINT("Failed to waitpid %s\n", strerror(errno));
            return -1;
        }
        if (WIFEXITED(iStatus)) {
            return WEXITSTATUS(iStatus);
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG_PRINT("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(iStatus));
            return -1;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG_PRINT("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG_PRINT("%d continued by signal\n", static_cast<int>(pid));
        }
    }
}

void RealSleep(unsigned int uiSeconds)
{
    sleep(uiSeconds);
}

int RealRunCommandImpl(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect);

const FUNC_RUNNER_S g_stRealRunner = {RealSystem, RealRunArgv, RealRunCommandImpl, RealSleep};
const FUNC_RUNNER_S *g_pstRunner = &g_stRealRunner;

}  // namespace

const FUNC_RUNNER_S *FUNC_SetRunner(const FUNC_RUNNER_S *pstRunner)
{
    const FUNC_RUNNER_S *pstOld = g_pstRunner;
    g_pstRunner = (pstRunner != nullptr) ? pstRunner : &g_stRealRunner;
    return pstOld;
}

const FUNC_RUNNER_S *FUNC_RealRunner(void)
{
    return &g_stRealRunner;
}

int FUNC_System(const char *pszCmd)
{
    return g_pstRunner->pfSystem(pszCmd);
}

int FUNC_RunArgv(char *const apszArgv[])
{
    return g_pstRunner->pfRunArgv(apszArgv);
}

void FUNC_Sleep(unsigned int uiSeconds)
{
    g_pstRunner->pfSleep(uiSeconds);
}

int FUNC_ExecArgv(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        UPDATE_LOG_PRINT("Invalid argument: empty command\n");
        return -1;
    }
    size_t ulCmdLen = strlen(pszCmd);
    if (ulCmdLen > EXEC_CMD_MAX) {
        UPDATE_LOG_PRINT("Invalid argument: cmd len %d\n", static_cast<int>(ulCmdLen));
        return -1;
    }

    char *pcBlock = static_cast<char *>(calloc(EXEC_ARG_SLOTS, EXEC_ARG_SIZE));
    if (pcBlock == nullptr) {
        return errno;
    }
    char szLine[EXEC_CMD_MAX + 1] = {0};
    snprintf(szLine, sizeof(szLine), "%s", pszCmd);

    char *apszArgv[EXEC_ARG_SLOTS] = {nullptr};
    int iNum = 0;
    char *pcCur = szLine;
    for (;;) {
        while (*pcCur == ' ' || *pcCur == '\t') {
            pcCur++;
        }
        if (*pcCur == '\0') {
            break;
        }
        char *pcWord = pcCur;
        while (*pcCur != '\0' && *pcCur != ' ' && *pcCur != '\t') {
            pcCur++;
        }
        size_t ulLen = static_cast<size_t>(pcCur - pcWord);
        if (ulLen >= EXEC_ARG_SIZE || iNum == EXEC_ARG_MAX) {
            UPDATE_LOG_PRINT("Invalid argument: arg num %d arg len %d\n", iNum, static_cast<int>(ulLen));
            free(pcBlock);
            return -1;
        }
        char *pcSlot = pcBlock + iNum * EXEC_ARG_SIZE;
        memcpy(pcSlot, pcWord, ulLen);
        pcSlot[ulLen] = '\0';
        apszArgv[iNum] = pcSlot;
        iNum++;
    }
    apszArgv[iNum] = nullptr;

    int iRet = FUNC_RunArgv(apszArgv);
    free(pcBlock);
    return iRet;
}

namespace {

int RealRunCommandImpl(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect)
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr || apszArgv[0][0] == '\0') {
        UPDATE_LOG_PRINT("Invalid argument: empty command\n");
        return -1;
    }

    EXEC_CANDIDATES_S *pstCand = static_cast<EXEC_CANDIDATES_S *>(calloc(1, sizeof(EXEC_CANDIDATES_S)));
    if (pstCand == nullptr) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(errno));
        return -1;
    }
    BuildCandidates(apszArgv[0], pstCand);

    const char *pszOut = (pstRedirect != nullptr) ? pstRedirect->pszStdout : nullptr;
    const char *pszErr = (pstRedirect != nullptr) ? pstRedirect->pszStderr : nullptr;
    int bOutAppend = (pstRedirect != nullptr) ? pstRedirect->bStdoutAppend : 0;
    int bErrAppend = (pstRedirect != nullptr) ? pstRedirect->bStderrAppend : 0;

    int aiPipe[2] = {-1, -1};
    if (OpenErrorPipe(aiPipe) != 0) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(errno));
        free(pstCand);
        return -1;
    }
    FdGuard readEnd(aiPipe[0]);
    FdGuard writeEnd(aiPipe[1]);

    /* The command's output goes after what the tool has printed so far. */
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid == 0) {
        int iErr = ChildRedirect(STDOUT_FILENO, pszOut, bOutAppend);
        if (iErr == 0) {
            iErr = ChildRedirect(STDERR_FILENO, pszErr, bErrAppend);
        }
        if (iErr != 0) {
            ChildReport(aiPipe[1], EXEC_STAGE_REDIRECT, iErr);
            _exit(127);
        }
        char *const *apszExecArgv = const_cast<char *const *>(apszArgv);
        int iLastErr = ENOENT;
        int bDenied = 0;
        for (int i = 0; i < pstCand->iCount; i++) {
            execve(pstCand->aszPath[i], apszExecArgv, environ);
            iLastErr = errno;
            if (iLastErr == EACCES) {
                bDenied = 1;
            } else if (iLastErr != ENOENT && iLastErr != ENOTDIR) {
                break;
            }
        }
        /* As a shell does: a denied match counts over later misses. */
        if (bDenied && (iLastErr == ENOENT || iLastErr == ENOTDIR)) {
            iLastErr = EACCES;
        }
        ChildReport(aiPipe[1], EXEC_STAGE_EXEC, iLastErr);
        _exit(127);
    }
    int iForkErr = errno;
    free(pstCand);
    if (pid < 0) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(iForkErr));
        return -1;
    }
    writeEnd.Reset();

    EXEC_FAILURE_S stFail;
    if (ReadChildFailure(readEnd.Get(), &stFail) != 0) {
        if (stFail.iStage == EXEC_STAGE_REDIRECT) {
            UPDATE_LOG("run: cannot redirect output of %s error-%s\n", apszArgv[0], strerror(stFail.iErrno));
        } else {
            UPDATE_LOG("run: cannot execute %s error-%s\n", apszArgv[0], strerror(stFail.iErrno));
        }
    }

    int iStatus = 0;
    if (WaitChild(pid, &iStatus, 0) != 0) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(errno));
        return -1;
    }
    if (WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    if (WIFSIGNALED(iStatus)) {
        UPDATE_LOG_PRINT("system: Abnormal signal termination, exit status: %d cmd: %s\n",
                         WTERMSIG(iStatus), apszArgv[0]);
        return WTERMSIG(iStatus);
    }
    return -1;
}

}  // namespace

int FUNC_RunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect)
{
    return g_pstRunner->pfRunCommand(apszArgv, pstRedirect);
}
