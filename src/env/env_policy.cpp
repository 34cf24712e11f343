#define UPDATE_LOG_MODULE "update_nvram"
#include "env/env_policy.h"

#include "common/update_log.h"

/* Until the environment rule is built, a boot loader installation cannot know
 * whether the environment needs re-sealing. Answering "needed" routes it into
 * UpdateEnvCrc, which refuses, so such a run fails before anything is written
 * instead of silently installing a boot loader over a stale environment. */
int IsEnvNeedUpdate(void)
{
    UPDATE_LOG("environment policy not available in this build\n");
    return 1;
}
