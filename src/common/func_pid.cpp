#include "common/func_exec.h"

#include "common/func_guard.h"
#include "common/func_io.h"
#include "common/update_escape.h"
#include "common/update_log.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

#define PID_LINE_SIZE 500

using FileGuard = FUNC_Guard<FILE *, nullptr, &fclose>;

/* Only an absolute path of plain characters is taken for the result file,
 * which the tool creates and removes. */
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

}  // namespace

int FUNC_CountPid(const char *pszName, const char *pszResultPath)
{
    if (pszName == nullptr || !IsPlainPath(pszResultPath)) {
        return -1;
    }

    /* The redirection truncates root's own fresh file, never one someone
     * else made or linked at the name. */
    int fd = FUNC_CreateFresh(pszResultPath, 0600);
    if (fd < 0) {
        UPDATE_LOG("fgets psResult file failed");
        return -1;
    }
    close(fd);
    const char *apszPidof[] = {"pidof", pszName, nullptr};
    FUNC_REDIRECT_S stRedirect = {pszResultPath, 0, nullptr, 0, nullptr};
    (void)FUNC_RunCommand(apszPidof, &stRedirect);

    /* Read in place: a result file that is missing reads as an empty one,
     * as it would through cat. */
    char szLine[PID_LINE_SIZE] = {0};
    {
        FileGuard stFile(fopen(pszResultPath, "re"));
        if (stFile.Get() == nullptr || fgets(szLine, sizeof(szLine), stFile.Get()) == nullptr) {
            UPDATE_LOG("fgets psResult file failed");
            return -1;
        }
    }

    szLine[strcspn(szLine, "\r\n")] = '\0';
    int iCount = (szLine[0] != '\0') ? 1 : 0;
    for (const char *pc = szLine; *pc != '\0'; pc++) {
        if (*pc == ' ') {
            iCount++;
        }
    }

    char szName[4 * 64];
    UPDATE_LOG("Runing %s count is: %d\n", UPDATE_EscapeTo(pszName, szName, sizeof(szName)), iCount);
    (void)unlink(pszResultPath);
    return iCount;
}
