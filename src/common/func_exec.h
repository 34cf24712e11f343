#ifndef FUNC_EXEC_H
#define FUNC_EXEC_H

#include <cstddef>
#include <ctime>
#include <sys/types.h>

/* Four ways to start a program, all through one child runner and one
 * reading of the child's end; they differ only in how the program is named
 * and what is reported:
 * - FUNC_System: a whole shell command line through /bin/sh, for the lines
 *   that need a shell (redirections, pipes, ';'). The exit code, the signal
 *   number when killed (reported), or -1 when no child could be created or
 *   waited for (reported). A program the shell cannot find gives 127.
 * - FUNC_ExecArgv: a command line split at blanks and tabs (at most 511
 *   characters, 30 words of 63), then FUNC_RunArgv; -1 beyond the limits
 *   or without a word.
 * - FUNC_RunArgv: a word vector whose first word is the exact path. The exit
 *   code; 1 when the program cannot be executed; -1 when killed, or when no
 *   child could be created or waited for. Stops and continues are reported.
 * - FUNC_RunCommand (below): a word vector looked up on PATH, with
 *   redirections; results as FUNC_System's. */
int FUNC_System(const char *pszCmd);
int FUNC_ExecArgv(const char *pszCmd);
int FUNC_RunArgv(char *const apszArgv[]);
/* The program FUNC_RunArgv's real runner is waiting for (started and not
 * yet reaped), or 0: the watch loop follows a second stage by it. */
pid_t FUNC_WaitedChild(void);

/* Where a command's standard output and error go, and what it reads as its
 * input; NULL leaves the tool's. */
typedef struct {
    const char *pszStdout;
    int bStdoutAppend;
    const char *pszStderr;
    int bStderrAppend;
    const char *pszStdin;
} FUNC_REDIRECT_S;

/* Runs a word vector without a shell, so a value from the command line or a
 * package is always exactly one argument. The program is looked up on PATH
 * when its name has no '/'. Results as FUNC_System: the exit code, the signal
 * number when killed, 127 when the program cannot be executed or a redirection
 * file cannot be opened (the reason goes to the log), -1 when the child cannot
 * be created or waited for. pstRedirect may be NULL; redirection files are
 * created with mode 0666 less the umask, as a shell would. */
int FUNC_RunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect);

/* A command that is watched while it runs: pfCheck(pCtx) every uiPollMs;
 * a non-zero answer stops the command (SIGKILL). */
typedef struct {
    unsigned int uiPollMs;
    int (*pfCheck)(void *pCtx);
    void *pCtx;
} FUNC_WATCH_S;

/* FUNC_RunCommand, watched; results as its (a stopped command: 9, the
 * signal that ended it). */
int FUNC_RunWatched(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect, const FUNC_WATCH_S *pstWatch);

/* Every effect of a run on processes and time goes through this table:
 * programs, pauses, the flush and the signals of a reboot, the log's clock.
 * Tests install a table of their own to see command lines and pauses
 * without running anything; FUNC_RealRunner lets such a table pass calls
 * on. */
typedef struct {
    int (*pfSystem)(const char *pszCmd);
    int (*pfRunArgv)(char *const apszArgv[]);
    int (*pfRunCommand)(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect);
    void (*pfSleep)(unsigned int uiSeconds);
    void (*pfSleepMs)(unsigned int uiMs);
    int (*pfLibcSystem)(const char *pszCmd);
    int (*pfFirstLine)(const char *pszCmd, char *pszLine, size_t uiLineLen);
    void (*pfSync)(void);
    int (*pfKill)(pid_t pid, int iSignal);
    time_t (*pfTime)(time_t *ptNow);
    int (*pfExec)(const char *pszPath, char *const apszArgv[]);
    int (*pfRunWatched)(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect,
                        const FUNC_WATCH_S *pstWatch);
} FUNC_RUNNER_S;

/* Installs a runner table (nullptr: the real one); returns the previous.
 * The table is used in place, not copied. */
const FUNC_RUNNER_S *FUNC_SetRunner(const FUNC_RUNNER_S *pstRunner);
const FUNC_RUNNER_S *FUNC_GetRunner(void);
const FUNC_RUNNER_S *FUNC_RealRunner(void);

/* Replaces the process image with pszPath (execv); returns only on failure. */
int FUNC_Exec(const char *pszPath, char *const apszArgv[]);

/* A pause of the run (retries, waits) through the runner table. */
void FUNC_Sleep(unsigned int uiSeconds);
void FUNC_SleepMs(unsigned int uiMs);
/* The C library's system(3), for the few lines that must not go through
 * FUNC_System; its status as system(3) returns it. */
int FUNC_LibcSystem(const char *pszCmd);
/* Runs a shell command line and keeps the first line of its output (line
 * end kept, at most uiLineLen - 1 characters); the rest is read and
 * dropped. 0; -1 when it cannot be started or prints nothing. */
int FUNC_ReadFirstLine(const char *pszCmd, char *pszLine, size_t uiLineLen);
void FUNC_Sync(void);
int FUNC_Kill(pid_t pid, int iSignal);

/* 1 when a FUNC_System or FUNC_RunCommand result means the program never
 * ran (-1: no child; 127: nothing to execute, or a redirection failed). */
int FUNC_CouldNotStart(int iStatus);

/* Where a command appends output meant for the log: pszLog when it can be
 * opened for appending, else /dev/null, so a missing or read-only log never
 * keeps a command from running. */
const char *FUNC_LogSink(const char *pszLog);

/* The signal dispositions the tool needs, set at process entry before any
 * child: SIGCHLD default (an ignored one inherited from the caller makes
 * every wait fail), SIGPIPE ignored (a closed output must not end a run;
 * commands get the default back). */
void FUNC_PrepareSignals(void);

/* Number of running processes of that name (pidof), or -1 when none runs or
 * the count cannot be read. pidof's output is kept in pszResultPath. */
int FUNC_CountPid(const char *pszName, const char *pszResultPath);

#endif
