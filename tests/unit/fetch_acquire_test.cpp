#include <gtest/gtest.h>

#include "common/func_exec.h"
#include "status_fixture.h"
#include "test_files.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/update_log.h"
#include "common/update_rate.h"
#include "fetch/acquire.h"
#include "fetch/curl_lib.h"
#include "update_config.h"

namespace {


std::string PatternBody(size_t uiLen)
{
    std::string str(uiLen, '\0');
    for (size_t i = 0; i < uiLen; i++) {
        str[i] = (char)((i * 131u + i / 251u) & 0xFF);
    }
    return str;
}

/* A loopback HTTP server that answers every request from one script. */
struct HttpBehaviour {
    std::string strBody;
    int iStatus = 200;
    bool bLength = true;
    long lStallAfter = -1; /* first request only: bytes of body before it goes silent */
};

class LoopbackHttp {
public:
    explicit LoopbackHttp(const HttpBehaviour &stBehaviour) : m_stBehaviour(stBehaviour)
    {
        m_iListen = socket(AF_INET, SOCK_STREAM, 0);
        int iOn = 1;
        setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        sockaddr_in stAddr = {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        stAddr.sin_port = 0;
        bind(m_iListen, (sockaddr *)&stAddr, sizeof(stAddr));
        listen(m_iListen, 8);
        socklen_t uiLen = sizeof(stAddr);
        getsockname(m_iListen, (sockaddr *)&stAddr, &uiLen);
        m_iPort = ntohs(stAddr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackHttp()
    {
        m_bStop = true;
        shutdown(m_iListen, SHUT_RDWR);
        m_thread.join();
        close(m_iListen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_iPort) + "/Program.bin"; }
    std::vector<std::string> Ranges()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecRanges;
    }

private:
    void Serve()
    {
        int iRequest = 0;
        while (!m_bStop) {
            pollfd stPoll = {m_iListen, POLLIN, 0};
            if (poll(&stPoll, 1, 100) <= 0) {
                continue;
            }
            int iConn = accept(m_iListen, nullptr, nullptr);
            if (iConn < 0) {
                continue;
            }
            Answer(iConn, iRequest++ == 0);
            close(iConn);
        }
    }

    void Answer(int iConn, bool bFirst)
    {
        std::string strReq;
        char acBuf[1024];
        while (strReq.find("\r\n\r\n") == std::string::npos) {
            ssize_t iRet = recv(iConn, acBuf, sizeof(acBuf), 0);
            if (iRet <= 0) {
                return;
            }
            strReq.append(acBuf, (size_t)iRet);
        }
        size_t uiFrom = 0;
        std::string strRange = "-";
        size_t uiPos = strReq.find("Range: bytes=");
        if (uiPos != std::string::npos) {
            size_t uiEnd = strReq.find("\r\n", uiPos);
            strRange = strReq.substr(uiPos + 13, uiEnd - uiPos - 13);
            uiFrom = std::stoul(strRange);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecRanges.push_back(strRange);
        }
        const std::string &strBody = m_stBehaviour.strBody;
        std::string strPart = strBody.substr(std::min(uiFrom, strBody.size()));
        std::ostringstream head;
        int iStatus = (uiFrom > 0 && m_stBehaviour.iStatus == 200) ? 206 : m_stBehaviour.iStatus;
        head << "HTTP/1.1 " << iStatus << (iStatus == 404 ? " Not Found" : " OK") << "\r\n";
        if (m_stBehaviour.bLength) {
            head << "Content-Length: " << strPart.size() << "\r\n";
        }
        if (iStatus == 206) {
            head << "Content-Range: bytes " << uiFrom << "-" << strBody.size() - 1 << "/" << strBody.size() << "\r\n";
        }
        head << "Connection: close\r\n\r\n";
        std::string strOut = head.str();
        size_t uiSend = strPart.size();
        bool bStall = bFirst && m_stBehaviour.lStallAfter >= 0;
        if (bStall) {
            uiSend = std::min(uiSend, (size_t)m_stBehaviour.lStallAfter);
        }
        strOut += strPart.substr(0, uiSend);
        send(iConn, strOut.data(), strOut.size(), MSG_NOSIGNAL);
        if (bStall) {
            /* Go silent until the client gives up. */
            while (!m_bStop) {
                pollfd stPoll = {iConn, POLLIN, 0};
                if (poll(&stPoll, 1, 100) > 0 && recv(iConn, acBuf, sizeof(acBuf), 0) <= 0) {
                    break;
                }
            }
        }
    }

    HttpBehaviour m_stBehaviour;
    int m_iListen = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_vecRanges;
};

class FetchScratch : public StatusFilesTest {
protected:
    FetchScratch() : StatusFilesTest("fetch_test") {}

    void SetUp() override
    {
        StatusFilesTest::SetUp();
        m_strPkg = m_strDir + "/Program.bin";
        m_stPaths = {m_strPkg.c_str(), m_strLog.c_str(), UPDATE_FETCH_TFTP, UPDATE_FETCH_FTP, 1};
    }

    std::string m_strPkg;
    UPDATE_FETCH_PATHS_S m_stPaths;
};

/* ---- cloud download ---- */

struct CloudCase {
    const char *pszName;
    size_t uiBodyLen;
    int iStatus;
    bool bLength;
    long lStallAfter;
    int iExpect;
    bool bPkgKept;           /* package file exists afterwards */
    bool bBodyComplete;      /* package equals the whole body */
    const char *pszSecondRange; /* Range header of the second request, or NULL for a single request */
    const char *pszLogLine;
};

class FetchCloudTest : public FetchScratch, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(FetchCloudTest, DownloadsByTheSizeAndResumeRules)
{
    const CloudCase &c = GetParam();
    HttpBehaviour stBehaviour;
    stBehaviour.strBody = PatternBody(c.uiBodyLen);
    stBehaviour.iStatus = c.iStatus;
    stBehaviour.bLength = c.bLength;
    stBehaviour.lStallAfter = c.lStallAfter;
    LoopbackHttp server(stBehaviour);

    testing::internal::CaptureStdout();
    int iRet = UPDATE_FetchCloud(server.Url().c_str(), &m_stPaths);
    std::string strEcho = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, c.iExpect);
    EXPECT_EQ(Exists(m_strPkg), c.bPkgKept);
    if (c.bBodyComplete) {
        EXPECT_EQ(ReadWhole(m_strPkg), stBehaviour.strBody);
    }
    std::vector<std::string> vecRanges = server.Ranges();
    if (c.pszSecondRange == nullptr) {
        EXPECT_EQ(vecRanges.size(), 1u);
    } else {
        ASSERT_EQ(vecRanges.size(), 2u);
        EXPECT_EQ(vecRanges[0], "-");
        EXPECT_EQ(vecRanges[1], c.pszSecondRange);
    }
    EXPECT_EQ(std::string(g_stDownload.Url), server.Url());
    EXPECT_NE(Log().find(c.pszLogLine), std::string::npos) << Log();
    EXPECT_NE(strEcho.find(c.pszLogLine), std::string::npos) << strEcho;
    /* The failure messages carry no line end of their own: on the console
     * each still starts a line. */
    const std::string strEnding = "download version failed.\nGet remote bin file failed.";
    if (iRet != 0) {
        size_t uiEnd = strEcho.rfind(strEnding);
        ASSERT_NE(uiEnd, std::string::npos) << strEcho;
        /* A failed transfer adds, on a line of its own, what went wrong where. */
        std::string strRest = strEcho.substr(uiEnd + strEnding.size());
        EXPECT_TRUE(strRest.empty() || strRest.rfind("\ndownload of " + server.Url() + " failed: ", 0) == 0 ||
                    strRest.rfind("\nhttp of " + server.Url() + " failed; the server's answer: status ", 0) == 0)
            << strEcho;
        EXPECT_NE(strEcho.find(std::string(c.pszLogLine) + "\ndownload version failed."), std::string::npos) << strEcho;
    } else {
        EXPECT_EQ(strEcho.find("download version failed."), std::string::npos) << strEcho;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchCloudTest,
    ::testing::Values(
        CloudCase{"Complete", 20000, 200, true, -1, 0, true, true, nullptr, ""},
        CloudCase{"StallThenResume", 30000, 200, true, 6000, 0, true, true, "6000-",
                  "Http breakpoint transmission fails. err is 28/200"},
        CloudCase{"StallBeforeFirstByte", 30000, 200, true, 0, 4, false, false, nullptr,
                  "Fail to call curl_easy_perform, err:28"},
        CloudCase{"NoLength", 20000, 200, false, -1, 2, true, true, nullptr,
                  "File too small, maybe no file on website."},
        CloudCase{"Exactly10240", 10240, 200, true, -1, 0, true, true, nullptr, ""},
        CloudCase{"Only10239", 10239, 200, true, -1, 2, true, true, nullptr,
                  "File too small, maybe no file on website."},
        CloudCase{"LastPieceTooSmall", 20000, 200, true, 15000, 2, true, true, "15000-",
                  "File too small, maybe no file on website."},
        CloudCase{"NotFoundLargeBody", 20000, 404, true, -1, 0, true, true, nullptr,
                  "Http breakpoint transmission fails. err is 0/404"}),
    [](const ::testing::TestParamInfo<CloudCase> &info) { return std::string(info.param.pszName); });

TEST_F(FetchScratch, CloudStatusFileFollowsTheDownload)
{
    HttpBehaviour stBehaviour;
    stBehaviour.strBody = PatternBody(40000);
    LoopbackHttp server(stBehaviour);

    ASSERT_EQ(UPDATE_FetchCloud(server.Url().c_str(), &m_stPaths), 0);
    EXPECT_EQ(g_stDownload.Stat, 0u);
    EXPECT_EQ(g_stDownload.DownladRate, 100u);
    EXPECT_DOUBLE_EQ(g_stDownload.Total, 40000.0);
    EXPECT_DOUBLE_EQ(g_stDownload.Now, 40000.0);
    EXPECT_EQ(std::string(g_stDownload.File), m_strPkg);
    EXPECT_EQ(ReadWhole(m_strStat).substr(0, 23), "Stat:0,DownladRate:100");
    /* The last callback publishes (0 + 100) / 2. */
    EXPECT_EQ(ReadWhole(m_strRate), "50");
}

TEST_F(FetchScratch, CloudFailureRemovesStatusFileAndPublishesFailure)
{
    HttpBehaviour stBehaviour;
    stBehaviour.strBody = PatternBody(30000);
    stBehaviour.lStallAfter = 0;
    LoopbackHttp server(stBehaviour);

    EXPECT_EQ(UPDATE_FetchCloud(server.Url().c_str(), &m_stPaths), 4);
    EXPECT_FALSE(Exists(m_strStat));
    EXPECT_EQ(g_stDownload.Stat, 4u);
    EXPECT_EQ(ReadWhole(m_strRate), "101");
}

TEST_F(FetchScratch, CloudTakesAPresentPackageWithoutDownloading)
{
    HttpBehaviour stBehaviour;
    stBehaviour.strBody = PatternBody(20000);
    LoopbackHttp server(stBehaviour);
    {
        std::ofstream out(m_strPkg);
        out << "already here";
    }
    EXPECT_EQ(UPDATE_FetchCloud(server.Url().c_str(), &m_stPaths), 0);
    EXPECT_EQ(ReadWhole(m_strPkg), "already here");
    EXPECT_TRUE(server.Ranges().empty());
    EXPECT_FALSE(Exists(m_strStat));
}

TEST_F(FetchScratch, CloudStatusFileThatCannotBeOpened)
{
    std::string strBad = m_strDir + "/missing_dir/download_stat.log";
    UPDATE_SetStatusPaths(m_strRate.c_str(), strBad.c_str());
    EXPECT_EQ(UPDATE_FetchCloud("http://127.0.0.1:9/Program.bin", &m_stPaths), -3);
    std::string strLog = Log();
    EXPECT_NE(strLog.find("failed to open"), std::string::npos);
    EXPECT_NE(strLog.find("failed to init download stat"), std::string::npos);
    EXPECT_NE(strLog.find("Get remote bin file failed."), std::string::npos);
    EXPECT_FALSE(Exists(m_strPkg));
}

TEST_F(FetchScratch, CloudSetUpRecordLeavesNoDigitsOfAnOlderOne)
{
    {
        std::ofstream out(m_strStat);
        out << "Stat:0,DownladRate:55";
    }
    /* The package cannot be created, so the set-up record is what stays. */
    std::string strPkg = m_strDir + "/missing_dir/Program.bin";
    m_stPaths.pszLocalFile = strPkg.c_str();
    EXPECT_EQ(UPDATE_FetchCloud("http://127.0.0.1:9/Program.bin", &m_stPaths), -1);
    EXPECT_EQ(ReadWhole(m_strStat), "Stat:1,DownladRate:0");
    EXPECT_NE(Log().find("Fail to open file"), std::string::npos);
}

TEST_F(FetchScratch, CloudUnreachableServerFailsWithCode4)
{
    /* A port nobody listens on: the first run fails outright. */
    int iSock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iSock, (sockaddr *)&stAddr, sizeof(stAddr));
    socklen_t uiLen = sizeof(stAddr);
    getsockname(iSock, (sockaddr *)&stAddr, &uiLen);
    std::string strUrl = "http://127.0.0.1:" + std::to_string(ntohs(stAddr.sin_port)) + "/Program.bin";
    close(iSock);

    EXPECT_EQ(UPDATE_FetchCloud(strUrl.c_str(), &m_stPaths), 4);
    EXPECT_FALSE(Exists(m_strPkg));
    EXPECT_NE(Log().find("Fail to call curl_easy_perform, err:7"), std::string::npos);
}

/* ---- tftp and ftp clients ---- */

std::vector<unsigned int> g_vecPauses;
void RecordPause(unsigned int uiSeconds)
{
    g_vecPauses.push_back(uiSeconds);
}

class FetchClientTest : public FetchScratch {
protected:
    /* The clients run for real; the pauses between runs are recorded. */
    void SetUp() override
    {
        FetchScratch::SetUp();
        g_vecPauses.clear();
        m_stRunner = *FUNC_GetRunner();
        m_stRunner.pfSleep = RecordPause;
        m_pstOldRunner = FUNC_SetRunner(&m_stRunner);
    }
    void TearDown() override
    {
        FUNC_SetRunner(m_pstOldRunner);
        FetchScratch::TearDown();
    }
    FUNC_RUNNER_S m_stRunner;
    const FUNC_RUNNER_S *m_pstOldRunner = nullptr;

    /* A client stand-in: records its arguments, one per line, and fails
     * until its run number reaches iSucceedAt (0: never). */
    void MakeClient(int iSucceedAt)
    {
        m_strClient = m_strDir + "/client";
        m_strArgs = m_strDir + "/args";
        std::ofstream out(m_strClient);
        out << "#!/bin/sh\n"
            << "n=$(cat '" << m_strDir << "/runs' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" << m_strDir
            << "/runs'\n"
            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << m_strArgs << "'\n"
            << "echo --- >> '" << m_strArgs << "'\n"
            << "if [ " << iSucceedAt << " -ne 0 ] && [ $n -ge " << iSucceedAt << " ]; then exit 0; fi\n"
            << "echo \"client refused run $n\" >&2\nexit 1\n";
        out.close();
        chmod(m_strClient.c_str(), 0755);
        m_stPaths.pszTftpProg = m_strClient.c_str();
        m_stPaths.pszFtpProg = m_strClient.c_str();
    }
    int Runs() { return atoi(ReadWhole(m_strDir + "/runs").c_str()); }
    /* One tftp fetch of Program.bin from 10.0.0.1, as a fresh run; its
     * result, and what it printed in *pstrOut. */
    int TftpFetch(std::string *pstrOut)
    {
        UPDATE_OPTION_S stOption = {};
        stOption.TransType = TRANS_TYPE_TFTP;
        snprintf(stOption.remote, sizeof(stOption.remote), "%s", "10.0.0.1");
        UPDATE_LogEndLine();
        testing::internal::CaptureStdout();
        int iRet = UPDATE_FetchByClient(&stOption, "Program.bin", &m_stPaths);
        *pstrOut = testing::internal::GetCapturedStdout();
        return iRet;
    }
    std::string m_strClient, m_strArgs;
};

TEST_F(FetchClientTest, TftpRetriesUntilTheServerAnswers)
{
    struct {
        int iSucceedAt;
        int iExpect;
        int iRuns;
    } astCases[] = {{1, 0, 1}, {3, 0, 3}, {0, -1, 3}};
    for (const auto &c : astCases) {
        unlink((m_strDir + "/runs").c_str());
        unlink(m_strArgs.c_str());
        truncate(m_strLog.c_str(), 0);
        MakeClient(c.iSucceedAt);
        g_vecPauses.clear();
        std::string strOut;
        EXPECT_EQ(TftpFetch(&strOut), c.iExpect);
        /* One second after every failed run, the last one included. */
        size_t uiFailed = (c.iExpect == 0) ? static_cast<size_t>(c.iRuns - 1) : static_cast<size_t>(c.iRuns);
        EXPECT_EQ(g_vecPauses, std::vector<unsigned int>(uiFailed, 1u));
        EXPECT_EQ(strOut,
                  c.iExpect == 0 ? "loading Program.bin....\ndone!"
                                 : "loading Program.bin....\nload bin file failed! please try again!\n"
                                   "tftp of Program.bin from 10.0.0.1 failed (3 runs); the client's last word "
                                   "(status 1): client refused run 3\n");
        EXPECT_EQ(Runs(), c.iRuns);
        std::string strLog = Log();
        EXPECT_NE(strLog.find("loading Program.bin...."), std::string::npos);
        EXPECT_EQ(strLog.find("load bin file failed! please try again!") != std::string::npos, c.iExpect != 0);
        EXPECT_EQ(strLog.find("done!") != std::string::npos, c.iExpect == 0);
        /* The client's error output lands in the log. */
        if (c.iRuns > 1) {
            EXPECT_NE(strLog.find("client refused run 1"), std::string::npos);
        }
    }
    std::string strExpectArgs = "-g\n-r\nProgram.bin\n-l\n" + m_strPkg + "\n10.0.0.1\n-b\n8192\n---\n";
    EXPECT_EQ(ReadWhole(m_strArgs).substr(0, strExpectArgs.size()), strExpectArgs);
    std::string strLogged = "loading cmd: " + m_strClient + " -g -r Program.bin -l " + m_strPkg + " 10.0.0.1 -b 8192\n";
    EXPECT_NE(Log().find(strLogged), std::string::npos) << Log();
}

TEST_F(FetchClientTest, FtpPasswordIsOneArgumentAndNeverLogged)
{
    MakeClient(1);
    UPDATE_OPTION_S stOption = {};
    stOption.TransType = TRANS_TYPE_FTP;
    snprintf(stOption.remote, sizeof(stOption.remote), "%s", "10.0.0.2");
    snprintf(stOption.user, sizeof(stOption.user), "%s", "op user");
    const char *pszPassword = "s3 cr'et\" ;rm -rf x";
    snprintf(stOption.password, sizeof(stOption.password), "%s", pszPassword);

    EXPECT_EQ(UPDATE_FetchByClient(&stOption, "dir with blank/Program.bin", &m_stPaths), 0);
    std::string strExpectArgs = std::string("-u\nop user\n-p\n") + pszPassword + "\n--\n10.0.0.2\n" + m_strPkg +
                                "\ndir with blank/Program.bin\n---\n";
    EXPECT_EQ(ReadWhole(m_strArgs), strExpectArgs);
    std::string strLog = Log();
    EXPECT_EQ(strLog.find("cr'et"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find(" -u op user -p ****** -- 10.0.0.2 "), std::string::npos) << strLog;
}

/* A remote path that begins with "-" stays the remote file; a log that
 * cannot be opened keeps no client from running. */
TEST_F(FetchClientTest, OddPathAndUnwritableLog)
{
    struct {
        const char *pszName;
        uint16_t usType;
        bool bLogWritable;
        const char *pszExpectTail;
    } astCases[] = {
        {"ftp, dash path", TRANS_TYPE_FTP, true, "--\n10.0.0.2\nPKG\n-x/Program.bin\n---\n"},
        {"tftp, dash path", TRANS_TYPE_TFTP, true, "-r\n-x/Program.bin\n-l\nPKG\n10.0.0.2\n-b\n8192\n---\n"},
        {"ftp, no log", TRANS_TYPE_FTP, false, "--\n10.0.0.2\nPKG\n-x/Program.bin\n---\n"},
        {"tftp, no log", TRANS_TYPE_TFTP, false, "-l\nPKG\n10.0.0.2\n-b\n8192\n---\n"},
    };
    std::string strNoLog = m_strDir + "/no/such/dir/update.log";
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        unlink((m_strDir + "/runs").c_str());
        unlink(m_strArgs.c_str());
        MakeClient(1);
        m_stPaths.pszLogFile = c.bLogWritable ? m_strLog.c_str() : strNoLog.c_str();
        UPDATE_OPTION_S stOption = {};
        stOption.TransType = c.usType;
        snprintf(stOption.remote, sizeof(stOption.remote), "%s", "10.0.0.2");
        UPDATE_LogEndLine(); /* each row as a fresh run */
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_FetchByClient(&stOption, "-x/Program.bin", &m_stPaths), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "loading Program.bin....\ndone!");
        EXPECT_EQ(Runs(), 1);
        std::string strTail = c.pszExpectTail;
        strTail.replace(strTail.find("PKG"), 3, m_strPkg);
        std::string strArgs = ReadWhole(m_strArgs);
        ASSERT_GE(strArgs.size(), strTail.size()) << strArgs;
        EXPECT_EQ(strArgs.substr(strArgs.size() - strTail.size()), strTail);
    }
}

/* What stood at the name before the download never receives it: the client
 * writes a file the tool made fresh, and a name replaced meanwhile is refused. */
TEST_F(FetchClientTest, TheClientWritesAFreshFileOnlyTheToolReaches)
{
    const std::string strTarget = m_strDir + "/target";
    const struct {
        const char *pszCase;
        const char *pszPlant; /* "link", "file" or "" */
        const char *pszClient;
        int iExpect;
    } astCases[] = {
        {"a link planted at the name", "link", "printf package > \"$l\"", 0},
        {"a file anybody may write", "file", "printf package > \"$l\"", 0},
        {"the name replaced during the download", "", "printf other > \"$l.x\" && mv -f \"$l.x\" \"$l\"", -1},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszCase);
        unlink(m_strPkg.c_str());
        {
            std::ofstream out(strTarget);
            out << "theirs";
        }
        if (strcmp(c.pszPlant, "link") == 0) {
            ASSERT_EQ(0, symlink(strTarget.c_str(), m_strPkg.c_str()));
        } else if (strcmp(c.pszPlant, "file") == 0) {
            std::ofstream(m_strPkg) << "planted";
            ASSERT_EQ(0, chmod(m_strPkg.c_str(), 0666));
        }
        m_strClient = m_strDir + "/client";
        {
            std::ofstream out(m_strClient);
            out << "#!/bin/sh\nwhile [ \"$1\" != -l ]; do shift; done\nl=$2\n" << c.pszClient << "\n";
        }
        chmod(m_strClient.c_str(), 0755);
        m_stPaths.pszTftpProg = m_strClient.c_str();
        std::string strOut;
        EXPECT_EQ(TftpFetch(&strOut), c.iExpect);
        EXPECT_EQ(ReadWhole(strTarget), "theirs");
        struct stat st;
        ASSERT_EQ(0, lstat(m_strPkg.c_str(), &st));
        if (c.iExpect == 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(ReadWhole(m_strPkg), "package");
        } else {
            EXPECT_NE(strOut.find("the package " + m_strPkg + " was replaced during its download: nothing done."),
                      std::string::npos)
                << strOut;
        }
    }
}

TEST_F(FetchClientTest, ClientCreatesTheTargetDirectory)
{
    MakeClient(1);
    std::string strPkg = m_strDir + "/tmpdir/Program.bin";
    m_stPaths.pszLocalFile = strPkg.c_str();
    UPDATE_OPTION_S stOption = {};
    stOption.TransType = 4; /* fetched like tftp */
    snprintf(stOption.remote, sizeof(stOption.remote), "%s", "10.0.0.1");
    EXPECT_EQ(UPDATE_GetRemoteFile(&stOption, "Program.bin", &m_stPaths), 0);
    struct stat st;
    EXPECT_EQ(stat((m_strDir + "/tmpdir").c_str(), &st), 0);
    EXPECT_NE(ReadWhole(m_strArgs).find("-g\n"), std::string::npos);
}

TEST_F(FetchScratch, LocalSourcesNeedNoTransfer)
{
    for (uint16_t usType : {(uint16_t)TRANS_TYPE_LOCAL, (uint16_t)2}) {
        UPDATE_OPTION_S stOption = {};
        stOption.TransType = usType;
        m_stPaths.pszTftpProg = "/nonexistent/tftp";
        EXPECT_EQ(UPDATE_GetRemoteFile(&stOption, "/somewhere/Program.bin", &m_stPaths), 0);
        EXPECT_FALSE(Exists(m_strPkg));
    }
}

/* libcurl is loaded on demand: the configured library yields every entry
 * point; a missing library, or one without them, yields nothing and says why. */
TEST_F(FetchScratch, CurlIsLoadedOnDemand)
{
    UPDATE_CURL_API_S stApi = {};
    ASSERT_EQ(UPDATE_OpenCurl(UPDATE_CURL_LIBRARY, &stApi), 0) << Log();
    EXPECT_NE(stApi.pfEasyInit, nullptr);
    EXPECT_NE(stApi.pfEasyCleanup, nullptr);
    CURL *pCurl = stApi.pfEasyInit();
    ASSERT_NE(pCurl, nullptr);
    stApi.pfEasyCleanup(pCurl);
    EXPECT_NE(UPDATE_LoadCurl(), nullptr);

    EXPECT_EQ(UPDATE_OpenCurl("libno-such-curl.so.4", &stApi), -1);
    EXPECT_NE(Log().find("cannot load libno-such-curl.so.4: "), std::string::npos) << Log();
    EXPECT_EQ(UPDATE_OpenCurl("libc.so.6", &stApi), -1);
    EXPECT_NE(Log().find("libc.so.6 has no curl_easy_init"), std::string::npos) << Log();
}

/* ---- download limits ---- */

/* Each step: time, bytes so far, announced size; the answer. */
TEST(FetchGuard, SizeAndSpeedLimits)
{
    struct Step {
        uint64_t ullMs, ullBytes, ullAnnounced;
        int iExpect;
    };
    struct {
        const char *pszName;
        UPDATE_FETCH_LIMITS_S stLimits;
        std::vector<Step> steps;
    } astCases[] = {
        {"no limits", {0, 0, 0}, {{0, 0, 1ull << 40, 0}, {1000000, 1ull << 40, 0, 0}}},
        {"announced too large", {1000, 0, 0}, {{0, 0, 1000, 0}, {10, 0, 1001, UPDATE_FETCH_TOO_LARGE}}},
        {"received too large", {1000, 0, 0}, {{0, 1000, 0, 0}, {10, 1001, 0, UPDATE_FETCH_TOO_LARGE}}},
        {"fast enough", {0, 100, 5}, {{0, 0, 0, 0}, {4999, 0, 0, 0}, {5000, 500, 0, 0}, {10000, 1000, 0, 0}}},
        {"below the floor at the window's end", {0, 100, 5}, {{0, 0, 0, 0}, {4999, 10, 0, 0}, {5000, 499, 0, UPDATE_FETCH_TOO_SLOW}}},
        /* a slow window after a fast one is judged on its own */
        {"slow second window", {0, 100, 5}, {{0, 0, 0, 0}, {5000, 100000, 0, 0}, {10000, 100015, 0, UPDATE_FETCH_TOO_SLOW}}},
        /* a file that starts again (a new client run) starts a new window */
        {"restarted file", {0, 100, 5}, {{0, 300, 0, 0}, {4500, 0, 0, 0}, {9000, 10, 0, 0}, {9500, 500, 0, 0}}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        UPDATE_FETCH_GUARD_S stGuard;
        UPDATE_FetchGuardInit(&stGuard, &c.stLimits);
        testing::internal::CaptureStdout();
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            const Step &st = c.steps[i];
            EXPECT_EQ(st.iExpect, UPDATE_FetchGuardCheck(&stGuard, st.ullMs, st.ullBytes, st.ullAnnounced));
        }
        std::string strOut = testing::internal::GetCapturedStdout();
        /* every stop says why, and nothing else is said */
        EXPECT_EQ(c.steps.back().iExpect != 0, !strOut.empty()) << strOut;
    }
}

/* The limits as the process entry sets them, for one test. */
class FetchLimitsTest : public FetchScratch {
protected:
    void TearDown() override
    {
        UPDATE_SetFetchLimits(nullptr);
        FetchScratch::TearDown();
    }
};

TEST_F(FetchLimitsTest, CloudDownloadPastTheLimitIsStoppedAndRemoved)
{
    struct {
        bool bLength;
        const char *pszMessage;
    } astCases[] = {
        {true, "download refused: the server announces 40000 bytes, more than a package for this board can have (30000)"},
        {false, "download stopped: "},
    };
    const UPDATE_FETCH_LIMITS_S stLimits = {30000, 0, 0};
    UPDATE_SetFetchLimits(&stLimits);
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.bLength);
        unlink(m_strPkg.c_str());
        HttpBehaviour stBehaviour;
        stBehaviour.strBody = PatternBody(40000);
        stBehaviour.bLength = c.bLength;
        LoopbackHttp server(stBehaviour);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_FetchCloud(server.Url().c_str(), &m_stPaths), 4);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("Fail to call curl_easy_perform, err:42"), std::string::npos) << strOut;
        EXPECT_FALSE(Exists(m_strPkg));
        EXPECT_FALSE(Exists(m_strStat));
    }
    /* within the limit nothing changes */
    HttpBehaviour stBehaviour;
    stBehaviour.strBody = PatternBody(30000);
    LoopbackHttp server(stBehaviour);
    EXPECT_EQ(UPDATE_FetchCloud(server.Url().c_str(), &m_stPaths), 0);
    EXPECT_EQ(ReadWhole(m_strPkg), stBehaviour.strBody);
}

TEST_F(FetchLimitsTest, ClientPastTheLimitIsStoppedOnceAndItsFileRemoved)
{
    /* a client that writes the file named after -l without end */
    std::string strClient = m_strDir + "/endless";
    {
        std::ofstream out(strClient);
        out << "#!/bin/sh\nwhile [ \"$1\" != -l ]; do shift; done\n"
            << "echo run >> '" << m_strDir << "/runs'\n"
            << "while :; do head -c 65536 /dev/zero >> \"$2\"; done\n";
    }
    chmod(strClient.c_str(), 0755);
    m_stPaths.pszTftpProg = strClient.c_str();
    const UPDATE_FETCH_LIMITS_S stLimits = {1 << 20, 0, 0};
    UPDATE_SetFetchLimits(&stLimits);
    UPDATE_OPTION_S stOption = {};
    stOption.TransType = TRANS_TYPE_TFTP;
    snprintf(stOption.remote, sizeof(stOption.remote), "%s", "10.0.0.1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_FetchByClient(&stOption, "Program.bin", &m_stPaths), -1);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("download stopped: "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("load bin file failed! please try again!"), std::string::npos) << strOut;
    EXPECT_EQ(ReadWhole(m_strDir + "/runs"), "run\n");
    EXPECT_FALSE(Exists(m_strPkg));
}

TEST(FetchLoggedCmd, MasksThePasswordByPosition)
{
    /* A user named "-p" must not shift the mask onto another word. */
    const char *apszArgv[] = {"ftpget", "-u", "-p", "-p", "-u", "host", nullptr};
    char szOut[128];
    UPDATE_FormatLoggedCmd(apszArgv, 4, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "ftpget -u -p -p ****** host");
    UPDATE_FormatLoggedCmd(apszArgv, -1, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "ftpget -u -p -p -u host");
    /* A line longer than the buffer is cut, never overrun. */
    char szShort[12];
    UPDATE_FormatLoggedCmd(apszArgv, 4, szShort, sizeof(szShort));
    EXPECT_STREQ(szShort, "ftpget -u -");
}

} // namespace

TEST(FetchShownUrl, DropsWhatMayCarryASecret)
{
    struct {
        const char *pszUrl;
        const char *pszShown;
    } astCases[] = {
        {"http://127.0.0.1:8080/fw/Program.bin", "http://127.0.0.1:8080/fw/Program.bin"},
        {"https://user:secret@host/Program.bin?token=abc#x", "https://host/Program.bin"},
        {"http://host?sig=1", "http://host"},
        /* An '@' in the path is no user part. */
        {"http://host/a@b/Program.bin", "http://host/a@b/Program.bin"},
        {"host/Program.bin", "host/Program.bin"},
    };
    for (const auto &c : astCases) {
        char szOut[128] = {0};
        UPDATE_ShownUrl(c.pszUrl, szOut, sizeof(szOut));
        EXPECT_STREQ(szOut, c.pszShown) << c.pszUrl;
    }
}

TEST(FetchClientMessage, TakesTheClientsLastLineOnly)
{
    ScratchDir dir("climsg");
    std::string strLog = dir.Path("update.log");
    const std::string strBefore = "2026-01-01 00:00:00[update 1]loading cmd: tftp\n";
    const std::string strClient = "tftp: timeout\n\ntftp: server error: (1) File not found\n";
    std::ofstream(strLog) << strBefore << strClient << "2026-01-01 00:00:01[update 2]loading attempt 1 failed\n";
    char szOut[64] = {0};
    UPDATE_ClientMessage(strLog.c_str(), static_cast<long>(strBefore.size()),
                         static_cast<long>(strBefore.size() + strClient.size()), szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "tftp: server error: (1) File not found");
    UPDATE_ClientMessage(strLog.c_str(), static_cast<long>(strBefore.size()), static_cast<long>(strBefore.size()),
                         szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "") << "a client that said nothing";
    UPDATE_ClientMessage(dir.Path("absent").c_str(), 0, 100, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "");
}
