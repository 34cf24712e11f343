/*
 * Checks how a partition write turns into external commands, without touching any flash. A test
 * fills scratch files with a made-up mount table and kernel command line, points the writer at
 * them through a structure of paths, and lets a recording runner note the commands. The return
 * code, the command trace and the captured standard output are then compared with a table of
 * cases. A partition map must be selected before a write, because the device's place in it helps
 * to decide the command. The last test calls the probe functions directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "flash/flash_writer.h"
#include "flash/partition_map.h"
#include "flash_runner_fixture.h"
#include "test_files.h"

namespace {

// Contents for the mount table file. They differ in what the probes look for: a yaffs2 root, a UBI
// file system on /var/runtime, or neither.
const char *const MOUNTS_PLAIN = "rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\n";
const char *const MOUNTS_ROOT_YAFFS2 = "/dev/root / yaffs2 rw,relatime 0 0\nproc /proc proc rw 0 0\n";
const char *const MOUNTS_RUNTIME_UBI = "rootfs / rootfs rw 0 0\nubi1_0 /var/runtime ubifs rw,relatime 0 0\n";
// Contents for the kernel command line file. With CMD_PLAIN, which names no root file system type,
// the cases expect a boot loader write through nandwrite_mboot; jffs2, squashfs or ext4 in the
// line turns that off.
const char *const CMD_PLAIN = "console=ttyS0,115200 mem=256M\n";
const char *const CMD_JFFS2 = "console=ttyS0 root=/dev/mtdblock5 rootfstype=jffs2\n";
const char *const CMD_SQUASHFS = "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n";
const char *const CMD_EXT4 = "console=ttyS0 root=/dev/mmcblk0p8 rootfstype=ext4\n";

// Gives a test its scratch directory, image and tool scripts. Call Probes() and Paths() before a
// write, and pass expected strings through Expand(), because the real name of the scratch
// directory is known only at run time.
class FlashWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.Dir().empty());
        m_strMounts = m_scratch.Path("mounts");
        m_strCmdline = m_scratch.Path("cmdline");
        m_strImage = m_scratch.Path("Program.bin");
        // The size matters to the range cases: with 4096 bytes, offset 4000 and length 97 end at
        // 4097, one byte too far, while the offset 1024 and length 2048 of the command cases end
        // at 3072.
        std::ofstream(m_strImage) << std::string(4096, 'p');
        MakeTools();
    }
    /* The write tools must exist and be executable; they never run. */
    void MakeTools()
    {
        // Starting from an empty directory lets a test call this again to bring back a tool it
        // deleted or made non-executable. Without the removal, mkdir would fail on the second
        // call.
        ASSERT_EQ(0, system(("rm -rf " + m_scratch.Path("sbin")).c_str()));
        ASSERT_EQ(0, mkdir(m_scratch.Path("sbin").c_str(), 0755));
        for (const std::string &strTool : {m_strNandwrite, m_strMboot}) {
            std::ofstream(strTool) << "#!/bin/sh\n";
            ASSERT_EQ(0, chmod(strTool.c_str(), 0755));
        }
    }

    void Probes(const char *pszMounts, const char *pszCmdline)
    {
        std::ofstream(m_strMounts) << pszMounts;
        std::ofstream(m_strCmdline) << pszCmdline;
    }
    // The structure holds bare pointers into the fixture's strings and to pszHost, so it is valid
    // only while those strings live and stay unchanged. pszHost shows up as the first word of the
    // flash_eraseall and flashcp commands.
    UPDATE_FLASH_PATHS_S Paths(const char *pszHost)
    {
        return UPDATE_FLASH_PATHS_S{m_strMounts.c_str(), m_strCmdline.c_str(), pszHost, m_strNandwrite.c_str(),
                                    m_strMboot.c_str()};
    }
    /* Builds the expected '|'-joined word vector, with PKG standing for the
     * image and /usr/sbin/ for the scratch tools' directory. */
    std::vector<std::string> Expand(const std::vector<std::string> &astr, const std::string &strImage)
    {
        std::vector<std::string> astrOut;
        for (std::string str : astr) {
            for (const auto &pair : {std::make_pair(std::string("PKG"), strImage),
                                     std::make_pair(std::string("/usr/sbin/"), m_scratch.Path("sbin/"))}) {
                // Only the first occurrence of a placeholder is replaced, which is enough because
                // no expected string holds the same one twice. In a nandwrite command the front
                // becomes the scratch path of sbin/ and the PKG at the end becomes the image path.
                size_t ulPos = str.find(pair.first);
                if (ulPos != std::string::npos) {
                    str.replace(ulPos, pair.first.size(), pair.second);
                }
            }
            astrOut.push_back(str);
        }
        return astrOut;
    }

    // Must stay ahead of the tool paths below: members are initialised in the order of
    // declaration, and those initialisers already call Path() on it.
    ScratchDir m_scratch{"writer"};
    std::string m_strMounts, m_strCmdline, m_strImage;
    std::string m_strNandwrite = m_scratch.Path("sbin/nandwrite");
    std::string m_strMboot = m_scratch.Path("sbin/nandwrite_mboot");
};

// Runs one successful write per row and compares the full command trace, so an extra, missing or
// reordered command fails the row. The choice of tool and options depends on flash type, target
// partition, entry point and probes together.
TEST_F(FlashWriter, CommandsByFlashTypeTargetAndProbes)
{
    // The eMMC rows expect these three shell commands after the write or the emptying of
    // /var/runtime, in this order: caches are dropped only once the data has been synced.
    const std::vector<std::string> SYNC = {"sh:sync", "sh:sync", "sh:echo 1 > /proc/sys/vm/drop_caches"};
    struct Case {
        const char *name;
        // Selects the partition map and with it the meaning of a device name; the rows use 8 for
        // NAND devices, 4 for NOR and 11 for eMMC.
        uint32_t variant;
        uint64_t flashType;
        // True calls WriteFlashFile() in place of WriteFlash(). The rows show its different rules:
        // it erases the configuration partition whatever the mount table says, and uses -o for the
        // program partition even on a yaffs2 root.
        bool single;
        const char *dev;
        const char *mounts;
        const char *cmdline;
        std::vector<std::string> calls;
        std::vector<std::string> shown;  /* printed, in this order */
        std::vector<std::string> absent; /* never printed */
    };
    const std::string ERASE = "/tmp/busybox|flash_eraseall|";
    // The rows share one request: partition size 0x100000, image offset 1024, length 2048 and
    // flash offset 0xD80000. flashcp gets the flash offset in decimal, 14155776, while mmcwrite
    // gets hexadecimal words, 0x400 for 1024 and 0x800 for 2048, with the partition size last.
    // NAND is erased first, then nandwrite takes the offset as -g and the length as -l. A
    // configuration partition gets no image; it is erased or /var/runtime is emptied.
    const Case cases[] = {
        {"NAND program, plain root: -o", 8, FLASH_TYPE_NAND, false, "/dev/mtd5", MOUNTS_PLAIN, CMD_PLAIN,
         {ERASE + "/dev/mtd5", "/usr/sbin/nandwrite|-o|/dev/mtd5|-g|1024|-l|2048|-m|PKG"},
         {"Begin write flash, mtd:/dev/mtd5\n", "/tmp/busybox flash_eraseall /dev/mtd5\n", "MTD_PROGRAM\n",
          "/usr/sbin/nandwrite -o /dev/mtd5 -g 1024 -l 2048 -m PKG\n", "Write flash over."},
         {}},
        {"NAND web, jffs2 command line: -o", 8, FLASH_TYPE_NAND, false, "/dev/mtd6", MOUNTS_PLAIN, CMD_JFFS2,
         {ERASE + "/dev/mtd6", "/usr/sbin/nandwrite|-o|/dev/mtd6|-g|1024|-l|2048|-m|PKG"},
         {"MTD_PROGRAM\n"},
         {}},
        {"NAND program, root on yaffs2: -p", 8, FLASH_TYPE_NAND, false, "/dev/mtd5", MOUNTS_ROOT_YAFFS2, CMD_PLAIN,
         {ERASE + "/dev/mtd5", "/usr/sbin/nandwrite|-p|/dev/mtd5|-g|1024|-l|2048|-m|PKG"},
         {"Write flash over."},
         {"MTD_PROGRAM"}},
        {"NAND boot loader, UBI boot", 8, FLASH_TYPE_NAND, false, "/dev/mtd1", MOUNTS_PLAIN, CMD_PLAIN,
         {ERASE + "/dev/mtd1", "/usr/sbin/nandwrite_mboot|-g|1024|-l|2048|-m|PKG"},
         {"MTD_BOOTLOAD\n", "/usr/sbin/nandwrite_mboot -g 1024 -l 2048 -m PKG\n"},
         {"MTD_PROGRAM"}},
        {"NAND boot loader, jffs2", 8, FLASH_TYPE_NAND, false, "/dev/mtd1", MOUNTS_PLAIN, CMD_JFFS2,
         {ERASE + "/dev/mtd1", "/usr/sbin/nandwrite|-p|/dev/mtd1|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_BOOTLOAD"}},
        {"NAND boot loader, squashfs", 8, FLASH_TYPE_NAND, false, "/dev/mtd1", MOUNTS_PLAIN, CMD_SQUASHFS,
         {ERASE + "/dev/mtd1", "/usr/sbin/nandwrite|-p|/dev/mtd1|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_BOOTLOAD"}},
        {"NAND boot loader, ext4", 8, FLASH_TYPE_NAND, false, "/dev/mtd1", MOUNTS_PLAIN, CMD_EXT4,
         {ERASE + "/dev/mtd1", "/usr/sbin/nandwrite|-p|/dev/mtd1|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_BOOTLOAD"}},
        {"NAND boot loader, root on yaffs2", 8, FLASH_TYPE_NAND, false, "/dev/mtd1", MOUNTS_ROOT_YAFFS2, CMD_PLAIN,
         {ERASE + "/dev/mtd1", "/usr/sbin/nandwrite|-p|/dev/mtd1|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_BOOTLOAD"}},
        {"NAND kernel: ordinary -p", 8, FLASH_TYPE_NAND, false, "/dev/mtd4", MOUNTS_PLAIN, CMD_PLAIN,
         {ERASE + "/dev/mtd4", "/usr/sbin/nandwrite|-p|/dev/mtd4|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_"}},
        {"NAND device of no slot (empty boot-logo slot never matches)", 8, 7, false, "/dev/mtd9", MOUNTS_PLAIN,
         CMD_PLAIN,
         {ERASE + "/dev/mtd9", "/usr/sbin/nandwrite|-p|/dev/mtd9|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_"}},
        {"NAND config, runtime on UBI: emptied only", 8, FLASH_TYPE_NAND, false, "/dev/mtd3", MOUNTS_RUNTIME_UBI,
         CMD_JFFS2, {"sh:rm -rf /var/runtime/*"}, {"rm -rf /var/runtime/*."}, {"Write flash over.", "Erase"}},
        {"NAND config, plain root without squashfs: emptied only", 8, FLASH_TYPE_NAND, false, "/dev/mtd3",
         MOUNTS_PLAIN, CMD_PLAIN, {"sh:rm -rf /var/runtime/*"}, {"rm -rf /var/runtime/*."}, {"flash_eraseall"}},
        {"NAND config, jffs2: erased, not written", 8, FLASH_TYPE_NAND, false, "/dev/mtd3", MOUNTS_PLAIN, CMD_JFFS2,
         {ERASE + "/dev/mtd3"}, {"/tmp/busybox flash_eraseall /dev/mtd3\n", "Write flash over."}, {"nandwrite"}},
        {"NAND config, squashfs: erased, not written", 8, FLASH_TYPE_NAND, false, "/dev/mtd3", MOUNTS_PLAIN,
         CMD_SQUASHFS, {ERASE + "/dev/mtd3"}, {"Write flash over."}, {"rm -rf"}},
        {"single file: config erased whatever the probes", 8, FLASH_TYPE_NAND, true, "/dev/mtd3",
         MOUNTS_RUNTIME_UBI, CMD_PLAIN, {"/bin/busybox|flash_eraseall|/dev/mtd3"},
         {"/bin/busybox flash_eraseall /dev/mtd3\n", "Write flash over."}, {"rm -rf"}},
        {"single file: program -o even on a yaffs2 root, no MTD_ line", 8, FLASH_TYPE_NAND, true, "/dev/mtd5",
         MOUNTS_ROOT_YAFFS2, CMD_PLAIN,
         {"/bin/busybox|flash_eraseall|/dev/mtd5", "/usr/sbin/nandwrite|-o|/dev/mtd5|-g|1024|-l|2048|-m|PKG"},
         {"Write flash over."},
         {"MTD_"}},
        {"single file: no UBI boot rule for the boot loader", 8, FLASH_TYPE_NAND, true, "/dev/mtd1", MOUNTS_PLAIN,
         CMD_PLAIN,
         {"/bin/busybox|flash_eraseall|/dev/mtd1", "/usr/sbin/nandwrite|-p|/dev/mtd1|-g|1024|-l|2048|-m|PKG"},
         {},
         {"MTD_", "mboot"}},
        {"NOR kernel: flashcp on the whole chip at the flash offset", 4, FLASH_TYPE_NOR, false, "/dev/mtd4",
         MOUNTS_PLAIN, CMD_PLAIN, {"/tmp/busybox|flashcp|-g|1024|-l|2048|-o|14155776|PKG|/dev/mtd0"},
         {"Begin write flash, mtd:/dev/mtd4\n", "/tmp/busybox flashcp -g 1024 -l 2048 -o 14155776 PKG /dev/mtd0\n",
          "Write flash over."},
         {"MTD_"}},
        {"NOR config: erased", 4, FLASH_TYPE_NOR, false, "/dev/mtd3", MOUNTS_PLAIN, CMD_PLAIN,
         {"/tmp/busybox|flash_eraseall|/dev/mtd3"}, {"Write flash over."}, {"flashcp"}},
        {"single file NOR: the running executable's applets", 4, FLASH_TYPE_NOR, true, "/dev/mtd5", MOUNTS_PLAIN,
         CMD_PLAIN, {"/bin/busybox|flashcp|-g|1024|-l|2048|-o|14155776|PKG|/dev/mtd0"}, {"Write flash over."}, {}},
        {"eMMC program: ext4 form, partition size last", 11, FLASH_TYPE_EMMC, false, "/dev/mmcblk0p8", MOUNTS_PLAIN,
         CMD_PLAIN, {"/var/cmdtmp/mmcwrite|PKG|ext4|0x400|0x800|0xd80000|0x100000", SYNC[0], SYNC[1], SYNC[2]},
         {"update CMD :/var/cmdtmp/mmcwrite PKG ext4 0x400 0x800 0xd80000 0x100000\n", "Write flash over."},
         {}},
        {"eMMC web: ext4 form", 11, FLASH_TYPE_EMMC, false, "/dev/mmcblk0p9", MOUNTS_PLAIN, CMD_PLAIN,
         {"/var/cmdtmp/mmcwrite|PKG|ext4|0x400|0x800|0xd80000|0x100000", SYNC[0], SYNC[1], SYNC[2]},
         {},
         {}},
        {"eMMC kernel: plain form", 11, FLASH_TYPE_EMMC, false, "/dev/mmcblk0p7", MOUNTS_PLAIN, CMD_PLAIN,
         {"/var/cmdtmp/mmcwrite|PKG|0x400|0x800|0xd80000|0x100000", SYNC[0], SYNC[1], SYNC[2]},
         {},
         {}},
        {"eMMC config: /var/runtime emptied by the shell", 11, FLASH_TYPE_EMMC, false, "/dev/mmcblk0p6",
         MOUNTS_PLAIN, CMD_PLAIN, {"sh:rm -rf /var/runtime/*", SYNC[0], SYNC[1], SYNC[2]},
         {"update CMD :rm -rf /var/runtime/*\n", "Write flash over."},
         {}},
        {"single file eMMC", 11, FLASH_TYPE_EMMC, true, "/dev/mmcblk0p7", MOUNTS_PLAIN, CMD_PLAIN,
         {"/var/cmdtmp/mmcwrite|PKG|0x400|0x800|0xd80000|0x100000", SYNC[0], SYNC[1], SYNC[2]},
         {"update CMD is /var/cmdtmp/mmcwrite PKG 0x400 0x800 0xd80000 0x100000\n"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedMap map(c.variant);
        ASSERT_TRUE(map.Selected());
        Probes(c.mounts, c.cmdline);
        UPDATE_FLASH_PATHS_S stPaths = Paths(c.single ? "/bin/busybox" : "/tmp/busybox");
        // The runner is not passed to the write, so it must be constructed before the call to see
        // its commands.
        RecordingRunner runner;
        testing::internal::CaptureStdout();
        int iRet = c.single ? WriteFlashFile(&stPaths, WriteRequest(c.dev, m_strImage.c_str(), 0x100000, c.flashType, 1024, 2048, 0xD80000))
                            : WriteFlash(&stPaths, WriteRequest(c.dev, m_strImage.c_str(), 0x100000, c.flashType, 1024, 2048, 0xD80000));
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, iRet);
        EXPECT_EQ(Expand(c.calls, m_strImage), runner.Trace());
        // Enforces the printed order: the search for the next string starts behind the end of the
        // previous match. After a miss the position stays where it was, so the strings that follow
        // are still checked.
        size_t ulPos = 0;
        for (const std::string &strShown : Expand(c.shown, m_strImage)) {
            size_t ulAt = strOut.find(strShown, ulPos);
            EXPECT_NE(std::string::npos, ulAt) << "missing or out of order: " << strShown << "\nin:\n" << strOut;
            ulPos = (ulAt == std::string::npos) ? ulPos : ulAt + strShown.size();
        }
        for (const std::string &strAbsent : c.absent) {
            EXPECT_EQ(std::string::npos, strOut.find(strAbsent)) << strAbsent;
        }
    }
}

// Feeds the writer failing command statuses and counts what it does about them. NAND and NOR
// writes are tried up to ten times with a sleep between attempts; an eMMC write is tried once, and
// a failed NAND erase ends the call without a retry.
TEST_F(FlashWriter, RetriesTenTimesOneSecondApartAndReportsFailures)
{
    struct Case {
        const char *name;
        uint32_t variant;
        uint64_t flashType;
        const char *dev;
        // Statuses handed to the commands in call order; sleeps take none. In {0, 1, 0, 1, 0} the
        // erase succeeds and the write fails twice, the third erase succeeds, and the third write
        // finds the list used up, which the row counts as success.
        std::deque<int> statuses;
        // A write that fails for good gives -1, whatever its status was, such as 5 for eMMC. A
        // failed erase gives its own status, 3 in the rows below.
        int result;
        int writes;
        // Sleeps lie between attempts, so ten attempts make nine, and a write that succeeds at the
        // third makes two.
        int sleeps;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    const std::deque<int> TEN_FAILURES(10, 1);
    /* On NAND each attempt is an erase (0) and a write (1). */
    std::deque<int> eraseThenTen;
    for (int i = 0; i < 10; i++) {
        eraseThenTen.insert(eraseThenTen.end(), {0, 1});
    }
    // Messages count attempts from 0, so ten failures end with failed[9]. In the row {0, 1, 3} the
    // first erase passes, the write fails, one sleep follows and the second erase fails with 3,
    // which leaves one write in the trace.
    const Case cases[] = {
        {"NAND write fails every time", 8, FLASH_TYPE_NAND, "/dev/mtd4", eraseThenTen, -1, 10, 9,
         {"NAND flash write failed[0].\n", "NAND flash write failed[9].\n", "NAND flash write final failed."},
         {"failed[10]", "Write flash over."}},
        {"NAND write fails twice, then succeeds", 8, FLASH_TYPE_NAND, "/dev/mtd4", {0, 1, 0, 1, 0}, 0, 3, 2,
         {"NAND flash write failed[1].\n", "Write flash over."},
         {"failed[2]", "final"}},
        {"NAND erase fails: its status, no write", 8, FLASH_TYPE_NAND, "/dev/mtd4", {3}, 3, 0, 0,
         {"Erase flash failed."},
         {"nandwrite", "Write flash over."}},
        {"NAND erase before a retry fails: its status, no further write", 8, FLASH_TYPE_NAND, "/dev/mtd4",
         {0, 1, 3}, 3, 1, 1, {"NAND flash write failed[0].\n", "Erase flash failed."},
         {"failed[1]", "Write flash over."}},
        {"NOR write fails every time", 4, FLASH_TYPE_NOR, "/dev/mtd4", TEN_FAILURES, -1, 10, 9,
         {"NOR flash write failed[0] error [1]\n", "NOR flash write failed[9] error [1]\n",
          "NOR flash write final failed."},
         {"Write flash over."}},
        {"eMMC write fails: once, no retry, no sync", 11, FLASH_TYPE_EMMC, "/dev/mmcblk0p7", {5}, -1, 1, 0,
         {"update /dev/mmcblk0p7 failed!\n"},
         {"Write flash over."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedMap map(c.variant);
        ASSERT_TRUE(map.Selected());
        Probes(MOUNTS_PLAIN, CMD_PLAIN);
        UPDATE_FLASH_PATHS_S stPaths = Paths("/tmp/busybox");
        RecordingRunner runner;
        runner.statuses = c.statuses;
        testing::internal::CaptureStdout();
        int iRet = WriteFlash(&stPaths, WriteRequest(c.dev, m_strImage.c_str(), 0x100000, c.flashType, 0, 4096, 0));
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, iRet);
        int iWrites = 0;
        int iSleeps = 0;
        // Tracks whether the blocks are blank. An erase sets it and a NAND write uses it up, so a
        // retry that writes again without erasing first fails the check; NAND pages cannot simply
        // be rewritten over old data.
        bool bErased = false;
        for (const std::string &strCall : runner.Trace()) {
            iSleeps += (strCall == "sleep:1") ? 1 : 0;
            if (strCall.find("flash_eraseall") != std::string::npos) {
                bErased = true;
            } else if (c.flashType == FLASH_TYPE_NAND && strCall.find("nandwrite") != std::string::npos) {
                EXPECT_TRUE(bErased) << "a NAND write over blocks not erased since the last one";
                bErased = false;
            }
            iWrites += (strCall.find("nandwrite") != std::string::npos ||
                        strCall.find("flashcp") != std::string::npos || strCall.find("mmcwrite") != std::string::npos)
                           ? 1
                           : 0;
            // rfind with position 0 tests for a prefix: a sleep entry must be exactly one second,
            // and other commands pass.
            EXPECT_TRUE(strCall.rfind("sleep:", 0) != 0 || strCall == "sleep:1") << strCall;
            EXPECT_EQ(std::string::npos, strCall.find("sh:sync"));
        }
        EXPECT_EQ(c.writes, iWrites);
        EXPECT_EQ(c.sleeps, iSleeps);
        for (const std::string &strShown : c.shown) {
            EXPECT_NE(std::string::npos, strOut.find(strShown)) << strShown << "\nin:\n" << strOut;
        }
        for (const std::string &strAbsent : c.absent) {
            EXPECT_EQ(std::string::npos, strOut.find(strAbsent)) << strAbsent;
        }
    }
}

// Each row is a request that cannot be carried out, and the writer must find that out before its
// first command. An erase followed by a refused write would leave the partition blank, so the test
// demands -1 and an empty trace.
TEST_F(FlashWriter, RefusesAnImageRangeThatCannotBeWrittenBeforeErasing)
{
    struct Case {
        const char *name;
        uint32_t variant;
        uint64_t flashType;
        bool single;
        const char *image; /* name in the scratch directory */
        uint64_t partSize, offset, length;
        std::string shown;
    };
    // The file has 4096 bytes and the limits are met closely: 4000+97 is one byte too far, 4096+1
    // starts exactly at the end, and 4096 bytes miss a 4095-byte partition by one. With offset 1
    // and length UINT64_MAX the 64-bit sum wraps to 0, so a check that only adds the two and
    // compares with the file size would let it through.
    const Case cases[] = {
        {"range past the package's end", 8, FLASH_TYPE_NAND, false, "Program.bin", 0x100000, 4000, 97,
         "image range 4000+97 reaches past the end of"},
        {"offset past the package's end", 8, FLASH_TYPE_NAND, false, "Program.bin", 0x100000, 5000, 1,
         "image range 5000+1 reaches past the end of"},
        {"empty image: the erase alone would blank the partition", 8, FLASH_TYPE_NAND, false, "Program.bin",
         0x100000, 0, 0, "image for /dev/mtd4 is empty, nothing erased.\n"},
        {"NOR: empty image", 4, FLASH_TYPE_NOR, false, "Program.bin", 0x100000, 16, 0, "is empty, nothing erased"},
        {"offset and length wrap around", 8, FLASH_TYPE_NAND, false, "Program.bin", 0x100000, 1,
         UINT64_MAX, "reaches past the end of"},
        {"image larger than the partition", 8, FLASH_TYPE_NAND, false, "Program.bin", 4095, 0, 4096,
         "image of 4096 bytes does not fit /dev/mtd4 (4095 bytes), nothing erased.\n"},
        {"single file larger than the partition", 8, FLASH_TYPE_NAND, true, "Program.bin", 2048, 0, 4096,
         "does not fit /dev/mtd4"},
        {"missing image file", 8, FLASH_TYPE_NAND, true, "uImage", 0x100000, 0, 4096,
         "cannot read image"},
        {"NOR: range past the file's end", 4, FLASH_TYPE_NOR, false, "Program.bin", 0x100000, 0, 4097,
         "reaches past the end of"},
        {"eMMC: range past the file's end", 11, FLASH_TYPE_EMMC, false, "Program.bin", 0x100000, 4096, 1,
         "reaches past the end of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedMap map(c.variant);
        ASSERT_TRUE(map.Selected());
        Probes(MOUNTS_PLAIN, CMD_PLAIN);
        UPDATE_FLASH_PATHS_S stPaths = Paths("/tmp/busybox");
        // SetUp() creates Program.bin but no uImage, which is how the row for the missing file
        // gets its failure.
        const std::string strImage = m_scratch.Path(c.image);
        const char *pszDev = (c.flashType == FLASH_TYPE_EMMC) ? "/dev/mmcblk0p7" : "/dev/mtd4";
        RecordingRunner runner;
        testing::internal::CaptureStdout();
        int iRet = c.single ? WriteFlashFile(&stPaths, WriteRequest(pszDev, strImage.c_str(), c.partSize, c.flashType, c.offset, c.length, 0))
                            : WriteFlash(&stPaths, WriteRequest(pszDev, strImage.c_str(), c.partSize, c.flashType, c.offset, c.length, 0));
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, iRet);
        // The message is built only when the check fails, that is when a call was recorded, so
        // front() has an element to return.
        EXPECT_TRUE(runner.calls.empty()) << runner.Trace().front();
        EXPECT_NE(std::string::npos, strOut.find(c.shown)) << strOut;
        EXPECT_EQ(std::string::npos, strOut.find("Write flash over."));
    }
}

/* A write tool that cannot run is found before the erase blanks the
 * partition; the configuration partition, only erased, needs none. */
TEST_F(FlashWriter, RefusesBeforeErasingWhenTheWriteToolCannotRun)
{
    // A row makes one write tool unusable and writes one partition. This stops the write only if
    // that partition needs the tool: the kernel is still written by nandwrite while
    // nandwrite_mboot is gone.
    struct Case {
        const char *name;
        bool single;
        const char *dev;
        const char *tool;   /* made unusable: "sbin/nandwrite" or "sbin/nandwrite_mboot" */
        // Decides the reason in the message: a file with mode 0644 gives Permission denied, a
        // deleted one No such file or directory.
        bool bKeepFile;     /* there but not executable, rather than missing */
        int result;
        std::vector<std::string> calls;
        std::string shown;
    };
    const std::string ERASE = "/tmp/busybox|flash_eraseall|";
    const Case cases[] = {
        {"kernel, nandwrite missing", false, "/dev/mtd4", "sbin/nandwrite", false, -1, {},
         "cannot execute /usr/sbin/nandwrite (No such file or directory), /dev/mtd4 left untouched.\n"},
        {"program, nandwrite not executable", false, "/dev/mtd5", "sbin/nandwrite", true, -1, {},
         "cannot execute /usr/sbin/nandwrite (Permission denied), /dev/mtd5 left untouched.\n"},
        {"UBI-boot loader, nandwrite_mboot missing", false, "/dev/mtd1", "sbin/nandwrite_mboot", false, -1, {},
         "cannot execute /usr/sbin/nandwrite_mboot (No such file or directory), /dev/mtd1 left untouched.\n"},
        {"kernel, only nandwrite_mboot missing: written", false, "/dev/mtd4", "sbin/nandwrite_mboot", false, 0,
         {ERASE + "/dev/mtd4", "/usr/sbin/nandwrite|-p|/dev/mtd4|-g|0|-l|4096|-m|PKG"}, "Write flash over."},
        {"single file, nandwrite missing", true, "/dev/mtd4", "sbin/nandwrite", false, -1, {},
         "cannot execute /usr/sbin/nandwrite"},
        {"single file config: erased without a write tool", true, "/dev/mtd3", "sbin/nandwrite", false, 0,
         {"/tmp/busybox|flash_eraseall|/dev/mtd3"}, "Write flash over."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedMap map(8);
        ASSERT_TRUE(map.Selected());
        // Undoes the damage of the previous row, so that one tool at a time is unusable.
        MakeTools();
        const std::string strTool = m_scratch.Path(c.tool);
        ASSERT_EQ(0, c.bKeepFile ? chmod(strTool.c_str(), 0644) : unlink(strTool.c_str()));
        Probes(MOUNTS_PLAIN, CMD_PLAIN);
        UPDATE_FLASH_PATHS_S stPaths = Paths("/tmp/busybox");
        RecordingRunner runner;
        testing::internal::CaptureStdout();
        int iRet = c.single ? WriteFlashFile(&stPaths, WriteRequest(c.dev, m_strImage.c_str(), 0x100000, FLASH_TYPE_NAND, 0, 4096, 0))
                            : WriteFlash(&stPaths, WriteRequest(c.dev, m_strImage.c_str(), 0x100000, FLASH_TYPE_NAND, 0, 4096, 0));
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, iRet);
        EXPECT_EQ(Expand(c.calls, m_strImage), runner.Trace());
        EXPECT_NE(std::string::npos, strOut.find(Expand({c.shown}, m_strImage)[0])) << strOut;
    }
}

// The image path holds blanks in both the directory and the file name. It must arrive as one word,
// since a split at blanks would hand the tool three pieces.
TEST_F(FlashWriter, PathWithBlanksReachesTheToolAsOneArgument)
{
    ScopedMap map(8);
    ASSERT_TRUE(map.Selected());
    Probes(MOUNTS_PLAIN, CMD_PLAIN);
    const std::string strImage = m_scratch.Path("my images/Program 1.bin");
    ASSERT_EQ(0, system(("mkdir -p '" + m_scratch.Path("my images") + "'").c_str()));
    std::ofstream(strImage) << std::string(4096, 'p');
    UPDATE_FLASH_PATHS_S stPaths = Paths("/tmp/busybox");
    RecordingRunner runner;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, WriteFlash(&stPaths, WriteRequest("/dev/mtd5", strImage.c_str(), 0x100000, FLASH_TYPE_NAND, 0, 4096, 0)));
    std::string strOut = testing::internal::GetCapturedStdout();
    // Stops the test unless there are exactly two calls, the erase and the write, because index 1
    // is read next.
    ASSERT_EQ(2u, runner.calls.size());
    // The trace joins words with '|', so a path broken at its blanks would show extra bars here.
    // The printed line checked next joins words with blanks and could not reveal that.
    EXPECT_EQ(m_strNandwrite + "|-o|/dev/mtd5|-g|0|-l|4096|-m|" + strImage, runner.Trace()[1]);
    EXPECT_NE(std::string::npos, strOut.find(m_strNandwrite + " -o /dev/mtd5 -g 0 -l 4096 -m " + strImage + "\n"));
}

// Calls the probes on small files. A probe answers 0 for yes and -1 for no, and a missing file
// counts as no. The rows also pin down how the text is read: mount point and type must stand on
// the same line, and of the command line file only the first line counts.
TEST(FlashProbes, ReadTheMountTableAndTheCommandLine)
{
    ScratchDir scratch("probes");
    ASSERT_FALSE(scratch.Dir().empty());
    const std::string strFile = scratch.Path("f");
    typedef int (*PROBE_PF)(const char *);
    // The first line is 316 characters long, so a probe that reads into a short buffer must still
    // recognise the ubi entry on the line after it.
    const std::string strLongFirst = std::string(300, 'x') + " /a tmpfs rw 0 0\nubi1_0 /var/runtime ubifs rw 0 0\n";
    struct {
        const char *name;
        PROBE_PF probe;
        const char *text; /* nullptr: no such file */
        int result;
    } cases[] = {
        {"root yaffs2", UPDATE_IsRootYaffs2, "/dev/root / yaffs2 rw 0 0\n", 0},
        {"root and yaffs2 on different lines", UPDATE_IsRootYaffs2,
         "/dev/root / ext2 rw 0 0\nnone /var/runtime yaffs2 rw 0 0\n", -1},
        {"root on ext2", UPDATE_IsRootYaffs2, "/dev/root / ext2 rw 0 0\n", -1},
        {"runtime yaffs2", UPDATE_IsRuntimeYaffs2, "/dev/mtdblock3 /var/runtime yaffs2 rw 0 0\n", 0},
        {"runtime tmpfs", UPDATE_IsRuntimeYaffs2, "tmpfs /var/runtime tmpfs rw 0 0\n", -1},
        {"runtime ubi", UPDATE_IsRuntimeUbi, "rootfs / rootfs rw 0 0\nubi1_0 /var/runtime ubifs rw 0 0\n", 0},
        {"runtime ubi after a long line", UPDATE_IsRuntimeUbi,
         strLongFirst.c_str(), 0},
        {"ubi elsewhere", UPDATE_IsRuntimeUbi, "ubi1_0 /mnt ubifs rw 0 0\n", -1},
        {"no mount table", UPDATE_IsRootYaffs2, nullptr, -1},
        {"cmdline jffs2", UPDATE_IsCmdlineJffs2, "root=/dev/mtdblock5 rootfstype=jffs2\n", 0},
        {"cmdline squashfs", UPDATE_IsCmdlineSquashfs, "rootfstype=squashfs\n", 0},
        {"cmdline ext4", UPDATE_IsCmdlineExt4, "rootfstype=ext4", 0},
        {"cmdline without ext4", UPDATE_IsCmdlineExt4, "rootfstype=jffs2\n", -1},
        {"ext4 only on the second line", UPDATE_IsCmdlineExt4, "console=ttyS0\next4\n", -1},
        {"empty cmdline", UPDATE_IsCmdlineJffs2, "", -1},
        {"no cmdline", UPDATE_IsCmdlineSquashfs, nullptr, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for the rows with no file: without it they would read the text of the row before.
        std::remove(strFile.c_str());
        if (c.text != nullptr) {
            std::ofstream(strFile) << c.text;
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, c.probe(strFile.c_str()));
        std::string strOut = testing::internal::GetCapturedStdout();
        // A missing mount table is reported on stdout, a missing command line is not. The other
        // rows must print nothing, so a stray message from a probe fails the test.
        bool bMountProbe = c.probe != UPDATE_IsCmdlineJffs2 && c.probe != UPDATE_IsCmdlineSquashfs &&
                           c.probe != UPDATE_IsCmdlineExt4;
        EXPECT_EQ((c.text == nullptr && bMountProbe) ? "fopen " + strFile + " is error \r" : "", strOut);
    }
}

}  // namespace
