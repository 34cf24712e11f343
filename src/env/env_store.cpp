#define UPDATE_LOG_MODULE "update_nvram"
#include "env/env_store.h"

#include "common/update_log.h"

/* Placeholder until the environment store is built: refuse, write nothing. */
int UpdateEnvCrc(void)
{
    UPDATE_LOG_PRINT("boot environment re-seal not available in this build\n");
    return -1;
}
