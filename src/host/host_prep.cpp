#include "host/host_prep.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_log.h"
#include "package/version.h"

int g_bServiceStopped = 0;

namespace {

/* The loader's name is placed into shell command lines, so only a plain file
 * name is accepted. */
bool IsPlainFileName(const char *pszName)
{
    if (pszName[0] == '\0' || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
        return false;
    }
    for (const char *pc = pszName; *pc != '\0'; pc++) {
        bool bOk = (*pc >= 'a' && *pc <= 'z') || (*pc >= 'A' && *pc <= 'Z') || (*pc >= '0' && *pc <= '9') ||
                   *pc == '.' || *pc == '-' || *pc == '_' || *pc == '+';
        if (!bOk) {
            return false;
        }
    }
    return true;
}

uint64_t NowMs(void)
{
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<uint64_t>(stNow.tv_sec) * 1000u + static_cast<uint64_t>(stNow.tv_nsec) / 1000000u;
}

} // namespace

int UPDATE_WaitGone(const char *pszPidof, unsigned int uiPauseMs)
{
    const uint64_t ullStart = NowMs();
    unsigned int uiSlept = 0;
    for (;;) {
        /* pidof's status: 1 only when none of the names runs; anything else
         * (running, pidof missing, nothing read) keeps the pause going. */
        char szLine[16] = {0};
        if (FUNC_ReadFirstLine(pszPidof, szLine, sizeof(szLine)) == 0 && strcmp(szLine, "1\n") == 0) {
            return 0;
        }
        /* Bounded by the pauses taken and by the clock, whichever ends first. */
        uint64_t ullElapsed = NowMs() - ullStart;
        if (ullElapsed >= uiPauseMs || uiSlept >= uiPauseMs) {
            return -1;
        }
        unsigned int uiLeft = uiPauseMs - uiSlept;
        if (uiPauseMs - ullElapsed < uiLeft) {
            uiLeft = static_cast<unsigned int>(uiPauseMs - ullElapsed);
        }
        unsigned int uiStep = (uiLeft < UPDATE_GONE_POLL_MS) ? uiLeft : UPDATE_GONE_POLL_MS;
        FUNC_SleepMs(uiStep);
        uiSlept += uiStep;
    }
}

int UPDATE_StopService(void)
{
    g_bServiceStopped = 1;
    FUNC_LibcSystem("mt boardagent set smart stop");
    FUNC_LibcSystem("killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast");
    /* The pauses the services were given to exit, cut short once they have
     * (pg_ctl itself waits for the database). */
    (void)UPDATE_WaitGone("pidof daemon core >/dev/null; echo $?", 3000u);
    FUNC_LibcSystem("killall postgres");
    (void)UPDATE_WaitGone("pidof postgres >/dev/null; echo $?", 1000u);
    FUNC_System("mt boardagent set mi audio stop");
    FUNC_SleepMs(1);
    return FUNC_System("mt boardagent set mi vi stop");
}

namespace {

/* Runs the preparation's command lines in order; false at the first that
 * could not start (then nothing after it is run). */
bool RunLines(const char (*ppszLines)[512], size_t uiCount)
{
    for (size_t i = 0; i < uiCount; i++) {
        int iRet = FUNC_System(ppszLines[i]);
        if (FUNC_CouldNotStart(iRet)) {
            UPDATE_LOG("could not run \"%s\": %d\n", ppszLines[i], iRet);
            return false;
        }
    }
    return true;
}

} // namespace

int UPDATE_ReplaceUtils(const char *pszLog)
{
    char szLine[32] = {0};
    /* The name is the listing's last field: busybox ls shows the date in
     * three columns (month, day, time or year). */
    if (FUNC_ReadFirstLine("ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $NF}'", szLine, sizeof(szLine)) != 0) {
        return -1;
    }
    size_t uiLen = strlen(szLine);
    if (uiLen > 0) {
        szLine[uiLen - 1] = '\0';
    }
    /* An empty name would bind the whole command directory over /lib. */
    if (!IsPlainFileName(szLine)) {
        UPDATE_LOG("unusable loader name \"%s\"\n", szLine);
        return -1;
    }

    /* Output meant for the log goes nowhere when the log cannot be opened:
     * the commands must run all the same. */
    const char *pszSink = FUNC_LogSink(pszLog);
    char aszLines[10][512];
    memset(aszLines, 0, sizeof(aszLines));
    snprintf(aszLines[0], sizeof(aszLines[0]), "mkdir -p /var/cmdtmp >> %s 2>&1", pszSink);
    snprintf(aszLines[1], sizeof(aszLines[1]), "cp -rf /bin/busybox /var/cmdtmp/ >> %s 2>&1", pszSink);
    snprintf(aszLines[2], sizeof(aszLines[2]), "cp -rf /usr/sbin/ /var/cmdtmp/ >> %s 2>&1", pszSink);
    snprintf(aszLines[3], sizeof(aszLines[3]), "cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> %s 2>&1", pszSink);
    snprintf(aszLines[4], sizeof(aszLines[4]), "rm -rf /var/runtime/*.ko >> %s 2>&1", pszSink);
    snprintf(aszLines[5], sizeof(aszLines[5]), "rm -rf /var/runtime/*.sh >> %s 2>&1", pszSink);
    snprintf(aszLines[6], sizeof(aszLines[6]),
             "cp /lib64/libcrypt.* /var/cmdtmp >> %s 2>&1;"
             "cp /lib64/libc-* /var/cmdtmp >> %s 2>&1;"
             "cp /lib/%s /var/cmdtmp >> %s 2>&1",
             pszSink, pszSink, szLine, pszSink);
    snprintf(aszLines[7], sizeof(aszLines[7]),
             "mount --bind /var/cmdtmp/libc-* /lib64/libc-*;"
             "mount --bind /var/cmdtmp/libcrypt.* /lib64/libcrypt.*;"
             "mount --bind /var/cmdtmp/%s /lib/%s",
             szLine, szLine);
    snprintf(aszLines[8], sizeof(aszLines[8]), "mount --bind /var/cmdtmp/busybox /bin/busybox >> %s 2>&1", pszSink);
    snprintf(aszLines[9], sizeof(aszLines[9]), "mount /var/cmdtmp/sbin /usr/sbin >> %s 2>&1", pszSink);
    if (!RunLines(aszLines, sizeof(aszLines) / sizeof(aszLines[0]))) {
        UPDATE_LOG_PRINT("UPDATE_ReplaceUtils failed.\n");
        return -1;
    }

    /* No pause here: every line above has ended (each was waited for) and
     * the listing's pipe was read to its end and closed. */
    UPDATE_LOG_PRINT("UPDATE_ReplaceUtils success.\n");
    return 0;
}

int UPDATE_IsNeedCopyModel(const UPDATE_VERSION_S *pstVersion)
{
    const char *pszLocalInner = pstVersion->LocalInnerVersion;
    const char *pszLocalPub = pstVersion->LocalPubVersion;
    const char *pszImagePub = pstVersion->ImagePubVersion;
    if (strncmp(pszLocalInner, "QMDXV300R003B03", 15) != 0 && strncmp(pszLocalInner, "PMDXV300R001B11", 15) != 0) {
        return 0;
    }
    /* Positions past the end of a short text read as its terminator. */
    char szL[9] = {0};
    char szV[9] = {0};
    memcpy(szL, pszLocalPub, strnlen(pszLocalPub, sizeof(szL) - 1));
    memcpy(szV, pszImagePub, strnlen(pszImagePub, sizeof(szV) - 1));

    int iLMajor = strncmp(&szL[3], "29", 2);
    if (iLMajor > 0 || (iLMajor == 0 && strncmp(&szL[6], "30", 2) > 0)) {
        return 0;
    }
    int iVMajor = strncmp(&szV[3], "29", 2);
    if (iVMajor < 0 || (iVMajor == 0 && strncmp(&szV[6], "30", 2) <= 0)) {
        return 0;
    }
    UPDATE_LOG_PRINT("\nneed to cp Mmodel to 20G\n");
    return 1;
}

int UPDATE_CopyModelFile(void)
{
    FUNC_System("mkdir /var/fs_disk/model");
    FUNC_SleepMs(1);
    return FUNC_System("cp /usr/bin/RatioB* /var/fs_disk/model/");
}
