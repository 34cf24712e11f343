#define UPDATE_LOG_MODULE "update_comm"
#include "fetch/relocate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/update_log.h"

int UPDATE_RelocateSelf(char **argv, const char *pszSelfExe, const char *pszTarget, const char *pszStage2,
                        const char *pszFdDir)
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

    /* The copy is made fresh and written through its descriptor: a file or
     * link someone else left at the name is never written or run. */
    char szCmd[256] = {0};
    snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szSelf, pszTarget);
    char szInto[64] = {0};
    int iRet;
    {
        FdGuard stCopy(FUNC_CreateFresh(pszTarget, 0700));
        if (stCopy.Get() < 0) {
            UPDATE_LOG("cannot create %s: %s\n", pszTarget, strerror(-stCopy.Get()));
            return -1;
        }
        if (FUNC_FdPath(pszFdDir, stCopy.Get(), szInto, sizeof(szInto)) != 0) {
            return -1;
        }
        const char *apszCopy[] = {"cp", "-f", szSelf, szInto, nullptr};
        iRet = FUNC_RunCommand(apszCopy, nullptr);
    }
    /* Closed before the exec, which refuses a file open for writing. */
    if (iRet != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }

    fflush(stdout);
    (void)FUNC_Exec(pszTarget, argv);
    UPDATE_LOG("failed to start progress %s \n", pszTarget);
    return -1;
}
