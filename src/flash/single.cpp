#include "flash/single.h"

#include "common/update_log.h"

/* The single-component mode is not part of this build: fail, never succeed. */
int UPDATE_UpdateSingle(UPDATE_OPTION_S *pstOption)
{
    (void)pstOption;
    UPDATE_LOG_PRINT("single-component update is not available in this build\n");
    return -1;
}
