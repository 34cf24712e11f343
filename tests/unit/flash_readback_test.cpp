#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flash/flash_readback.h"
#include "common/update_paths.h"
#include "flash/flash_writer.h"
#include "flash/partition_map.h"
#include "flash_runner_fixture.h"
#include "package_fixture.h"
#include "test_files.h"

namespace {

// Larger than the 900000-byte package, so a range cut from it fits on the device from offset 0.
const size_t DEV_SIZE = 1024 * 1024;

/* The digest of bytes that lay at ulFileOffset in their package. */
std::string Digest(const std::string &str, uint64_t ulFileOffset)
{
    // The offset goes in because the digest is cut at the package's blocks. The result is raw
    // binary that may hold zero bytes, so it must not be handled as C text.
    pkgtest::Bytes out =
        pkgtest::ImageDigestRef(reinterpret_cast<const unsigned char *>(str.data()), str.size(), ulFileOffset);
    return std::string(out.begin(), out.end());
}

std::string Pattern(size_t uiLen, unsigned int uiSeed)
{
    std::string str(uiLen, '\0');
    for (size_t i = 0; i < uiLen; i++) {
        // i * 131 alone repeats every 256 bytes; adding i >> 8 moves each run on by one, so
        // neighbouring runs differ. With seed 3, byte 0 is 21 and byte 256 is 22.
        str[i] = static_cast<char>((i * 131 + uiSeed * 7 + (i >> 8)) & 0xFF);
    }
    return str;
}

/* A plain file stands for the partition: the recording runner plays the
 * erase (all 0xFF) and a writer that copies the range, or a faulty one that
 * alters the range's first byte and still ends with status 0. */
class FlashReadBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.Dir().empty());
        std::ofstream(m_scratch.Path("mounts")) << "rootfs / rootfs rw 0 0\n";
        std::ofstream(m_scratch.Path("cmdline")) << "console=ttyS0\n";
        m_strDev = m_scratch.Path("mtd");
        m_strImage = m_scratch.Path("Program.bin");
        m_strPackage = Pattern(900000, 3);
        std::ofstream(m_strImage, std::ios::binary) << m_strPackage;
        std::ofstream(m_strDev, std::ios::binary) << std::string(DEV_SIZE, '\xff');
    }

    /* What the fake tools do; iCorrupt writes go wrong (-1: all). */
    void Play(RecordingRunner &runner, int iCorrupt)
    {
        // The handler keeps a pointer to the fixture, so the runner must not be used after the
        // fixture is gone.
        runner.onCall = [this, iCorrupt](const std::string &strWords) {
            std::istringstream in(strWords);
            std::vector<std::string> words;
            for (std::string w; in >> w;) {
                words.push_back(w);
            }
            if (strWords.find("flash_eraseall") != std::string::npos) {
                // Opening for output alone truncates the file, so nothing of an earlier write
                // survives the erase.
                std::ofstream(m_strDev, std::ios::binary) << std::string(DEV_SIZE, '\xff');
                return;
            }
            if (words.empty() || words[0] != "/usr/sbin/nandwrite") {
                return;
            }
            // The words run tool, option, device, -g, offset, -l, length, -m, image, which puts
            // the values at 4, 6 and 8. A change in the command's order must be followed here.
            size_t uiOff = std::stoul(words[4]);
            size_t uiLen = std::stoul(words[6]);
            std::string strData = ReadWhole(words[8]).substr(uiOff, uiLen);
            // m_iWrites still counts only the earlier writes here: with iCorrupt 1 the first write
            // (0 < 1) is altered and the second (1 < 1 is false) is not.
            if (iCorrupt < 0 || m_iWrites < iCorrupt) {
                strData[0] = static_cast<char>(strData[0] ^ 0x01);
            }
            m_iWrites++;
            // Opening for input as well keeps the old content. Writing starts at byte 0 of the
            // device, whatever offset the data had in the package.
            std::fstream dev(m_strDev, std::ios::binary | std::ios::in | std::ios::out);
            dev.write(strData.data(), static_cast<std::streamsize>(strData.size()));
        };
    }

    ScratchDir m_scratch{"readback"};
    std::string m_strDev, m_strImage, m_strPackage;
    int m_iWrites = 0;
};

TEST_F(FlashReadBack, AWriteThatLeftOtherBytesIsAFailedAttempt)
{
    /* Three pieces: up to the package's first block boundary, a whole block, the rest. */
    const uint64_t OFF = 200000;
    const uint64_t LEN = 600000;
    const std::string strChecked = Digest(m_strPackage.substr(OFF, LEN), OFF);
    struct Case {
        const char *name;
        int corrupt;           /* writes that go wrong, -1 every one */
        bool digest;           /* the checked image's digest is given */
        int result, erases, writes, sleeps;
        std::vector<std::string> shown, absent;
    };
    const Case cases[] = {
        {"a faithful writer: one erase, one write", 0, true, 0, 1, 1, 0,
         {"Write flash over."}, {"read back failed"}},
        {"wrong once: erased again, the retry holds the image", 1, true, 0, 2, 2, 1,
         {"NAND flash read back failed[0]: ", "NAND flash write failed[0].\n", "Write flash over."},
         {"read back failed[1]", "final"}},
        {"wrong every time: ten attempts, then the run fails", -1, true, -1, 10, 10, 9,
         {"NAND flash read back failed[9]: ", "NAND flash write failed[9].\n", "NAND flash write final failed."},
         {"Write flash over."}},
        {"without a digest a faulty write passes as before", -1, false, 0, 1, 1, 0,
         {"Write flash over."}, {"read back"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedMap map(8);
        ASSERT_TRUE(map.Selected());
        m_iWrites = 0;
        const std::string strMounts = m_scratch.Path("mounts");
        const std::string strCmdline = m_scratch.Path("cmdline");
        UPDATE_FLASH_PATHS_S stPaths = {strMounts.c_str(), strCmdline.c_str(), "/tmp/busybox", UPDATE_PATH_NANDWRITE,
                                        UPDATE_PATH_NANDWRITE_MBOOT};
        RecordingRunner runner;
        Play(runner, c.corrupt);
        testing::internal::CaptureStdout();
        int iRet = WriteFlash(&stPaths, WriteRequest(m_strDev.c_str(), m_strImage.c_str(), DEV_SIZE, FLASH_TYPE_NAND,
                                                     OFF, LEN, 0,
                                                     c.digest ? reinterpret_cast<const unsigned char *>(strChecked.data())
                                                              : nullptr));
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, iRet);
        EXPECT_EQ(static_cast<size_t>(c.erases), runner.Matching("flash_eraseall").size());
        EXPECT_EQ(c.writes, m_iWrites);
        std::vector<std::string> trace = runner.Trace();
        EXPECT_EQ(c.sleeps, std::count(trace.begin(), trace.end(), std::string("sleep:1")));
        for (const std::string &str : c.shown) {
            EXPECT_NE(std::string::npos, strOut.find(str)) << str << "\nin:\n" << strOut;
        }
        for (const std::string &str : c.absent) {
            EXPECT_EQ(std::string::npos, strOut.find(str)) << str;
        }
        std::string strFlash = ReadWhole(m_strDev).substr(0, LEN);
        EXPECT_EQ(c.result == 0 && c.digest, strFlash == m_strPackage.substr(OFF, LEN));
    }
}

TEST_F(FlashReadBack, DigestOfTheRangeAsWritten)
{
    std::string strDev = Pattern(DEV_SIZE, 9);
    std::ofstream(m_strDev, std::ios::binary) << strDev;
    struct Case {
        const char *name;
        uint64_t start;
        uint32_t fileOffset, length;
        int result;
    };
    // start is a place on the device and fileOffset a place in the package; they vary
    // independently. A length of 0 succeeds with the digest of no bytes, while 1000 + 1048576 runs
    // past the end and gives -1.
    const Case cases[] = {
        {"one piece", 0, 4096, 1000, 0},
        {"pieces cut at the package's blocks, not the device's", 777, 250000, 300000, 0},
        {"block-aligned in the package", 0, 262144, 524288, 0},
        {"the whole device", 0, 4096, DEV_SIZE, 0},
        {"nothing", 5, 4096, 0, 0},
        {"past the end: cannot be read whole", 1000, 4096, DEV_SIZE, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char auc[FLASH_SHA256_LEN] = {0};
        ASSERT_EQ(c.result, FLASH_ReadBackDigest(m_strDev.c_str(), c.start, c.fileOffset, c.length, auc));
        if (c.result == 0) {
            std::string strWant = Digest(strDev.substr(c.start, c.length), c.fileOffset);
            EXPECT_EQ(0, memcmp(strWant.data(), auc, sizeof(auc)));
            EXPECT_EQ(1, FLASH_ReadBackMatches(m_strDev.c_str(), c.start, c.fileOffset, c.length, auc));
            // One flipped bit in the last byte must give 0, a mismatch, which shows that the
            // comparison reaches the end of the digest.
            auc[31] ^= 1;
            EXPECT_EQ(0, FLASH_ReadBackMatches(m_strDev.c_str(), c.start, c.fileOffset, c.length, auc));
        }
    }
    unsigned char auc[FLASH_SHA256_LEN] = {0};
    EXPECT_EQ(-1, FLASH_ReadBackDigest(m_scratch.Path("missing").c_str(), 0, 0, 1, auc));
}

}  // namespace
