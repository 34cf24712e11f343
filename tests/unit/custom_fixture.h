/*
 * Gives the customization tests a world of their own: a scratch directory, an open log, an nvram
 * held in memory and a runner that records commands. SetUp builds these and ties them together in
 * the context that the tests hand to the code. A command passes through the status hook, which
 * answers from the test's map, unpacks with busybox, or reports success. The nvram is static and
 * so shared by all tests, which is why SetUp clears it.
 */
#ifndef CUSTOM_FIXTURE_H
#define CUSTOM_FIXTURE_H

#include "common/update_log.h"
#include "custom/custom.h"

#include <gtest/gtest.h>

#include "recording_runner.h"
#include "test_files.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

/* An nvram in memory, with failures on request. */
struct CustomNvram {
    static std::map<std::string, std::string> s_mapValues;
    /* The first two make every Set or Get fail while they are not zero; s_iSets counts the calls
       to Set, failed ones included. */
    static int s_iSetFails, s_iGetFails, s_iSets;
    static int Set(const char *, NVRAM_ITEM_S *pstItem)
    {
        s_iSets++;
        if (s_iSetFails) {
            return -1;
        }
        /* strnlen stops at the field's size, so a value that fills it without a terminator is
           still read within bounds. */
        s_mapValues[pstItem->szName] = std::string(pstItem->szValue, strnlen(pstItem->szValue, NVRAM_VALUE_LEN));
        return 0;
    }
    static int Get(const char *, NVRAM_ITEM_S *pstItem)
    {
        auto it = s_mapValues.find(pstItem->szName);
        if (s_iGetFails || it == s_mapValues.end()) {
            return -1;
        }
        /* Copies only the value's bytes, without a terminator; the rest of szValue stays as the
           caller left it. */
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

class CustomTest : public ::testing::Test {
protected:
    ScratchDir m_scratch{"custom_test"};
    UPDATE_CUSTOM_CTX_S m_stCtx{};
    std::string m_strLog, m_strOem;
    /* Commands are recorded; md5sum and rm (on the scratch directory) run
     * for real, unzip as the board's busybox unzip (unless m_mapStatus names
     * it), the others answer with m_mapStatus's status for their program (0). */
    RecordingRunner m_runner{false};
    std::map<std::string, int> m_mapStatus;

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
        /* The context holds bare pointers into the member strings, so these must not be assigned
           again while it is in use. */
        m_stCtx = {m_scratch.Dir().c_str(), m_strEnv.c_str(), m_strMtd.c_str(), m_strDevcap.c_str(),
                   "/dev/null", CustomNvram::Set, CustomNvram::Get};
        CustomNvram::Clear();
        m_runner.passed = {"md5sum", "rm"};
        /* The map is looked up when a command runs, so a test can set a status after SetUp. */
        m_runner.status = [this](const std::string &strWords) {
            std::string strProgram = strWords.substr(0, strWords.find(' '));
            auto it = m_mapStatus.find(strProgram);
            if (it != m_mapStatus.end()) {
                return it->second;
            }
            return strProgram == "unzip" ? BusyboxUnzip(strWords) : 0;
        };
    }

    void TearDown() override
    {
        UPDATE_LogClose();
    }

    void Put(const std::string &strPath, const std::string &strText)
    {
        std::ofstream out(strPath, std::ios::binary);
        out << strText;
    }

    std::string Log() { return ReadWhole(m_strLog); }

    /* The recorded words (the scratch paths hold no blanks) run by busybox,
     * stdin from /dev/null so a question would fail rather than wait. */
    static int BusyboxUnzip(const std::string &strWords)
    {
        std::vector<std::string> vecWords = {"busybox"};
        for (size_t uiPos = 0; uiPos <= strWords.size();) {
            /* Without a further blank, find gives npos and min turns it into the end; uiPos then
               passes the size and the loop stops. */
            size_t uiBlank = std::min(strWords.find(' ', uiPos), strWords.size());
            vecWords.push_back(strWords.substr(uiPos, uiBlank - uiPos));
            uiPos = uiBlank + 1;
        }
        std::vector<const char *> vecArgv;
        for (const std::string &str : vecWords) {
            /* These point into vecWords, which must not change from here on. */
            vecArgv.push_back(str.c_str());
        }
        vecArgv.push_back(nullptr);
        int iSaved = dup(STDIN_FILENO);
        int iNull = open("/dev/null", O_RDONLY);
        dup2(iNull, STDIN_FILENO);
        FUNC_REDIRECT_S stQuiet = {"/dev/null", 0, nullptr, 0, nullptr};
        int iRet = FUNC_RealRunner()->pfRunCommand(vecArgv.data(), &stQuiet);
        /* Stdin belongs to the whole test process, so it is put back for the tests that follow. */
        dup2(iSaved, STDIN_FILENO);
        close(iSaved);
        close(iNull);
        return iRet;
    }

    std::string m_strEnv, m_strMtd, m_strDevcap;
};

#endif
