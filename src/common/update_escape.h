#ifndef UPDATE_ESCAPE_H
#define UPDATE_ESCAPE_H

#include <cstddef>

/* Room for the longest outside text the tool logs (the compatibility list,
 * 1279 characters) with every character escaped. */
#define UPDATE_ESCAPE_LEN (4 * 1280 + 1)

typedef struct {
    char szText[UPDATE_ESCAPE_LEN];
} UPDATE_ESCAPED_S;

/* A value from outside (command line, package, server) made fit for one log
 * line: control characters, DEL and bytes above 0x7E become \n, \r, \t or
 * \xHH, and the backslash itself \\, so nothing it holds can end a line or
 * start one that looks like the tool's own. A text that does not fit is cut
 * at a whole escape. Returns pstOut->szText; a null text gives "(null)". */
const char *UPDATE_Escape(const char *pszText, UPDATE_ESCAPED_S *pstOut);

/* The same into a caller's buffer of uiOutLen bytes (at least 1). */
const char *UPDATE_EscapeTo(const char *pszText, char *pszOut, size_t uiOutLen);

#endif
