/*
 * Holds constant tables that tie a board variant number to its flash type, component mask and
 * device slots, and a layout id to its table of flash regions. UPDATE_InitBoard looks up both
 * keys, copies the chosen variant into one writable record, attaches the layout to that copy and
 * hands its address to the caller. The shared pointer g_pstPartitionInfo starts null and is not
 * set by these functions themselves, so it is usable only once a caller has stored the selected
 * record there.
 */
#include "flash/partition_map.h"

#include <cstddef>

PARTITION_INFO_S *g_pstPartitionInfo = nullptr;

namespace {

/* The selected variant with its layout attached: the variants themselves
 * stay constant data. */
PARTITION_INFO_S g_stBoardInfo;

// A null device marks an absent slot. The index cannot tell, since 0 is also the index of a real
// entry such as {0, "/dev/mtd1"}.
#define NO_SLOT {0, nullptr}

/* 128 MiB NAND chip, indexed by region number. */
const FLASH_LAYOUT_S g_astLayout21[FLASH_LAYOUT_ROWS] = {
    {"chip", 0x00000000, 0x08000000, 0x20000, 1},
    {"uboot", 0x00000000, 0x00100000, 0x20000, 1},
    {"env", 0x00180000, 0x00080000, 0x20000, 1},
    {"config", 0x00380000, 0x00A00000, 0x20000, 1},
    {"kernel", 0x00D80000, 0x00C00000, 0x20000, 1},
    {"program", 0x02300000, 0x05C00000, 0x20000, 1},
    {"ActiveX", 0x01980000, 0x007E0000, 0x20000, 1},
    {"backenv", 0x02180000, 0x00080000, 0x20000, 1},
    {"custom", 0x02200000, 0x000C0000, 0x20000, 1},
    {"", 0, 0, 0, 0},
    {"", 0, 0, 0, 0},
    {"", 0, 0, 0, 0},
    {"bootlogo_zh.gz", 0x00200000, 0x00080000, 0x20000, 0},
    {"bootlogo_en.gz", 0x00280000, 0x00080000, 0x20000, 0},
    {"bootlogo_non.gz", 0x00300000, 0x00080000, 0x20000, 0},
    {"fenv", 0x00100000, 0x00080000, 0x20000, 1},
    {"", 0, 0, 0, 0},
    {"erasecnt", 0x02160000, 0x00020000, 0x20000, 1},
    {"panic", 0x07F00000, 0x00100000, 0x20000, 1},
    {"", 0, 0, 0, 0},
    {"", 0, 0, 0, 0},
    {"", 0, 0, 0, 0},
    {"previewlogo.gz", 0x022C0000, 0x00040000, 0x20000, 1},
    {"", 0, 0, 0, 0},
    {"", 0, 0, 0, 0},
};

const FLASH_LAYOUT_MAP_S g_astLayoutMap[FLASH_LAYOUT_MAP_ROWS] = {
    {UPDATE_BOARD_LAYOUT_ID, g_astLayout21},
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {0, nullptr}, {0, nullptr}, {0, nullptr},
};

/* Slots: 0 part table, 1 boot loader, 2 -, 3 config, 4 kernel, 5 program,
 * 6 -, 7 web, 8 -, 9 -, 10 boot logo, 11-13 slave loader/kernel/program, 14 -. */
#define SLOTS_VARIANT_0 {                                                      \
    NO_SLOT, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},             \
    {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, NO_SLOT, {5, "/dev/mtd6"},             \
    {9, "/dev/mtd7"}, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT}

#define SLOTS_VARIANT_1 {                                                      \
    NO_SLOT, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},             \
    {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, NO_SLOT, NO_SLOT,                      \
    {9, "/dev/mtd6"}, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT}

// Shared by variants 3 and 7. Slots 2, 9 and 10 all name /dev/mtd2 with indexes 1, 1 and 7, so a
// device path alone does not identify a slot.
#define SLOTS_VARIANT_3 {                                                      \
    NO_SLOT, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},             \
    {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, NO_SLOT, {5, "/dev/mtd6"},             \
    {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, {11, "/dev/mtd9"},   \
    {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, NO_SLOT}

#define SLOTS_VARIANT_4 {                                                      \
    NO_SLOT, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},             \
    {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, NO_SLOT, {5, "/dev/mtd7"},             \
    {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, NO_SLOT, NO_SLOT,    \
    NO_SLOT, NO_SLOT}

#define SLOT_PART_TABLE {0, "/dev/parttable"}
#define SLOT_SDA9 {16, "/dev/sda9"}
// Variants 5 and 10 differ only in slot 6, hence the parameter. Pass a macro name such as NO_SLOT
// or SLOT_SDA9: a literal {16, "/dev/sda9"} would be split at its comma into two arguments, while
// a macro name counts as one and is expanded afterwards.
#define SLOTS_VARIANT_5_WITH(slot6) {                                          \
    SLOT_PART_TABLE, {1, "/dev/sda1"}, {10, "/dev/bootlogo_zh"},               \
    {2, "/dev/sda7"}, {3, "/dev/sda3"}, {4, "/dev/sda8"}, slot6,               \
    {5, "/dev/sda6"}, NO_SLOT, {6, "/dev/bootlogo_en"},                        \
    {7, "/dev/bootlogo_non"}, NO_SLOT, {15, "/dev/sda5"}, NO_SLOT, NO_SLOT}

#define SLOTS_VARIANT_6 {                                                      \
    NO_SLOT, {0, "/dev/mtd1"}, NO_SLOT, {2, "/dev/mtd3"}, {3, "/dev/mtd4"},    \
    {4, "/dev/mtd5"}, NO_SLOT, {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, NO_SLOT,    \
    NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT, {14, "/dev/mtd9"}}

// Slots 2, 9 and 10 have separate boot logo devices here, where variant 12 gives the same indexes
// 1, 6 and 7 to /dev/mtd2 alone.
#define SLOTS_VARIANT_9 {                                                      \
    NO_SLOT, {0, "/dev/mtd1"}, {1, "/dev/bootlogo_en"}, {2, "/dev/mtd3"},      \
    {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, NO_SLOT, NO_SLOT, {9, "/dev/mtd7"},    \
    {6, "/dev/bootlogo_zh"}, {7, "/dev/bootlogo_non"}, NO_SLOT, NO_SLOT,       \
    NO_SLOT, NO_SLOT}

#define SLOTS_VARIANT_11 {                                                     \
    NO_SLOT, {0, "/dev/mmcblk0p1"}, {1, "/dev/mmcblk0p3"},                     \
    {2, "/dev/mmcblk0p6"}, {3, "/dev/mmcblk0p7"}, {4, "/dev/mmcblk0p8"},       \
    NO_SLOT, {5, "/dev/mmcblk0p9"}, {9, "/dev/mmcblk0p12"},                    \
    {6, "/dev/mmcblk0p4"}, {7, "/dev/mmcblk0p5"}, NO_SLOT, NO_SLOT, NO_SLOT,   \
    NO_SLOT}

#define SLOTS_VARIANT_12 {                                                     \
    NO_SLOT, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},             \
    {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, NO_SLOT, NO_SLOT, {9, "/dev/mtd7"},    \
    {6, "/dev/mtd2"}, {7, "/dev/mtd2"}, NO_SLOT, NO_SLOT, NO_SLOT, NO_SLOT}

// The layout stays null in these constants and is filled only in the copy UPDATE_InitBoard makes.
// The mask is a bit set: 0x00FF sets bits 0 to 7, and the 0x20FF of variant 8 adds bit 13.
const PARTITION_INFO_S g_stVariant0 = {1, FLASH_TYPE_NAND, 0x00FF, SLOTS_VARIANT_0, nullptr};
const PARTITION_INFO_S g_stVariant1 = {1, FLASH_TYPE_NAND, 0x001F, SLOTS_VARIANT_1, nullptr};
// Same slots as variant 0 with a narrower mask, bits 0 to 4, so boards can share devices and still
// differ in components.
const PARTITION_INFO_S g_stVariant2 = {1, FLASH_TYPE_NAND, 0x001F, SLOTS_VARIANT_0, nullptr};
const PARTITION_INFO_S g_stVariant3 = {0, FLASH_TYPE_NOR, 0x07FF, SLOTS_VARIANT_3, nullptr};
const PARTITION_INFO_S g_stVariant4 = {1, FLASH_TYPE_NOR, 0x00FF, SLOTS_VARIANT_4, nullptr};
const PARTITION_INFO_S g_stVariant5 = {1, FLASH_TYPE_NOR, 0x107F, SLOTS_VARIANT_5_WITH(NO_SLOT), nullptr};
const PARTITION_INFO_S g_stVariant6 = {1, FLASH_TYPE_NAND, 0x08FF, SLOTS_VARIANT_6, nullptr};
const PARTITION_INFO_S g_stVariant7 = {1, FLASH_TYPE_NAND, 0x27FF, SLOTS_VARIANT_3, nullptr};
const PARTITION_INFO_S g_stVariant8 = {1, FLASH_TYPE_NAND, 0x20FF, SLOTS_VARIANT_0, nullptr};
const PARTITION_INFO_S g_stVariant9 = {1, FLASH_TYPE_NAND, 0x00DF, SLOTS_VARIANT_9, nullptr};
const PARTITION_INFO_S g_stVariant10 = {1, FLASH_TYPE_NOR, 0x107F, SLOTS_VARIANT_5_WITH(SLOT_SDA9), nullptr};
const PARTITION_INFO_S g_stVariant11 = {1, FLASH_TYPE_EMMC, 0x00FF, SLOTS_VARIANT_11, nullptr};
const PARTITION_INFO_S g_stVariant12 = {1, FLASH_TYPE_NOR, 0x00DF, SLOTS_VARIANT_12, nullptr};
// Same content as variant 12, so an edit to SLOTS_VARIANT_12 changes both boards.
const PARTITION_INFO_S g_stVariant13 = {1, FLASH_TYPE_NOR, 0x00DF, SLOTS_VARIANT_12, nullptr};

// Each row sits at the index of its number, but the lookup compares uiVariant and takes the first
// match, so numbers must be unique while order does not matter.
const PARTITION_MAP_S g_astPartitionMap[PARTITION_MAP_ROWS] = {
    {0, &g_stVariant0}, {1, &g_stVariant1}, {2, &g_stVariant2}, {3, &g_stVariant3},
    {4, &g_stVariant4}, {5, &g_stVariant5}, {6, &g_stVariant6}, {7, &g_stVariant7},
    {8, &g_stVariant8}, {9, &g_stVariant9}, {10, &g_stVariant10}, {11, &g_stVariant11},
    {12, &g_stVariant12}, {13, &g_stVariant13},
};

}  // namespace

// Variant 8 returns the NAND row with mask 0x20FF; 14 matches no row and gives null.
const PARTITION_MAP_S *UPDATE_GetPartitionMap(uint32_t uiVariant)
{
    for (size_t i = 0; i < PARTITION_MAP_ROWS; i++) {
        if (g_astPartitionMap[i].uiVariant == uiVariant) {
            return &g_astPartitionMap[i];
        }
    }
    return nullptr;
}

const FLASH_LAYOUT_MAP_S *UPDATE_GetFlashLayout(uint32_t uiId)
{
    for (size_t i = 0; i < FLASH_LAYOUT_MAP_ROWS; i++) {
        /* Empty rows carry id 0 and no table: they register nothing. */
        if (g_astLayoutMap[i].pstLayout != nullptr && g_astLayoutMap[i].uiId == uiId) {
            return &g_astLayoutMap[i];
        }
    }
    return nullptr;
}

int UPDATE_InitBoard(uint32_t uiVariant, uint32_t uiLayoutId, PARTITION_INFO_S **ppstInfo)
{
    if (ppstInfo == nullptr) {
        return -1;
    }
    const PARTITION_MAP_S *pstMap = UPDATE_GetPartitionMap(uiVariant);
    if (pstMap == nullptr) {
        return -1;
    }
    // Both keys are resolved before the record is written, so an unknown id leaves an earlier
    // selection intact.
    const FLASH_LAYOUT_MAP_S *pstLayout = UPDATE_GetFlashLayout(uiLayoutId);
    if (pstLayout == nullptr) {
        return -1;
    }
    // The slot array is copied by value, while the device paths still point at string literals.
    // Because the record is reused, a pointer from an earlier call now shows the new variant, and
    // edits made through it are gone.
    g_stBoardInfo = *pstMap->pstInfo;
    // Must follow the copy, which brings the variant's null pstLayout with it.
    g_stBoardInfo.pstLayout = pstLayout->pstLayout;
    *ppstInfo = &g_stBoardInfo;
    return 0;
}
