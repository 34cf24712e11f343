#define UPDATE_LOG_MODULE "update_nvram"
#include "env/nvram.h"

#include "common/update_log.h"

/* Placeholder until the nvram access is built: nothing is stored or read. */
int SetNvramValue(NVRAM_ITEM_S *)
{
    UPDATE_LOG("nvram access not available in this build\n");
    return -1;
}

int GetNvramValue(NVRAM_ITEM_S *)
{
    UPDATE_LOG("nvram access not available in this build\n");
    return -1;
}
