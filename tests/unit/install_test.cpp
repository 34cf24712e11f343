#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "install/component.h"
#include "install/handover.h"
#include "install/install.h"
#include "install/install_check.h"
#include "install_fixture.h"
#include "main/update_cmdline.h"
#include "package/version.h"

namespace {

using pkgtest::Image;

// The first number pair decides before the second: B0109P00 passes the B0108P46 mark although its
// second pair is lower, and B0107P99 misses it although its second pair is higher. Once a row
// applies, the revision must still be below the row's limit: for R005B19SP01 the limit is V111, so
// V110 forces the boot loader and V111 does not.
TEST(InstallForceUboot, RowsPairsAndRevision)
{
    struct {
        const char *pszInner, *pszPub, *pszRevision;
        bool bForce;
    } cases[] = {
        {"QMDXV300R005B19SP01", "B0108P46", "V110", true},
        {"QMDXV300R005B19SP01", "B0108P46", "V111", false},  // revision at the limit
        {"QMDXV300R005B19", "B0108P45", "V100", false},      // second pair below
        {"QMDXV300R005B19", "B0109P00", "V100", true},       // first pair above
        {"QMDXV300R005B19", "B0107P99", "V100", false},
        {"QMDXV300R004B03", "B0118P76", "V106", true},
        {"QMDXV300R007B10", "B0118P76", "V107", false},
        {"QMDXV300R007B18", "B0101P17", "V101", true},
        {"QMDXV300R007B18", "B0101P17", "V102", false},
        {"QMDXV300R007B1", "B0199P99", "V100", false},       // 14 characters match no row
        {"QMDXV300R003B03", "B0199P99", "V100", false},
        {"QMDXV300R005B19", "B01", "V100", false},           // no image pair
        {"QMDXV300R005B19", "B0108P46", "Unknown", false},   // revision unreadable
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.pszInner) + " " + c.pszPub + " " + c.pszRevision);
        const char *pszLimit = UPDATE_ForceUbootLimit(c.pszInner, c.pszPub);
        // A version without a row gives a null limit, so that is tested before the comparison.
        // Just the result 1 counts as below; whatever an unreadable revision such as "Unknown"
        // yields must not force a boot loader write.
        bool bForce = (pszLimit != nullptr) && UPDATE_IsRevisionBelow(c.pszRevision, pszLimit) == 1;
        EXPECT_EQ(c.bForce, bForce);
    }
}

/* The request names the board's components go by. */
TEST(InstallNames, RequestTable)
{
    const struct {
        uint64_t ulBit;
        const char *pszRequest; /* nullptr: no row */
    } cases[] = {
        {UPDATE_TYPE_UIMAGE, "uImage.bin"},
        {UPDATE_TYPE_PROGRAM, "Program.bin"},
        {UPDATE_TYPE_ACTIVEX, "Activex.bin"},
        {UPDATE_TYPE_SLAVEPROGRAM, "SlaveProgram.bin"},
        {UPDATE_TYPE_TVCONFIG, "TvConfig.bin"},
        {UPDATE_TYPE_UPDATE, nullptr},
        {0x1000, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ulBit);
        const UPDATE_COMPONENT_S *pstComp = UPDATE_FindComponent(c.ulBit);
        if (c.pszRequest == nullptr) {
            EXPECT_EQ(nullptr, pstComp);
        } else {
            ASSERT_NE(nullptr, pstComp);
            EXPECT_STREQ(c.pszRequest, pstComp->pszRequest);
        }
    }
}

/* The engine installing by itself (a second stage, or no tool in the
 * package), all work files in a scratch directory. */
class InstallTest : public insttest::EngineTest {
protected:
    InstallTest() : EngineTest("install") {}
    void SetUp() override
    {
        EngineTest::SetUp();
        m_strPkg = m_strDir + "/Program.bin";
        m_strHost = m_strDir + "/busybox";
        m_strRamSelf = m_strDir + "/update";
        m_strSelfExe = m_strDir + "/self";
        m_strOem = m_strDir + "/oem";
        m_strZip = m_strDir + "/custom.zip";
        m_strMtd = m_strDir + "/mtd";
        m_strMounts = m_strDir + "/mounts";
        m_strCmdline = m_strDir + "/cmdline";
        m_strNandwrite = m_strDir + "/nandwrite";
        m_strMboot = m_strDir + "/nandwrite_mboot";
        m_stPaths = {m_strOem.c_str(), m_strRamSelf.c_str(), m_strSelfExe.c_str(), m_strDir.c_str(),
                     m_strZip.c_str(), m_strMtd.c_str(),
                     {m_strMounts.c_str(), m_strCmdline.c_str(), m_strHost.c_str(), m_strNandwrite.c_str(),
                      m_strMboot.c_str()},
                     nullptr, &m_stCustom, "/proc/self/fd"};
        pkgtest::WriteText(m_strMounts, "/dev/root / squashfs ro 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
        pkgtest::WriteText(m_strCmdline, "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n");
        MakeExecutable(m_strHost);
        MakeExecutable(m_strNandwrite);
        MakeExecutable(m_strMboot);
        memset(&g_stUpdateVersion, 0, sizeof(g_stUpdateVersion));
    }
    void TearDown() override
    {
        memset(&g_stUpdateVersion, 0, sizeof(g_stUpdateVersion));
        EngineTest::TearDown();
    }
    static void MakeExecutable(const std::string &strPath)
    {
        pkgtest::WriteText(strPath, "#!/bin/sh\n");
        chmod(strPath.c_str(), 0755);
    }
    void Package(const std::vector<Image> &images) { m_pkg = insttest::MakeSealedPackage(m_strPkg, images); }
    int Install(uint16_t usType, uint64_t ulFlags)
    {
        m_table.reset(UPDATE_GetFileStruct(m_strPkg.c_str(), &m_uiCount));
        m_opt.UpdateType = usType;
        UPDATE_INSTALL_S stInstall = {};
        stInstall.pstOption = &m_opt;
        stInstall.ulFlags = ulFlags;
        stInstall.pszName = "All.bin";
        stInstall.pszPath = m_strPkg.c_str();
        stInstall.pstFileList = m_table.get();
        stInstall.uiFileCount = m_uiCount;
        stInstall.pstPaths = &m_stPaths;
        testing::internal::CaptureStdout();
        int iRet = UPDATE_InstallOne(&stInstall);
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    std::string m_strPkg, m_strHost, m_strRamSelf, m_strSelfExe, m_strOem, m_strZip, m_strMtd, m_strOut;
    std::string m_strMounts, m_strCmdline, m_strNandwrite, m_strMboot;
    UPDATE_INSTALL_PATHS_S m_stPaths = {};
    UPDATE_OPTION_S m_opt = {};
    pkgtest::Bytes m_pkg;
    // The table is released with free(), so the deleter is spelled out; the default delete would
    // not match it.
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> m_table{nullptr, &free};
    uint32_t m_uiCount = 0;
};

TEST_F(InstallTest, AppletHostIsLinkedToTheRamCopyOrCopiedFromTheRunningTool)
{
    Package({{UPDATE_INDEX_PROGRAM, pkgtest::RandomBytes(100, 1)}});
    enum Host { NONE, OURS, PLANTED, LINK_TO_VICTIM, HARD_LINK };
    enum Ram { NO_RAM, OWN_RAM, RAM_OTHERS_WRITE };
    const std::string strVictim = m_strDir + "/victim";
    const std::string strCopy = "cp -f " + m_strDir + "/exe /proc/self/fd/";
    struct {
        const char *pszName;
        Host eHost;
        Ram eRam;
        const char *pszSelf; /* what the running executable is: "exe" or nothing */
        std::string strCmd;  /* the one host command, by its start */
        bool bFreshCopy;     /* the host is then a new file of mode 0700 */
    } cases[] = {
        {"our own host in place (the second stage)", OURS, OWN_RAM, "exe", "", false},
        {"RAM copy over a planted host", PLANTED, OWN_RAM, "exe", "ln -s " + m_strRamSelf + " " + m_strHost, false},
        {"RAM copy others could change", PLANTED, RAM_OTHERS_WRITE, "exe", strCopy, true},
        {"running tool over a link", LINK_TO_VICTIM, NO_RAM, "exe", strCopy, true},
        {"running tool over a second name of a file", HARD_LINK, NO_RAM, "exe", strCopy, true},
        {"running tool, nothing there", NONE, NO_RAM, "exe", strCopy, true},
        {"planted host, unreadable link", PLANTED, NO_RAM, "", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        m_fake.calls.clear();
        for (const std::string &str : {m_strHost, m_strRamSelf, m_strSelfExe, strVictim}) {
            unlink(str.c_str());
        }
        pkgtest::WriteText(strVictim, "victim");
        if (c.eHost == OURS || c.eHost == PLANTED) {
            MakeExecutable(m_strHost);
        }
        /* Another user's file; where the test cannot give it away, one that
         * others may write. */
        if (c.eHost == PLANTED && chown(m_strHost.c_str(), 65534, 65534) != 0) {
            chmod(m_strHost.c_str(), 0777);
        }
        if (c.eHost == HARD_LINK) {
            chmod(strVictim.c_str(), 0755);
            ASSERT_EQ(0, link(strVictim.c_str(), m_strHost.c_str()));
        }
        if (c.eHost == LINK_TO_VICTIM) {
            ASSERT_EQ(0, symlink(strVictim.c_str(), m_strHost.c_str()));
        }
        if (c.eRam != NO_RAM) {
            MakeExecutable(m_strRamSelf);
            chmod(m_strRamSelf.c_str(), c.eRam == OWN_RAM ? 0755 : 0777);
        }
        std::string strSelf = c.pszSelf;
        if (!strSelf.empty()) {
            ASSERT_EQ(0, symlink((m_strDir + "/exe").c_str(), m_strSelfExe.c_str()));
        }
        /* Only the program is asked for; the writer's own result ends the request. */
        Install(0x02, 0x02);
        std::vector<std::string> hosts;
        for (const RunnerCall &call : m_fake.calls) {
            if (call.strWords.rfind("ln ", 0) == 0 || call.strWords.rfind("cp ", 0) == 0) {
                hosts.push_back(call.strWords.substr(0, c.strCmd.size()));
            }
        }
        EXPECT_EQ(c.strCmd.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.strCmd}, hosts);
        EXPECT_EQ("victim", ReadWhole(strVictim));
        struct stat st;
        if (c.bFreshCopy) {
            ASSERT_EQ(0, lstat(m_strHost.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0700u, st.st_mode & 07777);
            EXPECT_EQ(0, st.st_size);  // the fake cp wrote nothing: nothing planted is left
        } else if (c.strCmd.rfind("ln ", 0) == 0) {
            EXPECT_NE(0, lstat(m_strHost.c_str(), &st)) << "ln -s would find the planted host";
        }
        if (strSelf.empty()) {
            EXPECT_NE(std::string::npos, m_strOut.find("read update link failed, error: No such file or directory\n"));
        }
    }

    /* A failing copy stops the request before any write. */
    unlink(m_strHost.c_str());
    unlink(m_strRamSelf.c_str());
    unlink(m_strSelfExe.c_str());
    ASSERT_EQ(0, symlink((m_strDir + "/exe").c_str(), m_strSelfExe.c_str()));
    m_fake.calls.clear();
    m_fake.status = [](const std::string &w) { return w.rfind("cp ", 0) == 0 ? 5 : 0; };
    EXPECT_EQ(5, Install(0x02, 0x02));
    EXPECT_NE(std::string::npos, m_strOut.find("exec cmd cp  -f " + m_strDir + "/exe " + m_strHost + " failed\n"));
    EXPECT_EQ(2u, m_fake.calls.size());  // rm of the OEM directory, the copy
}

// Without a partition map even a request for several components returns -1 before a single command
// is run.
TEST_F(InstallTest, NothingWithoutAMap)
{
    Package({{UPDATE_INDEX_PROGRAM, pkgtest::RandomBytes(100, 1)}});
    g_pstPartitionInfo = nullptr;
    EXPECT_EQ(-1, Install(0xA3, 0xA3));
    EXPECT_TRUE(m_fake.calls.empty());
}

// The number of collectors follows from the mtd table: its header line gives none and its three
// entries give the kill commands for mtd0, mtd1 and mtd2. The same request is run first with the
// NAND map and then with a NOR map.
TEST_F(InstallTest, Jffs2CollectorsStopOnlyOnNor)
{
    Package({{UPDATE_INDEX_PROGRAM, pkgtest::RandomBytes(100, 1)}});
    pkgtest::WriteText(m_strMtd, "dev:    size   erasesize  name\nmtd0: 00800000 00010000 \"chip\"\n"
                                 "mtd1: 00100000 00010000 \"uboot\"\nmtd2: 00080000 00010000 \"env\"\n");
    Install(0x02, 0x02);
    EXPECT_TRUE(m_fake.Matching("killall").empty());  // the selected map is NAND

    // Replaces the global map in place, so the next Install() works on the NOR layout while the
    // package and the paths stay the same.
    ASSERT_EQ(0, UPDATE_InitBoard(3, 21, &g_pstPartitionInfo));
    m_fake.calls.clear();
    Install(0x02, 0x02);
    EXPECT_EQ((std::vector<std::string>{"killall -9 jffs2_gcd_mtd0", "killall -9 jffs2_gcd_mtd1",
                                        "killall -9 jffs2_gcd_mtd2"}),
              m_fake.Matching("killall"));
    EXPECT_NE(std::string::npos, m_strOut.find("kill cmd killall -9 jffs2_gcd_mtd2\n"));

    /* Neither the OEM bit nor a slave bit touches the collectors. */
    m_fake.calls.clear();
    Install(0x80, 0x80);
    EXPECT_TRUE(m_fake.Matching("killall").empty());

    // Without the table there is nothing to derive names from: the reason is printed and no kill
    // command follows.
    unlink(m_strMtd.c_str());
    m_fake.calls.clear();
    Install(0x02, 0x02);
    EXPECT_TRUE(m_fake.Matching("killall").empty());
    EXPECT_NE(std::string::npos, m_strOut.find("Failed to open No such file or directory\n"));
}

// The 0x80 request stores the package's custom entry byte for byte at m_strZip and logs its
// length, here 700. The boot loader image is packed as well to be a wrong candidate for the logo.
TEST_F(InstallTest, CustomisationArchiveWithoutALogoSlot)
{
    pkgtest::Bytes archive = pkgtest::RandomBytes(700, 9);
    pkgtest::Bytes uboot = pkgtest::RandomBytes(300, 10);
    Package({{UPDATE_INDEX_UBOOT, uboot}, {UPDATE_INDEX_CUSTOM, archive}});
    Install(0x80, 0x80);
    /* The selected map has no boot-logo slot: the boot loader's image (its
     * index) is never taken for a logo. */
    EXPECT_TRUE(m_fake.Matching("flash_tool").empty());
    EXPECT_FALSE(Exists(m_strDir + "/bootlogo_non.gz"));
    EXPECT_EQ(archive, pkgtest::ReadFile(m_strZip));
    std::string strLog = Log();
    EXPECT_NE(std::string::npos, strLog.find("customization length: 700.\n"));
    EXPECT_NE(std::string::npos, strLog.find("update UPDATE_LoadCustom.\n"));

    /* A boot loader request leaves the archive alone. */
    unlink(m_strZip.c_str());
    // The archive of the first request was deleted just before, so a file found here could only
    // come from this request.
    Install(0x04, 0x04);
    EXPECT_FALSE(Exists(m_strZip));
}

// The order is logo file, flash tool, archive. Making the flash tool fail with 2 exposes it: the
// logo has already been stored, the request ends with 2, and the archive is not there yet.
TEST_F(InstallTest, CustomisationWithALogoSlotWritesTheLogoFirst)
{
    /* Variant 9 has a boot-logo slot (index 7). */
    ASSERT_EQ(0, UPDATE_InitBoard(9, 21, &g_pstPartitionInfo));
    pkgtest::Bytes logo = pkgtest::RandomBytes(200, 11);
    pkgtest::Bytes archive = pkgtest::RandomBytes(700, 9);
    Package({{7, logo}, {UPDATE_INDEX_CUSTOM, archive}});
    std::string strLogo = m_strDir + "/bootlogo_non.gz";
    m_fake.status = [](const std::string &w) { return w.rfind("flash_tool", 0) == 0 ? 2 : 0; };
    EXPECT_EQ(2, Install(0x80, 0x80));
    EXPECT_EQ((std::vector<std::string>{"flash_tool w " + strLogo}), m_fake.Matching("flash_tool"));
    EXPECT_EQ(logo, pkgtest::ReadFile(strLogo));
    EXPECT_FALSE(Exists(m_strZip));
    EXPECT_NE(std::string::npos, Log().find("UPDATE_LoadLogoFile bootlogo_non.gz failed.\n"));
}

/* The flash commands of a run, each with the rate published before it. */
std::vector<std::string> FlashSteps(const RecordingRunner &fake)
{
    std::vector<std::string> out;
    for (const RunnerCall &c : fake.calls) {
        std::string strDev;
        // Adding 5 skips "/dev/", so "/dev/mtd4 " is cut down to "mtd4". If no blank follows,
        // find() gives npos, the count becomes huge and substr() stops at the end of the text.
        size_t uiPos = c.strWords.find("/dev/mtd");
        if (uiPos != std::string::npos) {
            strDev = c.strWords.substr(uiPos + 5, c.strWords.find(' ', uiPos) - uiPos - 5);
        }
        std::string strRate = "@" + std::to_string(c.iRate);
        // The erase and write tools are searched for inside the command, because other words can
        // come before them; mount and umount must open it. The blank after "nandwrite" keeps out
        // longer names such as nandwrite_mboot.
        if (c.strWords.find(" flash_eraseall ") != std::string::npos) {
            out.push_back("erase " + strDev + strRate);
        } else if (c.strWords.find("nandwrite ") != std::string::npos) {
            out.push_back("write " + strDev + strRate);
        } else if (c.strWords.rfind("mount ", 0) == 0 || c.strWords.rfind("umount ", 0) == 0) {
            out.push_back(c.strWords.substr(0, c.strWords.find(' ')) + strRate);
        }
    }
    return out;
}

// Packs five images of different sizes, so that a length in the output identifies its image: 1000
// is the kernel and 2000 the program.
class InstallWriteTest : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        Package({{UPDATE_INDEX_UBOOT, pkgtest::RandomBytes(300, 1)},
                 {UPDATE_INDEX_CONFIG, pkgtest::RandomBytes(200, 2)},
                 {UPDATE_INDEX_KERNEL, pkgtest::RandomBytes(1000, 3)},
                 {UPDATE_INDEX_PROGRAM, pkgtest::RandomBytes(2000, 4)},
                 {UPDATE_INDEX_WEB, pkgtest::RandomBytes(500, 5)}});
    }
};

// Each expected step carries the rate at which its component starts: the kernel at 0, the program
// at 60, the web at 70 and the boot loader at 80. A component keeps its rate when it is requested
// alone, so the program starts at 60 in both of its rows. A successful run ends at 85, even if it
// writes nothing, and the configuration is handled at that final rate.
TEST_F(InstallWriteTest, ComponentsInTheirOrderWithTheirRates)
{
    struct {
        const char *pszName;
        uint64_t ulFlags;
        std::vector<std::string> steps;
        int iRate;
    } cases[] = {
        {"full set", 0xA3,
         {"erase mtd4@0", "write mtd4@0", "erase mtd5@60", "write mtd5@60", "erase mtd6@70", "write mtd6@70"}, 85},
        {"program alone", 0x02, {"erase mtd5@60", "write mtd5@60"}, 85},
        {"boot loader", 0x04, {"erase mtd1@80", "write mtd1@80"}, 85},
        {"configuration", 0x08, {"mount@85", "erase mtd3@85"}, 85},
        {"boot logo bit", 0x10, {}, 85},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        m_fake.calls.clear();
        // The rate is global and a finished run leaves it at 85. Clearing it means that the final
        // check proves this row got there by itself.
        memset(&g_stProgress, 0, sizeof(g_stProgress));
        EXPECT_EQ(0, Install(static_cast<uint16_t>(c.ulFlags), c.ulFlags));
        EXPECT_EQ(c.steps, FlashSteps(m_fake));
        EXPECT_EQ(c.iRate, g_stProgress.Rate);
    }
    /* The kernel's entry line is shown, the others only logged. */
    Install(0xA3, 0xA3);
    EXPECT_NE(std::string::npos, m_strOut.find("read FileName:image3, FileLength:1000, FileOffset: "));
    EXPECT_EQ(std::string::npos, m_strOut.find("read FileName:image4"));
    EXPECT_NE(std::string::npos, Log().find("read FileName:image4, FileLength:2000, FileOffset: "));
}

// The mount table and the kernel command line decide together. A runtime directory on yaffs2 is
// unmounted, a jffs2 root leads to a read-only remount, and a squashfs root with the runtime on
// UBI needs no command. Both files are rewritten for each row so that nothing carries over.
TEST_F(InstallWriteTest, ConfigurationTakenOutOfUseByTheProbes)
{
    struct {
        const char *pszName, *pszMounts, *pszCmdline;
        std::vector<std::string> commands;
        const char *pszOut;
    } cases[] = {
        {"runtime on yaffs2", "/dev/mtdblock3 /var/runtime yaffs2 rw 0 0\n", "rootfstype=squashfs\n",
         {"umount /var/runtime"}, "umount filesystem."},
        {"jffs2", "", "rootfstype=jffs2\n", {"mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"}, ""},
        {"squashfs, runtime on UBI", "ubi1_0 /var/runtime ubifs rw 0 0\n", "rootfstype=squashfs\n", {},
         "remount nothing"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        pkgtest::WriteText(m_strMounts, c.pszMounts);
        pkgtest::WriteText(m_strCmdline, c.pszCmdline);
        m_fake.calls.clear();
        EXPECT_EQ(0, Install(0x08, 0x08));
        // The search text also occurs inside "umount ", so this one list covers unmounting as well
        // as remounting.
        std::vector<std::string> mounts = m_fake.Matching("mount ");
        EXPECT_EQ(c.commands, mounts);
        EXPECT_NE(std::string::npos, m_strOut.find(c.pszOut));
        EXPECT_NE(std::string::npos, m_strOut.find("remount config mtd as read-only"));
        EXPECT_NE(std::string::npos, m_strOut.find("loading config...."));
    }
}

// Runs three requests on one package to show which failures end a request and which only set its
// result.
TEST_F(InstallWriteTest, FailuresStopWhereTheyHappen)
{
    /* The program write fails every time: the kernel stays written, the web is not tried. */
    m_fake.status = [](const std::string &w) { return w.find("nandwrite -o /dev/mtd5") != std::string::npos ? 1 : 0; };
    EXPECT_EQ(-1, Install(0xA3, 0xA3));
    std::vector<std::string> steps = FlashSteps(m_fake);
    // Step 0 is the kernel's erase, so step 1 is its write, complete before the program is tried.
    EXPECT_EQ("write mtd4@0", steps.at(1));
    // A failing write is attempted ten times before the component is given up. The rate then stays
    // at 60, where the program started.
    EXPECT_EQ(10u, m_fake.Matching("nandwrite -o /dev/mtd5").size());
    EXPECT_TRUE(m_fake.Matching("/dev/mtd6").empty());
    EXPECT_EQ(60, g_stProgress.Rate);
    EXPECT_NE(std::string::npos, Log().find("update program failed.\n"));

    /* A failed web write does not stop the request; its result is the request's. */
    m_fake.calls.clear();
    m_fake.status = [](const std::string &w) { return w.find("nandwrite -o /dev/mtd6") != std::string::npos ? 1 : 0; };
    EXPECT_EQ(-1, Install(0xA3, 0xA3));
    EXPECT_EQ("write mtd6@70", FlashSteps(m_fake).back());
    EXPECT_EQ(85, g_stProgress.Rate);

    /* ... but a later write's result replaces it. */
    m_fake.calls.clear();
    // Only the recorded calls were cleared, so the web write still fails here. Bit 0x04 adds the
    // boot loader after it, and that success turns the result from -1 into 0.
    EXPECT_EQ(0, Install(0xA7, 0xA7));
    EXPECT_EQ("write mtd1@80", FlashSteps(m_fake).back());
}

TEST_F(InstallWriteTest, ForcedBootLoaderAfterTheKernel)
{
    // These are the versions for which the limit test above forces a boot loader at V110. With the
    // revision unknown, the request must stay at kernel and program, with no step for mtd1.
    snprintf(g_stUpdateVersion.LocalInnerVersion, sizeof(g_stUpdateVersion.LocalInnerVersion), "%s",
             "QMDXV300R005B19SP01");
    snprintf(g_stUpdateVersion.ImagePubVersion, sizeof(g_stUpdateVersion.ImagePubVersion), "%s", "B0108P46");
    /* The revision is read from the board's kernel file, absent here: it
     * reads as "Unknown", which is never below a limit. */
    EXPECT_EQ(0, Install(0x03, 0x03));
    EXPECT_EQ((std::vector<std::string>{"erase mtd4@0", "write mtd4@0", "erase mtd5@60", "write mtd5@60"}),
              FlashSteps(m_fake));
}

/* A component that exists only in this test's table, on a map that has a
 * partition for it: nothing but the table and the map tells the command
 * line, the check, the engine and the hand-over about it. */
class FakeComponentTest : public InstallTest {
protected:
    static constexpr uint64_t kBit = 0x4000;
    static constexpr uint32_t kIndex = 6;
    void SetUp() override
    {
        InstallTest::SetUp();
        m_stMap = *g_pstPartitionInfo;
        m_stMap.ulMask |= kBit;
        m_stMap.astItem[14] = {kIndex, "/dev/mtd8"};
        g_pstPartitionInfo = &m_stMap;
        m_rows.assign(g_pstComponentTable->pstRow, g_pstComponentTable->pstRow + g_pstComponentTable->uiCount);
        m_rows.push_back({kBit, {"fake", "fake.img"}, "Fake.bin", "fake", "fake", 14, 8, FLASH_METHOD_RAW,
                          "fake.img", "update fake......", "update fake failed.", "fake", nullptr, 0, {90},
                          COMPONENT_ENGINE | COMPONENT_IMAGE | COMPONENT_STOPS | COMPONENT_HANDED});
        m_stTable = {m_rows.data(), m_rows.size()};
        m_pstSavedTable = g_pstComponentTable;
        g_pstComponentTable = &m_stTable;
    }
    void TearDown() override
    {
        g_pstComponentTable = m_pstSavedTable;
        InstallTest::TearDown(); /* gives the board's map back */
    }
    PARTITION_INFO_S m_stMap = {};
    std::vector<UPDATE_COMPONENT_S> m_rows;
    UPDATE_COMPONENT_TABLE_S m_stTable = {};
    const UPDATE_COMPONENT_TABLE_S *m_pstSavedTable = nullptr;
};

TEST_F(FakeComponentTest, IsParsedCheckedInstalledAndHandedOver)
{
    char szLocal[] = "-local";
    char szDir[] = "/tmp";
    char szWord[] = "fake.img";
    char szWait[] = "-w";
    char szName[] = "update";
    char *argv[] = {szName, szLocal, szDir, szWord, szWait, nullptr};
    UPDATE_OPTION_S stOpt = {};
    char szExtra[UPDATE_EXTRA_LEN] = {0};
    EXPECT_EQ(0, UPDATE_ParseOption(5, argv, &stOpt, szExtra));
    EXPECT_EQ(kBit | UPDATE_TYPE_UPDATE, stOpt.UpdateType);

    Package({{kIndex, pkgtest::RandomBytes(700, 6)}});
    m_table.reset(UPDATE_GetFileStruct(m_strPkg.c_str(), &m_uiCount));
    UPDATE_REQUEST_S stRequest = {kBit, 0, 0, 0};
    UPDATE_REQUEST_RESULT_S stResult = {};
    EXPECT_EQ(0, UPDATE_CheckRequest(g_pstPartitionInfo, &stRequest, m_strPkg.c_str(), m_table.get(), m_uiCount,
                                     &stResult));
    EXPECT_EQ(kBit, stResult.ulCarried);
    char szNames[32] = {0};
    UPDATE_ComponentNames(stResult.ulCarried, szNames, sizeof(szNames));
    EXPECT_STREQ("fake", szNames);

    EXPECT_EQ(0, Install(kBit, kBit));
    EXPECT_EQ((std::vector<std::string>{"erase mtd8@90", "write mtd8@90"}), FlashSteps(m_fake));
    EXPECT_NE(std::string::npos, m_strOut.find("update fake......"));
    m_fake.status = [](const std::string &w) { return w.find("nandwrite -p /dev/mtd8") != std::string::npos ? 1 : 0; };
    EXPECT_EQ(-1, Install(kBit, kBit));
    EXPECT_NE(std::string::npos, Log().find("update fake failed.\n"));

    /* A first stage whose package carries a tool hands the component over by its word. */
    Package({{kIndex, pkgtest::RandomBytes(700, 6)}, {UPDATE_INDEX_TOOL, pkgtest::RandomBytes(300, 7)}});
    m_table.reset(UPDATE_GetFileStruct(m_strPkg.c_str(), &m_uiCount));
    const std::string strTool = m_strDir + "/tool";
    const UPDATE_HANDOVER_PATHS_S stHandOverPaths = {strTool.c_str(), m_strPkg.c_str()};
    m_stPaths.pstHandOver = &stHandOverPaths;
    m_fake.calls.clear();
    m_fake.status = nullptr;
    m_opt.UpdateType = kBit | UPDATE_TYPE_UPDATE;
    UPDATE_INSTALL_S stFirst = {};
    stFirst.pstOption = &m_opt;
    stFirst.pszPath = m_strPkg.c_str();
    stFirst.pstFileList = m_table.get();
    stFirst.uiFileCount = m_uiCount;
    stFirst.pstPaths = &m_stPaths;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, UPDATE_InstallAll(&stFirst));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<std::string>{strTool + " update -local " + m_strDir + "/ fake -w -loop"},
              m_fake.Matching(" update -local "));
    EXPECT_TRUE(m_fake.Matching("/dev/mtd8").empty());

    stOpt.UpdateType = kBit;
    testing::internal::CaptureStdout();
    UPDATE_ShowResult(&stOpt);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("update fake success!"));
}

TEST_F(FakeComponentTest, PackageWithoutItIsRefusedBeforeAnythingIsWritten)
{
    Package({{UPDATE_INDEX_KERNEL, pkgtest::RandomBytes(100, 3)}});
    m_table.reset(UPDATE_GetFileStruct(m_strPkg.c_str(), &m_uiCount));
    UPDATE_REQUEST_S stRequest = {kBit, 0, 0, 0};
    UPDATE_REQUEST_RESULT_S stResult = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, UPDATE_CheckRequest(g_pstPartitionInfo, &stRequest, m_strPkg.c_str(), m_table.get(), m_uiCount,
                                      &stResult));
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kBit, stResult.ulMissing);
    EXPECT_NE(std::string::npos, strOut.find("package carries no fake image: /dev/mtd8 skipped"));
    EXPECT_EQ(0, Install(kBit, kBit));
    EXPECT_TRUE(m_fake.Matching("/dev/mtd8").empty());
}

}  // namespace
