#ifndef UPDATE_CMDLINE_H
#define UPDATE_CMDLINE_H

#include <cstddef>
#include <cstdint>

#include "common/update_option.h"

/* Size of the unrecognised-word text handed to RelocateUpdate. */
#define UPDATE_EXTRA_LEN 512

typedef int (*UPDATE_APPLET_PF)(int argc, char **argv);

/* Entry routine of "update", "flashcp" or "flash_eraseall"; NULL otherwise. */
UPDATE_APPLET_PF UPDATE_FindApplet(const char *pszName);

/* Fills pstOption (zero-filled by the caller) from the command line.
 * pszExtra (UPDATE_EXTRA_LEN bytes, zero-filled) receives the unrecognised
 * words, each followed by a blank. 0, or -1 for unrecognised words or a
 * breach of the count rule. Components are masked with the selected map (none without one). */
/* apszUnknown, when given, receives the unrecognised words themselves (at
 * most uiMax - 1 of them, NULL-terminated), each to be handed on as one
 * argument. */
int UPDATE_ParseOption(int argc, char **argv, UPDATE_OPTION_S *pstOption, char *pszExtra,
                       const char **apszUnknown = nullptr, size_t uiMax = 0);

/* What splits a text into words: a word may hold none of these. */
#define UPDATE_BLANKS " \t\n\v\f\r"
/* Index of the first word (not an option's value) that holds a blank, or 0:
 * such a word would become several words of a second stage. */
int UPDATE_FindBlankWord(int argc, char **argv);

void UPDATE_Usage(void);

/* Mode UPDATE_SHOW_INNER or UPDATE_SHOW_VERSION. */
/* The installed versions, and an installation the record of pszNvram names
 * as interrupted. */
void UPDATE_ShowVersion(int iMode, const char *pszNvram);

/* Appends ".YYMMDD" from pszDate ("%d-%hhu-%hhu") to pszVersion, a 128-byte
 * field; pszScratch is a 10-byte buffer that receives the suffix. */
void UPDATE_AppendBuildDate(const char *pszDate, char *pszScratch, char *pszVersion);

int UPDATE_CheckRemote(const UPDATE_OPTION_S *pstOption);
int UPDATE_CheckIpAddr(const char *pszAddr);

#endif
