#ifndef VERSION_H
#define VERSION_H

#include <cstddef>
#include <cstdint>

#include "package/package.h"

/* Version texts are 128-byte fields; build date and time at least 11 and 9. */
#define UPDATE_VERSION_TEXT_LEN 128

/* Reads the installed version file (the board's version file, or its
 * alternative). 0, or -1 when no version file can be opened. */
int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszNewVersion, char *pszInnerVersion,
                             char *pszBuildDate, char *pszBuildTime);
/* First line of the board's kernel files; 0, or -1 with "Unknown" stored. */
int UPDATE_GetBoardType(char *pszBoardType);
int UPDATE_GetUbootVersion(char *pszUbootVersion);

/* Where a read of the version file puts its values; any may be NULL, and a
 * value the file lacks leaves its text as it was. */
typedef struct {
    char *pszPub;       /* UPDATE_VERSION_TEXT_LEN bytes, as the next two */
    char *pszNew;
    char *pszInner;
    char *pszBuildDate; /* 11 bytes */
    char *pszBuildTime; /* 9 bytes */
} UPDATE_VERSION_TEXTS_S;

/* Work forms with explicit paths. pszPath is used when it exists, otherwise
 * pszAltPath (which may be NULL). */
int UPDATE_ReadVersionFile(const char *pszPath, const char *pszAltPath, const UPDATE_VERSION_TEXTS_S *pstOut);
/* First line printed by "cat pszFile" (run without a shell), without its
 * last character, at most 127 characters into a 128-byte buffer. */
int UPDATE_ReadKernelLine(const char *pszFile, char *pszLine);

/* Installed versions and the package's public version, written once by the
 * validity check and read by later steps of the same thread. */
typedef struct {
    char LocalPubVersion[129];
    char LocalNewVersion[129];
    char LocalInnerVersion[129];
    char ImagePubVersion[128];
} UPDATE_VERSION_S;

extern UPDATE_VERSION_S g_stUpdateVersion;

/* What the version and board check reads besides the package's head. */
typedef struct {
    const char *pszVersionPath;    /* the installed version file */
    const char *pszVersionAltPath; /* its alternative, or NULL */
    const char *pszBoardTypePath;  /* the board type's kernel file */
    uint16_t usForceFlag;
    uint16_t usCheckFlag;
    uint16_t usUpdateType;
    /* The record of an installation that began and did not end (NULL when
     * there is none): when it names this very package, the installed
     * version may equal the package's, since a cut installation may
     * already have written the partition that carries the version file. */
    const char *pszInProgress;
} UPDATE_VALID_REQUEST_S;

/* 0 when the package may go on, UPDATE_ERR_NOT_NEWER (version file unreadable
 * or package not newer), UPDATE_ERR_BOARD (board not compatible). szHead is split in place; *puCrcNum
 * receives the head's CRC. */
[[nodiscard]]
int UPDATE_CheckUpdateValid(const UPDATE_VALID_REQUEST_S *pstRequest, char *szHead, char *szCompatList,
                            uint32_t *puCrcNum);

/* The record of an installation in progress names the package by its public
 * and inner version (each cut to 127 characters) and its CRC:
 * "PUB$INNER$CRC". 0, or -1 when it does not fit uiSize (pszOut emptied). */
#define UPDATE_IN_PROGRESS_LEN 288
int UPDATE_FormatInProgress(const char *pszPub, const char *pszInner, uint32_t uiCrc, char *pszOut, size_t uiSize);
/* The version rule: 1 when the package (public version pszImagePub,
 * identified by pszThis as UPDATE_FormatInProgress makes it) may replace the
 * installed pszLocalPub: it ranks above it, or it is the same version and
 * pszInProgress names this package. */
[[nodiscard]]
int UPDATE_IsVersionAccepted(const char *pszImagePub, const char *pszLocalPub, const char *pszThis,
                             const char *pszInProgress);

/* Head text fields as the validity check splits them (szHead left intact). */
typedef struct {
    char szInner[UPDATE_HEAD_INNER_LEN + 1];
    char szTag[UPDATE_HEAD_TAG_LEN + 1];
    char szPub[UPDATE_HEAD_PUB_LEN + 1];
    char szCrc[UPDATE_HEAD_CRC_LEN + 1];
    uint32_t uiCrc;
} UPDATE_HEAD_FIELDS_S;
void UPDATE_ParseHead(const char *szHead, UPDATE_HEAD_FIELDS_S *pstFields);

/* A '$'-separated list (head text, compatibility list): the first uiMax
 * characters of pszText up to its first NUL. Every '$' ends one item, so
 * "A$$B" yields A, an empty item and B, and an empty text one empty item. */
typedef struct {
    const char *pszText;
    size_t uiLen;
    size_t uiPos;
} UPDATE_LIST_S;
void UPDATE_ListStart(UPDATE_LIST_S *pstList, const char *pszText, size_t uiMax);
/* The next item, not terminated: 1, or 0 after the last. */
int UPDATE_ListNext(UPDATE_LIST_S *pstList, const char **ppszItem, size_t *puiLen);

/* Devices consult this many board names of a compatibility list, and of
 * each name this many characters. */
#define UPDATE_COMPAT_NAMES_MAX 64
#define UPDATE_COMPAT_NAME_LEN 19

/* 0 when pszBoardType is among the first 64 names (19 characters each) of
 * the '$'-separated list, -1 when not. Splits the list in place. */
[[nodiscard]] int UPDATE_CheckBoardType(char *szCompatList, const char *pszBoardType);

#endif
