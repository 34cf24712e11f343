#ifndef FLASH_RUNNER_FIXTURE_H
#define FLASH_RUNNER_FIXTURE_H

#include "flash/partition_map.h"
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

#endif
