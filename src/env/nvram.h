#ifndef NVRAM_H
#define NVRAM_H

#include <cstdint>

#define NVRAM_NAME_LEN 64
#define NVRAM_VALUE_LEN 5120

/* The record exchanged with the nvram device (a driver interface: 5184 bytes). */
typedef struct {
    char szName[NVRAM_NAME_LEN];
    char szValue[NVRAM_VALUE_LEN];
} NVRAM_ITEM_S;

static_assert(sizeof(NVRAM_ITEM_S) == 5184, "nvram record size is fixed by the driver");

/* Store a filled record / fetch into a zeroed record whose name is set.
 * 0 on success, -1 on failure. */
int SetNvramValue(NVRAM_ITEM_S *pstItem);
int GetNvramValue(NVRAM_ITEM_S *pstItem);

#endif
