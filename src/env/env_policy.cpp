// Passes four texts through ordered checks to decide on the re-seal, and the first check that
// settles it wins: product line, exempt board, block size of the image, boot loader revision.
// IsEnvNeedUpdate gathers the texts, while IsEnvNeedUpdateOf judges by its arguments alone.
#define UPDATE_LOG_MODULE "update_nvram"
#include "env/env_policy.h"

#include <cstring>

#include "common/update_log.h"
#include "env/env_store.h"
#include "package/version.h"

namespace {

/* Installed product lines the rule applies to (first 15 characters). */
const char *const g_apszInnerLines[] = {"QMDXV300R003B03", "PMDXV300R001B11"};
// Both entries are exactly this long, so the test is for a prefix: a longer inner version still
// matches, a shorter one does not.
const size_t ENV_INNER_CMP_LEN = 15;
/* Board types that never need the re-seal (compared whole). */
const char *const g_apszExemptBoards[] = {"KPX-T410-H08@32-B", "KPX-T410-H08@64-B"};
/* First boot loader revision that needs no re-seal for a 22.15 or newer image. */
const char ENV_UBOOT_REV_MIN[] = "58";

}  // namespace

int IsEnvNeedUpdateOf(const char *pszLocalInner, const char *pszImagePub, const char *pszUbootRev,
                      const char *pszBoardType)
{
    const char *pszInner = (pszLocalInner != nullptr) ? pszLocalInner : "";
    const char *pszBoard = (pszBoardType != nullptr) ? pszBoardType : "";

    bool bLine = false;
    for (const char *pszLine : g_apszInnerLines) {
        if (strncmp(pszInner, pszLine, ENV_INNER_CMP_LEN) == 0) {
            bLine = true;
        }
    }
    if (!bLine) {
        return 0;
    }
    for (const char *pszExempt : g_apszExemptBoards) {
        if (strcmp(pszBoard, pszExempt) == 0) {
            return 0;
        }
    }
    // Settled before the revision is looked at: an image xx.22.10 uses the large block and gives 1
    // even with revision 58.
    if (UPDATE_EnvBlockSize(pszImagePub) == ENV_BLOCK_LARGE) {
        UPDATE_LOG_PRINT("Image need to update env\n");
        return 1;
    }
    // Bytes 2 and 3 are compared: xx58 needs nothing, xx57 or an empty text goes on to 1.
    if (UPDATE_CompareVersionPair(pszUbootRev, 2, ENV_UBOOT_REV_MIN) >= 0) {
        return 0;
    }
    UPDATE_LOG_PRINT("Local need to update env\n");
    return 1;
}

int IsEnvNeedUpdate(void)
{
    char szUbootRev[UPDATE_VERSION_TEXT_LEN] = {0};
    char szBoardType[UPDATE_VERSION_TEXT_LEN] = "Unknown";
    UPDATE_GetUbootVersion(szUbootRev);
    UPDATE_GetBoardType(szBoardType);
    return IsEnvNeedUpdateOf(g_stUpdateVersion.LocalInnerVersion, g_stUpdateVersion.ImagePubVersion, szUbootRev,
                             szBoardType);
}
