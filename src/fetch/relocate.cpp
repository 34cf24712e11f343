#define UPDATE_LOG_MODULE "update_comm"
#include "fetch/relocate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_log.h"
#include "common/update_paths.h"

namespace {

int RealExec(const char *pszPath, char *const apszArgv[])
{
    return execv(pszPath, apszArgv);
}

}  // namespace

int UPDATE_RelocateSelfAt(char **argv, const char *pszSelfExe, const char *pszTarget, const char *pszStage2,
                          UPDATE_EXEC_PF pfExec)
{
    char szSelf[64] = {0};
    ssize_t iLen = readlink(pszSelfExe, szSelf, sizeof(szSelf));
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szSelf)) {
        int iErr = (iLen < 0) ? errno : ENAMETOOLONG;
        UPDATE_LOG_PRINT("read update link failed, error: %s\n", strerror(iErr));
        return -1;
    }
    szSelf[iLen] = '\0';
    if (strcmp(szSelf, pszTarget) == 0 || strcmp(szSelf, pszStage2) == 0) {
        return 0;
    }

    /* The path is one argument of its own: no shell sees it. */
    char szCmd[256] = {0};
    snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szSelf, pszTarget);
    const char *apszCopy[] = {"cp", "-f", szSelf, pszTarget, nullptr};
    int iRet = FUNC_RunCommand(apszCopy, nullptr);
    if (iRet != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }

    fflush(stdout);
    (void)pfExec(pszTarget, argv);
    UPDATE_LOG("failed to start progress %s \n", pszTarget);
    return -1;
}

int UPDATE_RelocateSelf(char **argv)
{
    return UPDATE_RelocateSelfAt(argv, UPDATE_PATH_SELF_EXE, UPDATE_PATH_MEMUPDATE, UPDATE_PATH_STAGE2, RealExec);
}

/* Delegation needs the package reader and the hand-over, which this build
 * does not carry: it fails, never pretending. The main routine has already
 * checked the source and the address. */
int RelocateUpdate(UPDATE_OPTION_S *pstOption, const char *pszWords)
{
    (void)pstOption;
    (void)pszWords;
    UPDATE_LOG_PRINT("unrecognised words: handing them to the package's update tool is not available in this "
                     "build\n");
    return -1;
}
