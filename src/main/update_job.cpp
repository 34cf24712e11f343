#include "main/update_job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_result.h"
#include "common/func_io.h"
#include "common/func_term.h"
#include "common/update_escape.h"
#include "common/update_console.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_paths.h"
#include "common/update_rate.h"
#include "env/env_policy.h"
#include "fetch/source.h"
#include "env/env_store.h"
#include "env/nvram.h"
#include "install/component.h"
#include "install/handover.h"
#include "install/install.h"
#include "install/install_check.h"
#include "flash/partition_map.h"
#include "host/host_prep.h"
#include "main/run_control.h"
#include "package/package.h"
#include "package/package_checked.h"
#include "package/version.h"
#include "update_config.h"

#define JOB_ANSWER_LEN 512
#define JOB_KEY_CR 13
#define JOB_KEY_BS 8
#define JOB_KEY_ESC 27
#define JOB_KEY_INTR 3

namespace {
const UPDATE_FETCH_PATHS_S g_stBoardFetch = {UPDATE_PATH_PACKAGE, UPDATE_PATH_LOG, UPDATE_FETCH_TFTP,
                                             UPDATE_FETCH_FTP, UPDATE_FETCH_LOW_SPEED_S};
}  // namespace

const UPDATE_PACKAGE_PATHS_S g_stBoardPackage = {UPDATE_PATH_PUB_KEY, &g_stBoardFetch, UPDATE_PATH_SELF_FD,
                                                 UPDATE_REQUIRE_STREAM_SIGNATURE};

namespace {

/* The board's work files and kernel files for the installation engine. */
const UPDATE_HANDOVER_PATHS_S g_stHandOverPaths = {UPDATE_PATH_STAGE2, UPDATE_PATH_PACKAGE};
const UPDATE_CUSTOM_CTX_S g_stCustomCtx = {
    UPDATE_PATH_TMP, UPDATE_PATH_PROC_ENV, UPDATE_PATH_PROC_MTD, UPDATE_PATH_DEVCAP, UPDATE_PATH_NVRAM,
    SetNvramValue, GetNvramValue,
};
const UPDATE_INSTALL_PATHS_S g_stInstallPaths = {
    UPDATE_PATH_OEM_DIR, UPDATE_PATH_RAM_UPDATE, UPDATE_PATH_SELF_EXE, UPDATE_PATH_TMP, UPDATE_PATH_CUSTOM_ZIP,
    UPDATE_PATH_PROC_MTD,
    {UPDATE_PATH_PROC_MOUNTS, UPDATE_PATH_PROC_CMDLINE, UPDATE_PATH_STAGE2, UPDATE_PATH_NANDWRITE,
     UPDATE_PATH_NANDWRITE_MBOOT},
    &g_stHandOverPaths, &g_stCustomCtx, UPDATE_PATH_SELF_FD,
};

/* The package the job holds; released on every way out. */
struct JobPackage {
    UPDATE_PACKAGE_S st;
    JobPackage() { UPDATE_PackageInit(&st); }
    ~JobPackage() { UPDATE_PackageRelease(&st, &g_stBoardPackage); }
    JobPackage(const JobPackage &) = delete;
    JobPackage &operator=(const JobPackage &) = delete;
};

bool IsFullUpdate(uint16_t usUpdateType)
{
    if (g_pstPartitionInfo == nullptr) {
        return false;
    }
    return (usUpdateType & UPDATE_TYPE_ALL) == (g_pstPartitionInfo->ulMask & UPDATE_TYPE_ALL);
}

void FinishCheckOnly(void)
{
    pthread_mutex_lock(&g_ProgressMutex);
    g_stProgress.Rate = 0;
    g_stProgress.Finished = 1;
    pthread_mutex_unlock(&g_ProgressMutex);
}

/* One run of the job: what it was asked for and what it holds. */
struct JobContext {
    UPDATE_OPTION_S *pstOption = nullptr;
    uint16_t usTransType = 0;
    uint16_t usUpdateType = 0;
    uint16_t usForceFlag = 0;
    uint16_t usCheckFlag = 0;
    uint32_t uiCrcNum = 0;
    bool bHandOver = false; /* a first stage that leaves the installation to the package's tool */
    UPDATE_REQUEST_RESULT_S stCarried = {0, 0};
    JobPackage stPkg;
};

/* Four numbers of at most 255: the command line's test lets 10.0.0.300
 * through, which no client can reach. */
bool IsReachableAddress(const char *pszAddr)
{
    unsigned int uiGroup = 0;
    int iGroups = 1;
    for (const char *p = pszAddr; *p != '\0'; p++) {
        if (*p == '.') {
            iGroups++;
            uiGroup = 0;
        } else if (*p >= '0' && *p <= '9') {
            uiGroup = uiGroup * 10u + static_cast<unsigned int>(*p - '0');
            if (uiGroup > 255u) {
                return false;
            }
        } else {
            return false;
        }
    }
    return iGroups == 4;
}

/* A network fetch needs the memory the services hold; an address that
 * cannot be reached is refused before they are stopped. */
int StopServicesForFetch(const JobContext &stJob)
{
    const UPDATE_SOURCE_S *pstSource = UPDATE_FindSource(stJob.usTransType);
    if (pstSource == nullptr || !pstSource->bStopsServices) {
        return 0;
    }
    if (!IsReachableAddress(stJob.pstOption->remote)) {
        UPDATE_ESCAPED_S stRemote;
        UPDATE_LOG_PRINT("server address %s: each of its four numbers must be at most 255; nothing was stopped\n",
                         UPDATE_Escape(stJob.pstOption->remote, &stRemote));
        UPDATE_OutcomeReason("usage");
        return -1;
    }
    if (!g_bServiceStopped) {
        UPDATE_StopService();
    }
    return 0;
}

/* The tools moved aside before the flash under them changes; only once the
 * package has passed every check. */
int PrepareHost(JobContext &stJob)
{
    if ((stJob.usUpdateType & (UPDATE_TYPE_UBOOT | UPDATE_TYPE_UPDATE)) == UPDATE_TYPE_UBOOT ||
        (stJob.usUpdateType & UPDATE_TYPE_CONFIG) != 0) {
        UPDATE_LOG_PRINT("Nothing to do.\n");
    } else {
        UPDATE_LOG_PRINT("cp lib and tools.\n");
        if (UPDATE_ReplaceUtils(UPDATE_PATH_LOG) != 0) {
            UPDATE_LOG("Falied to read LD lib source\n");
            return UPDATE_ERR_TOOLS_NOT_MOVED;
        }
    }
    return 0;
}

/* The package on the device as one copy that nothing else can change, its
 * head read and its table loaded from that copy. */
int FetchPackage(JobContext &stJob)
{
    return UPDATE_OpenPackage(stJob.pstOption, &g_stBoardPackage, &stJob.stPkg.st);
}

/* A relaunched boot loader update asks first. */
int ConfirmUboot(const JobContext &stJob)
{
    if ((stJob.usUpdateType & (UPDATE_TYPE_UBOOT | UPDATE_TYPE_UPDATE)) == UPDATE_TYPE_UBOOT) {
        UPDATE_LOG_PRINT("warning: it will be a risk to update u-boot!");
        if (UPDATE_Confirm(STDIN_FILENO, STDOUT_FILENO) != 0) {
            UPDATE_LOG_PRINT("\r\nuser quit updating u-boot.bin!\n");
            return -1;
        }
    }
    return 0;
}

/* A CRC mismatch of a package shorter than its own table says: it was cut
 * on its way here, not damaged where it was built. */
void ExplainShortPackage(const JobContext &stJob)
{
    uint64_t ullEnd = 0;
    for (uint32_t i = 0; i < stJob.stPkg.st.uiCount; i++) {
        const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(stJob.stPkg.st.pstTable, stJob.stPkg.st.uiCount, i);
        uint64_t ullTo = static_cast<uint64_t>(pstEntry->FileOffset) + pstEntry->FileLength;
        ullEnd = (ullTo > ullEnd) ? ullTo : ullEnd;
    }
    struct stat stFile;
    if (stat(stJob.stPkg.st.stVerified.szPath, &stFile) == 0 && static_cast<uint64_t>(stFile.st_size) < ullEnd) {
        UPDATE_LOG_PRINT("\nthe package ends early: %llu bytes of the %llu its table names; fetch it again\n",
                         static_cast<unsigned long long>(stFile.st_size), static_cast<unsigned long long>(ullEnd));
        UPDATE_OutcomeReason("truncated");
    }
}

/* Board, version, CRC and signature: nothing of the package is used before. */
int VerifyPackage(JobContext &stJob)
{
    UPDATE_OutcomePhase("check");
    UPDATE_ConsolePhase("check", 0, false);
    /* The comparison is left only to a package tool that will make it. */
    uint16_t usVersionType = stJob.usUpdateType;
    if (!stJob.bHandOver) {
        usVersionType &= static_cast<uint16_t>(~UPDATE_TYPE_UPDATE);
    }
    char szInProgress[UPDATE_IN_PROGRESS_LEN] = {0};
    bool bInProgress = (UPDATE_GetInProgress(UPDATE_PATH_NVRAM, szInProgress, sizeof(szInProgress)) == 0);
    const UPDATE_VALID_REQUEST_S stValid = {UPDATE_PATH_VERSION, UPDATE_PATH_VERSION_ALT, UPDATE_PATH_BOARD_TYPE,
                                            stJob.usForceFlag,   stJob.usCheckFlag,       usVersionType,
                                            bInProgress ? szInProgress : nullptr};
    int iRet = UPDATE_CheckUpdateValid(&stValid, stJob.stPkg.st.szHead, stJob.stPkg.st.szCompatList, &stJob.uiCrcNum);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("check update valid failed.\n");
        return iRet;
    }
    int iCheck = UPDATE_VerifyPackage(&stJob.stPkg.st, &g_stBoardPackage, UPDATE_CrcWanted(stJob.pstOption));
    if (iCheck == UPDATE_ERR_CRC || iCheck == UPDATE_ERR_SIGNATURE) {
        if (iCheck == UPDATE_ERR_CRC) {
            ExplainShortPackage(stJob);
        }
        UPDATE_PackageFreeTable(&stJob.stPkg.st);
        UPDATE_CleanAll();
    }
    return iCheck;
}

/* Every table entry the run will use, against the board's map. */
int CheckRequest(JobContext &stJob)
{
    UPDATE_REQUEST_S stRequest;
    memset(&stRequest, 0, sizeof(stRequest));
    stRequest.ulUpdateType = stJob.usUpdateType;
    stRequest.bHandOver = stJob.bHandOver ? 1 : 0;
    stRequest.bForceUboot = (UPDATE_IsUbootForced(nullptr) == 1) ? 1 : 0;
    stRequest.bProbeDevices = 1;
    return UPDATE_CheckRequest(g_pstPartitionInfo, &stRequest, stJob.stPkg.st.szLocalFile, stJob.stPkg.st.pstTable,
                               stJob.stPkg.st.uiCount, &stJob.stCarried);
}

/* Only the process that writes the boot loader re-seals, once nothing can
 * refuse any more and every other image is written, right before the loader:
 * a sealed environment the old loader cannot read must be followed by the
 * new loader, as soon as can be. */
int SealEnvironment(void *pCtx)
{
    const JobContext &stJob = *static_cast<const JobContext *>(pCtx);
    if (stJob.usCheckFlag == 0 && !stJob.bHandOver && (stJob.stCarried.ulCarried & UPDATE_TYPE_UBOOT) != 0 &&
        (stJob.usUpdateType & UPDATE_TYPE_UBOOT) != 0) {
        if (IsEnvNeedUpdate() == 1) {
            UPDATE_ConsolePhase("boot environment", 0, false);
            UPDATE_OutcomeWritten("env");
            int iEnvRet = UpdateEnvCrc(UPDATE_PATH_ENV, UPDATE_PATH_BACKENV, g_stUpdateVersion.ImagePubVersion);
            /* Nothing to re-seal is no failure of the installation. */
            if (iEnvRet == ENV_RESEAL_NONE_VALID) {
                UPDATE_LOG_PRINT("\nenvcrc bakenvcrc both left as they are. \n");
                return 0;
            }
            if (iEnvRet != 0) {
                UPDATE_LOG_PRINT("\nfailed to update back env iRet %d.\n", iEnvRet);
                return -1;
            }
            UPDATE_LOG_PRINT("\nsuccess to update envcrc bakenvcrc. \n");
        } else {
            UPDATE_LOG_PRINT("\nno need to update envcrc bakenvcrc. \n");
        }
    }
    return 0;
}

/* The record of the installation, stored and read back before the first
 * write: without it a cut leaves a board whose re-run is refused as not
 * newer, with a partition half written. */
int StoreRecord(const JobContext &stJob)
{
    char szRecord[UPDATE_IN_PROGRESS_LEN] = {0};
    char szBack[UPDATE_IN_PROGRESS_LEN] = {0};
    const char *pszWhy = nullptr;
    if (UPDATE_FormatInProgress(g_stUpdateVersion.ImagePubVersion, stJob.stPkg.st.szHead, stJob.uiCrcNum, szRecord,
                                sizeof(szRecord)) != 0) {
        pszWhy = "the package's versions do not fit it";
    } else if (UPDATE_SetInProgress(UPDATE_PATH_NVRAM, szRecord) != 0) {
        pszWhy = "it could not be stored";
    } else if (UPDATE_GetInProgress(UPDATE_PATH_NVRAM, szBack, sizeof(szBack)) != 0) {
        pszWhy = "it could not be read back";
    } else if (strcmp(szBack, szRecord) != 0) {
        pszWhy = "it reads back changed";
    }
    if (pszWhy == nullptr) {
        return 0;
    }
    UPDATE_LOG_PRINT("record of this installation in nvram (%s): %s; nothing written, since a power cut could not "
                     "be recovered without it.\n", NVRAM_NAME_IN_PROGRESS, pszWhy);
    return -1;
}

int EndCheckOnly(JobContext &stJob)
{
    UPDATE_PackageFreeTable(&stJob.stPkg.st);
    char szNames[UPDATE_VERSION_TEXT_LEN] = {0};
    UPDATE_ComponentNames(stJob.stCarried.ulCarried, szNames, sizeof(szNames));
    UPDATE_LOG_PRINT("package carries: %s\n", (szNames[0] != '\0') ? szNames : "(no image)");
    UPDATE_LOG_PRINT("update check passed.\n");
    FinishCheckOnly();
    return 0;
}

/* The engine, then the record of a full update and the clean-up. */
int Install(JobContext &stJob)
{
    UPDATE_OutcomePhase("install");
    if (!g_bServiceStopped) {
        UPDATE_StopService();
    }

    UPDATE_INSTALL_S stInstall;
    memset(&stInstall, 0, sizeof(stInstall));
    stInstall.pstOption = stJob.pstOption;
    stInstall.pszPath = stJob.stPkg.st.szLocalFile;
    stInstall.pstVerified = &stJob.stPkg.st.stVerified;
    stInstall.pstFileList = stJob.stPkg.st.pstTable;
    stInstall.uiFileCount = stJob.stPkg.st.uiCount;
    stInstall.pstPaths = &g_stInstallPaths;
    stInstall.pfBeforeUboot = SealEnvironment;
    stInstall.pBeforeUbootCtx = &stJob;
    /* A run that writes the flash itself marks the installation as begun, so
     * that a re-run after a power cut may install the same package again. A
     * first stage that hands over leaves that to the second stage, which
     * compares the versions; but only the first stage empties the record, as
     * its requests ("all", then "uboot") each start a second stage of their own. */
    const UPDATE_FILE_S *pstTool = UPDATE_FileEntry(stJob.stPkg.st.pstTable, stJob.stPkg.st.uiCount, UPDATE_ToolIndex(g_pstPartitionInfo));
    bool bHandsOver = (stJob.usUpdateType & UPDATE_TYPE_UPDATE) != 0 && pstTool->FileLength != 0;
    if (!bHandsOver && StoreRecord(stJob) != 0) {
        return -1;
    }
    int iRet = UPDATE_InstallAll(&stInstall);
    if (iRet != 0) {
        UPDATE_LOG_PRINT("update failed! please try again!, ulRet=%d\n", iRet);
        return iRet;
    }
    if ((stJob.usUpdateType & UPDATE_TYPE_UPDATE) != 0) {
        (void)UPDATE_SetInProgress(UPDATE_PATH_NVRAM, "");
    }

    UPDATE_SetRate(99);
    UPDATE_SetRate(100);

    if (IsFullUpdate(stJob.usUpdateType)) {
        char szPub[UPDATE_VERSION_TEXT_LEN] = "Unknown";
        char szNew[UPDATE_VERSION_TEXT_LEN] = "Unknown";
        char szInner[UPDATE_VERSION_TEXT_LEN] = "Unknown";
        char szDate[UPDATE_VERSION_TEXT_LEN] = {0};
        char szTime[UPDATE_VERSION_TEXT_LEN] = {0};
        UPDATE_GetCurrentVersion(szPub, szNew, szInner, szDate, szTime);
        /* The flash is written: a record that cannot be kept fails nothing. */
        (void)UPDATE_WriteRecord(UPDATE_PATH_RECORD, szInner, stJob.stPkg.st.szHead);
    }

    UPDATE_LOG_PRINT("done!\n");
    UPDATE_PackageFreeTable(&stJob.stPkg.st);
    UPDATE_CleanTmp();
    return 0;
}

int RunJob(UPDATE_OPTION_S *pstOption)
{
    JobContext stJob;
    stJob.pstOption = pstOption;
    stJob.usTransType = pstOption->TransType;
    stJob.usUpdateType = pstOption->UpdateType;
    stJob.usForceFlag = pstOption->ForceFlag;
    stJob.usCheckFlag = pstOption->CheckFlag;

    UPDATE_LOG("UPDATE_LoadUpdate\n");
    UPDATE_OutcomePhase("fetch");

    int iRet = StopServicesForFetch(stJob);
    if (iRet == 0) {
        iRet = FetchPackage(stJob);
    }
    if (iRet == 0) {
        stJob.bHandOver = UPDATE_WillHandOver(g_pstPartitionInfo, stJob.usUpdateType, stJob.stPkg.st.pstTable,
                                              stJob.stPkg.st.uiCount) == 1;
        iRet = ConfirmUboot(stJob);
    }
    if (iRet == 0) {
        iRet = VerifyPackage(stJob);
    }
    if (iRet == 0) {
        iRet = CheckRequest(stJob);
    }
    if (iRet == 0) {
        iRet = PrepareHost(stJob);
    }
    if (iRet != 0) {
        return iRet;
    }

    if (UPDATE_IsNeedCopyModel(&g_stUpdateVersion) == 1) {
        UPDATE_CopyModelFile();
    }

    if (stJob.usCheckFlag == 1) {
        return EndCheckOnly(stJob);
    }
    return Install(stJob);
}

} // namespace

int UPDATE_ReadLine(int iFdIn, int iFdOut, char *pszBuffer, size_t uiBufLen)
{
    memset(pszBuffer, 0, uiBufLen);
    size_t uiLen = 0;
    bool bEscape = false;
    bool bSequence = false;
    for (;;) {
        unsigned char ucChar = 0;
        ssize_t iRet = read(iFdIn, &ucChar, 1);
        if (iRet < 0 && errno == EINTR) {
            continue;
        }
        if (iRet <= 0) {
            /* End of input counts as no answer. */
            return -1;
        }
        if (ucChar == JOB_KEY_CR) {
            return 0;
        }
        if (ucChar == JOB_KEY_INTR) {
            return -1; /* Ctrl-C, which the raw terminal delivers as a character */
        }
        if (ucChar == JOB_KEY_BS) {
            if (uiLen > 0) {
                pszBuffer[--uiLen] = '\0';
                (void)FUNC_WriteFull(iFdOut, "\b \b", 3);
            }
            continue;
        }
        if (ucChar == JOB_KEY_ESC) {
            bEscape = true;
            continue;
        }
        if (ucChar == '[') {
            if (bEscape) {
                bSequence = true;
            } else {
                bEscape = false;
            }
            continue;
        }
        if (ucChar >= 'A' && ucChar <= 'D' && bSequence) {
            bEscape = false;
            bSequence = false;
            continue;
        }
        if (ucChar >= 32 && ucChar <= 126) {
            if (uiLen + 1 < uiBufLen) {
                pszBuffer[uiLen++] = (char)ucChar;
                (void)FUNC_WriteFull(iFdOut, &ucChar, 1);
            }
        }
    }
}

int UPDATE_Confirm(int iFdIn, int iFdOut)
{
    static const char s_szPrompt[] = "\r\nplease make sure the device will not be powered off or rebooted while updating!"
                                     "\r\nplease confirm (y/n):";
    struct termios stKept;
    bool bTerminal = (tcgetattr(iFdIn, &stKept) == 0);

    UPDATE_ConsoleBreak();
    fflush(stdout);
    (void)FUNC_WriteFull(iFdOut, s_szPrompt, sizeof(s_szPrompt) - 1);

    if (!bTerminal) {
        /* Nobody can answer: a daemon or a pipe never confirms. */
        UPDATE_LOG("confirmation input is not a terminal, taken as no\n");
        return -1;
    }

    FUNC_TermHold(iFdIn, &stKept);
    struct termios stWork = stKept;
    stWork.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    if (tcsetattr(iFdIn, TCSAFLUSH, &stWork) != 0) {
        UPDATE_LOG("Set Attributes First Failed!\n");
    }
    cfmakeraw(&stWork);
    if (tcsetattr(iFdIn, TCSAFLUSH, &stWork) != 0) {
        UPDATE_LOG("Set Attributes Second Failed!\n");
    }

    char szAnswer[JOB_ANSWER_LEN] = {0};
    int iRet = UPDATE_ReadLine(iFdIn, iFdOut, szAnswer, sizeof(szAnswer));
    tcsetattr(iFdIn, TCSANOW, &stKept);
    FUNC_TermRelease();
    if (iRet != 0) {
        return -1;
    }
    return (strcmp(szAnswer, "yes") == 0 || strcmp(szAnswer, "y") == 0) ? 0 : -1;
}

int UPDATE_WriteRecord(const char *pszPath, const char *pszPrevInner, const char *pszNewInner)
{
    FILE *pFile = fopen(pszPath, "w+");
    if (pFile == nullptr) {
        printf("Open recent update log file %s failed\n", pszPath);
        return -1;
    }
    fprintf(pFile, "Previous Verion: %s\n", pszPrevInner);
    fprintf(pFile, "Upgraded Verion: %s\n", pszNewInner);
    fflush(pFile);
    /* date appends through its own descriptor; our stream is flushed first. */
    const char *apszDate[] = {"date", nullptr};
    FUNC_REDIRECT_S stRedirect = {pszPath, 1, nullptr, 0, nullptr};
    FUNC_RunCommand(apszDate, &stRedirect);
    fclose(pFile);
    return 0;
}

void *UPDATE_LoadUpdate(void *pOption)
{
    UPDATE_OPTION_S *pstOption = static_cast<UPDATE_OPTION_S *>(pOption);
    int iRet = RunJob(pstOption);
    if (iRet != 0) {
        UPDATE_SetResult(iRet);
    }
    UPDATE_JobDone();
    return nullptr;
}
