#include "common/func_term.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

const int g_aiEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
#define TERM_SIGNALS (sizeof(g_aiEndSignals) / sizeof(g_aiEndSignals[0]))

struct termios g_stKept;
std::atomic<int> g_iHeldFd{-1};
struct sigaction g_astPrevious[TERM_SIGNALS];
bool g_abInstalled[TERM_SIGNALS];
pthread_once_t g_AtExitOnce = PTHREAD_ONCE_INIT;

void RestoreAtExit(void)
{
    FUNC_TermRestore();
}

void RegisterAtExit(void)
{
    (void)atexit(RestoreAtExit);
}

/* Restores, then lets the signal end the process as it would have: the
 * handler is reset to the default by SA_RESETHAND and the signal, blocked
 * while this runs, is delivered again on return. */
void OnEndSignal(int iSignal)
{
    int iErr = errno;
    FUNC_TermRestore();
    (void)raise(iSignal);
    errno = iErr;
}

}  // namespace

void FUNC_TermRestore(void)
{
    int iFd = g_iHeldFd.load(std::memory_order_acquire);
    if (iFd >= 0) {
        (void)tcsetattr(iFd, TCSANOW, &g_stKept);
    }
}

void FUNC_TermHold(int iFd, const struct termios *pstKept)
{
    pthread_once(&g_AtExitOnce, RegisterAtExit);
    g_stKept = *pstKept;
    g_iHeldFd.store(iFd, std::memory_order_release);

    struct sigaction stAction;
    memset(&stAction, 0, sizeof(stAction));
    stAction.sa_handler = OnEndSignal;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < TERM_SIGNALS; i++) {
        g_abInstalled[i] = false;
        /* A signal the caller ignores or handles stays as it is. */
        if (sigaction(g_aiEndSignals[i], nullptr, &g_astPrevious[i]) != 0 ||
            (g_astPrevious[i].sa_flags & SA_SIGINFO) != 0 || g_astPrevious[i].sa_handler != SIG_DFL) {
            continue;
        }
        g_abInstalled[i] = sigaction(g_aiEndSignals[i], &stAction, nullptr) == 0;
    }
}

void FUNC_TermRelease(void)
{
    for (size_t i = 0; i < TERM_SIGNALS; i++) {
        if (g_abInstalled[i]) {
            (void)sigaction(g_aiEndSignals[i], &g_astPrevious[i], nullptr);
            g_abInstalled[i] = false;
        }
    }
    g_iHeldFd.store(-1, std::memory_order_release);
}
