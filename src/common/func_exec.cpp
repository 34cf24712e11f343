#include "common/func_io.h"
#include "common/func_exec.h"

#include "common/update_console.h"
#include "common/update_log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

#define EXEC_CMD_MAX 511
#define EXEC_ARG_SLOTS 31
#define EXEC_ARG_SIZE 64
#define EXEC_ARG_MAX 30

#define EXEC_SHELL "/bin/sh"
#define EXEC_NULL_DEVICE "/dev/null"
#define EXEC_DEFAULT_PATH "/bin:/usr/bin:/sbin:/usr/sbin"

/* Exit status of a child that could not run its program. */
#define EXEC_FAILED_SHELL 127
#define EXEC_FAILED_ARGV 1

/* Candidate program paths of one start, built before the child exists so
 * the child itself only calls async-signal-safe functions. */
#define EXEC_PATH_CANDIDATES 32
#define EXEC_PATH_SIZE 512

typedef struct {
    char aszPath[EXEC_PATH_CANDIDATES][EXEC_PATH_SIZE];
    int iCount;
} EXEC_CANDIDATES_S;

/* What a child reports through its close-on-exec pipe when it cannot run. */
typedef struct {
    int iStage;
    int iErrno;
} EXEC_FAILURE_S;

#define EXEC_STAGE_NONE 0
#define EXEC_STAGE_REDIRECT 1
#define EXEC_STAGE_EXEC 2

/* Signal state a shell command line gets back in its child. */
typedef struct {
    struct sigaction stQuit;
    struct sigaction stInt;
    sigset_t stMask;
} EXEC_SIGNALS_S;

/* One start of a word vector. */
typedef struct {
    const char *const *apszArgv;
    const EXEC_CANDIDATES_S *pstCand;
    const FUNC_REDIRECT_S *pstRedirect;
    const EXEC_SIGNALS_S *pstRestore; /* nullptr: the child keeps the tool's */
    int iFailStatus;                  /* the child's status when it cannot run */
    std::atomic<pid_t> *pPublish;     /* nullptr, or set to the child's id before it may exec */
} EXEC_START_S;

/* How a child ended, decoded in one place for every runner. */
enum { CHILD_EXITED, CHILD_KILLED, CHILD_STOPPED, CHILD_CONTINUED };
typedef struct {
    int iHow;
    int iValue; /* exit code or signal number */
} EXEC_END_S;

// Stops and continues show up only when the wait asked for them with WUNTRACED or WCONTINUED, so a
// plain wait yields CHILD_EXITED or CHILD_KILLED. Exit code 3 gives {CHILD_EXITED, 3}; death by
// SIGKILL gives {CHILD_KILLED, 9}.
EXEC_END_S DecodeStatus(int iStatus)
{
    EXEC_END_S stEnd = {CHILD_EXITED, 0};
    if (WIFEXITED(iStatus)) {
        stEnd.iValue = WEXITSTATUS(iStatus);
    } else if (WIFSIGNALED(iStatus)) {
        stEnd.iHow = CHILD_KILLED;
        stEnd.iValue = WTERMSIG(iStatus);
    } else if (WIFSTOPPED(iStatus)) {
        stEnd.iHow = CHILD_STOPPED;
        stEnd.iValue = WSTOPSIG(iStatus);
    } else {
        stEnd.iHow = CHILD_CONTINUED;
    }
    return stEnd;
}

/* Child side only: async-signal-safe calls. */
void ChildReport(int iFd, int iStage, int iErr)
{
    EXEC_FAILURE_S stFail;
    stFail.iStage = iStage;
    stFail.iErrno = iErr;
    ssize_t sRet;
    do {
        // The struct is far smaller than PIPE_BUF, so the write lands whole or not at all and the
        // parent does not see half a report.
        sRet = write(iFd, &stFail, sizeof(stFail));
    } while (sRet < 0 && errno == EINTR);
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
    // If the target fd was closed, open may return that very number; then there is nothing to
    // copy, and closing it would undo the redirection. Otherwise the spare descriptor is closed so
    // that the program does not inherit it.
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

[[noreturn]] void ChildRun(const EXEC_START_S *pstStart, int iReportFd, int iGoFd, int iGoWriteFd)
{
    /* Held until the parent has published our id (or gone away): a fast
     * program must not look before it can find itself. */
    if (iGoFd >= 0) {
        close(iGoWriteFd);
        char cGo;
        ssize_t sGot;
        do {
            sGot = read(iGoFd, &cGo, 1);
        } while (sGot < 0 && errno == EINTR);
        close(iGoFd);
    }
    if (pstStart->pstRestore != nullptr) {
        sigaction(SIGQUIT, &pstStart->pstRestore->stQuit, nullptr);
        sigaction(SIGINT, &pstStart->pstRestore->stInt, nullptr);
        pthread_sigmask(SIG_SETMASK, &pstStart->pstRestore->stMask, nullptr);
    }
    /* The tool ignores SIGPIPE for itself; its commands get the default. */
    signal(SIGPIPE, SIG_DFL);

    const FUNC_REDIRECT_S *pstRedirect = pstStart->pstRedirect;
    if (pstRedirect != nullptr) {
        int iErr = ChildRedirect(STDOUT_FILENO, pstRedirect->pszStdout, pstRedirect->bStdoutAppend);
        if (iErr == 0) {
            iErr = ChildRedirect(STDERR_FILENO, pstRedirect->pszStderr, pstRedirect->bStderrAppend);
        }
        if (iErr == 0 && pstRedirect->pszStdin != nullptr) {
            int iFd = open(pstRedirect->pszStdin, O_RDONLY);
            if (iFd < 0 || (iFd != STDIN_FILENO && dup2(iFd, STDIN_FILENO) < 0)) {
                iErr = errno;
            }
            if (iFd > STDIN_FILENO) {
                close(iFd);
            }
        }
        if (iErr != 0) {
            ChildReport(iReportFd, EXEC_STAGE_REDIRECT, iErr);
            _exit(pstStart->iFailStatus);
        }
    }

    char *const *apszExecArgv = const_cast<char *const *>(pstStart->apszArgv);
    int iLastErr = ENOENT;
    int bDenied = 0;
    for (int i = 0; i < pstStart->pstCand->iCount; i++) {
        // execve returns only on failure. A missing or denied file moves on to the next candidate,
        // while other errors end the search: ENOEXEC, from a script without a #! line, is reported
        // and no shell is tried on it.
        execve(pstStart->pstCand->aszPath[i], apszExecArgv, environ);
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
    ChildReport(iReportFd, EXEC_STAGE_EXEC, iLastErr);
    // _exit skips the atexit handlers and stdio flushing, which are the parent's business.
    _exit(pstStart->iFailStatus);
}

/* Starts the child. 0 with its id and, once it has executed its program or
 * given up, what kept it from running (iStage EXEC_STAGE_NONE when nothing
 * did); -1 with errno when it could not be created. */
int StartChild(const EXEC_START_S *pstStart, pid_t *pPid, EXEC_FAILURE_S *pstFail)
{
    pstFail->iStage = EXEC_STAGE_NONE;
    pstFail->iErrno = 0;
    int aiPipe[2] = {-1, -1};
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    FdGuard readEnd(aiPipe[0]);
    FdGuard writeEnd(aiPipe[1]);
    int aiGo[2] = {-1, -1};
    if (pstStart->pPublish != nullptr && pipe2(aiGo, O_CLOEXEC) != 0) {
        return -1;
    }
    FdGuard goRead(aiGo[0]);
    FdGuard goWrite(aiGo[1]);

    /* The command's output goes after what the tool has printed so far. */
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid == 0) {
        ChildRun(pstStart, aiPipe[1], aiGo[0], aiGo[1]);
    }
    if (pid < 0) {
        return -1;
    }
    if (pstStart->pPublish != nullptr) {
        pstStart->pPublish->store(pid);
    }
    goRead.Reset();
    goWrite.Reset();
    writeEnd.Reset();
    ssize_t sRet;
    do {
        sRet = read(readEnd.Get(), pstFail, sizeof(*pstFail));
    } while (sRet < 0 && errno == EINTR);
    if (sRet != static_cast<ssize_t>(sizeof(*pstFail))) {
        pstFail->iStage = EXEC_STAGE_NONE;
    }
    *pPid = pid;
    return 0;
}

int WaitChild(pid_t pid, int *piStatus, int iOptions)
{
    pid_t ret;
    do {
        // A signal arriving during the wait is not the child's end, so EINTR retries. WNOHANG does
        // not fit this helper: its 0 for a child still running would come back as -1.
        ret = waitpid(pid, piStatus, iOptions);
    } while (ret < 0 && errno == EINTR);
    return (ret == pid) ? 0 : -1;
}

void OneCandidate(const char *pszPath, EXEC_CANDIDATES_S *pstCand)
{
    snprintf(pstCand->aszPath[0], EXEC_PATH_SIZE, "%s", pszPath);
    pstCand->iCount = 1;
}

void SearchCandidates(const char *pszName, EXEC_CANDIDATES_S *pstCand)
{
    pstCand->iCount = 0;
    if (strchr(pszName, '/') != nullptr) {
        OneCandidate(pszName, pstCand);
        return;
    }
    const char *pszPathEnv = getenv("PATH");
    if (pszPathEnv == nullptr) {
        pszPathEnv = EXEC_DEFAULT_PATH;
    }
    const char *pszCur = pszPathEnv;
    // PATH "/bin::/sbin" and the name "ls" give "/bin/ls", "ls" and "/sbin/ls", in that order.
    // Once 32 candidates are held, the rest of PATH is not looked at.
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
        // snprintf returns the length it wanted, so a path of 512 or more characters is caught
        // here. The count stays put and the next element reuses the slot, so a cut-off path is not
        // tried.
        if (iLen > 0 && iLen < EXEC_PATH_SIZE) {
            pstCand->iCount++;
        }
        if (pszEnd == nullptr) {
            break;
        }
        pszCur = pszEnd + 1;
    }
}

/* Starts a word vector: its first word as the exact path, or looked up on
 * PATH. 0, or -1 with errno when the child could not be created. */
int StartProgram(const char *const apszArgv[], bool bSearch, const FUNC_REDIRECT_S *pstRedirect,
                 int iFailStatus, std::atomic<pid_t> *pPublish, pid_t *pPid, EXEC_FAILURE_S *pstFail)
{
    /* Too large for the stack of a worker thread. */
    std::unique_ptr<EXEC_CANDIDATES_S, void (*)(void *)> pstCand(
        static_cast<EXEC_CANDIDATES_S *>(calloc(1, sizeof(EXEC_CANDIDATES_S))), free);
    if (pstCand == nullptr) {
        return -1;
    }
    if (bSearch) {
        SearchCandidates(apszArgv[0], pstCand.get());
    } else {
        OneCandidate(apszArgv[0], pstCand.get());
    }
    EXEC_START_S stStart = {apszArgv, pstCand.get(), pstRedirect, nullptr, iFailStatus, pPublish};
    int iRet = StartChild(&stStart, pPid, pstFail);
    int iErr = errno;
    pstCand.reset();
    errno = iErr;
    return iRet;
}

/* Shell command line: the shell's status, the signal that killed it, or -1. */
int RealSystem(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }

    EXEC_SIGNALS_S stKept;
    struct sigaction stIgnore;
    memset(&stIgnore, 0, sizeof(stIgnore));
    stIgnore.sa_handler = SIG_IGN;
    sigemptyset(&stIgnore.sa_mask);
    sigaction(SIGQUIT, &stIgnore, &stKept.stQuit);
    sigaction(SIGINT, &stIgnore, &stKept.stInt);
    sigset_t stBlock;
    sigemptyset(&stBlock);
    sigaddset(&stBlock, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stBlock, &stKept.stMask);

    static const EXEC_CANDIDATES_S s_stShell = {{EXEC_SHELL}, 1};
    const char *apszArgv[] = {"sh", "-c", pszCmd, nullptr};
    EXEC_START_S stStart = {apszArgv, &s_stShell, nullptr, &stKept, EXEC_FAILED_SHELL, nullptr};
    EXEC_FAILURE_S stFail;
    pid_t pid = -1;
    int iStatus = 0;
    int iErr = 0;
    bool bOk = StartChild(&stStart, &pid, &stFail) == 0;
    if (!bOk || WaitChild(pid, &iStatus, 0) != 0) {
        iErr = errno;
        bOk = false;
    }

    sigaction(SIGQUIT, &stKept.stQuit, nullptr);
    sigaction(SIGINT, &stKept.stInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &stKept.stMask, nullptr);

    if (!bOk) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", pszCmd, strerror(iErr));
        return -1;
    }
    EXEC_END_S stEnd = DecodeStatus(iStatus);
    if (stEnd.iHow == CHILD_KILLED) {
        UPDATE_LOG_PRINT("system: Abnormal signal termination, exit status: %d cmd: %s\n", stEnd.iValue, pszCmd);
    }
    return stEnd.iValue;
}

// Process id of the child RealRunArgv is waiting for, 0 when there is none. Atomic, so
// FUNC_WaitedChild can read it from another thread.
std::atomic<pid_t> g_WaitedChild{0};

/* The child RealRunArgv waits for stays published until it is reaped;
 * StartChild publishes it before the child may exec. */
struct WaitedChildMark {
    WaitedChildMark() = default;
    ~WaitedChildMark() { g_WaitedChild.store(0); }
    WaitedChildMark(const WaitedChildMark &) = delete;
    WaitedChildMark &operator=(const WaitedChildMark &) = delete;
};

/* Exact path, no redirection; follows the child through stops. */
int RealRunArgv(char *const apszArgv[])
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        UPDATE_LOG_PRINT("Invalid argument: empty command\n");
        return -1;
    }
    EXEC_FAILURE_S stFail;
    pid_t pid = -1;
    WaitedChildMark stMark;
    if (StartProgram(apszArgv, false, nullptr, EXEC_FAILED_ARGV, &g_WaitedChild, &pid, &stFail) != 0) {
        UPDATE_LOG_PRINT("Failed to vfork %s\n", strerror(errno));
        return -1;
    }
    if (stFail.iStage != EXEC_STAGE_NONE) {
        UPDATE_LOG_PRINT("Failed to exe cmd %s\n", strerror(stFail.iErrno));
    }

    for (;;) {
        int iStatus = 0;
        if (WaitChild(pid, &iStatus, WUNTRACED | WCONTINUED) != 0) {
            UPDATE_LOG_PRINT("Failed to waitpid %s\n", strerror(errno));
            return -1;
        }
        EXEC_END_S stEnd = DecodeStatus(iStatus);
        switch (stEnd.iHow) {
        case CHILD_EXITED:
            return stEnd.iValue;
        case CHILD_KILLED:
            UPDATE_LOG_PRINT("%d killed by signal %d\n", static_cast<int>(pid), stEnd.iValue);
            return -1;
        case CHILD_STOPPED:
            UPDATE_LOG_PRINT("%d stopped by signal %d\n", static_cast<int>(pid), stEnd.iValue);
            break;
        default:
            UPDATE_LOG_PRINT("%d continued by signal\n", static_cast<int>(pid));
            break;
        }
    }
}

/* Looked up on PATH, with redirections; results as a shell's. pstWatch
 * (may be nullptr) is asked while the command runs. */
int RunSearched(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect, const FUNC_WATCH_S *pstWatch)
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr || apszArgv[0][0] == '\0') {
        UPDATE_LOG_PRINT("Invalid argument: empty command\n");
        return -1;
    }
    EXEC_FAILURE_S stFail;
    pid_t pid = -1;
    if (StartProgram(apszArgv, true, pstRedirect, EXEC_FAILED_SHELL, nullptr, &pid, &stFail) != 0) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(errno));
        return -1;
    }
    if (stFail.iStage == EXEC_STAGE_REDIRECT) {
        UPDATE_LOG("run: cannot redirect output of %s error-%s\n", apszArgv[0], strerror(stFail.iErrno));
    } else if (stFail.iStage == EXEC_STAGE_EXEC) {
        UPDATE_LOG("run: cannot execute %s error-%s\n", apszArgv[0], strerror(stFail.iErrno));
    }

    int iStatus = 0;
    bool bStopped = false;
    if (pstWatch != nullptr) {
        pid_t ret;
        while ((ret = waitpid(pid, &iStatus, WNOHANG)) == 0 || (ret < 0 && errno == EINTR)) {
            if (ret == 0 && !bStopped && pstWatch->pfCheck(pstWatch->pCtx) != 0) {
                (void)kill(pid, SIGKILL);
                bStopped = true;
                continue;
            }
            usleep(static_cast<useconds_t>(bStopped ? 1u : pstWatch->uiPollMs) * 1000u);
        }
        if (ret != pid) {
            UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(errno));
            return -1;
        }
    } else if (WaitChild(pid, &iStatus, 0) != 0) {
        UPDATE_LOG_PRINT("system: Failed to execute %s error-%s\n", apszArgv[0], strerror(errno));
        return -1;
    }
    EXEC_END_S stEnd = DecodeStatus(iStatus);
    if (stEnd.iHow == CHILD_KILLED && !bStopped) {
        UPDATE_LOG_PRINT("system: Abnormal signal termination, exit status: %d cmd: %s\n", stEnd.iValue,
                         apszArgv[0]);
    }
    return stEnd.iValue;
}

int RealRunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect)
{
    return RunSearched(apszArgv, pstRedirect, nullptr);
}

int RealRunWatched(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect, const FUNC_WATCH_S *pstWatch)
{
    return RunSearched(apszArgv, pstRedirect, pstWatch);
}

void RealSleep(unsigned int uiSeconds)
{
    sleep(uiSeconds);
}

void RealSleepMs(unsigned int uiMs)
{
    usleep(static_cast<useconds_t>(uiMs) * 1000u);
}

int RealLibcSystem(const char *pszCmd)
{
    return system(pszCmd);
}

int RealFirstLine(const char *pszCmd, char *pszLine, size_t uiLineLen)
{
    // fgets takes an int size, so a larger size_t would not survive the cast, and size 0 has no
    // room even for the terminator.
    if (uiLineLen == 0 || uiLineLen > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> pPipe(popen(pszCmd, "r"), pclose);
    if (pPipe == nullptr) {
        return -1;
    }
    int iRet = (fgets(pszLine, static_cast<int>(uiLineLen), pPipe.get()) == nullptr) ? -1 : 0;
    char szDrain[256];
    // Reading to the end lets the command finish writing; closing early could end it with SIGPIPE.
    // pclose then runs as pPipe goes out of scope and waits for the command, whose exit status is
    // dropped.
    while (fgets(szDrain, sizeof(szDrain), pPipe.get()) != nullptr) {
    }
    return iRet;
}

void RealSync(void)
{
    sync();
}

const FUNC_RUNNER_S g_stRealRunner = {RealSystem, RealRunArgv, RealRunCommand, RealSleep, RealSleepMs,
                                      RealLibcSystem, RealFirstLine, RealSync, kill, time, execv, RealRunWatched};
// A plain pointer without a lock, so swap it only while no other thread is using the runner.
const FUNC_RUNNER_S *g_pstRunner = &g_stRealRunner;

}  // namespace

pid_t FUNC_WaitedChild(void)
{
    return g_WaitedChild.load();
}

void FUNC_PrepareSignals(void)
{
    /* An ignored SIGCHLD handed down by the caller would make every wait
     * for a child fail; a closed standard output must not end a run that
     * is writing flash. */
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
}

const FUNC_RUNNER_S *FUNC_SetRunner(const FUNC_RUNNER_S *pstRunner)
{
    const FUNC_RUNNER_S *pstOld = g_pstRunner;
    g_pstRunner = (pstRunner != nullptr) ? pstRunner : &g_stRealRunner;
    /* The log's stamps come from the same table, so a test can fix them. */
    UPDATE_LogSetClock(g_pstRunner->pfTime);
    return pstOld;
}

const FUNC_RUNNER_S *FUNC_GetRunner(void)
{
    return g_pstRunner;
}

const FUNC_RUNNER_S *FUNC_RealRunner(void)
{
    return &g_stRealRunner;
}

/* What a command prints starts on a line of its own, never at the end of
 * the progress line or of a message. */
int FUNC_System(const char *pszCmd)
{
    UPDATE_ConsoleBreak();
    UPDATE_LogEndLine();
    return g_pstRunner->pfSystem(pszCmd);
}

int FUNC_RunArgv(char *const apszArgv[])
{
    UPDATE_ConsoleBreak();
    UPDATE_LogEndLine();
    return g_pstRunner->pfRunArgv(apszArgv);
}

int FUNC_RunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect)
{
    UPDATE_ConsoleBreak();
    UPDATE_LogEndLine();
    return g_pstRunner->pfRunCommand(apszArgv, pstRedirect);
}

int FUNC_RunWatched(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect, const FUNC_WATCH_S *pstWatch)
{
    UPDATE_LogEndLine();
    return g_pstRunner->pfRunWatched(apszArgv, pstRedirect, pstWatch);
}

int FUNC_Exec(const char *pszPath, char *const apszArgv[])
{
    UPDATE_LogEndLine();
    return g_pstRunner->pfExec(pszPath, apszArgv);
}

void FUNC_Sleep(unsigned int uiSeconds)
{
    g_pstRunner->pfSleep(uiSeconds);
}

void FUNC_SleepMs(unsigned int uiMs)
{
    g_pstRunner->pfSleepMs(uiMs);
}

int FUNC_LibcSystem(const char *pszCmd)
{
    UPDATE_ConsoleBreak();
    return g_pstRunner->pfLibcSystem(pszCmd);
}

int FUNC_ReadFirstLine(const char *pszCmd, char *pszLine, size_t uiLineLen)
{
    return g_pstRunner->pfFirstLine(pszCmd, pszLine, uiLineLen);
}

void FUNC_Sync(void)
{
    g_pstRunner->pfSync();
}

int FUNC_Kill(pid_t pid, int iSignal)
{
    return g_pstRunner->pfKill(pid, iSignal);
}

int FUNC_CouldNotStart(int iStatus)
{
    // 127 is how a child of RealSystem or RunSearched ends when it could not run; a program that
    // exits with 127 itself looks the same. A failed exec in RealRunArgv gives 1, for which this
    // returns 0.
    return (iStatus == -1 || iStatus == EXEC_FAILED_SHELL) ? 1 : 0;
}

const char *FUNC_LogSink(const char *pszLog)
{
    if (pszLog == nullptr) {
        return EXEC_NULL_DEVICE;
    }
    // Opening is the test. It creates the file if needed, and append mode leaves existing text
    // alone. The caller gets back a path, either its own pointer or a literal, so there is nothing
    // to free.
    FdGuard stFd(open(pszLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    return (stFd.Get() >= 0) ? pszLog : EXEC_NULL_DEVICE;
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
    // Splits on spaces and tabs only, with no quotes, escapes or expansion, so an argument cannot
    // contain a blank. "ls -l /tmp" becomes three words at block offsets 0, 64 and 128.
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
        // A word of 63 characters still fits with its NUL and one of 64 does not; a 31st word is
        // refused too, which keeps the last slot for the closing null pointer. Either case rejects
        // the whole command.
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
    if (iNum == 0) {
        UPDATE_LOG_PRINT("Invalid argument: empty command\n");
        free(pcBlock);
        return -1;
    }

    // The words must outlive the run; FUNC_RunArgv returns only when it is done with them, so the
    // block is freed afterwards.
    int iRet = FUNC_RunArgv(apszArgv);
    free(pcBlock);
    return iRet;
}
