#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/update_option.h"
#include "flash/partition_map.h"
#include "install/single.h"
#include "flash_runner_fixture.h"
#include "host/host_prep.h"
#include "status_fixture.h"

namespace {

class FlashSingle : public StatusFilesTest {
protected:
    FlashSingle() : StatusFilesTest("single") {}
    void SetUp() override
    {
        StatusFilesTest::SetUp();
        // The device numbers expected in the tables belong to this board variant and layout, so a
        // change of either may mean changing the rows.
        ASSERT_EQ(0, UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
        // This flag is global to the process, so TearDown puts it back to 0 for the tests that
        // follow.
        g_bServiceStopped = 1;
        char szSelf[256] = {0};
        // readlink writes no terminator; the zeroed buffer and the size less one make sure there
        // is one.
        ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
        m_strSelf = szSelf;
        m_strNandwrite = m_strDir + "/nandwrite";
        std::ofstream(m_strNandwrite) << "#!/bin/sh\n";
        // A file made by ofstream has no execute permission, so it is added here.
        ASSERT_EQ(0, chmod(m_strNandwrite.c_str(), 0755));
    }
    void TearDown() override
    {
        g_bServiceStopped = 0;
        StatusFilesTest::TearDown();
    }
    /* The expected call with the tool of the test's own in place of the board's. */
    std::string WithTool(std::string str) const
    {
        const std::string strBoard = "/usr/sbin/nandwrite";
        // Only the first match is replaced. Calls that do not name the board's tool, such as the
        // tftp and erase ones, pass through unchanged.
        size_t ulPos = str.find(strBoard);
        return (ulPos == std::string::npos) ? str : str.replace(ulPos, strBoard.size(), m_strNandwrite);
    }
    std::string m_strSelf, m_strNandwrite;
};

/* DIR stands for the scratch directory, SELF for the running executable. */
std::string Fill(std::string str, const std::string &strDir, const std::string &strSelf)
{
    for (const auto &pair : {std::make_pair(std::string("DIR"), strDir), std::make_pair(std::string("SELF"), strSelf)}) {
        // Each search starts again from the front, so a replacement must not contain its own
        // placeholder, or the loop would not end. With /tmp/a as the directory, "DIR/fw/uImage"
        // becomes "/tmp/a/fw/uImage".
        for (size_t ulPos; (ulPos = str.find(pair.first)) != std::string::npos;) {
            str.replace(ulPos, pair.first.size(), pair.second);
        }
    }
    return str;
}

TEST_F(FlashSingle, FetchesThenWritesTheFirstRequestedComponent)
{
    struct Case {
        const char *name;
        unsigned type;
        uint16_t trans;
        const char *path; /* nullptr: no path */
        const char *present; /* image file: put in place beforehand, or written by the client when fetched */
        unsigned size;
        std::deque<int> statuses;
        int result;
        std::vector<std::string> calls;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"program by tftp without a path", UPDATE_TYPE_PROGRAM, TRANS_TYPE_TFTP, nullptr, "program.img", 3000, {}, 0,
         {"cmd:tftp|-g|-r|program.img|-l|DIR/program.img|10.0.0.2|-b|8192", "SELF|flash_eraseall|/dev/mtd5",
          "/usr/sbin/nandwrite|-o|/dev/mtd5|-g|0|-l|3000|-m|DIR/program.img"},
         {"Begin write flash, mtd:/dev/mtd5\n", "Write flash over."}},
        {"kernel by ftp from fw", UPDATE_TYPE_UIMAGE, TRANS_TYPE_FTP, "fw", "uImage", 100, {}, 0,
         {"cmd:ftpget|-u|admin|-p|s3cret|10.0.0.2|DIR/uImage|fw/uImage", "SELF|flash_eraseall|/dev/mtd4",
          "/usr/sbin/nandwrite|-p|/dev/mtd4|-g|0|-l|100|-m|DIR/uImage"},
         {}},
        {"kernel and program: the kernel only", UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, TRANS_TYPE_TFTP, nullptr,
         "uImage", 100, {}, 0,
         {"cmd:tftp|-g|-r|uImage|-l|DIR/uImage|10.0.0.2|-b|8192", "SELF|flash_eraseall|/dev/mtd4",
          "/usr/sbin/nandwrite|-p|/dev/mtd4|-g|0|-l|100|-m|DIR/uImage"},
         {}},
        {"boot loader from a local directory: written where it lies", UPDATE_TYPE_UBOOT, TRANS_TYPE_LOCAL, "DIR/fw",
         "fw/u-boot.bin", 64, {}, 0,
         {"SELF|flash_eraseall|/dev/mtd1", "/usr/sbin/nandwrite|-p|/dev/mtd1|-g|0|-l|64|-m|DIR/fw/u-boot.bin"},
         {}},
        {"config: nothing fetched, the partition only erased", UPDATE_TYPE_CONFIG, TRANS_TYPE_TFTP, nullptr, nullptr,
         0, {}, 0, {"SELF|flash_eraseall|/dev/mtd3"}, {"Write flash over."}},
        {"tftp never answers: three attempts 1 s apart, nothing erased", UPDATE_TYPE_UIMAGE, TRANS_TYPE_TFTP,
         nullptr, nullptr, 0, {1, 1, 1}, -1,
         {"cmd:tftp|-g|-r|uImage|-l|DIR/uImage|10.0.0.2|-b|8192", "sleep:1",
          "cmd:tftp|-g|-r|uImage|-l|DIR/uImage|10.0.0.2|-b|8192", "sleep:1",
          "cmd:tftp|-g|-r|uImage|-l|DIR/uImage|10.0.0.2|-b|8192"},
         {"load image file failed! please try again!"}},
        {"second tftp attempt succeeds", UPDATE_TYPE_ACTIVEX, TRANS_TYPE_TFTP, nullptr, "activex.img", 10, {1}, 0,
         {"cmd:tftp|-g|-r|activex.img|-l|DIR/activex.img|10.0.0.2|-b|8192", "sleep:1",
          "cmd:tftp|-g|-r|activex.img|-l|DIR/activex.img|10.0.0.2|-b|8192", "SELF|flash_eraseall|/dev/mtd6",
          "/usr/sbin/nandwrite|-o|/dev/mtd6|-g|0|-l|10|-m|DIR/activex.img"},
         {}},
        {"missing local image: nothing erased", UPDATE_TYPE_UIMAGE, TRANS_TYPE_LOCAL, "DIR/fw", nullptr, 0, {}, -1,
         {}, {"cannot read image DIR/fw/uImage (No such file or directory), nothing written.\n"}},
        {"empty local image: nothing erased", UPDATE_TYPE_UIMAGE, TRANS_TYPE_LOCAL, "DIR/fw", "fw/uImage", 0, {},
         -1, {}, {"image DIR/fw/uImage is empty or not a file, nothing written.\n"}},
        {"local image larger than its region: nothing erased", UPDATE_TYPE_UBOOT, TRANS_TYPE_LOCAL, "DIR/fw",
         "fw/u-boot.bin", 0x100001, {}, -1, {}, {"does not fit /dev/mtd1"}},
        {"kernel erase fails: its status", UPDATE_TYPE_UIMAGE, TRANS_TYPE_LOCAL, "DIR/fw", "fw/uImage", 10, {2}, 2,
         {"SELF|flash_eraseall|/dev/mtd4"}, {"Erase flash failed.", "update uImage failed."}},
        {"only the first-stage bit: not supported", UPDATE_TYPE_UPDATE, TRANS_TYPE_TFTP, nullptr, nullptr, 0, {}, -1,
         {}, {"not support this type, please check you param!"}},
        {"slave boot loader: no such slot on this board", UPDATE_TYPE_SLAVEUBOOT, TRANS_TYPE_TFTP, nullptr,
         nullptr, 0, {}, -1, {}, {"not support this type, please check you param!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string strDir = m_scratch.Dir() + "/" + std::to_string(&c - cases);
        ASSERT_EQ(0, system(("mkdir -p " + strDir + "/fw").c_str()));
        const bool bFetched = c.trans == TRANS_TYPE_TFTP || c.trans == TRANS_TYPE_FTP;
        if (c.present != nullptr && !bFetched) {
            std::ofstream(strDir + "/" + c.present) << std::string(c.size, 'i');
        }
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        opt.UpdateType = static_cast<uint16_t>(c.type);
        opt.TransType = c.trans;
        snprintf(opt.remote, sizeof(opt.remote), "10.0.0.2");
        snprintf(opt.user, sizeof(opt.user), "admin");
        snprintf(opt.password, sizeof(opt.password), "s3cret");
        if (c.path != nullptr) {
            opt.PathFlag = 1;
            snprintf(opt.path, sizeof(opt.path), "%s", Fill(c.path, strDir, m_strSelf).c_str());
        }
        RecordingRunner runner;
        runner.statuses = c.statuses;
        runner.onCall = [&](const std::string &strWords) {
            if (c.present != nullptr && bFetched && (strWords.rfind("tftp ", 0) == 0 || strWords.rfind("ftpget ", 0) == 0)) {
                std::ofstream(strDir + "/" + c.present) << std::string(c.size, 'i');
            }
        };
        testing::internal::CaptureStdout();
        int iRet = UPDATE_UpdateSingle(&opt, strDir.c_str(), m_strSelf.c_str(), m_strNandwrite.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, iRet);
        std::vector<std::string> astrCalls;
        for (const std::string &str : c.calls) {
            astrCalls.push_back(WithTool(Fill(str, strDir, m_strSelf)));
        }
        EXPECT_EQ(astrCalls, runner.Trace());
        for (const std::string &str : c.shown) {
            EXPECT_NE(std::string::npos, strOut.find(Fill(str, strDir, m_strSelf))) << str << "\nin:\n" << strOut;
        }
    }
    /* The password never reaches the log. */
    EXPECT_EQ(std::string::npos, Log().find("s3cret"));
    EXPECT_NE(std::string::npos, Log().find("loading cmd: ftpget -u admin -p ****** 10.0.0.2 "));
}

TEST_F(FlashSingle, ReportsProgressUpToTheWrite)
{
    const std::string strDir = m_scratch.Dir();
    UPDATE_OPTION_S opt;
    memset(&opt, 0, sizeof(opt));
    opt.UpdateType = UPDATE_TYPE_UIMAGE;
    opt.TransType = TRANS_TYPE_TFTP;
    snprintf(opt.remote, sizeof(opt.remote), "10.0.0.2");
    RecordingRunner runner;
    runner.onCall = [&](const std::string &) { std::ofstream(strDir + "/uImage") << "kernel"; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, UPDATE_UpdateSingle(&opt, strDir.c_str(), m_strSelf.c_str(), m_strNandwrite.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("40", ReadWhole(m_strRate));
    EXPECT_EQ(40, g_stProgress.Rate);
    EXPECT_NE(std::string::npos, Log().find("loadinging....\n"));
    EXPECT_NE(std::string::npos, Log().find("loading done!\n"));
}

/* The client writes a fresh file of the tool's, whatever was left at the
 * name; a download that outgrows the partition is stopped, and a refused
 * or failed one is removed. */
TEST_F(FlashSingle, DownloadsAreBoundedAndNeverLeftBehindWhenRefused)
{
    struct Case {
        const char *name;
        unsigned size;     /* what the client writes */
        std::deque<int> statuses;
        const char *shown;
        bool bWritten;
    } cases[] = {
        {"fits", 0x100000, {}, "Write flash over.", true},
        {"one byte more than the partition", 0x100001, {},
         "download stopped: 1048577 bytes received, more than /dev/mtd1 holds (1048576), nothing written.\n", false},
        {"client fails three times", 10, {1, 1, 1}, "load image file failed! please try again!", false},
        {"empty download", 0, {}, "is empty or not a file, nothing written.\n", false},
        {"erase fails", 10, {0, 3}, "Erase flash failed.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string strDir = m_scratch.Dir() + "/b" + std::to_string(&c - cases);
        ASSERT_EQ(0, system(("mkdir -p " + strDir).c_str()));
        const std::string strImage = strDir + "/u-boot.bin", strVictim = strDir + "/victim";
        std::ofstream(strVictim) << "victim";
        ASSERT_EQ(0, symlink(strVictim.c_str(), strImage.c_str()));
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        opt.UpdateType = UPDATE_TYPE_UBOOT;
        opt.TransType = TRANS_TYPE_TFTP;
        snprintf(opt.remote, sizeof(opt.remote), "10.0.0.2");
        RecordingRunner runner;
        runner.statuses = c.statuses;
        runner.onCall = [&](const std::string &strWords) {
            struct stat st;
            if (strWords.rfind("tftp ", 0) == 0) {
                ASSERT_EQ(0, lstat(strImage.c_str(), &st));
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(0600u, st.st_mode & 07777);
                std::ofstream(strImage, std::ios::trunc) << std::string(c.size, 'u');
            }
        };
        testing::internal::CaptureStdout();
        int iRet = UPDATE_UpdateSingle(&opt, strDir.c_str(), m_strSelf.c_str(), m_strNandwrite.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.bWritten, iRet == 0);
        EXPECT_NE(std::string::npos, strOut.find(c.shown)) << strOut;
        EXPECT_EQ(c.bWritten, Exists(strImage));
        EXPECT_EQ("victim", ReadWhole(strVictim));
        bool bErased = false;
        for (const std::string &str : runner.Trace()) {
            bErased = bErased || str.find("flash_eraseall") != std::string::npos;
        }
        EXPECT_EQ(c.bWritten || c.statuses.size() == 2, bErased);
    }
}

}  // namespace
