#ifndef SINGLE_H
#define SINGLE_H

#include <cstdint>

#include "common/update_option.h"

/* Writes one bare image file to one partition (-debug); a fetched image
 * lands in pszTmpDir, the writer runs its applets from pszAppletHost and
 * writes NAND with pszNandwrite. 0 on success; -1 when no supported component is
 * requested, the download failed three times or the image cannot be read;
 * otherwise the writer's result. */
[[nodiscard]]
int UPDATE_UpdateSingle(const UPDATE_OPTION_S *pstOption, const char *pszTmpDir, const char *pszAppletHost,
                        const char *pszNandwrite);

#endif
