#ifndef CUSTOM_FIXTURE_H
#define CUSTOM_FIXTURE_H

#include "common/func_exec.h"
#include "common/update_log.h"
#include "custom/custom.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

/* An nvram in memory, with failures on request. */
struct CustomNvram {
    static std::map<std::string, std::string> s_mapValues;
    static int s_iSetFails, s_iGetFails, s_iSets;
    static int Set(NVRAM_ITEM_S *pstItem)
    {
        s_iSets++;
        if (s_iSetFails) {
            return -1;
        }
        s_mapValues[pstItem->szName] = std::string(pstItem->szValue, strnlen(pstItem->szValue, NVRAM_VALUE_LEN));
        return 0;
    }
    static int Get(NVRAM_ITEM_S *pstItem)
    {
        auto it = s_mapValues.find(pstItem->szName);
        if (s_iGetFails || it == s_mapValues.end()) {
            return -1;
        }
        memcpy(pstItem->szValue, it->second.data(), it->second.size());
        return 0;
    }
    static void Clear()
    {
        s_mapValues.clear();
        s_iSetFails = s_iGetFails = s_iSets = 0;
    }
};
inline std::map<std::string, std::string> CustomNvram::s_mapValues;
inline int CustomNvram::s_iSetFails, CustomNvram::s_iGetFails, CustomNvram::s_iSets;

/* Commands seen through the runner table. Programs named in s_vecPassed run
 * for real (md5sum, rm on the scratch directory); the others are only
 * recorded and answer with s_mapStatus's status for their program (0). */
struct CustomRunner {
    static std::vector<std::vector<std::string>> s_vecCalls;
    static std::map<std::string, int> s_mapStatus;
    static std::vector<std::string> s_vecPassed;
    static int RunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect)
    {
        std::vector<std::string> vec;
        for (size_t i = 0; apszArgv[i] != nullptr; i++) {
            vec.push_back(apszArgv[i]);
        }
        s_vecCalls.push_back(vec);
        for (const std::string &str : s_vecPassed) {
            if (str == vec[0]) {
                return FUNC_RealRunner()->pfRunCommand(apszArgv, pstRedirect);
            }
        }
        auto it = s_mapStatus.find(vec[0]);
        return it == s_mapStatus.end() ? 0 : it->second;
    }
    static int System(const char *pszCmd)
    {
        s_vecCalls.push_back({"sh", "-c", pszCmd});
        return 0;
    }
    static int RunArgv(char *const apszArgv[])
    {
        return RunCommand(apszArgv, nullptr);
    }
    static void Sleep(unsigned int) {}
};
inline std::vector<std::vector<std::string>> CustomRunner::s_vecCalls;
inline std::map<std::string, int> CustomRunner::s_mapStatus;
inline std::vector<std::string> CustomRunner::s_vecPassed;

class CustomTest : public ::testing::Test {
protected:
    ScratchDir m_scratch{"custom_test"};
    UPDATE_CUSTOM_CTX_S m_stCtx{};
    std::string m_strLog, m_strOem;
    const FUNC_RUNNER_S *m_pstOldRunner = nullptr;
    FUNC_RUNNER_S m_stRunner{CustomRunner::System, CustomRunner::RunArgv, CustomRunner::RunCommand,
                             CustomRunner::Sleep};

    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.Dir().empty());
        m_strLog = m_scratch.Path("update.log");
        ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
        m_strOem = m_scratch.Path("oem");
        std::filesystem::create_directory(m_strOem);
        m_strEnv = m_scratch.Path("env");
        m_strMtd = m_scratch.Path("mtd");
        m_strDevcap = m_scratch.Path("devcap.xml");
        m_stCtx = {m_scratch.Dir().c_str(), m_strEnv.c_str(), m_strMtd.c_str(), m_strDevcap.c_str(),
                   CustomNvram::Set, CustomNvram::Get};
        CustomNvram::Clear();
        CustomRunner::s_vecCalls.clear();
        CustomRunner::s_mapStatus.clear();
        CustomRunner::s_vecPassed = {"md5sum", "rm"};
        m_pstOldRunner = FUNC_SetRunner(&m_stRunner);
    }

    void TearDown() override
    {
        FUNC_SetRunner(m_pstOldRunner);
        UPDATE_LogClose();
    }

    void Put(const std::string &strPath, const std::string &strText)
    {
        std::ofstream out(strPath, std::ios::binary);
        out << strText;
    }

    std::string Log() { return ReadWhole(m_strLog); }

    std::string m_strEnv, m_strMtd, m_strDevcap;
};

#endif
