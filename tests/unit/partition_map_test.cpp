#include "flash/partition_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Dev(const PARTITION_INFO_S *pstInfo, int iSlot)
{
    const char *pszDev = pstInfo->astItem[iSlot].pszDev;
    return (pszDev != nullptr) ? pszDev : "";
}

TEST(PartitionMap, InitBoardSelectsVariant8WithLayout21)
{
    PARTITION_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_InitBoard(&pstInfo), 0);
    ASSERT_NE(pstInfo, nullptr);
    EXPECT_EQ(pstInfo, UPDATE_GetPartitionMap(8)->pstInfo);
    EXPECT_EQ(pstInfo->ulFlashType, FLASH_TYPE_NAND);
    EXPECT_EQ(pstInfo->ulMask, 0x20FFu);
    EXPECT_EQ(pstInfo->ulReserved, 1u);

    struct Slot {
        int iSlot;
        uint64_t ulIndex;
        const char *pszDev;
    } astSlots[] = {
        {PARTITION_SLOT_UBOOT, 0, "/dev/mtd1"},
        {PARTITION_SLOT_CONFIG, 2, "/dev/mtd3"},
        {PARTITION_SLOT_KERNEL, 3, "/dev/mtd4"},
        {PARTITION_SLOT_PROGRAM, 4, "/dev/mtd5"},
        {PARTITION_SLOT_WEB, 5, "/dev/mtd6"},
        /* No boot-logo and no slave partitions on this board. */
        {PARTITION_SLOT_BOOTLOGO, 0, ""},
        {PARTITION_SLOT_SLAVEUBOOT, 0, ""},
        {PARTITION_SLOT_SLAVEKERNEL, 0, ""},
        {PARTITION_SLOT_SLAVEPROGRAM, 0, ""},
        {0, 0, ""},
        {14, 0, ""},
    };
    for (const Slot &s : astSlots) {
        SCOPED_TRACE(s.iSlot);
        EXPECT_EQ(pstInfo->astItem[s.iSlot].ulIndex, s.ulIndex);
        EXPECT_EQ(Dev(pstInfo, s.iSlot), s.pszDev);
    }

    const FLASH_LAYOUT_S *pstLayout = pstInfo->pstLayout;
    ASSERT_NE(pstLayout, nullptr);
    EXPECT_EQ(pstLayout, UPDATE_GetFlashLayout(21)->pstLayout);
    EXPECT_STREQ(pstLayout[FLASH_REGION_PROGRAM].szName, "program");
    EXPECT_EQ(pstLayout[FLASH_REGION_PROGRAM].ulOffset, 0x02300000u);
    EXPECT_EQ(pstLayout[FLASH_REGION_PROGRAM].ulSize, 0x05C00000u);
}

TEST(PartitionMap, Layout21Regions)
{
    const FLASH_LAYOUT_MAP_S *pstRow = UPDATE_GetFlashLayout(21);
    ASSERT_NE(pstRow, nullptr);
    EXPECT_EQ(pstRow->uiId, 21u);
    const FLASH_LAYOUT_S *pstLayout = pstRow->pstLayout;

    struct Region {
        int iRegion;
        const char *pszName;
        uint64_t ulOffset;
        uint64_t ulSize;
    } astRegions[] = {
        {FLASH_REGION_UBOOT, "uboot", 0x00000000, 0x00100000},
        {FLASH_REGION_CONFIG, "config", 0x00380000, 0x00A00000},
        {FLASH_REGION_KERNEL, "kernel", 0x00D80000, 0x00C00000},
        {FLASH_REGION_WEB, "ActiveX", 0x01980000, 0x007E0000},
        {FLASH_REGION_SLAVEUBOOT, "", 0, 0},
        {FLASH_REGION_SLAVEKERNEL, "", 0, 0},
        {FLASH_REGION_SLAVEPROGRAM, "", 0, 0},
        {14, "bootlogo_non.gz", 0x00300000, 0x00080000},
        {22, "previewlogo.gz", 0x022C0000, 0x00040000},
    };
    for (const Region &r : astRegions) {
        SCOPED_TRACE(r.iRegion);
        EXPECT_STREQ(pstLayout[r.iRegion].szName, r.pszName);
        EXPECT_EQ(pstLayout[r.iRegion].ulOffset, r.ulOffset);
        EXPECT_EQ(pstLayout[r.iRegion].ulSize, r.ulSize);
    }

    /* The named regions cover the 128 MiB chip without overlap or gap. */
    std::vector<std::pair<uint64_t, uint64_t>> vecRanges;
    for (int i = 1; i < FLASH_LAYOUT_ROWS; i++) {
        if (pstLayout[i].szName[0] != '\0') {
            EXPECT_EQ(pstLayout[i].ulEraseSize, 0x20000u) << i;
            vecRanges.emplace_back(pstLayout[i].ulOffset, pstLayout[i].ulSize);
        } else {
            EXPECT_EQ(pstLayout[i].ulSize, 0u) << i;
        }
    }
    std::sort(vecRanges.begin(), vecRanges.end());
    uint64_t ulEnd = 0;
    for (const auto &range : vecRanges) {
        EXPECT_EQ(range.first, ulEnd);
        ulEnd = range.first + range.second;
    }
    EXPECT_EQ(ulEnd, 0x08000000u);
    EXPECT_EQ(pstLayout[0].ulSize, 0x08000000u);
}

TEST(PartitionMap, UnknownLayoutIsNotFound)
{
    EXPECT_EQ(UPDATE_GetFlashLayout(22), nullptr);
    /* Empty registry rows carry id 0 but register nothing. */
    EXPECT_EQ(UPDATE_GetFlashLayout(0), nullptr);

    PARTITION_INFO_S stSentinel;
    memset(&stSentinel, 0, sizeof(stSentinel));
    PARTITION_INFO_S *pstInfo = &stSentinel;
    EXPECT_EQ(UPDATE_InitBoardWith(8, 22, &pstInfo), -1);
    EXPECT_EQ(pstInfo, &stSentinel);
    EXPECT_EQ(UPDATE_InitBoardWith(14, 21, &pstInfo), -1);
    EXPECT_EQ(pstInfo, &stSentinel);
    EXPECT_EQ(UPDATE_InitBoard(nullptr), -1);
}

TEST(PartitionMap, VariantsCarriedAsData)
{
    struct Variant {
        uint32_t uiVariant;
        uint64_t ulReserved;
        uint64_t ulFlashType;
        uint64_t ulMask;
        int iSlot;
        uint64_t ulIndex;
        const char *pszDev;
    } astVariants[] = {
        {0, 1, FLASH_TYPE_NAND, 0x00FF, 8, 9, "/dev/mtd7"},
        {1, 1, FLASH_TYPE_NAND, 0x001F, 7, 0, ""},
        {1, 1, FLASH_TYPE_NAND, 0x001F, 8, 9, "/dev/mtd6"},
        {2, 1, FLASH_TYPE_NAND, 0x001F, 7, 5, "/dev/mtd6"},
        {3, 0, FLASH_TYPE_NOR, 0x07FF, 13, 13, "/dev/mtd11"},
        {4, 1, FLASH_TYPE_NOR, 0x00FF, 7, 5, "/dev/mtd7"},
        {5, 1, FLASH_TYPE_NOR, 0x107F, 0, 0, "/dev/parttable"},
        {5, 1, FLASH_TYPE_NOR, 0x107F, 6, 0, ""},
        {5, 1, FLASH_TYPE_NOR, 0x107F, 12, 15, "/dev/sda5"},
        {6, 1, FLASH_TYPE_NAND, 0x08FF, 2, 0, ""},
        {6, 1, FLASH_TYPE_NAND, 0x08FF, 14, 14, "/dev/mtd9"},
        {7, 1, FLASH_TYPE_NAND, 0x27FF, 11, 11, "/dev/mtd9"},
        {8, 1, FLASH_TYPE_NAND, 0x20FF, 2, 1, "/dev/mtd2"},
        {9, 1, FLASH_TYPE_NAND, 0x00DF, 10, 7, "/dev/bootlogo_non"},
        {10, 1, FLASH_TYPE_NOR, 0x107F, 6, 16, "/dev/sda9"},
        {10, 1, FLASH_TYPE_NOR, 0x107F, 2, 10, "/dev/bootlogo_zh"},
        {11, 1, FLASH_TYPE_EMMC, 0x00FF, 8, 9, "/dev/mmcblk0p12"},
        {12, 1, FLASH_TYPE_NOR, 0x00DF, 9, 6, "/dev/mtd2"},
        {13, 1, FLASH_TYPE_NOR, 0x00DF, 10, 7, "/dev/mtd2"},
    };
    for (const Variant &v : astVariants) {
        SCOPED_TRACE(testing::Message() << "variant " << v.uiVariant << " slot " << v.iSlot);
        const PARTITION_MAP_S *pstMap = UPDATE_GetPartitionMap(v.uiVariant);
        ASSERT_NE(pstMap, nullptr);
        const PARTITION_INFO_S *pstInfo = pstMap->pstInfo;
        EXPECT_EQ(pstInfo->ulReserved, v.ulReserved);
        EXPECT_EQ(pstInfo->ulFlashType, v.ulFlashType);
        EXPECT_EQ(pstInfo->ulMask, v.ulMask);
        EXPECT_EQ(pstInfo->astItem[v.iSlot].ulIndex, v.ulIndex);
        EXPECT_EQ(Dev(pstInfo, v.iSlot), v.pszDev);
    }
    EXPECT_EQ(UPDATE_GetPartitionMap(14), nullptr);
}

/* Every slot of every variant, written out from the board table (variants
 * that the table describes as another one carry that one's slots), so a
 * wrong copy in the map cannot hide behind the row it was copied from. */
TEST(PartitionMap, EverySlotOfEveryVariant)
{
    struct SlotValue {
        int iSlot;
        uint64_t ulIndex;
        const char *pszDev;
    };
    struct VariantSlots {
        uint32_t uiVariant;
        std::vector<SlotValue> vecSlots; /* slots not listed: index 0, no device */
    };
    const VariantSlots astVariants[] = {
        {0, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd7"}}},
        {1, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {8, 9, "/dev/mtd6"}}},
        {2, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd7"}}},
        {3, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd8"}, {9, 1, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}, {11, 11, "/dev/mtd9"}, {12, 12, "/dev/mtd10"}, {13, 13, "/dev/mtd11"}}},
        {4, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd7"}, {8, 9, "/dev/mtd8"}, {9, 1, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}}},
        {5, {{0, 0, "/dev/parttable"}, {1, 1, "/dev/sda1"}, {2, 10, "/dev/bootlogo_zh"}, {3, 2, "/dev/sda7"}, {4, 3, "/dev/sda3"}, {5, 4, "/dev/sda8"}, {7, 5, "/dev/sda6"}, {9, 6, "/dev/bootlogo_en"}, {10, 7, "/dev/bootlogo_non"}, {12, 15, "/dev/sda5"}}},
        {6, {{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd7"}, {14, 14, "/dev/mtd9"}}},
        {7, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd8"}, {9, 1, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}, {11, 11, "/dev/mtd9"}, {12, 12, "/dev/mtd10"}, {13, 13, "/dev/mtd11"}}},
        {8, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd7"}}},
        {9, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/bootlogo_en"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {8, 9, "/dev/mtd7"}, {9, 6, "/dev/bootlogo_zh"}, {10, 7, "/dev/bootlogo_non"}}},
        {10, {{0, 0, "/dev/parttable"}, {1, 1, "/dev/sda1"}, {2, 10, "/dev/bootlogo_zh"}, {3, 2, "/dev/sda7"}, {4, 3, "/dev/sda3"}, {5, 4, "/dev/sda8"}, {7, 5, "/dev/sda6"}, {9, 6, "/dev/bootlogo_en"}, {10, 7, "/dev/bootlogo_non"}, {12, 15, "/dev/sda5"}, {6, 16, "/dev/sda9"}}},
        {11, {{1, 0, "/dev/mmcblk0p1"}, {2, 1, "/dev/mmcblk0p3"}, {3, 2, "/dev/mmcblk0p6"}, {4, 3, "/dev/mmcblk0p7"}, {5, 4, "/dev/mmcblk0p8"}, {7, 5, "/dev/mmcblk0p9"}, {8, 9, "/dev/mmcblk0p12"}, {9, 6, "/dev/mmcblk0p4"}, {10, 7, "/dev/mmcblk0p5"}}},
        {12, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {8, 9, "/dev/mtd7"}, {9, 6, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}}},
        {13, {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {8, 9, "/dev/mtd7"}, {9, 6, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}}},
    };
    for (const VariantSlots &v : astVariants) {
        const PARTITION_MAP_S *pstMap = UPDATE_GetPartitionMap(v.uiVariant);
        ASSERT_NE(pstMap, nullptr) << v.uiVariant;
        const PARTITION_INFO_S *pstInfo = pstMap->pstInfo;
        for (int i = 0; i < PARTITION_SLOT_COUNT; i++) {
            SCOPED_TRACE(testing::Message() << "variant " << v.uiVariant << " slot " << i);
            uint64_t ulIndex = 0;
            const char *pszDev = "";
            for (const SlotValue &s : v.vecSlots) {
                if (s.iSlot == i) {
                    ulIndex = s.ulIndex;
                    pszDev = s.pszDev;
                }
            }
            EXPECT_EQ(pstInfo->astItem[i].ulIndex, ulIndex);
            EXPECT_EQ(Dev(pstInfo, i), pszDev);
        }
    }
}

}  // namespace
