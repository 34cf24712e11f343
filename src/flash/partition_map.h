#ifndef PARTITION_MAP_H
#define PARTITION_MAP_H

#include <cstdint>

#define FLASH_TYPE_NOR 1u
#define FLASH_TYPE_NAND 2u
#define FLASH_TYPE_EMMC 3u

#define PARTITION_SLOT_COUNT 15
#define FLASH_LAYOUT_ROWS 25
#define PARTITION_MAP_ROWS 14
#define FLASH_LAYOUT_MAP_ROWS 28

/* Fixed slot roles of PARTITION_INFO_S.astItem. */
#define PARTITION_SLOT_UBOOT 1
#define PARTITION_SLOT_CONFIG 3
#define PARTITION_SLOT_KERNEL 4
#define PARTITION_SLOT_PROGRAM 5
#define PARTITION_SLOT_WEB 7
#define PARTITION_SLOT_BOOTLOGO 10
#define PARTITION_SLOT_SLAVEUBOOT 11
#define PARTITION_SLOT_SLAVEKERNEL 12
#define PARTITION_SLOT_SLAVEPROGRAM 13

/* Region numbers of a flash layout that the tool consults. */
#define FLASH_REGION_UBOOT 1
#define FLASH_REGION_CONFIG 3
#define FLASH_REGION_KERNEL 4
#define FLASH_REGION_PROGRAM 5
#define FLASH_REGION_WEB 6
#define FLASH_REGION_SLAVEUBOOT 9
#define FLASH_REGION_SLAVEKERNEL 10
#define FLASH_REGION_SLAVEPROGRAM 11

typedef struct {
    uint64_t ulIndex;
    const char *pszDev;
} PARTITION_ITEM_S;

typedef struct {
    char szName[16];
    uint64_t ulOffset;
    uint64_t ulSize;
    uint64_t ulEraseSize;
    uint64_t ulFlag;
} FLASH_LAYOUT_S;

typedef struct {
    uint64_t ulReserved;
    uint64_t ulFlashType;
    uint64_t ulMask;
    PARTITION_ITEM_S astItem[PARTITION_SLOT_COUNT];
    const FLASH_LAYOUT_S *pstLayout;
} PARTITION_INFO_S;

typedef struct {
    uint32_t uiVariant;
    const PARTITION_INFO_S *pstInfo;
} PARTITION_MAP_S;

typedef struct {
    uint32_t uiId;
    const FLASH_LAYOUT_S *pstLayout;
} FLASH_LAYOUT_MAP_S;

extern PARTITION_INFO_S *g_pstPartitionInfo;

/* The board variant and flash layout this build is for. */
#define UPDATE_BOARD_VARIANT 8u
#define UPDATE_BOARD_LAYOUT_ID 21u

/* Selects the map of uiVariant with layout uiLayoutId attached into
 * *ppstInfo: 0, or -1 (*ppstInfo left alone) when either is not registered.
 * The selected map is a copy of the variant, the same record every call. */
int UPDATE_InitBoard(uint32_t uiVariant, uint32_t uiLayoutId, PARTITION_INFO_S **ppstInfo);
const FLASH_LAYOUT_MAP_S *UPDATE_GetFlashLayout(uint32_t uiId);

/* The registry row of a board variant, or NULL. */
const PARTITION_MAP_S *UPDATE_GetPartitionMap(uint32_t uiVariant);

#endif
