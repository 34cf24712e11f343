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

TEST(PackageSeal, TheCopyKeepsTheBytesReadOnceAndCannotChange)
{
    Scratch dir("seal");
    const std::string strFile = dir.Path("Program.bin");
    const Bytes original = RandomBytes(3 * UPDATE_BLOCK_SIZE + 1234, 5);
    WriteFile(strFile, original);
    Sealed copy;
    ASSERT_EQ(0, UPDATE_SealPackage(strFile.c_str(), "/proc/self/fd", &copy.st));
    ASSERT_GE(copy.st.iFd, 0);
    EXPECT_EQ("/proc/self/fd/" + std::to_string(copy.st.iFd), copy.st.szPath);

    /* The file changes after it was read: the copy does not. */
    WriteFile(strFile, RandomBytes(original.size(), 6));
    EXPECT_EQ(original, ReadFile(copy.st.szPath));

    /* Nothing can change the copy, not even through its own descriptor. */
    EXPECT_EQ(1, UPDATE_IsSealed(copy.st.iFd));
    EXPECT_EQ(-1, pwrite(copy.st.iFd, "x", 1, 0));
    EXPECT_EQ(EPERM, errno);
    EXPECT_NE(0, ftruncate(copy.st.iFd, 10));
    EXPECT_NE(0, ftruncate(copy.st.iFd, static_cast<off_t>(original.size()) + 1));
    int iReopened = open(copy.st.szPath, O_WRONLY);
    ASSERT_GE(iReopened, 0);
    EXPECT_EQ(-1, write(iReopened, "x", 1));
    close(iReopened);
    EXPECT_EQ(original, ReadFile(copy.st.szPath));

    /* Programs the tool starts read it by name: it stays open across exec. */
    EXPECT_EQ(0, fcntl(copy.st.iFd, F_GETFD) & FD_CLOEXEC);
    WriteFile(dir.Path("want"), original);
    const std::string strWant = dir.Path("want");
    const char *apszCmp[] = {"cmp", "-s", copy.st.szPath, strWant.c_str(), nullptr};
    EXPECT_EQ(0, FUNC_RealRunner()->pfRunCommand(apszCmp, nullptr));
}

TEST(PackageSeal, ASecondStageTakesUpOnlyASealedCopyOfThePackage)
{
    Scratch dir("seal");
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
    WriteFile(dir.Path("Program.bin"), RandomBytes(5000, 7));
    Sealed first;
    ASSERT_EQ(0, UPDATE_SealPackage(dir.Path("Program.bin").c_str(), "/proc/self/fd", &first.st));
    UPDATE_VERIFIED_S stSecond;
    UPDATE_VerifiedInit(&stSecond);
    ASSERT_EQ(0, UPDATE_AdoptSealed("/proc/self/fd", &stSecond));
    EXPECT_EQ(first.st.iFd, stSecond.iFd);
    EXPECT_STREQ(first.st.szPath, stSecond.szPath);

    Sealed missing;
    EXPECT_EQ(-1, UPDATE_SealPackage(dir.Path("none").c_str(), "/proc/self/fd", &missing.st));
    EXPECT_EQ(-1, missing.st.iFd);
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
