#include "common/func_exec.h"

#include "common/func_guard.h"
#include "common/update_log.h"
#include "common/update_paths.h"

#include <cstdio>
#include <cstring>

namespace {

#define PID_LINE_SIZE 500
#define PID_CMD_SIZE 512

/* The result path goes into shell command lines below, so only an absolute
 * path of plain characters is accepted. */
int IsPlainPath(const char *pszPath)
{
    if (pszPath == nullptr || pszPath[0] != '/') {
        return 0;
    }
    for (const char *pc = pszPath; *pc != '\0'; pc++) {
        char c = *pc;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-')) {
            return 0;
        }
    }
    return 1;
}

using PipeGuard = FUNC_Guard<FILE *, nullptr, &pclose>;

}  // namespace

int FUNC_CountPidAt(const char *pszName, const char *pszResultPath)
{
    if (pszName == nullptr || !IsPlainPath(pszResultPath)) {
        return -1;
    }

    const char *apszPidof[] = {"pidof", pszName, nullptr};
    FUNC_REDIRECT_S stRedirect = {pszResultPath, 0, nullptr, 0};
    (void)FUNC_RunCommand(apszPidof, &stRedirect);

    char szCmd[PID_CMD_SIZE] = {0};
    int iLen = snprintf(szCmd, sizeof(szCmd), "cat %s", pszResultPath);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szCmd)) {
        UPDATE_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    PipeGuard pipe(popen(szCmd, "r"));
    if (pipe.Get() == nullptr) {
        UPDATE_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }

    char szLine[PID_LINE_SIZE] = {0};
    if (fgets(szLine, sizeof(szLine), pipe.Get()) == nullptr) {
        UPDATE_LOG("fgets psResult file failed");
        return -1;
    }
    pipe.Reset();

    szLine[strcspn(szLine, "\r\n")] = '\0';
    int iCount = (szLine[0] != '\0') ? 1 : 0;
    for (const char *pc = szLine; *pc != '\0'; pc++) {
        if (*pc == ' ') {
            iCount++;
        }
    }

    UPDATE_LOG("Runing %s count is: %d\n", pszName, iCount);
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pszResultPath);
    (void)FUNC_System(szCmd);
    return iCount;
}

int FUNC_CountPid(const char *pszName)
{
    return FUNC_CountPidAt(pszName, UPDATE_PATH_PS_RESULT);
}
