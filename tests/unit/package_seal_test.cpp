#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "package/package_seal.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

Bytes Sha(const Bytes &data, size_t uiOff, size_t uiLen)
{
    return ImageDigestRef(data.data() + uiOff, uiLen, uiOff);
}

/* Holds a sealed copy and closes it on every way out. */
struct Sealed {
    UPDATE_VERIFIED_S st;
    Sealed() { UPDATE_VerifiedInit(&st); }
    ~Sealed() { UPDATE_VerifiedRelease(&st); }
};

struct TakeFixture {
    Scratch dir{"take"};
    std::string strRam = dir.Path("Program.bin");
    UPDATE_TAKE_PATHS_S stPaths = {strRam.c_str(), "/proc/self/fd", 0};
};

ino_t Inode(const std::string &strPath)
{
    struct stat st;
    return (lstat(strPath.c_str(), &st) == 0) ? st.st_ino : 0;
}

mode_t Mode(const std::string &strPath)
{
    struct stat st;
    return (lstat(strPath.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0;
}

TEST(PackageTake, AForeignPackageIsReadOnceIntoAFreshFileNobodyElseCanReach)
{
    TakeFixture f;
    const std::string strSrc = f.dir.Path("src.bin");
    const Bytes original = RandomBytes(3 * UPDATE_BLOCK_SIZE + 1234, 5);
    WriteFile(strSrc, original);
    /* Whatever stood at the name goes: a file of another, a link (its target stays). */
    const std::string strTarget = f.dir.Path("target");
    WriteFile(strTarget, Bytes(10, 'T'));
    ASSERT_EQ(0, symlink(strTarget.c_str(), f.strRam.c_str()));
    Sealed copy;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, UPDATE_TakePackage(strSrc.c_str(), &f.stPaths, &copy.st));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("update relocate " + strSrc + " -> " + f.strRam));
    EXPECT_EQ(1, copy.st.bMadeCopy);
    EXPECT_EQ("/proc/self/fd/" + std::to_string(copy.st.iFd), copy.st.szPath);
    EXPECT_EQ(Bytes(10, 'T'), ReadFile(strTarget));
    EXPECT_NE(Inode(strTarget), Inode(f.strRam));
    EXPECT_EQ(0600u, Mode(f.strRam));

    /* The source changes after it was read: the copy does not. */
    WriteFile(strSrc, RandomBytes(original.size(), 6));
    EXPECT_EQ(original, ReadFile(copy.st.szPath));
    EXPECT_EQ(original, ReadFile(f.strRam));
    /* The writers read it through a descriptor that cannot write. */
    EXPECT_EQ(-1, pwrite(copy.st.iFd, "x", 1, 0));

    /* Programs the tool starts read it by name: it stays open across exec. */
    EXPECT_EQ(0, fcntl(copy.st.iFd, F_GETFD) & FD_CLOEXEC);
    WriteFile(f.dir.Path("want"), original);
    const std::string strWant = f.dir.Path("want");
    const char *apszCmp[] = {"cmp", "-s", copy.st.szPath, strWant.c_str(), nullptr};
    EXPECT_EQ(0, FUNC_RealRunner()->pfRunCommand(apszCmp, nullptr));

    UPDATE_DropCopy(&copy.st, f.strRam.c_str());
    EXPECT_FALSE(Exists(f.strRam));
}

TEST(PackageTake, OnlyTheToolsOwnFileAtTheNameIsTakenInPlace)
{
    const struct {
        const char *pszCase;
        mode_t mode;
        bool bInPlace;
    } astCases[] = {
        {"made fresh by the fetch", 0600, true},
        {"readable by all, written by none", 0644, true},
        {"group may write", 0620, false},
        {"anybody may write", 0666, false},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszCase);
        TakeFixture f;
        const Bytes pkg = RandomBytes(70000, 8);
        WriteFile(f.strRam, pkg);
        ASSERT_EQ(0, chmod(f.strRam.c_str(), c.mode));
        ino_t before = Inode(f.strRam);
        Sealed copy;
        testing::internal::CaptureStdout();
        /* Named as a second stage names it, through its directory. */
        ASSERT_EQ(0, UPDATE_TakePackage((f.dir.Dir() + "//Program.bin").c_str(), &f.stPaths, &copy.st));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.bInPlace ? 0 : 1, copy.st.bMadeCopy);
        EXPECT_EQ(c.bInPlace, Inode(f.strRam) == before);
        EXPECT_EQ(c.bInPlace ? c.mode : 0600, Mode(f.strRam));
        EXPECT_EQ(pkg, ReadFile(copy.st.szPath));
    }
}

TEST(PackageTake, APackageLargerThanTheBoardCanHoldIsRefusedBeforeItIsRead)
{
    TakeFixture f;
    const uint64_t ullMax = 3 * UPDATE_BLOCK_SIZE + UPDATE_DATA_OFFSET;
    f.stPaths.ullMaxBytes = ullMax;
    const struct {
        const char *pszCase;
        off_t lSize;
        int iRet;
    } astCases[] = {
        {"at the limit", static_cast<off_t>(ullMax), 0},
        {"one byte over", static_cast<off_t>(ullMax) + 1, -1},
        {"600 MB, sparse", 600000000, -1},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszCase);
        const std::string strSrc = f.dir.Path("big.bin");
        WriteFile(strSrc, Bytes(100, 1));
        ASSERT_EQ(0, truncate(strSrc.c_str(), c.lSize));
        unlink(f.strRam.c_str());
        Sealed copy;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.iRet, UPDATE_TakePackage(strSrc.c_str(), &f.stPaths, &copy.st));
        std::string strOut = testing::internal::GetCapturedStdout();
        if (c.iRet != 0) {
            EXPECT_NE(std::string::npos, strOut.find("package " + strSrc + " is " + std::to_string(c.lSize) +
                                                     " bytes, more than a package for this board can have (" +
                                                     std::to_string(ullMax) + "): nothing done."))
                << strOut;
            EXPECT_EQ(-1, copy.st.iFd);
            EXPECT_FALSE(Exists(f.strRam));
        } else {
            EXPECT_EQ(static_cast<off_t>(ReadFile(copy.st.szPath).size()), c.lSize);
        }
    }
    /* A source that names no size is bounded while it is read. */
    Sealed piped;
    testing::internal::CaptureStdout();
    const std::string strCmd = "head -c " + std::to_string(ullMax + 5) + " /dev/zero";
    FILE *pPipe = popen(strCmd.c_str(), "r");
    ASSERT_NE(nullptr, pPipe);
    const std::string strFifo = "/proc/self/fd/" + std::to_string(fileno(pPipe));
    EXPECT_EQ(-1, UPDATE_TakePackage(strFifo.c_str(), &f.stPaths, &piped.st));
    pclose(pPipe);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("more than a package for this board"));
    EXPECT_FALSE(Exists(f.strRam));
}

TEST(PackageSeal, ASecondStageTakesUpOnlyASealedCopyOfThePackage)
{
    {
        /* A memfd of that name that can still change is no such copy. */
        int iOpen = memfd_create(UPDATE_SEALED_NAME, MFD_ALLOW_SEALING);
        ASSERT_GE(iOpen, 0);
        int iOther = memfd_create("other", MFD_ALLOW_SEALING);
        ASSERT_GE(iOther, 0);
        ASSERT_EQ(0, fcntl(iOther, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW));
        Sealed none;
        EXPECT_EQ(-1, UPDATE_AdoptSealed("/proc/self/fd", &none.st));
        EXPECT_EQ(-1, none.st.iFd);
        close(iOther);
        close(iOpen);
    }
    /* What a first stage of the field hands over: the package sealed in memory. */
    int iSealed = memfd_create(UPDATE_SEALED_NAME, MFD_ALLOW_SEALING);
    ASSERT_GE(iSealed, 0);
    ASSERT_EQ(7, write(iSealed, "package", 7));
    ASSERT_EQ(0, fcntl(iSealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
    EXPECT_EQ(1, UPDATE_IsSealed(iSealed));
    Sealed second;
    ASSERT_EQ(0, UPDATE_AdoptSealed("/proc/self/fd", &second.st));
    EXPECT_EQ(iSealed, second.st.iFd);
    EXPECT_EQ("/proc/self/fd/" + std::to_string(iSealed), second.st.szPath);
    EXPECT_EQ(0, second.st.bMadeCopy);
}

TEST(PackageSeal, TheCheckingPassKeepsEachImagesDigest)
{
    Scratch dir("seal");
    const std::vector<Image> images = {{3, RandomBytes(300000, 1)}, {4, RandomBytes(UPDATE_BLOCK_SIZE, 2)},
                                       {5, RandomBytes(17, 3)}, {8, RandomBytes(600001, 4)}};
    Bytes pkg = MakePackage("I$T$P$0", "B", images, 12);
    /* One entry that reaches into the head, over the signature block the
     * package digest reads as zeros: its own digest is of the bytes as they are. */
    UPDATE_FILE_S stHead;
    memset(&stHead, 0, sizeof(stHead));
    stHead.FileOffset = 1000;
    stHead.FileLength = 5000;
    memcpy(&pkg[UPDATE_TABLE_OFFSET + 2 * sizeof(UPDATE_FILE_S)], &stHead, sizeof(stHead));
    memset(&pkg[UPDATE_DIGSIG_OFFSET], 0xA5, UPDATE_DIGSIG_LEN);
    const std::string strPkg = dir.Path("Program.bin");
    WriteFile(strPkg, pkg);
    const UPDATE_FILE_S *pstTable = reinterpret_cast<const UPDATE_FILE_S *>(&pkg[UPDATE_TABLE_OFFSET]);

    for (unsigned int uiThreads : {1u, 2u, 4u}) {
        SCOPED_TRACE(uiThreads);
        UPDATE_IMAGE_DIGEST_S astImages[UPDATE_VERIFIED_MAX];
        uint32_t uiImages = 0;
        for (uint32_t i = 0; i < 12; i++) {
            if (pstTable[i].FileLength != 0) {
                astImages[uiImages].FileOffset = pstTable[i].FileOffset;
                astImages[uiImages].FileLength = pstTable[i].FileLength;
                uiImages++;
            }
        }
        ASSERT_EQ(5u, uiImages);
        int fd = open(strPkg.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint32_t uiCrc = 0;
        unsigned char aucDigest[UPDATE_DIGEST_LEN];
        UPDATE_SCAN_S stScan = {&uiCrc, aucDigest, nullptr, 0, 0, 0};
        EXPECT_EQ(0, UPDATE_ScanPackageImages(fd, &stScan, astImages, uiImages, uiThreads));
        close(fd);
        /* The block hashes the images share with the package digest leave it as it was. */
        unsigned char aucAlone[UPDATE_DIGEST_LEN];
        ASSERT_EQ(0, Digest(strPkg, aucAlone, uiThreads));
        EXPECT_EQ(0, memcmp(aucAlone, aucDigest, sizeof(aucDigest)));
        for (uint32_t i = 0; i < uiImages; i++) {
            EXPECT_EQ(Sha(pkg, astImages[i].FileOffset, astImages[i].FileLength),
                      Bytes(astImages[i].aucSha256, astImages[i].aucSha256 + 32))
                << astImages[i].FileOffset;
        }
    }

    /* The job's call: no check asked for, the digests are still kept. */
    Sealed verified;
    int iCrc = 1;
    int iSig = 1;
    const UPDATE_IMAGE_CHECK_S stCheck = {strPkg.c_str(), "/nonexistent", 0, nullptr, nullptr, pstTable, 12};
    EXPECT_EQ(0, UPDATE_CheckPackageImages(&stCheck, &verified.st, &iCrc, &iSig));
    EXPECT_EQ(0, iCrc);
    EXPECT_EQ(0, iSig);
    ASSERT_EQ(5u, verified.st.uiDigests);
    const unsigned char *puc = UPDATE_ImageDigest(&verified.st, pstTable[8].FileOffset, pstTable[8].FileLength);
    ASSERT_NE(nullptr, puc);
    EXPECT_EQ(Sha(pkg, pstTable[8].FileOffset, pstTable[8].FileLength), Bytes(puc, puc + 32));
    EXPECT_EQ(nullptr, UPDATE_ImageDigest(&verified.st, pstTable[8].FileOffset, pstTable[8].FileLength - 1));
    EXPECT_EQ(nullptr, UPDATE_ImageDigest(nullptr, 0, 0));

    /* A pass that cannot read keeps none. */
    const std::string strGone = dir.Path("gone");
    const UPDATE_IMAGE_CHECK_S stGone = {strGone.c_str(), "/nonexistent", 0, nullptr, nullptr, pstTable, 12};
    EXPECT_NE(0, UPDATE_CheckPackageImages(&stGone, &verified.st, &iCrc, &iSig));
    EXPECT_EQ(0u, verified.st.uiDigests);
}

}  // namespace
