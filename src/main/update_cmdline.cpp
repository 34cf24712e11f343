#include "main/update_cmdline.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/update_escape.h"
#include "common/update_log.h"
#include "env/nvram.h"
#include "flash/applets.h"
#include "fetch/source.h"
#include "flash/partition_map.h"
#include "install/component.h"
#include "main/update_main.h"
#include "package/version.h"
#include "update_config.h"

namespace {

typedef struct {
    const char *pszName;
    UPDATE_APPLET_PF pfEntry;
} UPDATE_APPLET_S;

// Names match whole and with case. "update" leads back to UPDATE_Main, so "update update all" runs
// it again with the arguments moved up by one.
const UPDATE_APPLET_S g_astApplet[] = {
    {"update", UPDATE_Main},
    {"flashcp", FLASH_FlashcpMain},
    {"flash_eraseall", FLASH_EraseAllMain},
};

/* One option word of the command line, with its spellings. Setting a field
 * stores a fixed number; a word with a value field takes the next word as
 * its value. A first word with a count rule bounds the argument count
 * (program name included). */
#define OPTION_SPELLINGS 3
// Sized for "-local", which sets three fields; raise it before giving a word a fourth.
#define OPTION_SETS 3

typedef struct {
    // Slots a table row leaves out are value-initialised to a null member pointer, which is
    // distinct from a pointer to the structure's first field.
    uint16_t UPDATE_OPTION_S::*pusField; /* nullptr ends the list */
    uint16_t usValue;
} UPDATE_OPTION_SET_S;

enum {
    OPTION_INFO = 0x1u,    /* an information screen: no first-stage bit */
    OPTION_LOOP = 0x2u,    /* second stage: no first-stage bit */
    OPTION_FOREIGN = 0x4u, /* counted when first, then handed on unrecognised */
};

// The table fills these members by position, and VALUE, NO_VALUE and NO_COUNT each supply two
// neighbouring members, so the order here and in the macros must change together.
typedef struct {
    const char *apszWord[OPTION_SPELLINGS];
    UPDATE_OPTION_SET_S astSet[OPTION_SETS];
    // Means something only when uiValueSize is not 0, because offset 0 is also a valid field
    // position.
    size_t uiValueOffset; /* the value's character field */
    size_t uiValueSize;   /* 0: the word takes no value */
    unsigned int uiFlags;
    // Compared with argc only when the word is argv[1]. "update -tftp HOST all" has argc 4, the
    // least that "-tftp" accepts there.
    int iMinArgc; /* 0: no count rule */
    int iMaxArgc;
} UPDATE_OPTION_WORD_S;

#define SET(field, value) {&UPDATE_OPTION_S::field, value}
#define VALUE(field) offsetof(UPDATE_OPTION_S, field), sizeof(UPDATE_OPTION_S::field)
#define NO_VALUE 0, 0
#define NO_COUNT 0, 0

// Words act in command line order and a later one overwrites an earlier one: "-reboot -wait" ends
// with RebootFlag 0. The information words also clear the component bits gathered before them.
const UPDATE_OPTION_WORD_S g_astOptionWord[] = {
    {{"-version", "-ver", "-v"}, {SET(UpdateType, 0), SET(ShowType, UPDATE_SHOW_VERSION)}, NO_VALUE, OPTION_INFO,
     NO_COUNT},
    {{"-i", "-innerversion"}, {SET(UpdateType, 0), SET(ShowType, UPDATE_SHOW_INNER)}, NO_VALUE, OPTION_INFO,
     NO_COUNT},
    {{"-d", "-debug"}, {SET(DebugFlag, 1)}, NO_VALUE, 0, NO_COUNT},
    {{"-help", "-h"}, {SET(UpdateType, 0), SET(ShowType, UPDATE_SHOW_USAGE)}, NO_VALUE, OPTION_INFO, NO_COUNT},
    {{"-tftp"}, {SET(TransType, TRANS_TYPE_TFTP)}, VALUE(remote), 0, 4, 10},
    {{"-ftp"}, {SET(TransType, TRANS_TYPE_FTP)}, VALUE(remote), 0, 4, 14},
    {{"-local"}, {SET(TransType, TRANS_TYPE_LOCAL), SET(RebootFlag, 1), SET(PathFlag, 1)}, VALUE(path), 0, 3,
     INT_MAX},
    {{"-skyfetch"}, {SET(TransType, TRANS_TYPE_CLOUD)}, VALUE(url), 0, 4, 10},
    {{"-check", "-c"}, {SET(CheckFlag, 1)}, NO_VALUE, 0, NO_COUNT},
    {{"-reboot", "-r"}, {SET(RebootFlag, 1)}, NO_VALUE, 0, NO_COUNT},
    {{"-wait", "-w"}, {SET(RebootFlag, 0)}, NO_VALUE, 0, NO_COUNT},
    {{"-force", "-f"}, {SET(ForceFlag, 1)}, NO_VALUE, 0, NO_COUNT},
    {{"-path", "-P"}, {SET(PathFlag, 1)}, VALUE(path), 0, NO_COUNT},
    {{"-loop"}, {}, NO_VALUE, OPTION_LOOP, NO_COUNT},
    {{"-u", "-username"}, {}, VALUE(user), 0, NO_COUNT},
    {{"-p", "-password"}, {}, VALUE(password), 0, NO_COUNT},
    /* accepted for old callers, no effect */
    {{"0", "1"}, {}, NO_VALUE, 0, NO_COUNT},
    {{"-web"}, {}, NO_VALUE, OPTION_FOREIGN, 3, INT_MAX},
    {{"-fix"}, {}, NO_VALUE, OPTION_FOREIGN, 3, 3},
};

#undef SET
#undef VALUE
#undef NO_VALUE
#undef NO_COUNT

// Returns a pointer into the static table, or nullptr for an unknown word. Only exact spellings
// match.
const UPDATE_OPTION_WORD_S *FindOptionWord(const char *pszWord)
{
    for (const UPDATE_OPTION_WORD_S &stOpt : g_astOptionWord) {
        for (const char *pszSpelling : stOpt.apszWord) {
            // Rows with fewer than three spellings hold nullptr in the rest, which strcmp must not
            // be given.
            if (pszSpelling != nullptr && strcmp(pszWord, pszSpelling) == 0) {
                return &stOpt;
            }
        }
    }
    return nullptr;
}

/* The component bits a word asks for, 0 for a word that names none. */
uint64_t ComponentBits(const char *pszWord)
{
    if (strcmp(pszWord, COMPONENT_ALL_WORD) == 0) {
        return UPDATE_TYPE_ALL;
    }
    const UPDATE_COMPONENT_S *pstComp = UPDATE_FindComponentWord(pszWord);
    return (pstComp != nullptr) ? pstComp->ulBit : 0;
}

/* Copies at most iSize - 1 characters; the field stays NUL-terminated. */
void CopyField(char *pszField, size_t iSize, const char *pszValue)
{
    // iSize must be at least 1, or iSize - 1 wraps round. A longer value is shortened: "abcdef" in
    // a 4-byte field becomes "abc".
    size_t iLen = strnlen(pszValue, iSize - 1);
    memcpy(pszField, pszValue, iLen);
    pszField[iLen] = '\0';
}

/* The words handed on, as text and one by one. */
typedef struct {
    char *pszExtra;
    const char **apszUnknown;
    size_t uiMax;
    size_t uiCount;
} UPDATE_EXTRA_S;

/* A word that does not fit whole is left out rather than cut, so the text
 * never carries a word the user did not type; the list keeps the same words. */
void AppendExtra(UPDATE_EXTRA_S *pstExtra, const char *pszWord)
{
    char *pszExtra = pstExtra->pszExtra;
    size_t iUsed = strnlen(pszExtra, UPDATE_EXTRA_LEN - 1);
    size_t iWord = strlen(pszWord);
    if (iUsed + iWord + 1 > UPDATE_EXTRA_LEN - 1) {
        return;
    }
    if (pstExtra->apszUnknown != nullptr && pstExtra->uiCount + 1 < pstExtra->uiMax) {
        pstExtra->apszUnknown[pstExtra->uiCount++] = pszWord;
        pstExtra->apszUnknown[pstExtra->uiCount] = nullptr;
    }
    memcpy(pszExtra + iUsed, pszWord, iWord);
    pszExtra[iUsed + iWord] = ' ';
    pszExtra[iUsed + iWord + 1] = '\0';
}

uint64_t SelectedMask(void)
{
    // With no map selected every component bit is masked away.
    return (g_pstPartitionInfo != nullptr) ? g_pstPartitionInfo->ulMask : 0;
}

}  // namespace

UPDATE_APPLET_PF UPDATE_FindApplet(const char *pszName)
{
    if (pszName == nullptr) {
        return nullptr;
    }
    for (const UPDATE_APPLET_S &stApplet : g_astApplet) {
        if (strcmp(pszName, stApplet.pszName) == 0) {
            return stApplet.pfEntry;
        }
    }
    return nullptr;
}

int UPDATE_FindBlankWord(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const UPDATE_OPTION_WORD_S *pstOpt = FindOptionWord(argv[i]);
        /* A value (a path, a password) is one argument wherever it goes. */
        if (pstOpt != nullptr && pstOpt->uiValueSize != 0 && (pstOpt->uiFlags & OPTION_FOREIGN) == 0 &&
            i + 1 < argc) {
            i++;
            continue;
        }
        if (strpbrk(argv[i], UPDATE_BLANKS) != nullptr) {
            return i;
        }
    }
    return 0;
}

int UPDATE_ParseOption(int argc, char **argv, UPDATE_OPTION_S *pstOption, char *pszExtra, const char **apszUnknown,
                       size_t uiMax)
{
    UPDATE_EXTRA_S stExtra = {pszExtra, apszUnknown, uiMax, 0};
    if (apszUnknown != nullptr && uiMax > 0) {
        apszUnknown[0] = nullptr;
    }
    const uint64_t ulMask = SelectedMask();
    pstOption->ShowType = UPDATE_SHOW_USAGE;
    pstOption->RebootFlag = 1;
    CopyField(pstOption->user, sizeof(pstOption->user), UPDATE_DEFAULT_CREDENTIAL);
    CopyField(pstOption->password, sizeof(pstOption->password), UPDATE_DEFAULT_CREDENTIAL);

    if (argc >= 2) {
        const UPDATE_OPTION_WORD_S *pstFirst = FindOptionWord(argv[1]);
        if (pstFirst != nullptr && pstFirst->iMinArgc != 0 &&
            (argc < pstFirst->iMinArgc || argc > pstFirst->iMaxArgc)) {
            return -1;
        }
    }

    int iRet = 0;
    unsigned int uiSeen = 0;
    for (int i = 1; i < argc; i++) {
        const char *pszWord = argv[i];
        const UPDATE_OPTION_WORD_S *pstOpt = FindOptionWord(pszWord);
        if (pstOpt == nullptr) {
            const uint64_t ulBits = ComponentBits(pszWord);
            pstOption->UpdateType = static_cast<uint16_t>(pstOption->UpdateType | (ulBits & ulMask));
            if (ulBits == 0) {
                AppendExtra(&stExtra, pszWord);
                iRet = -1;
            }
            continue;
        }
        /* A value-taking word given last has no value: it is unrecognised.
         * So is a word of another tool. */
        if ((pstOpt->uiFlags & OPTION_FOREIGN) != 0 || (pstOpt->uiValueSize != 0 && i + 1 >= argc)) {
            AppendExtra(&stExtra, pszWord);
            iRet = -1;
            continue;
        }
        for (const UPDATE_OPTION_SET_S &stSet : pstOpt->astSet) {
            if (stSet.pusField != nullptr) {
                pstOption->*stSet.pusField = stSet.usValue;
            }
        }
        if (pstOpt->uiValueSize != 0) {
            CopyField(reinterpret_cast<char *>(pstOption) + pstOpt->uiValueOffset, pstOpt->uiValueSize, argv[++i]);
        }
        uiSeen |= pstOpt->uiFlags;
    }

    if ((uiSeen & (OPTION_INFO | OPTION_LOOP)) == 0) {
        pstOption->UpdateType = static_cast<uint16_t>(pstOption->UpdateType | UPDATE_TYPE_UPDATE);
    }
    return iRet;
}

void UPDATE_Usage(void)
{
    const uint64_t ulMask = SelectedMask();
    printf("Update %s\n", UPDATE_TOOL_VERSION);
    static const char *const apszHead[] = {
        "update software of device.\n",
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
        "PROTOCOL:",
        "        -tftp           load remote file with tftp protocol",
        "        -ftp            load remote file with  ftp protocol",
        "        -local          load file from local path",
        "        -skyfetch        load file from cloud",
        "FILE:",
        "        all             update uImage, program and webctrl of device",
    };
    static const char *const apszTail[] = {
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
    };
    for (const char *pszLine : apszHead) {
        printf("%s\n", pszLine);
    }
    /* The components' lines in their own order, not the table's. */
    for (unsigned int uiLine = 1; uiLine <= g_pstComponentTable->uiCount; uiLine++) {
        for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
            const UPDATE_COMPONENT_S &stComp = g_pstComponentTable->pstRow[i];
            if (stComp.uiUsageLine == uiLine && stComp.pszUsage != nullptr &&
                ((stComp.uiFlags & COMPONENT_IF_BOARD) == 0 || (ulMask & stComp.ulBit) != 0)) {
                printf("%s\n", stComp.pszUsage);
            }
        }
    }
    for (const char *pszLine : apszTail) {
        printf("%s\n", pszLine);
    }
    fflush(stdout);
}

// Fields that cannot be read stay 0, so a null or empty date appends ".000000". Year 2031, month 4
// and day 9 append ".310409".
void UPDATE_AppendBuildDate(const char *pszDate, char *pszScratch, char *pszVersion)
{
    int iYear = 0;
    unsigned char ucMonth = 0;
    unsigned char ucDay = 0;
    if (pszDate != nullptr) {
        (void)sscanf(pszDate, "%d-%hhu-%hhu", &iYear, &ucMonth, &ucDay);
    }
    memset(pszScratch, 0, 10);
    // Seven characters is the normal length; three-digit month and day values make nine, which
    // with the NUL just fill the 10 bytes.
    snprintf(pszScratch, 10, ".%02d%02hhu%02hhu", iYear % 100, ucMonth, ucDay);

    size_t iUsed = strnlen(pszVersion, UPDATE_VERSION_TEXT_LEN - 1);
    size_t iAdd = strnlen(pszScratch, 10);
    // The suffix is cut to the room left: in a 128-byte field, a version of 125 characters takes
    // only the first 2 characters of it.
    if (iUsed + iAdd > UPDATE_VERSION_TEXT_LEN - 1) {
        iAdd = UPDATE_VERSION_TEXT_LEN - 1 - iUsed;
    }
    memcpy(pszVersion + iUsed, pszScratch, iAdd);
    pszVersion[iUsed + iAdd] = '\0';
}

void UPDATE_ShowVersion(int iMode, const char *pszNvram)
{
    char szInterrupted[UPDATE_INTERRUPTED_LINE_LEN] = {0};
    bool bInterrupted = UPDATE_ReadInterrupted(pszNvram, szInterrupted, sizeof(szInterrupted)) == 1;
    char szCurrent[UPDATE_VERSION_TEXT_LEN] = "Unknown";
    char szNewPub[UPDATE_VERSION_TEXT_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_TEXT_LEN] = "Unknown";
    char szBoard[UPDATE_VERSION_TEXT_LEN] = "Unknown";
    char szUboot[UPDATE_VERSION_TEXT_LEN] = "Unknown";
    char szDate[16] = {0};
    char szTime[16] = {0};
    char szScratch[10] = {0};

    (void)UPDATE_GetCurrentVersion(szCurrent, szNewPub, szInner, szDate, szTime);
    (void)UPDATE_GetBoardType(szBoard);
    (void)UPDATE_GetUbootVersion(szUboot);
    UPDATE_AppendBuildDate(szDate, szScratch, szNewPub);

    /* The installed version may be the new one with a partition still
     * blank: the record says so. */
    if (iMode == UPDATE_SHOW_INNER) {
        printf("Inerversion: %s\n", szInner);
        if (bInterrupted) {
            printf("%s\n", szInterrupted);
        }
    } else {
        printf("Current version: %s\n", szCurrent);
        if (bInterrupted) {
            printf("%s\n", szInterrupted);
        }
        printf("New Pub version: %s\n", szNewPub);
        printf("Inerversion: %s\n", szInner);
        printf("Board type: %s\n", szBoard);
        printf("Uboot version: %s\n", szUboot);
        printf("Build date: %s %s\n", szDate, szTime);
    }
    fflush(stdout);
}

// Accepts four groups of one to three digits parted by dots. It tests the form and does not look
// at a group's value.
int UPDATE_CheckIpAddr(const char *pszAddr)
{
    if (pszAddr == nullptr) {
        return -1;
    }
    int iDigits = 0;
    int iDots = 0;
    for (const char *p = pszAddr; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9') {
            iDigits++;
        } else if (*p == '.') {
            // iDigits counts the group that this dot closes, so a leading dot or two dots in a row
            // give 0 and are refused.
            if (iDigits < 1 || iDigits > 3) {
                UPDATE_LOG_PRINT("ip address  error(j)");
                return -1;
            }
            iDots++;
            iDigits = 0;
        } else {
            return -1;
        }
    }
    // No dot follows the last group, so its length is tested here. An empty string also arrives
    // here, with no digits, and is refused.
    if (iDigits >= 1 && iDigits <= 3 && iDots == 3) {
        return 0;
    }
    UPDATE_LOG_PRINT("ip address  error(i)");
    return -1;
}

int UPDATE_CheckRemote(const UPDATE_OPTION_S *pstOption)
{
    const UPDATE_SOURCE_S *pstSource = UPDATE_FindSource(pstOption->TransType);
    if (pstSource != nullptr && !pstSource->bNeedsAddress) {
        return 0;
    }
    if (pstOption->remote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckIpAddr(pstOption->remote) == 0) {
        return 0;
    }
    UPDATE_ESCAPED_S stRemote;
    UPDATE_LOG_PRINT("invalid remote address: %s\n", UPDATE_Escape(pstOption->remote, &stRemote));
    return -1;
}
