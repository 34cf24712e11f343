#ifndef FLASH_RUNNER_FIXTURE_H
#define FLASH_RUNNER_FIXTURE_H

#include <deque>
#include <string>
#include <vector>

#include "common/func_exec.h"
#include "flash/partition_map.h"

/* A runner table that runs nothing: every command and pause is recorded,
 * word vectors with their words joined by '|' (so a word with a blank shows
 * as one), and the programs' statuses come from a queue (0 once it is empty). */
class RecordingRunner {
public:
    RecordingRunner() { s_pstSelf = this; m_pstOld = FUNC_SetRunner(&s_stTable); }
    ~RecordingRunner() { FUNC_SetRunner(m_pstOld); s_pstSelf = nullptr; }
    RecordingRunner(const RecordingRunner &) = delete;
    RecordingRunner &operator=(const RecordingRunner &) = delete;

    std::vector<std::string> calls;
    std::deque<int> statuses;

private:
    static std::string Join(const char *const apszArgv[])
    {
        std::string str;
        for (int i = 0; apszArgv[i] != nullptr; i++) {
            str += (i > 0 ? "|" : "") + std::string(apszArgv[i]);
        }
        return str;
    }
    static int Next()
    {
        if (s_pstSelf->statuses.empty()) {
            return 0;
        }
        int iRet = s_pstSelf->statuses.front();
        s_pstSelf->statuses.pop_front();
        return iRet;
    }
    static int System(const char *pszCmd)
    {
        s_pstSelf->calls.push_back(std::string("sh:") + pszCmd);
        return 0;
    }
    static int RunArgv(char *const apszArgv[])
    {
        s_pstSelf->calls.push_back(Join(apszArgv));
        return Next();
    }
    static int RunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *)
    {
        s_pstSelf->calls.push_back("cmd:" + Join(apszArgv));
        return Next();
    }
    static void Sleep(unsigned int uiSeconds) { s_pstSelf->calls.push_back("sleep:" + std::to_string(uiSeconds)); }

    static inline RecordingRunner *s_pstSelf = nullptr;
    static inline const FUNC_RUNNER_S s_stTable = {System, RunArgv, RunCommand, Sleep};
    const FUNC_RUNNER_S *m_pstOld = nullptr;
};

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
