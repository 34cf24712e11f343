#include "install/component.h"

#include <cstring>

#include "common/update_option.h"
#include "flash/partition_map.h"
#include "package/package.h"

namespace {

#define WORDS(...) {__VA_ARGS__}
#define RATES(...) {__VA_ARGS__}

/* In the engine's order; the single mode takes the first one asked for. */
const UPDATE_COMPONENT_S g_astComponent[] = {
    {UPDATE_TYPE_UIMAGE, WORDS("uImage"), "uImage.bin", "uImage", "uImage", PARTITION_SLOT_KERNEL,
     FLASH_REGION_KERNEL, FLASH_METHOD_RAW, "uImage", "update uImage......", "update uImage failed.", "kernel",
     "        uImage          update uImage  of device", 1, RATES(0),
     COMPONENT_ENGINE | COMPONENT_IMAGE | COMPONENT_SHOW_ENTRY | COMPONENT_STOPS | COMPONENT_THEN_LOADER |
         COMPONENT_HANDED | COMPONENT_STOPS_GC},
    {UPDATE_TYPE_PROGRAM, WORDS("program", "program.img"), "Program.bin", "program", "program",
     PARTITION_SLOT_PROGRAM, FLASH_REGION_PROGRAM, FLASH_METHOD_FILESYSTEM, "program.img", "update program......",
     "update program failed.", "program", "        program         update program of device", 2, RATES(60),
     COMPONENT_ENGINE | COMPONENT_IMAGE | COMPONENT_STOPS | COMPONENT_HANDED | COMPONENT_STOPS_GC},
    /* A failed web write does not end the request; its result stays. */
    {UPDATE_TYPE_ACTIVEX, WORDS("activex", "activex.img"), "Activex.bin", "activex", "activex", PARTITION_SLOT_WEB,
     FLASH_REGION_WEB, FLASH_METHOD_FILESYSTEM, "activex.img", "update web oem activex & logo......", nullptr, "web",
     "        activex         update activex and logo of device", 5, RATES(65, 70),
     COMPONENT_ENGINE | COMPONENT_IMAGE | COMPONENT_HANDED | COMPONENT_STOPS_GC},
    {UPDATE_TYPE_UBOOT, WORDS("uboot", "u-boot", "u-boot.bin"), "Uboot.bin", "uboot", "uboot", PARTITION_SLOT_UBOOT,
     FLASH_REGION_UBOOT, FLASH_METHOD_LOADER, "u-boot.bin", "loading u-boot.bin....", "update uboot failed.",
     "boot loader", "        u-boot          update u-boot  of device", 4, RATES(80),
     COMPONENT_ENGINE | COMPONENT_IMAGE | COMPONENT_STOPS | COMPONENT_HANDED | COMPONENT_STOPS_GC},
    {UPDATE_TYPE_SLAVEUBOOT, WORDS("slaveuboot"), "SlaveUboot.bin", "slave_uboot", "slave uboot",
     PARTITION_SLOT_SLAVEUBOOT, FLASH_REGION_SLAVEUBOOT, FLASH_METHOD_RAW, "u-boot_slave.bin", nullptr, nullptr,
     nullptr, "        slaveuboot      update slave uboot of device", 6, RATES(0),
     COMPONENT_HANDED | COMPONENT_IF_BOARD},
    {UPDATE_TYPE_SLAVEKERNEL, WORDS("slavekernel"), "SlaveKernel.bin", "slave_kernel", "slave kernel",
     PARTITION_SLOT_SLAVEKERNEL, FLASH_REGION_SLAVEKERNEL, FLASH_METHOD_RAW, "uImage_slave", nullptr, nullptr,
     nullptr, "        slavekernel     update slave kernel of device", 7, RATES(0),
     COMPONENT_HANDED | COMPONENT_IF_BOARD},
    {UPDATE_TYPE_SLAVEPROGRAM, WORDS("slaveprogram"), "SlaveProgram.bin", "slave_program", "slave program",
     PARTITION_SLOT_SLAVEPROGRAM, FLASH_REGION_SLAVEPROGRAM, FLASH_METHOD_RAW, "program_slave.img", nullptr,
     nullptr, nullptr, "        slaveprogram    update slave program of device", 8, RATES(0),
     COMPONENT_HANDED | COMPONENT_IF_BOARD},
    /* Cleared whatever the image holds: it needs none. */
    {UPDATE_TYPE_CONFIG, WORDS("config", "config.img"), "Config.bin", "config", "config", PARTITION_SLOT_CONFIG,
     FLASH_REGION_CONFIG, FLASH_METHOD_CLEAR, "config.img", "loading config....", nullptr, nullptr,
     "        config          update config of device", 3, RATES(85),
     COMPONENT_ENGINE | COMPONENT_RUNTIME | COMPONENT_HANDED | COMPONENT_STOPS_GC},
    /* Written by the customisation archive, not from a slot. */
    {UPDATE_TYPE_BOOTLOGO, WORDS(), "Bootlog.bin", "bootlogo", "bootlogo", -1, 0, FLASH_METHOD_RAW, nullptr, nullptr,
     nullptr, nullptr, nullptr, 0, RATES(0), COMPONENT_STOPS_GC},
    {UPDATE_TYPE_OEM, WORDS(), "Oem.bin", "oem", "oem", -1, 0, FLASH_METHOD_RAW, nullptr, nullptr, nullptr, nullptr,
     nullptr, 0, RATES(0), 0},
    {UPDATE_TYPE_TVCONFIG, WORDS("tvconfig", "tvconfig.img"), "TvConfig.bin", nullptr, "tvconfig", -1, 0,
     FLASH_METHOD_RAW, nullptr, nullptr, nullptr, nullptr, nullptr, 0, RATES(0), COMPONENT_NO_REQUEST},
};

const UPDATE_COMPONENT_TABLE_S g_stBoardComponents = {g_astComponent,
                                                     sizeof(g_astComponent) / sizeof(g_astComponent[0])};

}  // namespace

const UPDATE_COMPONENT_TABLE_S *g_pstComponentTable = &g_stBoardComponents;

uint32_t UPDATE_ToolIndex(const PARTITION_INFO_S *pstMap)
{
    uint64_t ulProgram = (pstMap != nullptr) ? pstMap->astItem[PARTITION_SLOT_PROGRAM].ulIndex : UPDATE_INDEX_PROGRAM;
    return static_cast<uint32_t>(ulProgram + 4);
}

uint32_t UPDATE_CustomIndex(const PARTITION_INFO_S *pstMap)
{
    return UPDATE_ToolIndex(pstMap) + 2;
}

const UPDATE_COMPONENT_S *UPDATE_FindComponent(uint64_t ulBit)
{
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        if (g_pstComponentTable->pstRow[i].ulBit == ulBit) {
            return &g_pstComponentTable->pstRow[i];
        }
    }
    return nullptr;
}

const UPDATE_COMPONENT_S *UPDATE_FindComponentWord(const char *pszWord)
{
    for (size_t i = 0; i < g_pstComponentTable->uiCount; i++) {
        for (const char *pszSpelling : g_pstComponentTable->pstRow[i].apszWord) {
            if (pszSpelling != nullptr && strcmp(pszWord, pszSpelling) == 0) {
                return &g_pstComponentTable->pstRow[i];
            }
        }
    }
    return nullptr;
}
