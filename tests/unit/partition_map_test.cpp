/*
 * Pins the board's partition and flash layout tables to literal values, so that an edit to the
 * data shows up as a failing slot or region. Lookups by variant and by layout id are checked first
 * on their own and then through UPDATE_InitBoard, which joins the two in a separate copy. Further
 * tests walk the slots of each variant and check that layout 21 fills the chip from end to end.
 * The last one reads the board's kernel source and host script as text and compares their
 * partition rows with the same layout.
 */
#include "flash/partition_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns a null device pointer into an empty string, because building a std::string from null is
// undefined. It also makes the comparisons go by text instead of by address.
std::string Dev(const PARTITION_INFO_S *pstInfo, int iSlot)
{
    const char *pszDev = pstInfo->astItem[iSlot].pszDev;
    return (pszDev != nullptr) ? pszDev : "";
}

TEST(PartitionMap, InitBoardSelectsVariant8WithLayout21)
{
    // Starts as null so that the check after the call shows the output was really set.
    PARTITION_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &pstInfo), 0);
    ASSERT_NE(pstInfo, nullptr);
    /* The layout is attached to the selected copy, never to the shared
     * variant, which stays constant data. */
    const PARTITION_INFO_S *pstVariant = UPDATE_GetPartitionMap(8)->pstInfo;
    EXPECT_NE(pstInfo, pstVariant);
    EXPECT_EQ(pstVariant->pstLayout, nullptr);
    EXPECT_EQ(pstInfo->ulFlashType, FLASH_TYPE_NAND);
    EXPECT_EQ(pstInfo->ulMask, 0x20FFu);
    EXPECT_EQ(pstInfo->ulReserved, 1u);

    // A slot number is a position in astItem and not the same as ulIndex: the config slot has
    // index 2. Index 0 is the boot loader's real value and also what unused slots hold, so only
    // the device text tells them apart.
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
    // The pointers are equal, so the layout is shared with the registry and not copied. Changing
    // it through pstInfo would change it for other users as well.
    EXPECT_EQ(pstLayout, UPDATE_GetFlashLayout(21)->pstLayout);
    EXPECT_STREQ(pstLayout[FLASH_REGION_PROGRAM].szName, "program");
    // The program region ends at 0x02300000 + 0x05C00000 = 0x07F00000, which leaves the last 1 MiB
    // of the chip for another region.
    EXPECT_EQ(pstLayout[FLASH_REGION_PROGRAM].ulOffset, 0x02300000u);
    EXPECT_EQ(pstLayout[FLASH_REGION_PROGRAM].ulSize, 0x05C00000u);
}

TEST(PartitionMap, Layout21Regions)
{
    const FLASH_LAYOUT_MAP_S *pstRow = UPDATE_GetFlashLayout(21);
    ASSERT_NE(pstRow, nullptr);
    EXPECT_EQ(pstRow->uiId, 21u);
    const FLASH_LAYOUT_S *pstLayout = pstRow->pstLayout;

    // Regions this board lacks keep an empty name with zero offset and size. Neighbours meet
    // exactly: previewlogo.gz ends at 0x022C0000 + 0x00040000 = 0x02300000, where the program
    // region starts.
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
    // Row 0 describes the whole chip and would overlap the others, so the walk starts at 1.
    for (int i = 1; i < FLASH_LAYOUT_ROWS; i++) {
        if (pstLayout[i].szName[0] != '\0') {
            // Named regions share an erase size of 0x20000, that is 128 KiB.
            EXPECT_EQ(pstLayout[i].ulEraseSize, 0x20000u) << i;
            vecRanges.emplace_back(pstLayout[i].ulOffset, pstLayout[i].ulSize);
        } else {
            // A row without a name must not claim space, since it is left out of the coverage
            // check.
            EXPECT_EQ(pstLayout[i].ulSize, 0u) << i;
        }
    }
    // Rows are not stored in address order: row 14 starts at 0x00300000, below the program region.
    // Pairs sort by offset first, which puts neighbours next to each other.
    std::sort(vecRanges.begin(), vecRanges.end());
    uint64_t ulEnd = 0;
    for (const auto &range : vecRanges) {
        // Each range has to start where the previous one ended. A lower start would be an overlap,
        // a higher one a gap.
        EXPECT_EQ(range.first, ulEnd);
        ulEnd = range.first + range.second;
    }
    EXPECT_EQ(ulEnd, 0x08000000u);
    // Row 0 must equal the end reached by adding up the regions, 0x08000000.
    EXPECT_EQ(pstLayout[0].ulSize, 0x08000000u);
}

TEST(PartitionMap, UnknownLayoutIsNotFound)
{
    EXPECT_EQ(UPDATE_GetFlashLayout(22), nullptr);
    /* Empty registry rows carry id 0 but register nothing. */
    EXPECT_EQ(UPDATE_GetFlashLayout(0), nullptr);

    // The address of this local serves as a marker: if a failed call touched the output pointer,
    // it would no longer point here.
    PARTITION_INFO_S stSentinel;
    memset(&stSentinel, 0, sizeof(stSentinel));
    PARTITION_INFO_S *pstInfo = &stSentinel;
    // Variant 8 is known but layout 22 is not; the second call below reverses this. Either miss
    // gives -1, and the caller's pointer stays as it was.
    EXPECT_EQ(UPDATE_InitBoard(8, 22, &pstInfo), -1);
    EXPECT_EQ(pstInfo, &stSentinel);
    EXPECT_EQ(UPDATE_InitBoard(14, 21, &pstInfo), -1);
    EXPECT_EQ(pstInfo, &stSentinel);
    // Both ids are valid here, so the missing output pointer alone causes the failure.
    EXPECT_EQ(UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, nullptr), -1);
}

TEST(PartitionMap, VariantsCarriedAsData)
{
    // The rows check the fields that belong to a whole variant, plus a few slots where variants
    // differ. Slot 6, for example, is empty in variant 5 but has index 16 and /dev/sda9 in variant
    // 10.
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
        // Stops the test on an unknown variant, since the next line dereferences the result.
        ASSERT_NE(pstMap, nullptr);
        const PARTITION_INFO_S *pstInfo = pstMap->pstInfo;
        EXPECT_EQ(pstInfo->ulReserved, v.ulReserved);
        EXPECT_EQ(pstInfo->ulFlashType, v.ulFlashType);
        EXPECT_EQ(pstInfo->ulMask, v.ulMask);
        EXPECT_EQ(pstInfo->astItem[v.iSlot].ulIndex, v.ulIndex);
        EXPECT_EQ(Dev(pstInfo, v.iSlot), v.pszDev);
    }
    // Variant ids run from 0 to 13, so 14 is the first one without an entry.
    EXPECT_EQ(UPDATE_GetPartitionMap(14), nullptr);
}

// One expected slot: its position in astItem, the index stored there and the device text.
struct SlotRow {
    int iSlot;
    uint64_t ulIndex;
    const char *pszDev;
};
using SlotList = std::vector<SlotRow>;

/* Every variant's slots as the board documentation lists them; a slot not
 * listed holds index 0 and no device. */
TEST(PartitionMap, VariantSlotsMatchTheirTable)
{
    // Slot 6 is left out, so it must be empty. Variants 0, 2 and 8 share this list although their
    // masks differ, because the lists cover slots only.
    const SlotList kNand0 = {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                             {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd7"}};
    const SlotList kNand1 = {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                             {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {8, 9, "/dev/mtd6"}};
    // Slots 2, 9 and 10 all name /dev/mtd2 but keep separate indexes or slots, so a device name
    // does not identify a slot. Variants 3 and 7 share the list, even though one is NOR and the
    // other NAND.
    const SlotList kNor3 = {{1, 0, "/dev/mtd1"},  {2, 1, "/dev/mtd2"},   {3, 2, "/dev/mtd3"},
                            {4, 3, "/dev/mtd4"},  {5, 4, "/dev/mtd5"},   {7, 5, "/dev/mtd6"},
                            {8, 9, "/dev/mtd8"},  {9, 1, "/dev/mtd2"},   {10, 7, "/dev/mtd2"},
                            {11, 11, "/dev/mtd9"}, {12, 12, "/dev/mtd10"}, {13, 13, "/dev/mtd11"}};
    const SlotList kNor4 = {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"},
                            {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"}, {7, 5, "/dev/mtd7"},
                            {8, 9, "/dev/mtd8"}, {9, 1, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}};
    // Here slot 2 is bootlogo_zh and slot 9 bootlogo_en; in kNand9 the two are the other way
    // round, each with its own index.
    const SlotList kNor5 = {{0, 0, "/dev/parttable"},  {1, 1, "/dev/sda1"},        {2, 10, "/dev/bootlogo_zh"},
                            {3, 2, "/dev/sda7"},       {4, 3, "/dev/sda3"},        {5, 4, "/dev/sda8"},
                            {7, 5, "/dev/sda6"},       {9, 6, "/dev/bootlogo_en"}, {10, 7, "/dev/bootlogo_non"},
                            {12, 15, "/dev/sda5"}};
    // Variant 10 has the slots of variant 5 plus slot 6, so a change to kNor5 applies to both.
    SlotList kNor10 = kNor5;
    kNor10.push_back({6, 16, "/dev/sda9"});
    const SlotList kNand6 = {{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"},
                             {7, 5, "/dev/mtd6"}, {8, 9, "/dev/mtd7"}, {14, 14, "/dev/mtd9"}};
    const SlotList kNand9 = {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/bootlogo_en"}, {3, 2, "/dev/mtd3"},
                             {4, 3, "/dev/mtd4"}, {5, 4, "/dev/mtd5"},        {8, 9, "/dev/mtd7"},
                             {9, 6, "/dev/bootlogo_zh"}, {10, 7, "/dev/bootlogo_non"}};
    // The three logo slots have partitions of their own, p3 to p5, unlike in kNor12, where slots
    // 2, 9 and 10 share /dev/mtd2.
    const SlotList kEmmc11 = {{1, 0, "/dev/mmcblk0p1"}, {2, 1, "/dev/mmcblk0p3"}, {3, 2, "/dev/mmcblk0p6"},
                              {4, 3, "/dev/mmcblk0p7"}, {5, 4, "/dev/mmcblk0p8"}, {7, 5, "/dev/mmcblk0p9"},
                              {8, 9, "/dev/mmcblk0p12"}, {9, 6, "/dev/mmcblk0p4"}, {10, 7, "/dev/mmcblk0p5"}};
    const SlotList kNor12 = {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                             {5, 4, "/dev/mtd5"}, {8, 9, "/dev/mtd7"}, {9, 6, "/dev/mtd2"}, {10, 7, "/dev/mtd2"}};
    // The position in this array is the variant number. When PARTITION_MAP_ROWS grows, a list has
    // to be added here, since an entry without an initializer is null and the loop below
    // dereferences it.
    const SlotList *apstTable[PARTITION_MAP_ROWS] = {&kNand0, &kNand1, &kNand0, &kNor3,   &kNor4,
                                                     &kNor5,  &kNand6, &kNor3,  &kNand0,  &kNand9,
                                                     &kNor10, &kEmmc11, &kNor12, &kNor12};

    for (uint32_t uiVariant = 0; uiVariant < PARTITION_MAP_ROWS; uiVariant++) {
        const PARTITION_MAP_S *pstMap = UPDATE_GetPartitionMap(uiVariant);
        ASSERT_NE(pstMap, nullptr) << uiVariant;
        // The registry entries stay without a layout, even after other tests in the same process
        // have called UPDATE_InitBoard.
        EXPECT_EQ(pstMap->pstInfo->pstLayout, nullptr) << uiVariant;
        for (int iSlot = 0; iSlot < PARTITION_SLOT_COUNT; iSlot++) {
            // The default is an empty slot, and a listed row replaces it. Slots missing from a
            // list are thus checked to be empty instead of being skipped.
            SlotRow stWant = {iSlot, 0, ""};
            for (const SlotRow &stRow : *apstTable[uiVariant]) {
                if (stRow.iSlot == iSlot) {
                    stWant = stRow;
                }
            }
            SCOPED_TRACE(testing::Message() << "variant " << uiVariant << " slot " << iSlot);
            EXPECT_EQ(pstMap->pstInfo->astItem[iSlot].ulIndex, stWant.ulIndex);
            EXPECT_EQ(Dev(pstMap->pstInfo, iSlot), stWant.pszDev);
        }
    }
}

// Reads a whole file below UNIT_SOURCE_DIR. If it cannot be opened the result is an empty string,
// which the caller notices because no partition rows are found in it.
std::string ReadSource(const char *pszRelative)
{
    std::ifstream in(std::string(UNIT_SOURCE_DIR) + "/" + pszRelative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One partition row as found in a source text, with its hexadecimal numbers already converted.
struct BoardPart {
    std::string strName;
    uint64_t ulOffset;
    uint64_t ulSize;
};

// Collects the matches in the order they appear in the text, and that order later serves as the
// region number. The pattern must have three groups: name, offset and size.
std::vector<BoardPart> ParseParts(const std::string &strText, const std::regex &reRow)
{
    std::vector<BoardPart> vecParts;
    // The default-built iterator marks the end. The iterator refers to the text and the pattern
    // without copying them, so both must live until the loop is done.
    for (std::sregex_iterator it(strText.begin(), strText.end(), reRow), end; it != end; ++it) {
        // The groups hold the digits without the 0x prefix, so base 16 is given explicitly:
        // 00100000 is read as 0x100000, not as a decimal number.
        vecParts.push_back({(*it)[1].str(), std::stoull((*it)[2].str(), nullptr, 16),
                            std::stoull((*it)[3].str(), nullptr, 16)});
    }
    return vecParts;
}

/* The emulated board's kernel partition parser and its host-side scripts
 * carry the first regions of layout 21 as their NAND partitions, mtdN being
 * region N; the board test checks the booted board against the scripts. */
TEST(PartitionMap, BoardCopiesMatchLayout21)
{
    const FLASH_LAYOUT_S *pstLayout = UPDATE_GetFlashLayout(21)->pstLayout;
    struct Copy {
        const char *pszFile;
        // The patterns use the raw string delimiter re because they contain a bracket followed by
        // a quote, which would end a plain raw string. The name group takes word characters only,
        // so a name with a dot, such as bootlogo_non.gz, would not match.
        std::regex reRow;
    } astCopies[] = {
        {"board/kmod/board_parts.c",
         std::regex(R"re(\.name\s*=\s*"(\w+)",\s*\.offset\s*=\s*0x([0-9A-Fa-f]+),\s*\.size\s*=\s*0x([0-9A-Fa-f]+))re")},
        {"board/tools/vm.py", std::regex(R"re(\("(\w+)",\s*0x([0-9A-Fa-f]+),\s*0x([0-9A-Fa-f]+)\))re")},
    };
    for (const Copy &c : astCopies) {
        SCOPED_TRACE(c.pszFile);
        std::vector<BoardPart> vecParts = ParseParts(ReadSource(c.pszFile), c.reRow);
        /* chip, boot loader, env, config, kernel, program, web, backup env */
        ASSERT_EQ(vecParts.size(), 8u);
        // Position i is compared with region i, so a row that is moved fails even when its numbers
        // are right. Row 0 is the whole chip.
        for (size_t i = 0; i < vecParts.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(vecParts[i].strName, pstLayout[i].szName);
            EXPECT_EQ(vecParts[i].ulOffset, pstLayout[i].ulOffset);
            EXPECT_EQ(vecParts[i].ulSize, pstLayout[i].ulSize);
        }
    }
}

}  // namespace
