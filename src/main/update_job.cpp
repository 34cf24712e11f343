#include "main/update_job.h"

#include "common/update_log.h"
#include "common/update_rate.h"

/* Placeholder until the update job lands: fail loudly, never succeed. */
void *UPDATE_LoadUpdate(void *pOption)
{
    (void)pOption;
    UPDATE_LOG_PRINT("update job not available in this build\n");
    UPDATE_SetResult(-1);
    return nullptr;
}
