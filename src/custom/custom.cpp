#define UPDATE_LOG_MODULE "update_comm"
#include "custom/custom.h"

#include "common/update_log.h"

/* Customisation is not part of this build: neither fail the installation nor
 * pretend; the archive stays unapplied and the log says so. */
int UPDATE_LoadCustom(const char *pszPath)
{
    UPDATE_LOG("customisation is not available in this build: %s left unapplied\n", pszPath);
    return 0;
}

void UPDATE_LoadLanguage(void)
{
    UPDATE_LOG("language configuration is not available in this build\n");
}
