#ifndef DELEGATE_H
#define DELEGATE_H

#include "common/update_option.h"
#include "package/package_checked.h"

typedef struct {
    UPDATE_PACKAGE_PATHS_S stPackage; /* how the package is fetched and checked */
    const char *pszTool;              /* where the package's tool is extracted and run */
} UPDATE_RELOCATE_PATHS_S;

/* Hands a command line with unknown words (apszWords, NULL-terminated, each
 * handed on as one argument) to the package's update tool once the package
 * has passed its CRC and signature checks: the tool's exit status or a
 * failure code. The source and the address are checked by the caller. */
[[nodiscard]]
int RelocateUpdate(UPDATE_OPTION_S *pstOption, const char *const apszWords[], const UPDATE_RELOCATE_PATHS_S *pstPaths);

#endif
