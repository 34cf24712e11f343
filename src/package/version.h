#ifndef VERSION_H
#define VERSION_H

/* Version texts are 128-byte fields; build date and time at least 11 and 9. */
#define UPDATE_VERSION_TEXT_LEN 128

/* Reads the installed version file (the board's version file, or its
 * alternative). 0, or -1 when no version file can be opened. */
int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszNewVersion, char *pszInnerVersion,
                             char *pszBuildDate, char *pszBuildTime);
/* First line of the board's kernel files; 0, or -1 with "Unknown" stored. */
int UPDATE_GetBoardType(char *pszBoardType);
int UPDATE_GetUbootVersion(char *pszUbootVersion);

#endif
