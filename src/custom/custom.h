#ifndef CUSTOM_H
#define CUSTOM_H

#include <cstdint>

#include "env/nvram.h"

/* Where the customisation steps work and what they store through: the
 * process entry passes the board's, tests their own directories and nvram. */
typedef struct {
    const char *pszWorkDir;  /* unpack target (its "oem" subdirectory holds the
                                items); md5, read-back and flash_tool files */
    const char *pszProcEnv;  /* the board's environment listing */
    const char *pszProcMtd;  /* the flash partition listing */
    const char *pszDevcap;   /* the device capability file */
    const char *pszNvram;    /* the nvram device the values are stored on */
    int (*pfSetNvram)(const char *pszDevice, NVRAM_ITEM_S *pstItem);
    int (*pfGetNvram)(const char *pszDevice, NVRAM_ITEM_S *pstItem);
} UPDATE_CUSTOM_CTX_S;

/* Applies the OEM customisation archive at pszPath: its oem entries are
 * unpacked into a fresh directory, compared with the listing and moved to
 * "<work dir>/oem". Nonzero when it cannot or must not be unpacked (the unpack
 * command's status, or -1 for an archive the check refuses or whose unpacked
 * tree differs from its listing), otherwise 0. */
int UPDATE_LoadCustom(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath);

/* Carries the device's language settings into "CfgInfo"; reports only
 * through its messages. */
void UPDATE_LoadLanguage(const UPDATE_CUSTOM_CTX_S *pstCtx);

/* The single items, 0 on success. */
int UPDATE_LoadManuInfo(const UPDATE_CUSTOM_CTX_S *pstCtx);
int UPDATE_AdaptManuInfo(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszSrc, const char *pszDst);
int UPDATE_LoadCfgInfo(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath);
int UPDATE_LoadBootLogoFile(const UPDATE_CUSTOM_CTX_S *pstCtx);
int UPDATE_LoadPreviewLogoFile(const UPDATE_CUSTOM_CTX_S *pstCtx);
int UPDATE_LoadWebLogoFile(const UPDATE_CUSTOM_CTX_S *pstCtx);

/* Stores the text file as nvram value pszName ("CfgInfo" or "ManuInfo") and
 * verifies the read-back copy by MD5: 0, or -1. */
int UPDATE_SaveInfoToNvram(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszPath, const char *pszName);
/* Fetches value pszName into the read-back copy "<work dir>/<name>.txt". */
int UPDATE_ReadInfoFromNvram(const UPDATE_CUSTOM_CTX_S *pstCtx, const char *pszName);
/* md5sum's output line for pszPath into pszOut: 0 or md5sum's status. */
int UPDATE_Md5sumFile(const char *pszPath, const char *pszOut);

/* Lists the zip archive's entries from its central directory and refuses it
 * (-1, reason logged) when unpacking could create or change anything outside
 * the unpack directory or make a link that points out of its "oem" directory
 * (absolute names, ".." components, such links, entries below a link), or
 * when two readers could read it differently (a second end record, a
 * comment, bytes no listed record covers, sizes or flags that differ between
 * local record, data descriptor and directory, names not in plain form,
 * duplicates). 0 when every entry is fine. */
[[nodiscard]] int UPDATE_CheckCustomArchive(const char *pszArchive);

/* Compares what was unpacked into pszDir with the archive's listing and takes
 * setuid, setgid and sticky bits off: 0 when pszDir holds exactly the
 * archive's oem entries (kind, size, link target), else -1 (logged). */
[[nodiscard]] int UPDATE_VerifyCustomTree(const char *pszArchive, const char *pszDir);

/* ---- languages ---- */

#define LANGUAGE_NAME_LEN 20
#define LANGUAGE_TABLE_SIZE 128
#define LANGUAGE_SUPPORT_WORDS 4
#define LANGUAGE_NONE 255

typedef struct {
    uint32_t uiCode;
    char szName[LANGUAGE_NAME_LEN];
} LANGUAGE_NAME_S;

extern const LANGUAGE_NAME_S g_astLanguageName[LANGUAGE_TABLE_SIZE];

/* Reads the supported set and the current language from the capability
 * file; 0, or -1 with neither out-parameter written. */
int UPDATE_GetXmlLanguage(const char *pszDevcap, uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS],
                          uint8_t *pucDefault);
/* The table name of the code's low 8 bits, or NULL when no row has it. */
const char *UPDATE_GetLanguageName(uint32_t uiCode);
int UPDATE_IsLanguageSupported(const uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS], uint32_t uiCode);
int UPDATE_IsAllZero(const uint32_t *puiWords, uint32_t uiCount);

/* The five-line configuration text ("\r\n" line ends) into pszBuf; its
 * length, or -1 when it does not fit or the code has no name. */
int UPDATE_FormatCfgInfo(const uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS], uint8_t ucDefault,
                         char *pszBuf, unsigned int uiSize);

#endif
