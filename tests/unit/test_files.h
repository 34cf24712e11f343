#ifndef TEST_FILES_H
#define TEST_FILES_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "common/update_log.h"

inline std::string ReadWhole(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string &strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

/* A private directory under /tmp, removed with its contents. */
class ScratchDir {
public:
    explicit ScratchDir(const char *pszPrefix = "unit")
    {
        std::string strTemplate = std::string("/tmp/") + pszPrefix + ".XXXXXX";
        const char *psz = mkdtemp(&strTemplate[0]);
        m_strDir = (psz != nullptr) ? psz : "";
    }
    ~ScratchDir()
    {
        if (!m_strDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_strDir, ec);
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string Path(const std::string &strName) const { return m_strDir + "/" + strName; }
    const std::string &Dir() const { return m_strDir; }

private:
    std::string m_strDir;
};

/* A scratch directory whose update.log is the tool's open log for the
 * object's lifetime. */
class LoggedScratch : public ScratchDir {
public:
    explicit LoggedScratch(const char *pszPrefix) : ScratchDir(pszPrefix), m_strLog(Path("update.log"))
    {
        m_bOpen = !Dir().empty() && UPDATE_LogOpen(m_strLog.c_str()) == 0;
    }
    ~LoggedScratch() { UPDATE_LogClose(); }
    bool Ready() const { return m_bOpen; }
    const std::string &LogPath() const { return m_strLog; }

private:
    std::string m_strLog;
    bool m_bOpen = false;
};

#endif
