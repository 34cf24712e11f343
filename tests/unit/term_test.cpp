#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "main/update_job.h"

namespace {

/* How the process that shows the prompt comes to its end. */
enum class End { Exit, Terminate, CtrlC };

int g_iSlave = -1;

void *PromptThread(void *)
{
    int iRet = UPDATE_Confirm(g_iSlave, g_iSlave);
    _exit(iRet == 0 ? 10 : 11);
}

bool WaitRaw(int iFd)
{
    for (int i = 0; i < 500; i++) {
        struct termios st;
        if (tcgetattr(iFd, &st) == 0 && (st.c_lflag & ICANON) == 0) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

/* The prompt runs in a thread of a child process, as in the update job;
 * the child's main thread then ends the process while the prompt waits, as
 * the watch loop does after a stall. */
TEST(TerminalAtTheEnd, RestoredOnEveryWayOut)
{
    struct {
        const char *pszName;
        End eEnd;
        bool bSignaled;
        int iExpect; /* exit code, or signal number */
    } astCases[] = {
        {"process ends while the prompt waits", End::Exit, false, 0},
        {"terminated while the prompt waits", End::Terminate, true, SIGTERM},
        {"Ctrl-C at the prompt", End::CtrlC, false, 11},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        int iMaster = -1;
        int iSlave = -1;
        ASSERT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
        struct termios stBefore;
        ASSERT_EQ(tcgetattr(iSlave, &stBefore), 0);
        ASSERT_NE(stBefore.c_lflag & ICANON, 0u);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20); /* a prompt that never ends fails the case, not the run */
            close(iMaster);
            g_iSlave = iSlave;
            pthread_t tThread;
            if (pthread_create(&tThread, nullptr, PromptThread, nullptr) != 0) {
                _exit(20);
            }
            if (!WaitRaw(iSlave)) {
                _exit(21);
            }
            switch (c.eEnd) {
            case End::Exit:
                exit(0);
            case End::Terminate:
                kill(getpid(), SIGTERM);
                pause();
                _exit(22);
            case End::CtrlC:
                pause();
                _exit(23);
            }
        }
        if (c.eEnd == End::CtrlC) {
            ASSERT_TRUE(WaitRaw(iSlave));
            ASSERT_EQ(write(iMaster, "y\x03", 2), 2);
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        if (c.bSignaled) {
            ASSERT_TRUE(WIFSIGNALED(iStatus)) << iStatus;
            EXPECT_EQ(WTERMSIG(iStatus), c.iExpect);
        } else {
            ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;
            EXPECT_EQ(WEXITSTATUS(iStatus), c.iExpect);
        }
        struct termios stAfter;
        ASSERT_EQ(tcgetattr(iSlave, &stAfter), 0);
        EXPECT_EQ(stAfter.c_lflag, stBefore.c_lflag);
        EXPECT_EQ(stAfter.c_iflag, stBefore.c_iflag);
        EXPECT_EQ(stAfter.c_oflag, stBefore.c_oflag);
        close(iMaster);
        close(iSlave);
    }
}

}  // namespace
