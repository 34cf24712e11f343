#ifndef NVRAM_H
#define NVRAM_H

#include <cstddef>
#include <cstdint>

#define NVRAM_NAME_LEN 64
#define NVRAM_VALUE_LEN 5120

/* Requests of the nvram device; both take a pointer to an NVRAM_ITEM_S. */
#define NVRAM_IOCTL_STORE 0x40615
#define NVRAM_IOCTL_FETCH 0x40614

/* The record exchanged with the nvram device (a driver interface: 5184 bytes).
 * The value ends at its first NUL or at the end of the field. */
typedef struct {
    char szName[NVRAM_NAME_LEN];
    char szValue[NVRAM_VALUE_LEN];
} NVRAM_ITEM_S;

static_assert(sizeof(NVRAM_ITEM_S) == 5184, "nvram record size is fixed by the driver");

/* Store a filled record / fetch into a zeroed record whose name is set, on
 * the nvram device at pszDevice. 0 on success, -1 on failure. */
int SetNvramValue(const char *pszDevice, NVRAM_ITEM_S *pstItem);
int GetNvramValue(const char *pszDevice, NVRAM_ITEM_S *pstItem);

/* Zeroes the record and fills in the name and, when pszValue is not NULL,
 * the value, copied with the field's bound: a value of 5120 bytes or more is
 * cut at 5120 and then has no NUL. -1 (record zeroed) when the name does not
 * fit with its NUL: a cut name would name another value. */
int UPDATE_FillNvramItem(NVRAM_ITEM_S *pstItem, const char *pszName, const char *pszValue);

/* Length of the record's value: up to its first NUL, at most the field. */
size_t UPDATE_NvramValueLen(const NVRAM_ITEM_S *pstItem);

/* The record of an installation in progress: stored before the first flash
 * write, emptied when the whole update is done. nvram keeps it across a
 * power cut, which the files of /tmp and /var do not. */
#define NVRAM_NAME_IN_PROGRESS "UpdateInProgress"
#define UPDATE_INTERRUPTED_LINE_LEN 2048
/* The stored record into pszOut (cut to uiSize - 1): 0 when one is stored
 * (an emptied one reads as empty), 1 when none was ever stored, -1 when the
 * device fails (logged). */
int UPDATE_GetInProgress(const char *pszDevice, char *pszOut, size_t uiSize);
/* Stores pszRecord ("" empties it): 0, or -1 (reported). */
int UPDATE_SetInProgress(const char *pszDevice, const char *pszRecord);
/* The installation the record names, as one line for a person (no line
 * end): "interrupted installation of PUB (inner INNER, CRC N): run the same
 * package again". 1 with pszLine filled when a record is stored, 0 when none
 * is (never stored, or emptied), -1 when the device cannot be asked or the
 * record is no record (pszLine emptied). */
int UPDATE_ReadInterrupted(const char *pszDevice, char *pszLine, size_t uiSize);
/* The same line from a record's text ("PUB$INNER$CRC"): 1, 0 for an empty
 * one, -1 for one that does not parse. */
int UPDATE_FormatInterrupted(const char *pszRecord, char *pszLine, size_t uiSize);

#endif
