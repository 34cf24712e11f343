#ifndef FLASH_RUNNER_FIXTURE_H
#define FLASH_RUNNER_FIXTURE_H

#include <deque>
#include <string>
#include <vector>

#include "common/func_exec.h"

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

#endif
