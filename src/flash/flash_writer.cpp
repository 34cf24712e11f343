#define UPDATE_LOG_MODULE "update_comm"
#include "flash/flash_writer.h"

#include "common/update_log.h"

/* The flash writer is not part of this build: every probe answers "no" and
 * every write fails before touching flash. */
int UPDATE_IsRootYaffs2(void) { return -1; }
int UPDATE_IsRuntimeYaffs2(void) { return -1; }
int UPDATE_IsCmdlineJffs2(void) { return -1; }
int UPDATE_IsCmdlineSquashfs(void) { return -1; }
int UPDATE_IsCmdlineExt4(void) { return -1; }
int UPDATE_IsRuntimeUbi(void) { return -1; }

int UPDATE_WriteFlash(const char *, const char *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    UPDATE_LOG_PRINT("flash writer is not available in this build\n");
    return -1;
}

int UPDATE_WriteFlashFile(const char *, const char *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    UPDATE_LOG_PRINT("flash writer is not available in this build\n");
    return -1;
}
