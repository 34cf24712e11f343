#include "fetch/file_name.h"

#include <cstdio>
#include <cstring>

#include "common/update_paths.h"
#include "fetch/source.h"

int UPDATE_GetFileName(const UPDATE_OPTION_S *pstOption, char *pszSrcFile, char *pszLocalFile)
{
    memset(pszSrcFile, 0, UPDATE_FILE_NAME_BUF);
    memset(pszLocalFile, 0, UPDATE_FILE_NAME_BUF);
    const UPDATE_SOURCE_S *pstSource = UPDATE_FindSource(pstOption->TransType);
    const bool bRemote = pstSource != nullptr && pstSource->bIntoTmp;
    int iLen = 0;
    if (pstOption->PathFlag == 1) {
        iLen = snprintf(pszSrcFile, UPDATE_FILE_NAME_BUF, "%s/%s", pstOption->path, UPDATE_PACKAGE_NAME);
        if (bRemote) {
            snprintf(pszLocalFile, UPDATE_FILE_NAME_BUF, "%s", UPDATE_PATH_PACKAGE);
        } else {
            snprintf(pszLocalFile, UPDATE_FILE_NAME_BUF, "%s", pszSrcFile);
        }
    } else if (pstOption->TransType == TRANS_TYPE_CLOUD) {
        snprintf(pszSrcFile, UPDATE_FILE_NAME_BUF, "%s", UPDATE_PATH_PACKAGE);
        snprintf(pszLocalFile, UPDATE_FILE_NAME_BUF, "%s", UPDATE_PATH_PACKAGE);
    } else {
        snprintf(pszSrcFile, UPDATE_FILE_NAME_BUF, "%s", UPDATE_PACKAGE_NAME);
        snprintf(pszLocalFile, UPDATE_FILE_NAME_BUF, "%s", UPDATE_PATH_PACKAGE);
    }
    /* A cut name would name another file. */
    if (iLen < 0 || iLen >= UPDATE_FILE_NAME_BUF) {
        memset(pszSrcFile, 0, UPDATE_FILE_NAME_BUF);
        memset(pszLocalFile, 0, UPDATE_FILE_NAME_BUF);
        return -1;
    }
    return 0;
}
