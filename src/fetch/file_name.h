#ifndef FILE_NAME_H
#define FILE_NAME_H

#include "common/update_option.h"

/* Size of the package's source name and local file buffers. */
#define UPDATE_FILE_NAME_BUF 512

/* The package's name at its source and its path on the device, each in a
 * UPDATE_FILE_NAME_BUF-byte buffer. 0, or -1 when a name does not fit. */
int UPDATE_GetFileName(const UPDATE_OPTION_S *pstOption, char *pszSrcFile, char *pszLocalFile);

#endif
