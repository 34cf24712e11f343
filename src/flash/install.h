#ifndef INSTALL_H
#define INSTALL_H

#include <cstdint>

#include "common/update_option.h"
#include "package/package.h"

/* One install request: built by the update job, completed by the engine. */
typedef struct {
    UPDATE_OPTION_S *pstOption;       /* the run's options; UpdateType, ForceFlag are read */
    uint64_t ulFlags;                 /* component bits of the current request (engine) */
    const char *pszName;              /* request name, e.g. "All.bin" (engine) */
    const char *pszPath;              /* the package file */
    const UPDATE_FILE_S *pstFileList; /* loaded sub-image table, owned by the job */
    uint32_t uiFileCount;             /* entries in pstFileList; index through UPDATE_FileEntry */
} UPDATE_INSTALL_S;

/* 0, or the code of the first request that failed. */
int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall);

/* The success report printed by the main thread after a successful job. */
void UPDATE_ShowResult(const UPDATE_OPTION_S *pstOption);
/* Same with the board's component mask given, for callers without a map. */
void UPDATE_ShowResultMask(const UPDATE_OPTION_S *pstOption, uint64_t ulMask);

#endif
