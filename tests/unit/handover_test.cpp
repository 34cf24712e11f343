#include <gtest/gtest.h>

#include <sstream>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "install/delegate.h"
#include "install/handover.h"
#include "install/install.h"
#include "install_fixture.h"

namespace {

/* A hand-over that reads the package where it lies. */
int HandOverInPlace(uint64_t ulFlags, uint16_t usForceFlag, const char *pszBinFile, const UPDATE_FILE_S *pstTable,
                    uint32_t uiCount, const char *pszName, UPDATE_HANDOVER_S *pstHandOver,
                    const UPDATE_HANDOVER_PATHS_S *pstPaths)
{
    const UPDATE_HANDOVER_REQUEST_S stRequest = {ulFlags, usForceFlag, pszBinFile, pszBinFile,
                                                 pstTable, uiCount, pszName};
    return UPDATE_HandOver(&stRequest, pstHandOver, pstPaths);
}

using insttest::EngineTest;
using pkgtest::Image;

/* ---- encoders and directory ---- */

TEST(HandOverEncode, TypeWordMatchesWholeValues)
{
    struct {
        uint64_t ulType;
        int iFlag;
        const char *pszWord;
    } cases[] = {
        {0x0001, 0, "uImage "}, {0x0002, 0, "program "}, {0x0004, 0, "uboot "},
        {0x0008, 0, "config "}, {0x0020, 0, "activex "}, {0x0100, 0, "slaveuboot "},
        {0x0200, 0, "slavekernel "}, {0x0400, 0, "slaveprogram "}, {0x00A3, 0, "all "},
        {0x00A3, 1, "all "}, {0x0003, 0, "all "}, {0x0003, 1, ""}, {0x0010, 0, "all "}, {0x0080, 1, ""},
    };
    for (auto &c : cases) {
        char sz[UPDATE_PARA_LEN] = {0};
        EXPECT_EQ(0, UPDATE_EncodeUpdateType(c.ulType, c.iFlag, sz));
        EXPECT_STREQ(c.pszWord, sz) << std::hex << c.ulType << " flag " << c.iFlag;
    }
}

// The two encoders space their words differently. The reboot encoder puts a blank in front of a
// word, while the parameter encoder puts one after it.
TEST(HandOverEncode, RebootAndDelegationWords)
{
    struct {
        uint16_t usForce, usReboot;
        const char *pszWords;
    } reboot[] = {{0, 0, " -w"}, {1, 0, " -f -w"}, {0, 1, " -r"}, {1, 1, " -f -r"}};
    for (auto &c : reboot) {
        // The encoder appends to what the buffer already holds, so "all " followed by " -w" gives
        // two blanks. That is harmless further on, as the launch splits at blanks and drops empty
        // words.
        char sz[UPDATE_PARA_LEN] = "all ";
        EXPECT_EQ(0, UPDATE_EncodeRebootFlag(c.usForce, c.usReboot, sz));
        EXPECT_EQ(std::string("all ") + c.pszWords, sz);
    }

    // The expected words leave bit 0x40 out: 0x42 encodes like 0x02, "program ", and 0xE3 like
    // 0xA3, "all ". 0x43 comes down to 0x03, which has no word of its own, so just the extra words
    // remain. RebootFlag 0 adds "-w ", RebootFlag 1 adds nothing, and the extra words come last.
    struct {
        uint16_t usType, usForce, usReboot;
        const char *pszExtra, *pszWords;
    } para[] = {
        {0xE3, 0, 1, "-newword ", "all -newword "},
        {0xE3, 1, 0, "-newword ", "all -f -w -newword "},
        {0x42, 0, 1, "-x -y ", "program -x -y "},
        {0x43, 0, 1, "-x ", "-x "},
    };
    for (auto &c : para) {
        UPDATE_OPTION_S opt = {};
        opt.UpdateType = c.usType;
        opt.ForceFlag = c.usForce;
        opt.RebootFlag = c.usReboot;
        char sz[UPDATE_PARA_LEN] = {0};
        EXPECT_EQ(0, UPDATE_EncodeUpdatePara(&opt, c.pszExtra, sz));
        EXPECT_STREQ(c.pszWords, sz);
    }
}

TEST(HandOverEncode, WordsThatDoNotFitAreRefusedWhole)
{
    UPDATE_OPTION_S opt = {};
    opt.UpdateType = 0xE3;
    // Keeps "-w " out of the result, so that the length is "all " plus the long string and nothing
    // else.
    opt.RebootFlag = 1;
    std::string strLong(UPDATE_PARA_LEN - 4, 'x');  // "all " + this is 512 characters
    char sz[UPDATE_PARA_LEN] = {0};
    EXPECT_EQ(-1, UPDATE_EncodeUpdatePara(&opt, strLong.c_str(), sz));
    // A refused call leaves the buffer empty instead of holding a cut-off command line that could
    // still be launched.
    EXPECT_STREQ("", sz);
    // One character less gives 511 characters and a terminator, exactly filling the 512-byte
    // buffer.
    strLong.pop_back();
    EXPECT_EQ(0, UPDATE_EncodeUpdatePara(&opt, strLong.c_str(), sz));
    EXPECT_EQ(UPDATE_PARA_LEN - 1, strlen(sz));
}

// The directory is whatever precedes the first "Program.bin" in the path, with its trailing slash
// kept, or "." when nothing precedes it. Up to 511 characters are accepted, which leaves room for
// the terminator.
TEST(HandOverDir, FromThePackagePath)
{
    struct {
        std::string strPath;
        int iRet;
        std::string strDir, strOut;
    } cases[] = {
        {"/tmp/Program.bin", 0, "/tmp/", ""},
        {"/mnt/usb/Program.bin", 0, "/mnt/usb/", ""},
        {"Program.bin", 0, ".", ""},
        {"/a/Program.bin/b/Program.bin", 0, "/a/", ""},
        {"/tmp/other.bin", -1, "", "update invalid bin file /tmp/other.bin (no Program.bin).\n"},
        {std::string(511, 'd') + "Program.bin", 0, std::string(511, 'd'), ""},
        {std::string(512, 'd') + "Program.bin", -1, "",
         "update invalid bin file " + std::string(512, 'd') + "Program.bin (unexpected size 512, max 511).\n"},
    };
    for (auto &c : cases) {
        // Left uninitialised on purpose of the comparison below: on failure the function itself
        // has to store an empty string.
        char szDir[UPDATE_DIR_LEN];
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.iRet, UPDATE_GetBinDir(c.strPath.c_str(), szDir));
        EXPECT_EQ(c.strOut, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.strDir, szDir);
    }
}

/* ---- launch and hand-over ---- */

class HandOverTest : public EngineTest {
protected:
    HandOverTest() : EngineTest("handover") {}
    void SetUp() override
    {
        EngineTest::SetUp();
        m_strTool = m_strDir + "/busybox";
        m_strRam = m_strDir + "/ram/Program.bin";
        ASSERT_EQ(0, mkdir((m_strDir + "/ram").c_str(), 0755));
        // The structure borrows both strings' buffers, so m_strTool and m_strRam must keep their
        // values for as long as m_stPaths is in use.
        m_stPaths = {m_strTool.c_str(), m_strRam.c_str()};
    }
    std::string m_strTool, m_strRam;
    UPDATE_HANDOVER_PATHS_S m_stPaths = {};
    const pkgtest::Bytes m_tool = pkgtest::RandomBytes(3000, 8);
};

// The launch adds "update -local <dir>" before the given words and "-loop" after them, returns the
// tool's exit status unchanged and prints the command line whether it worked or not.
TEST_F(HandOverTest, LaunchRunsTheToolWordByWordWithoutAShell)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, UPDATE_LaunchUpdate(m_strTool.c_str(), "/tmp/", "all  -w"));
    std::string strOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(1u, m_fake.calls.size());
    std::string strCmd = m_strTool + " update -local /tmp/ all -w -loop";
    EXPECT_EQ(strCmd, m_fake.calls[0].strWords);
    EXPECT_EQ("Launch update cmd (" + strCmd + ")\n", strOut);

    /* A value with a shell's characters stays one word. */
    m_fake.calls.clear();
    m_fake.status = [](const std::string &) { return 3; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(3, UPDATE_LaunchUpdate(m_strTool.c_str(), "/tmp/a;reboot/", "program -w"));
    strOut = testing::internal::GetCapturedStdout();
    strCmd = m_strTool + " update -local /tmp/a;reboot/ program -w -loop";
    // at() throws when nothing was recorded, which fails the test cleanly instead of reading past
    // an empty vector.
    EXPECT_EQ(strCmd, m_fake.calls.at(0).strWords);
    EXPECT_NE(std::string::npos, strOut.find("Launch update cmd (" + strCmd + ") failed\n"));
}

TEST_F(HandOverTest, PackageInRamIsLinkedAndTheToolExtracted)
{
    pkgtest::Bytes pkg = insttest::MakeSealedPackage(m_strRam, {{UPDATE_INDEX_TOOL, m_tool}});
    uint32_t uiCount = 0;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> table(UPDATE_GetFileStruct(m_strRam.c_str(), &uiCount), &free);
    ASSERT_NE(nullptr, table);

    std::string strLink = m_strDir + "/ram//lnAll.bin";
    bool bLinkedDuringLaunch = false;
    m_fake.onCall = [&](const std::string &) {
        bLinkedDuringLaunch = (pkgtest::ReadFile(strLink) == pkg) && g_stProgress.Rate == 20;
    };
    UPDATE_HANDOVER_S stHandOver = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, HandOverInPlace(0xE3, 0, m_strRam.c_str(), table.get(), uiCount, "All.bin", &stHandOver,
                                   &m_stPaths));
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, strOut.find("after encode, szUpdatePara: all  -w\n"));
    ASSERT_EQ(1u, m_fake.calls.size());
    EXPECT_EQ(m_strTool + " update -local " + m_strDir + "/ram/ all -w -loop", m_fake.calls[0].strWords);
    EXPECT_TRUE(bLinkedDuringLaunch);
    EXPECT_EQ(m_tool, pkgtest::ReadFile(m_strTool));
    EXPECT_EQ(1, stHandOver.bLinked);
    EXPECT_EQ(strLink, stHandOver.szLinkFile);
    EXPECT_EQ(m_strDir + "/ram//Program.bin", stHandOver.szBinFile);
}

TEST_F(HandOverTest, PackageOffRamIsCopiedFirst)
{
    /* The scratch directory lies on the host's disk, not on tmpfs. */
    std::string strPkg = m_strDir + "/usb/Program.bin";
    ASSERT_EQ(0, mkdir((m_strDir + "/usb").c_str(), 0755));
    insttest::MakeSealedPackage(strPkg, {{UPDATE_INDEX_TOOL, m_tool}});
    uint32_t uiCount = 0;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> table(UPDATE_GetFileStruct(strPkg.c_str(), &uiCount), &free);
    ASSERT_NE(nullptr, table);
    /* The fake copy fails: the tool must not be launched. */
    m_fake.status = [](const std::string &w) { return w.rfind("cp ", 0) == 0 ? 1 : 0; };
    UPDATE_HANDOVER_S stHandOver = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, HandOverInPlace(0x42, 1, strPkg.c_str(), table.get(), uiCount, "Program.bin", &stHandOver,
                                   &m_stPaths));
    std::string strOut = testing::internal::GetCapturedStdout();
    if (strOut.find("neither 0x1021994") == std::string::npos) {
        GTEST_SKIP() << "scratch directory is on tmpfs here";
    }
    EXPECT_NE(std::string::npos, strOut.find("update relocate " + strPkg + " -> " + m_strRam + "\n"));
    ASSERT_EQ(1u, m_fake.calls.size());
    EXPECT_EQ("cp -f " + strPkg + " " + m_strRam, m_fake.calls[0].strWords);
    EXPECT_EQ(0, stHandOver.bLinked);

    /* With the copy made, the second stage reads from RAM. */
    m_fake.calls.clear();
    m_fake.status = [&](const std::string &w) {
        if (w.rfind("cp ", 0) == 0) {
            pkgtest::WriteFile(m_strRam, pkgtest::ReadFile(strPkg));
        }
        return 0;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, HandOverInPlace(0x42, 1, strPkg.c_str(), table.get(), uiCount, "Program.bin", &stHandOver,
                                   &m_stPaths));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(2u, m_fake.calls.size());
    EXPECT_EQ(m_strTool + " update -local " + m_strDir + "/ram/ program -f -w -loop", m_fake.calls[1].strWords);
    EXPECT_EQ(m_strDir + "/ram//lnProgram.bin", stHandOver.szLinkFile);
}

TEST_F(HandOverTest, PackageOnTmpfsIsReadInPlace)
{
    insttest::ShmDir shm;
    if (shm.Dir().empty()) {
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    }
    std::string strPkg = shm.Dir() + "/Program.bin";
    insttest::MakeSealedPackage(strPkg, {{UPDATE_INDEX_TOOL, m_tool}});
    uint32_t uiCount = 0;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> table(UPDATE_GetFileStruct(strPkg.c_str(), &uiCount), &free);
    UPDATE_HANDOVER_S stHandOver = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, HandOverInPlace(0x48, 0, strPkg.c_str(), table.get(), uiCount, "Config.bin", &stHandOver,
                                   &m_stPaths));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(1u, m_fake.calls.size());
    EXPECT_EQ(m_strTool + " update -local " + shm.Dir() + "/ config -w -loop", m_fake.calls[0].strWords);
}

TEST_F(HandOverTest, FailuresBeforeTheLaunch)
{
    /* No "Program.bin" in the path: nothing to hand over. */
    std::string strOdd = m_strDir + "/ram/odd.bin";
    insttest::MakeSealedPackage(strOdd, {{UPDATE_INDEX_TOOL, m_tool}});
    uint32_t uiCount = 0;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> table(UPDATE_GetFileStruct(strOdd.c_str(), &uiCount), &free);
    UPDATE_HANDOVER_PATHS_S stOdd = {m_strTool.c_str(), strOdd.c_str()};
    UPDATE_HANDOVER_S stHandOver = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, HandOverInPlace(0xE3, 0, strOdd.c_str(), table.get(), uiCount, "All.bin", &stHandOver, &stOdd));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("(no Program.bin)"));
    EXPECT_TRUE(m_fake.calls.empty());

    /* The tool cannot be extracted. */
    UPDATE_HANDOVER_PATHS_S stNoTool = {"/nonexistent/dir/busybox", m_strRam.c_str()};
    insttest::MakeSealedPackage(m_strRam, {{UPDATE_INDEX_TOOL, m_tool}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(-3, HandOverInPlace(0xE3, 0, m_strRam.c_str(), table.get(), uiCount, "All.bin", &stHandOver,
                                    &stNoTool));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m_fake.calls.empty());
    EXPECT_NE(std::string::npos, Log().find("unpack update to /nonexistent/dir/busybox failed.\n"));
}

/* ---- the engine's requests, seen through the hand-over ---- */

class RequestTest : public HandOverTest {
protected:
    void SetUp() override
    {
        HandOverTest::SetUp();
        m_pkg = insttest::MakeSealedPackage(m_strRam, {{UPDATE_INDEX_TOOL, m_tool}});
        m_table.reset(UPDATE_GetFileStruct(m_strRam.c_str(), &m_uiCount));
        ASSERT_NE(nullptr, m_table);
        m_strOem = m_strDir + "/oem";
        /* Every request is handed over: only the oem directory and the
         * hand-over's own paths are touched. */
        m_stInstallPaths = {m_strOem.c_str(), m_strDir.c_str(), m_strDir.c_str(), m_strDir.c_str(), m_strDir.c_str(),
                            m_strDir.c_str(), {m_strDir.c_str(), m_strDir.c_str(), m_strTool.c_str(), nullptr, nullptr},
                            &m_stPaths,
                            &m_stCustom, "/proc/self/fd"};
    }
    int InstallAll(uint16_t usType, uint16_t usForce = 0)
    {
        m_opt.UpdateType = usType;
        m_opt.ForceFlag = usForce;
        UPDATE_INSTALL_S stInstall = {};
        stInstall.pstOption = &m_opt;
        stInstall.pszPath = m_strRam.c_str();
        stInstall.pstFileList = m_table.get();
        stInstall.uiFileCount = m_uiCount;
        stInstall.pstPaths = &m_stInstallPaths;
        testing::internal::CaptureStdout();
        int iRet = UPDATE_InstallAll(&stInstall);
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }
    std::vector<std::string> Launches() const { return m_fake.Matching(" update -local "); }

    pkgtest::Bytes m_pkg;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> m_table{nullptr, &free};
    uint32_t m_uiCount = 0;
    std::string m_strOem, m_strOut;
    UPDATE_INSTALL_PATHS_S m_stInstallPaths = {};
    UPDATE_OPTION_S m_opt = {};
};

// One set of bits may need several launches, made in a fixed order. 0xE7 is 0xE3 plus 0x04, so it
// gives "all" and then "uboot"; 0x4A holds 0x02 and 0x08 and gives "program" and then "config".
TEST_F(RequestTest, ComponentBitsBecomeRequests)
{
    struct {
        uint16_t usType, usForce;
        std::vector<std::string> words;
        bool bStageRemoves; // the second stage removes the package when it ends, as ours does
    } cases[] = {
        {0xE3, 0, {"all -w"}, true},
        {0xE3, 1, {"all -f -w"}, false},
        {0xE7, 0, {"all -w", "uboot -w"}, true},
        {0x42, 0, {"program -w"}, false},
        {0x4A, 0, {"program -w", "config -w"}, true},
        {0x48, 0, {"config -w"}, false},
        {0x43, 0, {"uImage -w", "program -w"}, false},
        {0x50, 0, {"all -w"}, true},  // a bit without a word of its own asks for everything
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.usType);
        m_fake.calls.clear();
        std::vector<bool> linked;
        // Replaced for each row because it refers to that row's own vector. The name test is
        // needed since the hook also fires for the rm commands, when no link exists yet.
        m_fake.onCall = [&](const std::string &w) {
            if (w.find(" update -local ") != std::string::npos) {
                // Accepts any of the link names, as the row does not say which one belongs to
                // which request.
                linked.push_back(Exists(m_strDir + "/ram//lnAll.bin") || Exists(m_strDir + "/ram//lnProgram.bin") ||
                                 Exists(m_strDir + "/ram//lnUboot.bin") || Exists(m_strDir + "/ram//lnConfig.bin") ||
                                 Exists(m_strDir + "/ram//lnuImage.bin") || Exists(m_strDir + "/ram//lnBootlog.bin"));
                if (c.bStageRemoves) {
                    // Removing one name of a hard-linked file leaves the data reachable through
                    // the other, and that is what the link is for. In the 0xE7 row the package
                    // must get its name back between the two requests, or the second would have
                    // nothing to read.
                    unlink(m_strRam.c_str());
                }
            }
        };
        EXPECT_EQ(0, InstallAll(c.usType, c.usForce));
        std::vector<std::string> expected;
        for (const std::string &w : c.words) {
            expected.push_back(m_strTool + " update -local " + m_strDir + "/ram/ " + w + " -loop");
        }
        EXPECT_EQ(expected, Launches());
        // Compares the number of launches as well as the link's presence, since the expected
        // vector has one true per request.
        EXPECT_EQ(std::vector<bool>(c.words.size(), true), linked);
        /* Each request clears the OEM directory first; the package keeps its name. */
        EXPECT_EQ(c.words.size(), m_fake.Matching("rm -rf " + m_strOem).size());
        EXPECT_EQ(m_pkg, pkgtest::ReadFile(m_strRam));
        for (const char *pszName : {"lnAll.bin", "lnProgram.bin", "lnUboot.bin", "lnConfig.bin", "lnuImage.bin"}) {
            EXPECT_FALSE(Exists(m_strDir + "/ram//" + pszName)) << pszName;
        }
    }
}

// The requests stop at the first status other than 0, and that status is the result. 0xE7 would go
// on to "uboot", so a single launch shows the second was dropped.
TEST_F(RequestTest, FirstFailingRequestEndsTheRun)
{
    m_fake.status = [](const std::string &w) { return w.find(" all -w -loop") != std::string::npos ? 3 : 0; };
    EXPECT_EQ(3, InstallAll(0xE7));
    EXPECT_EQ(1u, Launches().size());
    EXPECT_NE(std::string::npos, m_strOut.find("update All.bin failed! ulRet=3\n"));
    EXPECT_EQ(m_pkg, pkgtest::ReadFile(m_strRam));

    /* The OEM directory cannot be cleared: nothing is handed over. */
    m_fake.calls.clear();
    // A failing rm ends the request before the hand-over, with the rm's status as the result.
    m_fake.status = [](const std::string &w) { return w.rfind("rm ", 0) == 0 ? 1 : 0; };
    EXPECT_EQ(1, InstallAll(0x42));
    EXPECT_TRUE(Launches().empty());
    EXPECT_NE(std::string::npos, Log().find("rm oem : rm -rf " + m_strOem + " failed.\n"));
}

// A file already bearing the link's name is left alone and the launch goes ahead. If the tidying
// step renamed it back as if it were the link, the package would end up holding "kept".
TEST_F(RequestTest, ExistingSecondNameIsNeitherMadeNorRenamed)
{
    std::string strLink = m_strDir + "/ram//lnAll.bin";
    pkgtest::WriteText(strLink, "kept");
    EXPECT_EQ(0, InstallAll(0xE3));
    EXPECT_EQ(1u, Launches().size());
    EXPECT_EQ("kept", ReadWhole(strLink));
    EXPECT_EQ(m_pkg, pkgtest::ReadFile(m_strRam));
}

TEST_F(RequestTest, SecondNameThatCannotBeMadeStopsTheHandOver)
{
    /* The package's directory holds no "Program.bin" to link to. */
    std::string strOdd = m_strDir + "/ram/Program.bin.1";
    ASSERT_EQ(0, rename(m_strRam.c_str(), strOdd.c_str()));
    m_stPaths.pszRamPackage = strOdd.c_str();
    UPDATE_HANDOVER_S stHandOver = {};
    testing::internal::CaptureStdout();
    int iRet = HandOverInPlace(0xE3, 0, strOdd.c_str(), m_table.get(), m_uiCount, "All.bin", &stHandOver,
                                 &m_stPaths);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, iRet);
    EXPECT_NE(std::string::npos, strOut.find("failed to create hard link " + m_strDir + "/ram//lnAll.bin for " +
                                             m_strDir + "/ram//Program.bin, error No such file or directory\n"));
    EXPECT_EQ(0, stHandOver.bLinked);
    EXPECT_TRUE(Launches().empty());
}

/* ---- delegation ---- */

class DelegationTest : public HandOverTest {
protected:
    int Delegate(const std::string &strDir, const char *pszWords, uint16_t usForce = 0)
    {
        /* The test's words are blank-separated; each goes on as one word. */
        std::vector<std::string> vecWords;
        std::istringstream in(pszWords);
        for (std::string strWord; in >> strWord;) {
            vecWords.push_back(strWord);
        }
        return DelegateWords(strDir, vecWords, usForce);
    }
    int DelegateWords(const std::string &strDir, const std::vector<std::string> &vecWords, uint16_t usForce = 0)
    {
        UPDATE_OPTION_S opt = {};
        opt.TransType = TRANS_TYPE_LOCAL;
        opt.PathFlag = 1;
        opt.UpdateType = 0xE3;
        opt.RebootFlag = 1;
        opt.ForceFlag = usForce;
        snprintf(opt.path, sizeof(opt.path), "%s", strDir.c_str());
        std::string strKey = m_strDir + "/no_pub_key";
        /* Nothing is fetched; the package is read once into the RAM package,
         * and the tool is handed that copy's directory. */
        mkdir(RamDir().c_str(), 0700);
        std::string strFetched = RamDir() + "Program.bin";
        const UPDATE_FETCH_PATHS_S stFetch = {strFetched.c_str(), m_strLog.c_str(), "tftp", "ftpget", 1};
        UPDATE_RELOCATE_PATHS_S stPaths = {{strKey.c_str(), &stFetch, "/proc/self/fd", 0}, m_strTool.c_str()};
        std::vector<const char *> vecPtrs;
        for (const std::string &strWord : vecWords) {
            vecPtrs.push_back(strWord.c_str());
        }
        vecPtrs.push_back(nullptr);
        testing::internal::CaptureStdout();
        int iRet = RelocateUpdate(&opt, vecPtrs.data(), &stPaths);
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }
    std::string RamDir() const { return m_strDir + "/tmp/"; }
    std::string m_strOut;
};

/* Whatever a caller passes, a word reaches the second stage as one argument:
 * the text the words are also logged as is never split again. */
TEST_F(DelegationTest, EachWordIsOneArgumentOfTheSecondStage)
{
    std::string strDir = m_strDir + "/ram";
    insttest::MakeSealedPackage(m_strRam, {{UPDATE_INDEX_TOOL, m_tool}});
    EXPECT_EQ(0, DelegateWords(strDir, {"-new", "uImage -force", "a\tb"}, 1));
    ASSERT_EQ(1u, m_fake.calls.size());
    EXPECT_EQ((std::vector<std::string>{m_strTool, "update", "-local", RamDir(), "all", "-f", "-new",
                                        "uImage -force", "a\tb", "-loop"}),
              m_fake.calls[0].words);
}

TEST_F(DelegationTest, HandsTheWholeRequestToThePackagesTool)
{
    std::string strDir = m_strDir + "/ram";
    insttest::MakeSealedPackage(m_strRam, {{UPDATE_INDEX_TOOL, m_tool}});
    EXPECT_EQ(0, Delegate(strDir, "-newword "));
    ASSERT_EQ(1u, m_fake.calls.size());
    EXPECT_EQ(m_strTool + " update -local " + RamDir() + " all -newword -loop", m_fake.calls[0].strWords);
    EXPECT_FALSE(Exists(RamDir() + "Program.bin")) << "the run's copy outlives it";
    EXPECT_EQ(m_tool, pkgtest::ReadFile(m_strTool));

    m_fake.calls.clear();
    m_fake.status = [](const std::string &) { return 4; };
    EXPECT_EQ(4, Delegate(strDir, "-newword "));
    EXPECT_EQ(1u, m_fake.calls.size());
}

TEST_F(DelegationTest, RefusedPackagesRunNothing)
{
    std::string strDir = m_strDir + "/ram";
    struct {
        const char *pszName;
        bool bTool;
        long lCorruptAt;
        uint16_t usForce;
        int iRet;
        const char *pszOut;
        int iError;
    } cases[] = {
        /* nobody takes the word: named, and the failure published as any other */
        {"no tool", false, -1, 0, -1, "unknown component word '-newword'\nRelocateUpdate failed.", -1},
        {"bad crc", true, 4100, 0, -9, "update check crc failed.", -9},
        {"no package", true, -2, 0, -3, "Get File failed.", -3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        m_fake.calls.clear();
        unlink(m_strTool.c_str());
        std::vector<Image> images;
        if (c.bTool) {
            images.push_back({UPDATE_INDEX_TOOL, m_tool});
        }
        pkgtest::Bytes pkg = insttest::MakeSealedPackage(m_strRam, images);
        if (c.lCorruptAt >= 0) {
            pkg[c.lCorruptAt] ^= 0x5A;
            pkgtest::WriteFile(m_strRam, pkg);
        } else if (c.lCorruptAt == -2) {
            unlink(m_strRam.c_str());
        }
        memset(&g_stProgress, 0, sizeof(g_stProgress));
        EXPECT_EQ(c.iRet, Delegate(strDir, "-newword ", c.usForce));
        EXPECT_NE(std::string::npos, m_strOut.find(c.pszOut)) << m_strOut;
        EXPECT_EQ(c.iError, g_stProgress.Error);
        EXPECT_TRUE(m_fake.Matching(" update -local ").empty());
        EXPECT_FALSE(Exists(m_strTool));
    }

    /* -force skips the CRC comparison, never the hand-over's own checks. */
    m_fake.calls.clear();
    pkgtest::Bytes pkg = insttest::MakeSealedPackage(m_strRam, {{UPDATE_INDEX_TOOL, m_tool}});
    pkg[4100 + 5] ^= 0x5A;
    pkgtest::WriteFile(m_strRam, pkg);
    EXPECT_EQ(0, Delegate(strDir, "-newword ", 1));
    ASSERT_EQ(1u, m_fake.calls.size());
    EXPECT_EQ(m_strTool + " update -local " + RamDir() + " all -f -newword -loop", m_fake.calls[0].strWords);
}

}  // namespace
