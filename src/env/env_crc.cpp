#include "env/env_crc.h"
#include "env/env_crc_fast.h"

#include <array>
#include <cstddef>

namespace {

constexpr uint32_t CRC32_POLY = 0xEDB88320u;

constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> auiTable{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t uiReg = i;
        for (int iBit = 0; iBit < 8; iBit++) {
            uiReg = (uiReg & 1u) ? (uiReg >> 1) ^ CRC32_POLY : (uiReg >> 1);
        }
        auiTable[i] = uiReg;
    }
    return auiTable;
}

constexpr std::array<uint32_t, 256> g_auiCrcTable = MakeTable();

inline uint32_t Step(uint32_t uiReg)
{
    return g_auiCrcTable[uiReg & 0xFFu] ^ (uiReg >> 8);
}

}  // namespace

#if defined(__aarch64__)
namespace {
const int g_iHasCrc32 = UPDATE_Crc32DetectArm();
}
#endif

uint32_t Crc32(uint32_t uiCrc, const unsigned char *pucData, int iLen)
{
#if defined(__aarch64__)
    if (g_iHasCrc32 && pucData != nullptr && iLen > 0) {
        return UPDATE_Crc32Arm(uiCrc, pucData, static_cast<size_t>(iLen));
    }
#endif
    return Crc32Portable(uiCrc, pucData, iLen);
}

uint32_t Crc32Portable(uint32_t uiCrc, const unsigned char *pucData, int iLen)
{
    if (pucData == nullptr || iLen <= 0) {
        return uiCrc;
    }
    uint32_t uiReg = ~uiCrc;
    size_t uiLeft = static_cast<size_t>(iLen);

    while (uiLeft > 0 && (reinterpret_cast<uintptr_t>(pucData) & 3u) != 0) {
        uiReg = Step(uiReg ^ *pucData++);
        uiLeft--;
    }
    /* The word is assembled in little-endian order whatever the host's, so
     * its low byte is the first in memory: four steps then consume the bytes
     * in the same order as the single-byte loop (one load on the board). */
    while (uiLeft >= 4) {
        uint32_t uiWord = static_cast<uint32_t>(pucData[0]) | (static_cast<uint32_t>(pucData[1]) << 8) |
                          (static_cast<uint32_t>(pucData[2]) << 16) | (static_cast<uint32_t>(pucData[3]) << 24);
        uiReg ^= uiWord;
        uiReg = Step(uiReg);
        uiReg = Step(uiReg);
        uiReg = Step(uiReg);
        uiReg = Step(uiReg);
        pucData += 4;
        uiLeft -= 4;
    }
    while (uiLeft > 0) {
        uiReg = Step(uiReg ^ *pucData++);
        uiLeft--;
    }
    return ~uiReg;
}
