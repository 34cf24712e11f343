#ifndef VER_CMP_H
#define VER_CMP_H

#define VER_VALUE_LEN 9
#define VER_TYPE_LEN_MAX 6

/* 1 image ranks above board, 0 equal or a text invalid, -1 below, other type,
 * or a text missing. */
int VER_Compare(const char *pszImageVersion, const char *pszBoardVersion);

/* pszValue: at least 10 bytes, pszType: at least 7. 1 valid, 0 invalid. */
int VER_Parse(const char *pszText, char *pszValue, char *pszType, int *piC, int *piLongForm);
/* A C segment ("C" + 3 type + 2 value characters) at pszText: the type
 * characters go to pszType[0..2], the value characters to pszValue[0..1].
 * 1 when pszText starts a C segment, 0 otherwise. */
int VER_ParseTail(const char *pszText, char *pszValue, char *pszType);

#endif
