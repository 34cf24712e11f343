#ifndef RELOCATE_H
#define RELOCATE_H

#include "common/update_option.h"

/* Replaces the process by a copy of its executable in RAM, same arguments.
 * 0 when already running from the RAM copy or the package's tool; does not
 * return on success; the copy's status or -1 on failure. */
int UPDATE_RelocateSelf(char **argv);

typedef int (*UPDATE_EXEC_PF)(const char *pszPath, char *const apszArgv[]);

/* The same with its paths and the exec given: pszSelfExe is the link to the
 * running executable, pszTarget the RAM copy, pszStage2 the package's tool. */
int UPDATE_RelocateSelfAt(char **argv, const char *pszSelfExe, const char *pszTarget, const char *pszStage2,
                          UPDATE_EXEC_PF pfExec);

/* Hands a command line with unknown words (pszWords, each followed by a
 * blank) to the package's update tool once the package has passed its CRC
 * and signature checks: the tool's exit status or a failure code. The
 * source and the address are checked by the caller. */
int RelocateUpdate(UPDATE_OPTION_S *pstOption, const char *pszWords);

typedef struct {
    const char *pszPubKey; /* its presence switches the signature check on */
    const char *pszTool;   /* where the package's tool is extracted and run */
} UPDATE_RELOCATE_PATHS_S;
int RelocateUpdateAt(UPDATE_OPTION_S *pstOption, const char *pszWords, const UPDATE_RELOCATE_PATHS_S *pstPaths);

#endif
