#include "custom/custom.h"

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/update_log.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#define CFGINFO_TEXT_LEN 256
#define CFGINFO_PATH_LEN 128

void UPDATE_LoadLanguage(const UPDATE_CUSTOM_CTX_S *pstCtx)
{
    uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS] = {0};
    uint8_t ucDefault = LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(pstCtx->pszDevcap, auiSupport, &ucDefault) != 0) {
        return;
    }
    UPDATE_LOG_PRINT("Get xml language default:%u, support:%u,%u,%u,%u.\n", ucDefault, auiSupport[0],
                     auiSupport[1], auiSupport[2], auiSupport[3]);
    char szText[CFGINFO_TEXT_LEN];
    int iLen = UPDATE_FormatCfgInfo(auiSupport, ucDefault, szText, sizeof(szText));
    if (iLen < 0) {
        /* A supported code the table has no name for: keep the stored value
         * rather than name a default the recorder cannot read. */
        UPDATE_LOG_PRINT("Default language(%u) has no name.\n", ucDefault);
        return;
    }
    char szPath[CFGINFO_PATH_LEN] = {0};
    int iPathLen = snprintf(szPath, sizeof(szPath), "%s/cfginfo.txt", pstCtx->pszWorkDir);
    if (iPathLen < 0 || (size_t)iPathLen >= sizeof(szPath)) {
        return;
    }
    /* Made fresh: a file or link someone else left there would let them
     * change the text between this write and the store. */
    int fd = FUNC_CreateFresh(szPath, 0600);
    FILE *fp = (fd >= 0) ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        UPDATE_LOG_PRINT("Failed to open %s.\n", szPath);
        return;
    }
    size_t uiWritten = fwrite(szText, 1, (size_t)iLen, fp);
    if (fclose(fp) != 0 || uiWritten != (size_t)iLen) {
        UPDATE_LOG_PRINT("Failed to write %s.\n", szPath);
    } else {
        long lRet = UPDATE_LoadCfgInfo(pstCtx, szPath);
        if (lRet != 0) {
            UPDATE_LOG_PRINT("Failed to load %s, %ld.\n", szPath, lRet);
        }
    }
    const char *apszRm[] = {"rm", "-f", szPath, nullptr};
    (void)FUNC_RunCommand(apszRm, nullptr);
}
