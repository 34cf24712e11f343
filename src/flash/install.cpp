#define UPDATE_LOG_MODULE "update_comm"
#include "flash/install.h"

#include "common/update_log.h"
#include "flash/partition_map.h"

namespace {

/* Names of the success report by bit number; bit 6 (first stage) never shows. */
const char *const g_apszResultName[11] = {
    "uImage", "program", "uboot", "config", "bootlogo", "activex",
    nullptr, "oem", "slave_uboot", "slave_kernel", "slave_program",
};

}  // namespace

/* The installation engine is not part of this build: fail loudly and write
 * nothing, so no run can report an installation that did not happen. */
int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall)
{
    (void)pstInstall;
    UPDATE_LOG_PRINT("component installation is not available in this build\n");
    return -1;
}

void UPDATE_ShowResultMask(const UPDATE_OPTION_S *pstOption, uint64_t ulMask)
{
    if (pstOption == nullptr) {
        return;
    }
    uint64_t ulType = pstOption->UpdateType;
    if ((ulType & UPDATE_TYPE_UPDATE) != 0) {
        return;
    }
    if ((ulType & UPDATE_TYPE_ALL) == (ulMask & UPDATE_TYPE_ALL)) {
        UPDATE_LOG_PRINT("update all success!");
        return;
    }
    for (unsigned int uiBit = 0; uiBit <= 10; uiBit++) {
        if ((ulType & (1u << uiBit)) != 0 && g_apszResultName[uiBit] != nullptr) {
            UPDATE_LOG_PRINT("update %s success!\n", g_apszResultName[uiBit]);
        }
    }
}

void UPDATE_ShowResult(const UPDATE_OPTION_S *pstOption)
{
    uint64_t ulMask = (g_pstPartitionInfo != nullptr) ? g_pstPartitionInfo->ulMask : 0;
    UPDATE_ShowResultMask(pstOption, ulMask);
}
