#include "common/update_outcome.h"

#include "common/func_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

typedef struct {
    int bCheck;
    int bHandedOver;
    int bChildReported;
    int bWritten;
    char szPhase[UPDATE_OUTCOME_WORD_LEN];
    char szReason[UPDATE_OUTCOME_WORD_LEN];
    char szAreas[UPDATE_OUTCOME_LIST_LEN];
    char szInstalled[UPDATE_OUTCOME_VERSION_LEN];
    char szPackage[UPDATE_OUTCOME_VERSION_LEN];
    char szInterrupted[UPDATE_OUTCOME_RECORD_LEN];
} OUTCOME_S;

OUTCOME_S g_stOutcome = {0, 0, 0, 0, "start", "", "", "", "", ""};
pthread_mutex_t g_OutcomeMutex = PTHREAD_MUTEX_INITIALIZER;

struct OutcomeLock {
    OutcomeLock() { pthread_mutex_lock(&g_OutcomeMutex); }
    ~OutcomeLock() { pthread_mutex_unlock(&g_OutcomeMutex); }
    OutcomeLock(const OutcomeLock &) = delete;
    OutcomeLock &operator=(const OutcomeLock &) = delete;
};

/* A value kept to one line of plain words: the record is read by scripts. */
void CopyWord(char *pszDst, size_t uiLen, const char *pszSrc)
{
    size_t i = 0;
    for (; pszSrc != nullptr && pszSrc[i] != '\0' && i + 1 < uiLen; i++) {
        unsigned char c = static_cast<unsigned char>(pszSrc[i]);
        pszDst[i] = (c < 0x20 || c == 0x7f || c == '\\') ? '?' : static_cast<char>(c);
    }
    pszDst[i] = '\0';
}

bool ListHas(const char *pszList, const char *pszWord)
{
    size_t uiWord = strlen(pszWord);
    for (const char *p = pszList; *p != '\0';) {
        size_t uiItem = strcspn(p, ",");
        if (uiItem == uiWord && strncmp(p, pszWord, uiWord) == 0) {
            return true;
        }
        p += uiItem + (p[uiItem] == ',' ? 1 : 0);
    }
    return false;
}

void AddArea(const char *pszWhat)
{
    char szWord[UPDATE_OUTCOME_WORD_LEN];
    CopyWord(szWord, sizeof(szWord), pszWhat);
    for (char *p = szWord; *p != '\0'; p++) {
        if (*p == ',' || *p == ' ' || *p == '=') {
            *p = '_';
        }
    }
    g_stOutcome.bWritten = 1;
    if (szWord[0] == '\0' || ListHas(g_stOutcome.szAreas, szWord)) {
        return;
    }
    size_t uiUsed = strlen(g_stOutcome.szAreas);
    snprintf(g_stOutcome.szAreas + uiUsed, sizeof(g_stOutcome.szAreas) - uiUsed, "%s%s",
             (uiUsed != 0) ? "," : "", szWord);
}

/* Result codes the run passes up unchanged, to the word a fleet tool keys on. */
typedef struct {
    int iCode;
    const char *pszWord;
} REASON_S;

const REASON_S g_astReasons[] = {
    {0, "ok"},          {-2, "memory"},   {-3, "package"}, {-5, "tools"},  {-7, "version"},
    {-8, "board"},      {-9, "crc"},      {-10, "stall"},  {-12, "signature"},
    {2, "download"},    {4, "download"},
};

int g_bRecordWritten = 0;
int g_bChildTaken = 0;
char g_szPath[256] = {0};

}  // namespace

void UPDATE_OutcomeStart(const char *pszPath, int bCheck)
{
    OutcomeLock stLock;
    memset(&g_stOutcome, 0, sizeof(g_stOutcome));
    g_stOutcome.bCheck = bCheck ? 1 : 0;
    snprintf(g_stOutcome.szPhase, sizeof(g_stOutcome.szPhase), "start");
    snprintf(g_szPath, sizeof(g_szPath), "%s", (pszPath != nullptr) ? pszPath : "");
    g_bRecordWritten = 0;
    g_bChildTaken = 0;
}

void UPDATE_OutcomePhase(const char *pszPhase)
{
    OutcomeLock stLock;
    CopyWord(g_stOutcome.szPhase, sizeof(g_stOutcome.szPhase), pszPhase);
}

void UPDATE_OutcomeReason(const char *pszReason)
{
    OutcomeLock stLock;
    if (g_stOutcome.szReason[0] == '\0') {
        CopyWord(g_stOutcome.szReason, sizeof(g_stOutcome.szReason), pszReason);
    }
}

void UPDATE_OutcomeWritten(const char *pszWhat)
{
    OutcomeLock stLock;
    const char *pszSlash = (pszWhat != nullptr) ? strrchr(pszWhat, '/') : nullptr;
    AddArea((pszSlash != nullptr) ? pszSlash + 1 : pszWhat);
}

void UPDATE_OutcomeHandedOver(void)
{
    OutcomeLock stLock;
    g_stOutcome.bHandedOver = 1;
    g_bChildTaken = 0;
    if (g_szPath[0] != '\0') {
        (void)unlink(g_szPath);
    }
}

void UPDATE_OutcomeVersions(const char *pszInstalled, const char *pszPackage)
{
    OutcomeLock stLock;
    if (pszInstalled != nullptr) {
        CopyWord(g_stOutcome.szInstalled, sizeof(g_stOutcome.szInstalled), pszInstalled);
    }
    if (pszPackage != nullptr) {
        CopyWord(g_stOutcome.szPackage, sizeof(g_stOutcome.szPackage), pszPackage);
    }
}

void UPDATE_OutcomeInterrupted(const char *pszRecord)
{
    OutcomeLock stLock;
    CopyWord(g_stOutcome.szInterrupted, sizeof(g_stOutcome.szInterrupted), pszRecord);
}

int UPDATE_OutcomeWrittenList(char *pszOut, size_t uiLen)
{
    UPDATE_OutcomeTakeChild();
    OutcomeLock stLock;
    bool bUnknown = g_stOutcome.bHandedOver && !g_stOutcome.bChildReported;
    const char *pszList = bUnknown ? "unknown" : g_stOutcome.bWritten ? g_stOutcome.szAreas : "none";
    if (uiLen != 0) {
        snprintf(pszOut, uiLen, "%s", pszList);
    }
    return (bUnknown || g_stOutcome.bWritten) ? 1 : 0;
}

const char *UPDATE_ReasonWord(int iCode, const char *pszSet)
{
    if (iCode != 0 && pszSet != nullptr && pszSet[0] != '\0') {
        return pszSet;
    }
    for (const REASON_S &stReason : g_astReasons) {
        if (stReason.iCode == iCode) {
            return stReason.pszWord;
        }
    }
    return "failed";
}

int UPDATE_OutcomeFormat(int iCode, char *pszOut, size_t uiLen)
{
    char szWritten[UPDATE_OUTCOME_LIST_LEN];
    int bAny = UPDATE_OutcomeWrittenList(szWritten, sizeof(szWritten));
    OutcomeLock stLock;
    int iLen = snprintf(pszOut, uiLen,
                        "result=%d\nstatus=%d\nreason=%s\nphase=%s\ncheck=%d\nwritten=%s\nareas=%s\n"
                        "installed=%s\npackage=%s\ninterrupted=%s\npid=%ld\nparent=%ld\n",
                        iCode, iCode & 0xff, UPDATE_ReasonWord(iCode, g_stOutcome.szReason),
                        (iCode == 0) ? "done" : g_stOutcome.szPhase, g_stOutcome.bCheck, bAny ? "yes" : "no",
                        szWritten, g_stOutcome.szInstalled, g_stOutcome.szPackage, g_stOutcome.szInterrupted,
                        static_cast<long>(getpid()), static_cast<long>(getppid()));
    return (iLen < 0 || static_cast<size_t>(iLen) >= uiLen) ? -1 : iLen;
}

int UPDATE_OutcomeWrite(int iCode)
{
    char szPath[sizeof(g_szPath)];
    {
        OutcomeLock stLock;
        if (g_bRecordWritten || g_szPath[0] == '\0') {
            return 0;
        }
        g_bRecordWritten = 1;
        memcpy(szPath, g_szPath, sizeof(szPath));
    }
    char szRecord[1024];
    int iLen = UPDATE_OutcomeFormat(iCode, szRecord, sizeof(szRecord));
    if (iLen < 0) {
        return -1;
    }
    return (FUNC_ReplaceFile(szPath, szRecord, static_cast<size_t>(iLen), 0644, O_SYNC) == 0) ? 0 : -1;
}

void UPDATE_OutcomeTakeChild(void)
{
    char szPath[sizeof(g_szPath)];
    {
        OutcomeLock stLock;
        if (!g_stOutcome.bHandedOver || g_bChildTaken || g_szPath[0] == '\0') {
            return;
        }
        g_bChildTaken = 1;
        memcpy(szPath, g_szPath, sizeof(szPath));
    }
    int iFd = open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *pFile = (iFd >= 0) ? fdopen(iFd, "r") : nullptr;
    if (pFile == nullptr && iFd >= 0) {
        close(iFd);
    }
    if (pFile == nullptr) {
        return;
    }
    char szLine[512];
    char szAreas[UPDATE_OUTCOME_LIST_LEN] = {0};
    char szPhase[UPDATE_OUTCOME_WORD_LEN] = {0};
    long lParent = -1;
    bool bWritten = false;
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        szLine[strcspn(szLine, "\n")] = '\0';
        if (strncmp(szLine, "parent=", 7) == 0) {
            lParent = strtol(szLine + 7, nullptr, 10);
        } else if (strncmp(szLine, "written=", 8) == 0) {
            bWritten = strcmp(szLine + 8, "no") != 0;
        } else if (strncmp(szLine, "areas=", 6) == 0) {
            CopyWord(szAreas, sizeof(szAreas), szLine + 6);
        } else if (strncmp(szLine, "phase=", 6) == 0) {
            CopyWord(szPhase, sizeof(szPhase), szLine + 6);
        }
    }
    fclose(pFile);
    if (lParent != static_cast<long>(getpid())) {
        return;
    }
    OutcomeLock stLock;
    g_stOutcome.bChildReported = 1;
    if (strcmp(szAreas, "unknown") == 0) {
        g_stOutcome.bChildReported = 0;
    } else if (bWritten) {
        char szCopy[UPDATE_OUTCOME_LIST_LEN];
        snprintf(szCopy, sizeof(szCopy), "%s", szAreas);
        char *pszSave = nullptr;
        for (char *p = strtok_r(szCopy, ",", &pszSave); p != nullptr; p = strtok_r(nullptr, ",", &pszSave)) {
            if (strcmp(p, "none") != 0) {
                AddArea(p);
            }
        }
    }
    if (szPhase[0] != '\0' && strcmp(szPhase, "done") != 0) {
        CopyWord(g_stOutcome.szPhase, sizeof(g_stOutcome.szPhase), szPhase);
    }
}
