#ifndef INSTALL_H
#define INSTALL_H

#include <cstdint>

#include "common/update_option.h"
#include "custom/custom.h"
#include "install/handover.h"
#include "flash/flash_writer.h"
#include "package/package.h"
#include "package/package_seal.h"

/* Work files and kernel files the engine touches; the process entry passes
 * the board's, tests their own. */
typedef struct {
    const char *pszOemDir;    /* cleared at the start of every request */
    const char *pszRamSelf;   /* a RAM copy that may serve as the applet host */
    const char *pszSelfExe;   /* link to the running executable */
    const char *pszLogoDir;   /* where the boot logo is unpacked */
    const char *pszCustomZip; /* where the customisation archive is unpacked */
    const char *pszProcMtd;   /* the kernel's partition list */
    UPDATE_FLASH_PATHS_S stFlash; /* the writer's probes and applet host */
    const UPDATE_HANDOVER_PATHS_S *pstHandOver;
    const UPDATE_CUSTOM_CTX_S *pstCustom;
    const char *pszFdDir;     /* names the process's own descriptors (/proc/self/fd) */
} UPDATE_INSTALL_PATHS_S;

/* One install request: built by the update job, completed by the engine. */
typedef struct {
    UPDATE_OPTION_S *pstOption;       /* the run's options; UpdateType, ForceFlag are read */
    uint64_t ulFlags;                 /* component bits of the current request (engine) */
    const char *pszName;              /* request name, e.g. "All.bin" (engine) */
    const char *pszPath;              /* the package file */
    const UPDATE_FILE_S *pstFileList; /* loaded sub-image table, owned by the job */
    uint32_t uiFileCount;             /* entries in pstFileList; index through UPDATE_FileEntry */
    const UPDATE_INSTALL_PATHS_S *pstPaths;
    /* The checked copy that images are read from, and their digests for the
     * read-back; NULL: images come from pszPath, nothing is read back. */
    const UPDATE_VERIFIED_S *pstVerified;
    /* Run right before the boot loader write of a request that names the
     * boot loader (the environment's re-seal), after every other image;
     * nonzero stops the request before the write. NULL: nothing. */
    int (*pfBeforeUboot)(void *pCtx);
    void *pBeforeUbootCtx;
} UPDATE_INSTALL_S;

/* 0, or the code of the first request that failed. */
int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall);
/* One request (ulFlags, pszName set): the result of UPDATE_InstallImage. */
int UPDATE_InstallOne(UPDATE_INSTALL_S *pstInstall);
/* Hands the request over or installs its components: 0, -1 when the tool's
 * own path cannot be read, or the status of the step that failed. */
int UPDATE_InstallImage(UPDATE_INSTALL_S *pstInstall, UPDATE_HANDOVER_S *pstHandOver);

/* The forced boot-loader rule: the revision limit of the row that the
 * installed inner version and the package's public version select, or
 * nullptr when no row applies. */
const char *UPDATE_ForceUbootLimit(const char *pszLocalInner, const char *pszImagePub);
/* 1 when the forced boot-loader rule applies to this installation (the
 * versions the validity check recorded, the board's loader revision, which
 * goes to pszRevision, 128 bytes, when given). */
int UPDATE_IsUbootForced(char *pszRevision);
/* 1 when characters 2-3 of the boot loader revision are below the limit. */
int UPDATE_IsRevisionBelow(const char *pszRevision, const char *pszLimit);

/* The success report printed by the main thread after a successful job. */
void UPDATE_ShowResult(const UPDATE_OPTION_S *pstOption);

#endif
