#ifndef UPDATE_JOB_H
#define UPDATE_JOB_H

#include <cstddef>

#include "common/update_option.h"
#include "package/package_checked.h"

/* How the board fetches and checks its package (job and delegation alike). */
extern const UPDATE_PACKAGE_PATHS_S g_stBoardPackage;

/* Body of the worker thread; publishes its outcome through the progress
 * state only. The argument is the run's UPDATE_OPTION_S. */
void *UPDATE_LoadUpdate(void *pOption);

/* Asks on the terminal iFdIn (the prompt and echo on iFdOut) before a boot
 * loader update: 0 for "yes" or "y", -1 otherwise (also when iFdIn is not a
 * terminal or ends). */
int UPDATE_Confirm(int iFdIn, int iFdOut);

/* One answer from iFdIn, echoed on iFdOut, into a buffer of uiBufLen bytes
 * (at most uiBufLen - 1 characters). 0 at carriage return, -1 when the input
 * ends or fails. */
int UPDATE_ReadLine(int iFdIn, int iFdOut, char *pszBuffer, size_t uiBufLen);

/* Rewrites the record of the last full update at pszPath: the two version
 * lines, then the output of date. 0, or -1 when the file cannot be opened. */
[[nodiscard]] int UPDATE_WriteRecord(const char *pszPath, const char *pszPrevInner, const char *pszNewInner);

#endif
