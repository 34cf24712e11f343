#ifndef FLASH_RUNNER_FIXTURE_H
#define FLASH_RUNNER_FIXTURE_H

#include <cstring>

#include "flash/flash_writer.h"
#include "flash/partition_map.h"
#include "install/component.h"
#include "recording_runner.h"

/* Selects a copy of a board variant's map, with the layout attached, for
 * one scope; the map selected before comes back afterwards. */
class ScopedMap {
public:
    explicit ScopedMap(uint32_t uiVariant) : m_pstOld(g_pstPartitionInfo)
    {
        const PARTITION_MAP_S *pstRow = UPDATE_GetPartitionMap(uiVariant);
        const FLASH_LAYOUT_MAP_S *pstLayout = UPDATE_GetFlashLayout(21);
        if (pstRow != nullptr && pstLayout != nullptr) {
            m_stMap = *pstRow->pstInfo;
            m_stMap.pstLayout = pstLayout->pstLayout;
            g_pstPartitionInfo = &m_stMap;
        }
    }
    ~ScopedMap() { g_pstPartitionInfo = m_pstOld; }
    ScopedMap(const ScopedMap &) = delete;
    ScopedMap &operator=(const ScopedMap &) = delete;
    bool Selected() const { return g_pstPartitionInfo == &m_stMap; }

private:
    PARTITION_INFO_S m_stMap{};
    PARTITION_INFO_S *m_pstOld;
};

/* The write the engine asks for on pszDev of the selected map: the method
 * of the component whose slot it is. */
inline UPDATE_FLASH_REQUEST_S WriteRequest(const char *pszDev, const char *pszImage, uint64_t ulPartSize,
                                           uint64_t ulFlashType, uint64_t ulFileOffset, uint64_t ulFileLength,
                                           uint64_t ulFlashOffset, const unsigned char *pucSha256 = nullptr)
{
    unsigned int uiMethod = FLASH_METHOD_RAW;
    for (size_t i = 0; g_pstPartitionInfo != nullptr && i < g_pstComponentTable->uiCount; i++) {
        const UPDATE_COMPONENT_S &stComp = g_pstComponentTable->pstRow[i];
        const char *pszSlotDev = (stComp.iSlot >= 0) ? g_pstPartitionInfo->astItem[stComp.iSlot].pszDev : nullptr;
        if (pszSlotDev != nullptr && strcmp(pszSlotDev, pszDev) == 0) {
            uiMethod = stComp.uiMethod;
            break;
        }
    }
    return UPDATE_FLASH_REQUEST_S{pszDev,       pszImage,      ulPartSize, ulFlashType, ulFileOffset,
                                  ulFileLength, ulFlashOffset, pucSha256,  uiMethod};
}

inline int WriteFlash(const UPDATE_FLASH_PATHS_S *pstPaths, UPDATE_FLASH_REQUEST_S stRequest)
{
    return UPDATE_WriteFlash(pstPaths, &stRequest);
}

inline int WriteFlashFile(const UPDATE_FLASH_PATHS_S *pstPaths, UPDATE_FLASH_REQUEST_S stRequest)
{
    return UPDATE_WriteFlashFile(pstPaths, &stRequest);
}

#endif
