#include <gtest/gtest.h>

#include <cerrno>

#include "common/func_exec.h"
#include "common/update_log.h"

namespace {

/* For the whole test binary: the flush, the signals of a reboot and a
 * replaced process image never reach the host, whatever a test forgets. Tests base their own tables on
 * this one (FUNC_GetRunner); programs and pauses stay real. */
void NoSync(void) {}

int RefuseKill(pid_t pid, int iSignal)
{
    ADD_FAILURE() << "kill(" << pid << ", " << iSignal << ") reached the runner table";
    errno = EPERM;
    return -1;
}

int RefuseExec(const char *pszPath, char *const[])
{
    ADD_FAILURE() << "exec of " << pszPath << " reached the runner table";
    errno = EPERM;
    return -1;
}

FUNC_RUNNER_S g_stGuard;

/* Each test starts as a fresh run would, standard output's line closed:
 * what an earlier test printed does not shape its captured output. */
class FreshLine : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { UPDATE_LogEndLine(); }
};

class RunnerGuardEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_stGuard = *FUNC_RealRunner();
        g_stGuard.pfSync = NoSync;
        g_stGuard.pfKill = RefuseKill;
        g_stGuard.pfExec = RefuseExec;
        FUNC_SetRunner(&g_stGuard);
        ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLine);
    }
};

::testing::Environment *const g_pEnv = ::testing::AddGlobalTestEnvironment(new RunnerGuardEnv);

}  // namespace
