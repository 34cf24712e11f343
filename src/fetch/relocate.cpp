// Copies the running executable to a target path with cp and then executes that copy with the same
// arguments. The comparison with the two known paths ends the cycle: the copy finds itself at the
// target and returns 0 instead of copying again.
#define UPDATE_LOG_MODULE "update_comm"
#include "fetch/relocate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_log.h"

int UPDATE_RelocateSelf(char **argv, const char *pszSelfExe, const char *pszTarget, const char *pszStage2)
{
    char szSelf[64] = {0};
    ssize_t iLen = readlink(pszSelfExe, szSelf, sizeof(szSelf));
    // readlink cuts silently and adds no terminator, so a result of all 64 bytes may be incomplete
    // and is refused; 63 is the longest accepted.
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
    // Only the failure message uses this string; the command itself runs from apszCopy.
    snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szSelf, pszTarget);
    const char *apszCopy[] = {"cp", "-f", szSelf, pszTarget, nullptr};
    int iRet = FUNC_RunCommand(apszCopy, nullptr);
    if (iRet != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }

    // Buffered output would be lost when the process image is replaced.
    fflush(stdout);
    (void)FUNC_Exec(pszTarget, argv);
    UPDATE_LOG("failed to start progress %s \n", pszTarget);
    return -1;
}
