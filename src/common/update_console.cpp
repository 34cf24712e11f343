#include "common/update_console.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include "common/func_guard.h"

namespace {

#define CONSOLE_LINE_LEN 160
#define CONSOLE_PHASE_LEN 48
#define CONSOLE_REDRAW_MS 250u
#define CONSOLE_MIB (1024.0 * 1024.0)

// Read and changed with g_ConsoleMutex held. The byte counts and the start time belong to the
// current phase, while iRate and uiShownLen carry over from one phase to the next.
typedef struct {
    int iFd;                         /* -1: no line */
    bool bStopped;
    bool bShown;                     /* a line stands without its line end */
    bool bChildren;
    char szPhase[CONSOLE_PHASE_LEN];
    int iRate;                       /* -1 until a value was published */
    uint64_t ulDone;
    uint64_t ulTotal;
    uint64_t ulStartMs;
    uint64_t ulDrawnMs;
    size_t uiShownLen;               /* what the next draw must cover */
} CONSOLE_S;

CONSOLE_S g_stConsole = {-1, false, false, false, {0}, -1, 0, 0, 0, 0, 0};
pthread_mutex_t g_ConsoleMutex = PTHREAD_MUTEX_INITIALIZER;

using MutexGuard = FUNC_Guard<pthread_mutex_t *, nullptr, &pthread_mutex_unlock>;
// Returns its argument so that locking fits into the construction of the guard, whose destructor
// unlocks on every return.
pthread_mutex_t *Lock(pthread_mutex_t *pMutex)
{
    pthread_mutex_lock(pMutex);
    return pMutex;
}

// Monotonic, so setting the system clock during a run distorts neither the speed nor the redraw
// interval.
uint64_t NowMs(void)
{
    struct timespec stNow = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000u + static_cast<uint64_t>(stNow.tv_nsec) / 1000000u;
}

bool Active(void)
{
    return g_stConsole.iFd >= 0 && !g_stConsole.bStopped && g_stConsole.szPhase[0] != '\0';
}

void WriteAll(int iFd, const char *pszText, size_t uiLen)
{
    while (uiLen > 0) {
        ssize_t iDone = write(iFd, pszText, uiLen);
        if (iDone < 0 && errno == EINTR) {
            continue;
        }
        // A failing terminal costs only the rest of this text; no error is passed up, so progress
        // output cannot fail the work it describes.
        if (iDone <= 0) {
            return;
        }
        pszText += iDone;
        uiLen -= static_cast<size_t>(iDone);
    }
}

/* With the mutex held. bForce: a new phase or value is shown at once. */
void Draw(bool bForce)
{
    if (!Active()) {
        return;
    }
    uint64_t ulNow = NowMs();
    // Unforced draws within 250 ms of the last one are dropped. The state already holds the new
    // value, so the next draw shows it. After a break bShown is false and the line returns without
    // waiting.
    if (!bForce && g_stConsole.bShown && ulNow - g_stConsole.ulDrawnMs < CONSOLE_REDRAW_MS) {
        return;
    }
    char szLine[CONSOLE_LINE_LEN + 2] = {0};
    szLine[0] = '\r';
    size_t uiLen = 1 + UPDATE_ConsoleFormat(szLine + 1, CONSOLE_LINE_LEN, g_stConsole.szPhase, g_stConsole.iRate,
                                            g_stConsole.ulDone, g_stConsole.ulTotal, ulNow - g_stConsole.ulStartMs);
    /* Blanks over what is left of a longer line before. */
    size_t uiText = uiLen - 1;
    // If 40 characters stand on the terminal and the new text has 35, five blanks follow it. The
    // padded width is what gets remembered.
    while (uiText < g_stConsole.uiShownLen && uiLen < CONSOLE_LINE_LEN) {
        szLine[uiLen++] = ' ';
        uiText++;
    }
    WriteAll(g_stConsole.iFd, szLine, uiLen);
    g_stConsole.uiShownLen = uiLen - 1;
    g_stConsole.bShown = true;
    g_stConsole.ulDrawnMs = ulNow;
}

void BreakLocked(void)
{
    // bStopped is not looked at, and bShown is cleared, so a second break in a row writes nothing.
    if (g_stConsole.iFd >= 0 && g_stConsole.bShown) {
        WriteAll(g_stConsole.iFd, "\n", 1);
        g_stConsole.bShown = false;
        g_stConsole.uiShownLen = 0;
    }
}

/* The "wchar:" figure of one /proc/PID/io, 0 when unreadable. */
uint64_t ReadWchar(const char *pszProc, const char *pszPid)
{
    char szPath[96] = {0};
    // The precisions bound the path: 63 + 1 + 23 + 3 characters and the terminator make 91 of the
    // 96 bytes.
    snprintf(szPath, sizeof(szPath), "%.63s/%.23s/io", pszProc, pszPid);
    FILE *pFile = fopen(szPath, "r");
    if (pFile == nullptr) {
        return 0;
    }
    char szLine[128] = {0};
    uint64_t ulBytes = 0;
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        if (strncmp(szLine, "wchar:", 6) == 0) {
            ulBytes = strtoull(szLine + 6, nullptr, 10);
            break;
        }
    }
    fclose(pFile);
    return ulBytes;
}

/* The tool's own applets (the eraser) run as "busybox" and draw their own
 * progress on the terminal: what they write is not the phase's bytes. */
bool IsAppletHost(const char *pszProc, const char *pszPid)
{
    char szPath[96] = {0};
    snprintf(szPath, sizeof(szPath), "%.63s/%.23s/comm", pszProc, pszPid);
    FILE *pFile = fopen(szPath, "r");
    if (pFile == nullptr) {
        return false;
    }
    char szComm[32] = {0};
    // The kernel ends the name in comm with a line end, so the comparison includes it and matches
    // the whole name only.
    bool bApplet = fgets(szComm, sizeof(szComm), pFile) != nullptr && strcmp(szComm, "busybox\n") == 0;
    fclose(pFile);
    return bApplet;
}

}  // namespace

size_t UPDATE_ConsoleFormat(char *pszOut, size_t uiOutLen, const char *pszPhase, int iRate, uint64_t ulDone,
                            uint64_t ulTotal, uint64_t ulElapsedMs)
{
    if (uiOutLen == 0) {
        return 0;
    }
    char szRate[8] = "[   ]";
    if (iRate >= 0 && iRate <= 999) {
        snprintf(szRate, sizeof(szRate), "[%3d%%]", iRate);
    }
    int iLen = snprintf(pszOut, uiOutLen, "%s %s", szRate, pszPhase);
    if (ulDone != 0 || ulTotal != 0) {
        size_t uiAt = (iLen < 0) ? 0 : static_cast<size_t>(iLen);
        if (uiAt < uiOutLen) {
            double dDone = static_cast<double>(ulDone) / CONSOLE_MIB;
            /* The phase's own share: the progress value moves in steps of
             * whole components. */
            unsigned int uiShare =
                (ulTotal != 0) ? static_cast<unsigned int>((ulDone >= ulTotal ? ulTotal : ulDone) * 100u / ulTotal) : 0;
            int iMore = (ulTotal != 0)
                            ? snprintf(pszOut + uiAt, uiOutLen - uiAt, " %.1f/%.1f MiB %u%%", dDone,
                                       static_cast<double>(ulTotal) / CONSOLE_MIB, uiShare)
                            : snprintf(pszOut + uiAt, uiOutLen - uiAt, " %.1f MiB", dDone);
            iLen += (iMore < 0) ? 0 : iMore;
        }
        uiAt = static_cast<size_t>(iLen);
        if (ulElapsedMs >= 500 && uiAt < uiOutLen) {
            double dSpeed = static_cast<double>(ulDone) / CONSOLE_MIB * 1000.0 / static_cast<double>(ulElapsedMs);
            int iMore = snprintf(pszOut + uiAt, uiOutLen - uiAt, " %.1f MiB/s", dSpeed);
            iLen += (iMore < 0) ? 0 : iMore;
        }
    }
    if (iLen < 0) {
        pszOut[0] = '\0';
        return 0;
    }
    return (static_cast<size_t>(iLen) < uiOutLen) ? static_cast<size_t>(iLen) : uiOutLen - 1;
}

// Lists the threads of iPid, reads the child PIDs from each thread's children file and adds up
// their written bytes. A child that has been reaped drops out of the sum, so the result can fall
// between two calls. Entries that cannot be read count as 0.
uint64_t UPDATE_ConsoleChildBytes(const char *pszProc, int iPid)
{
    char szTasks[64] = {0};
    snprintf(szTasks, sizeof(szTasks), "%.40s/%d/task", pszProc, iPid);
    DIR *pDir = opendir(szTasks);
    if (pDir == nullptr) {
        return 0;
    }
    uint64_t ulBytes = 0;
    /* A child belongs to the thread that started it. */
    for (struct dirent *pEnt = readdir(pDir); pEnt != nullptr; pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] == '.') {
            continue;
        }
        char szPath[128] = {0};
        snprintf(szPath, sizeof(szPath), "%.63s/%.31s/children", szTasks, pEnt->d_name);
        FILE *pFile = fopen(szPath, "r");
        if (pFile == nullptr) {
            continue;
        }
        char szPid[24] = {0};
        while (fscanf(pFile, "%23s", szPid) == 1) {
            if (!IsAppletHost(pszProc, szPid)) {
                ulBytes += ReadWchar(pszProc, szPid);
            }
        }
        fclose(pFile);
    }
    closedir(pDir);
    return ulBytes;
}

void UPDATE_ConsoleInit(int iFd)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    // Anything but a terminal is stored as -1, the one value the other calls test for.
    g_stConsole.iFd = (iFd >= 0 && isatty(iFd) == 1) ? iFd : -1;
    g_stConsole.bStopped = false;
}

// The rate stays as it was, and so does the width of the line on screen, so a shorter phase name
// still covers the longer line before it.
void UPDATE_ConsolePhase(const char *pszPhase, uint64_t ulTotal, bool bChildren)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    if (g_stConsole.iFd < 0 || g_stConsole.bStopped) {
        return;
    }
    snprintf(g_stConsole.szPhase, sizeof(g_stConsole.szPhase), "%s", pszPhase);
    g_stConsole.ulTotal = ulTotal;
    g_stConsole.ulDone = 0;
    g_stConsole.bChildren = bChildren;
    g_stConsole.ulStartMs = NowMs();
    Draw(true);
}

void UPDATE_ConsoleBytes(uint64_t ulDone, uint64_t ulTotal)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    g_stConsole.ulDone = ulDone;
    if (ulTotal != 0) {
        g_stConsole.ulTotal = ulTotal;
    }
    /* The end of a phase is always drawn, however soon after the last. */
    Draw(g_stConsole.ulTotal != 0 && ulDone >= g_stConsole.ulTotal);
}

void UPDATE_ConsoleRate(unsigned int uiRate)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    // Publishing the same rate again draws nothing. A new rate is stored even while no line is
    // active, so the first phase can show it.
    if (g_stConsole.iRate == static_cast<int>(uiRate)) {
        return;
    }
    g_stConsole.iRate = static_cast<int>(uiRate);
    Draw(true);
}

void UPDATE_ConsoleTick(void)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    if (!Active()) {
        return;
    }
    if (!g_stConsole.bChildren) {
        return;
    }
    uint64_t ulBytes = UPDATE_ConsoleChildBytes("/proc", static_cast<int>(getpid()));
    // wchar counts everything a child writes, its messages included, so the sum can pass the
    // phase's size; the cap keeps the figure at the total.
    if (g_stConsole.ulTotal != 0 && ulBytes > g_stConsole.ulTotal) {
        ulBytes = g_stConsole.ulTotal;
    }
    /* A writer that ended (a retry starts anew) must not move the figure
     * back; an unchanged figure leaves the terminal to the children. */
    if (ulBytes > g_stConsole.ulDone) {
        g_stConsole.ulDone = ulBytes;
        Draw(true);
    }
}

void UPDATE_ConsoleBreak(void)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    BreakLocked();
}

void UPDATE_ConsoleStop(void)
{
    MutexGuard guard(Lock(&g_ConsoleMutex));
    // The line is ended before the flag is set, so whatever is written next starts on a fresh
    // line. Later phases return early while the flag stands.
    BreakLocked();
    g_stConsole.bStopped = true;
}
