#include "main/update_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/update_escape.h"
#include "common/update_result.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_paths.h"
#include "common/update_rate.h"
#include "fetch/acquire.h"
#include "fetch/source.h"
#include "install/relocate.h"
#include "install/delegate.h"
#include "flash/partition_map.h"
#include "main/run_control.h"
#include "main/update_cmdline.h"
#include "main/update_job.h"
#include "package/package.h"
#include "update_config.h"

namespace {

/* What delegation needs before the package's tool is looked for: a known
 * source and a sound address. */
int UPDATE_CheckDelegation(const UPDATE_OPTION_S *pstOption)
{
    if (UPDATE_FindSource(pstOption->TransType) == nullptr) {
        UPDATE_Usage();
        return -1;
    }
    return UPDATE_CheckRemote(pstOption);
}

/* A run that names no component has nothing to install and no word to
 * delegate: refused before anything is touched (the log is not open yet). */
int UPDATE_RefuseEmptyRequest(void)
{
    // Remembers whether the log was opened here, so that a log which was already open is not
    // closed.
    bool bOpened = !UPDATE_LogIsOpen() && UPDATE_LogOpen(UPDATE_PATH_LOG) == 0;
    UPDATE_LOG_PRINT("no component word given, nothing to update.\n");
    if (bOpened) {
        UPDATE_LogClose();
    }
    return -1;
}

/* A word with a blank in it would reach a second stage as several words:
 * refused, named, before anything is touched. */
int UPDATE_RefuseBlankWord(const char *pszWord)
{
    bool bOpened = !UPDATE_LogIsOpen() && UPDATE_LogOpen(UPDATE_PATH_LOG) == 0;
    UPDATE_ESCAPED_S stWord;
    UPDATE_LOG_PRINT("word '%s' holds a blank: nothing done.\n", UPDATE_Escape(pszWord, &stWord));
    if (bOpened) {
        UPDATE_LogClose();
    }
    return -1;
}

// While this is nullptr, geteuid() is asked.
UPDATE_EUID_PF g_pfEuidReader = nullptr;

/* A download may be as large as the largest package the selected map can
 * hold (its whole chip, layout region 0, and the head), unless the build
 * says otherwise. */
void SetFetchLimits(const PARTITION_INFO_S *pstMap)
{
    UPDATE_FETCH_LIMITS_S stLimits = {UPDATE_FETCH_MAX_BYTES, UPDATE_FETCH_FLOOR_BPS, UPDATE_FETCH_WINDOW_S};
    // A build value of 0 asks for the limit to be derived; without a layout it stays 0.
    if (stLimits.ullMaxBytes == 0 && pstMap->pstLayout != nullptr) {
        stLimits.ullMaxBytes = pstMap->pstLayout[0].ulSize + UPDATE_DATA_OFFSET;
    }
    UPDATE_SetFetchLimits(&stLimits);
}

}  // namespace

// Hands back the previous reader so that the caller can restore it.
UPDATE_EUID_PF UPDATE_SetEuidReader(UPDATE_EUID_PF pfReader)
{
    UPDATE_EUID_PF pfOld = g_pfEuidReader;
    g_pfEuidReader = pfReader;
    return pfOld;
}

int UPDATE_RefuseNotRoot(void)
{
    uid_t uiEuid = (g_pfEuidReader != nullptr) ? g_pfEuidReader() : geteuid();
    if (uiEuid == 0) {
        return 0;
    }
    printf("update must run as root (effective uid %u): nothing done.\n", static_cast<unsigned>(uiEuid));
    fflush(stdout);
    return -1;
}

namespace {

/* A run of the tool after applet dispatch: its record is started as soon as
 * the command line is read (none for the information screens, none for a
 * caller that is not root). */
int MainRun(int argc, char **argv, char *szExtra)
{
    UPDATE_OPTION_S *pstOption = static_cast<UPDATE_OPTION_S *>(calloc(1, sizeof(UPDATE_OPTION_S)));
    if (pstOption == nullptr) {
        UPDATE_Reboot(UPDATE_PATH_RESET_HOOK);
        return UPDATE_ERR_NO_MEMORY;
    }

    /* At most as many unknown words as the text could hold. */
    const char *apszUnknown[UPDATE_EXTRA_LEN / 2 + 1] = {nullptr};
    if (UPDATE_ParseOption(argc, argv, pstOption, szExtra, apszUnknown,
                           sizeof(apszUnknown) / sizeof(apszUnknown[0])) == -1) {
        UPDATE_OutcomeStart(UPDATE_PATH_STATUS, pstOption->CheckFlag);
        UPDATE_OutcomePhase("delegate");
        int iRet = UPDATE_CheckDelegation(pstOption);
        if (iRet != 0) {
            UPDATE_OutcomeReason("usage");
        }
        if (iRet == 0) {
            iRet = UPDATE_RefuseNotRoot();
            if (iRet != 0) {
                UPDATE_OutcomeStart(nullptr, 0);
            }
        }
        if (iRet == 0) {
            const UPDATE_RELOCATE_PATHS_S stPaths = {g_stBoardPackage, UPDATE_PATH_STAGE2};
            iRet = RelocateUpdate(pstOption, apszUnknown, &stPaths);
        }
        free(pstOption);
        return iRet;
    }

    if (pstOption->UpdateType == 0) {
        switch (pstOption->ShowType) {
        case UPDATE_SHOW_INNER:
        case UPDATE_SHOW_VERSION:
            UPDATE_ShowVersion(pstOption->ShowType, UPDATE_PATH_NVRAM);
            break;
        default:
            UPDATE_Usage();
            break;
        }
        fflush(stdout);
        free(pstOption);
        return 0;
    }

    if (UPDATE_RefuseNotRoot() != 0) {
        free(pstOption);
        return -1;
    }
    UPDATE_OutcomeStart(UPDATE_PATH_STATUS, pstOption->CheckFlag);
    if ((pstOption->UpdateType & ~UPDATE_TYPE_UPDATE) == 0 && pstOption->DebugFlag == 0) {
        free(pstOption);
        UPDATE_OutcomeReason("usage");
        return UPDATE_RefuseEmptyRequest();
    }
    return UPDATE_RunUpdate(argc, argv, pstOption, UPDATE_LoadUpdate);
}

}  // namespace

int UPDATE_Main(int argc, char **argv)
{
    char szExtra[UPDATE_EXTRA_LEN];
    memset(szExtra, 0, sizeof(szExtra));
    memset(&g_stDownload, 0, sizeof(g_stDownload));
    UPDATE_SetStatusPaths(UPDATE_PATH_RATE, UPDATE_PATH_DOWNLOAD_STAT);
    UPDATE_SetMovedPath(UPDATE_PATH_MOVED, UPDATE_PATH_PROC);
    g_stProgress.Error = 0;
    g_stProgress.Rate = 0;
    g_stProgress.Finished = 0;

    if (UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo) != 0) {
        return -1;
    }
    SetFetchLimits(g_pstPartitionInfo);

    if (argc < 2) {
        UPDATE_Usage();
        return -1;
    }

    if (argv[1][0] != '-') {
        UPDATE_APPLET_PF pfApplet = UPDATE_FindApplet(argv[1]);
        if (pfApplet != nullptr) {
            return pfApplet(argc - 1, argv + 1);
        }
    }
    int iBlank = UPDATE_FindBlankWord(argc, argv);
    if (iBlank != 0) {
        return UPDATE_RefuseBlankWord(argv[iBlank]);
    }
    int iRet = MainRun(argc, argv, szExtra);
    /* Runs that end before the watch (refusals, delegation) leave their
     * record here; the others have written theirs already. */
    UPDATE_RecordOutcome(iRet);
    return iRet;
}
