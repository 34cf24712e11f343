/*
 * Checks the package digest and the RSA signature that carries it, first apart and then along the
 * path of a real run. TestKey makes a key pair, writes the public half to a scratch file and signs
 * digests, so the tests need no stored key. The digest leaves out the 512 bytes from offset 1536,
 * where the signature lies, which is why a package can be digested first and have its signature
 * put in afterwards. Refusals are judged by the return value and by the captured message, which
 * should tell the user the cause.
 */
#include <gtest/gtest.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include "package/package.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

/* A small RSA key made in the test, its public half in the device's form. */
class TestKey {
public:
    // The contexts are initialised before anything can fail, so the destructor may free them in
    // any case. A failure is kept in m_iStatus, and tests check Status() before they use the key.
    explicit TestKey(unsigned int uiBits)
    {
        mbedtls_entropy_init(&m_stEntropy);
        mbedtls_ctr_drbg_init(&m_stDrbg);
        mbedtls_rsa_init(&m_stRsa, MBEDTLS_RSA_PKCS_V15, 0);
        m_iStatus = mbedtls_ctr_drbg_seed(&m_stDrbg, mbedtls_entropy_func, &m_stEntropy, NULL, 0);
        if (m_iStatus == 0) {
            m_iStatus = mbedtls_rsa_gen_key(&m_stRsa, mbedtls_ctr_drbg_random, &m_stDrbg, uiBits, 65537);
        }
    }
    ~TestKey()
    {
        mbedtls_rsa_free(&m_stRsa);
        // The generator was seeded with a pointer to the entropy context, so it is released before
        // that context.
        mbedtls_ctr_drbg_free(&m_stDrbg);
        mbedtls_entropy_free(&m_stEntropy);
    }
    int Status() const { return m_iStatus; }
    void WritePublic(const std::string &strPath)
    {
        // Room for the hexadecimal digits of a 4096-bit modulus, 1024 of them, and the terminator;
        // the 1024-bit keys used here need 256.
        char szN[1100] = {0};
        char szE[32] = {0};
        size_t n = 0;
        mbedtls_mpi_write_string(&m_stRsa.N, 16, szN, sizeof(szN), &n);
        mbedtls_mpi_write_string(&m_stRsa.E, 16, szE, sizeof(szE), &n);
        WriteText(strPath, std::string("N = ") + szN + "\nE = " + szE + "\n");
    }
    /* Type-1 block around a bare message of any length. */
    Bytes Sign(const unsigned char *puc, size_t uiLen)
    {
        // The size of the package's signature block. A 1024-bit key fills the first 128 bytes and
        // the rest stays zero. MBEDTLS_MD_NONE makes the library pad the message as it is, with no
        // hash identifier in front, so lengths other than 32 can be signed too.
        Bytes sig(512, 0);
        mbedtls_rsa_pkcs1_sign(&m_stRsa, mbedtls_ctr_drbg_random, &m_stDrbg, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                               (unsigned int)uiLen, puc, sig.data());
        return sig;
    }

private:
    mbedtls_entropy_context m_stEntropy;
    mbedtls_ctr_drbg_context m_stDrbg;
    mbedtls_rsa_context m_stRsa;
    int m_iStatus;
};

TEST(PackageDigest, SignatureBlockDoesNotCount)
{
    Scratch dir;
    Bytes a = RandomBytes(262144 * 3 + 999, 1);
    Bytes b = a;
    // Changes every byte of the signature block, offsets 1536 to 2047, and nothing else.
    for (size_t i = 1536; i < 2048; i++) {
        b[i] ^= 0xA5;
    }
    WriteFile(dir.Path("a"), a);
    WriteFile(dir.Path("b"), b);
    unsigned char aucA[32];
    unsigned char aucB[32];
    ASSERT_EQ(Digest(dir.Path("a"), aucA), 0);
    ASSERT_EQ(Digest(dir.Path("b"), aucB), 0);
    EXPECT_EQ(Hex(aucA, 32), Hex(aucB, 32));
    // The last byte before the block does count, which pins down where the gap starts.
    b[1535] ^= 1;
    WriteFile(dir.Path("b"), b);
    ASSERT_EQ(Digest(dir.Path("b"), aucB), 0);
    EXPECT_NE(Hex(aucA, 32), Hex(aucB, 32));
}

/* Any thread count gives the single-pass digest, for sizes around the block
 * and signature boundaries. */
TEST(PackageDigest, ThreadCountDoesNotChangeResult)
{
    Scratch dir;
    // Covers an empty file, files that end just before, inside and just after the signature block
    // (1536, 1700, 2048), one exact block, one byte more, and five blocks with 3 bytes over.
    const size_t auiSizes[] = {0, 1, 1536, 1700, 2048, 262144, 262145, 262144 * 5 + 3};
    for (size_t uiSize : auiSizes) {
        SCOPED_TRACE(uiSize);
        WriteFile(dir.Path("p"), RandomBytes(uiSize, (uint32_t)uiSize));
        unsigned char aucOne[32];
        ASSERT_EQ(Digest(dir.Path("p"), aucOne, 1), 0);
        // Digest() sends 0 to UPDATE_CountSha256 and the other counts to UPDATE_ScanPackage, so
        // both ways in are compared.
        const unsigned int auiThreads[] = {2, 3, 8, 0};
        for (unsigned int uiThreads : auiThreads) {
            unsigned char aucMany[32];
            ASSERT_EQ(Digest(dir.Path("p"), aucMany, uiThreads), 0);
            EXPECT_EQ(Hex(aucMany, 32), Hex(aucOne, 32)) << uiThreads << " threads";
        }
    }
}

TEST(PackageDigest, CheckLeavesFileUntouched)
{
    Scratch dir;
    const std::string strPath = dir.Path("p");
    Bytes pkg = RandomBytes(300000, 4);
    WriteFile(strPath, pkg);
    // A fixed time long past: any write to the file would move the modification time away from it.
    // It is set after WriteFile, which would otherwise reset it.
    struct timespec astTimes[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), astTimes, 0), 0);
    unsigned char aucDigest[32];
    ASSERT_EQ(Digest(strPath, aucDigest), 0);
    unsigned char aucWrong[32];
    memcpy(aucWrong, aucDigest, 32);
    aucWrong[0] ^= 1;

    EXPECT_EQ(pkgtest::CheckDigSig(strPath.c_str(), aucDigest), 0);
    EXPECT_EQ(pkgtest::CheckDigSig(strPath.c_str(), aucWrong), -1);
    struct stat st;
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(ReadFile(strPath), pkg);

    // The check must also work on a file that nobody may write, so it has to open it for reading
    // only. Root is not bound by these bits, so the step tells more when run as another user.
    ASSERT_EQ(chmod(strPath.c_str(), 0444), 0);
    EXPECT_EQ(pkgtest::CheckDigSig(strPath.c_str(), aucDigest), 0);
    EXPECT_EQ(pkgtest::CheckDigSig(dir.Path("absent").c_str(), aucDigest), -3);
}

/* A comparison that stops at a zero byte would accept this. */
TEST(PackageDigest, MismatchAfterZeroByteIsDetected)
{
    Scratch dir;
    Bytes pkg = RandomBytes(5000, 8);
    unsigned char aucDigest[32];
    int iZero = -1;
    // Searches for contents whose digest has a zero among its first 31 bytes. About 11 in 100
    // digests do, so a hit is expected within some ten tries and 2000 are ample. The loop stops on
    // the hit, leaving the file and aucDigest in step.
    for (int iTry = 0; iTry < 2000 && iZero < 0; iTry++) {
        // The counter goes into two bytes so that each try has different contents: 300 becomes
        // 0x2C and 0x01.
        pkg[4500] = (unsigned char)iTry;
        pkg[4501] = (unsigned char)(iTry >> 8);
        WriteFile(dir.Path("p"), pkg);
        ASSERT_EQ(Digest(dir.Path("p"), aucDigest), 0);
        // Byte 31 is left out because it is the one altered below, and the zero has to come before
        // it.
        for (int i = 0; i < 31; i++) {
            if (aucDigest[i] == 0) {
                iZero = i;
                break;
            }
        }
    }
    ASSERT_GE(iZero, 0) << "no digest with a zero byte found";
    unsigned char aucClaim[32];
    memcpy(aucClaim, aucDigest, 32);
    aucClaim[31] ^= 0x80;
    EXPECT_EQ(pkgtest::CheckDigSig(dir.Path("p").c_str(), aucClaim), -1);
    EXPECT_EQ(pkgtest::CheckDigSig(dir.Path("p").c_str(), aucDigest), 0);
}

TEST(PackageSignature, DecryptsTypeOneBlocks)
{
    TestKey key(1024);
    ASSERT_EQ(key.Status(), 0);
    Scratch dir;
    key.WritePublic(dir.Path("pub"));
    const unsigned char aucMsg[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                      21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

    Bytes sig = key.Sign(aucMsg, 32);
    unsigned char aucOut[32] = {0};
    EXPECT_EQ(UPDATE_RsaDecryptKey(dir.Path("pub").c_str(), sig.data(), aucOut), 0);
    EXPECT_EQ(Hex(aucOut, 32), Hex(aucMsg, 32));

    /* A shorter message leaves the rest zero. */
    sig = key.Sign(aucMsg, 20);
    // Cleared first, because the call is expected to fill 20 bytes and leave the other 12 as
    // zeros, 24 digits in hexadecimal.
    memset(aucOut, 0, sizeof(aucOut));
    EXPECT_EQ(UPDATE_RsaDecryptKey(dir.Path("pub").c_str(), sig.data(), aucOut), 0);
    EXPECT_EQ(Hex(aucOut, 20), Hex(aucMsg, 20));
    EXPECT_EQ(Hex(aucOut + 20, 12), std::string(24, '0'));

    testing::internal::CaptureStdout();
    // Forty bytes do not fit the 32-byte result, so the block is refused although its signature is
    // valid.
    sig = key.Sign(aucMsg, 40);
    EXPECT_EQ(UPDATE_RsaDecryptKey(dir.Path("pub").c_str(), sig.data(), aucOut), -1);
    sig = key.Sign(aucMsg, 32);
    // A flipped bit makes the recovered block lose its padding, which looks the same as a
    // signature made with a different key; hence the message expected below.
    sig[5] ^= 1;
    EXPECT_EQ(UPDATE_RsaDecryptKey(dir.Path("pub").c_str(), sig.data(), aucOut), -1);
    EXPECT_EQ(UPDATE_RsaDecryptKey(dir.Path("absent").c_str(), sig.data(), aucOut), -1);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("rsa_pkcs1_decrypt failed, "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("open rsa_decrypt failed!"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("signed with another key"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("key file " + dir.Path("absent") + " cannot be read: No such file or directory"),
              std::string::npos) << strOut;
}

TEST(PackageSignature, RefusalsTellAnEmptyBlockAKeyAndAForeignSignatureApart)
{
    TestKey key(1024);
    ASSERT_EQ(key.Status(), 0);
    Scratch dir;
    key.WritePublic(dir.Path("pub"));
    WriteText(dir.Path("garbage"), "not a key\n");
    Bytes sig = key.Sign(reinterpret_cast<const unsigned char *>("0123456789abcdef0123456789abcdef"), 32);
    // Two forms of a block nobody signed: zero filled, and all ones as erased flash reads.
    Bytes zeros(sig.size(), 0x00);
    Bytes erased(sig.size(), 0xFF);
    // Pairs a key file with a signature block and the message that must name the cause. The
    // "another key" message must be absent in each row, since it would send the user after the
    // wrong problem.
    struct {
        const char *pszKey;
        const Bytes *pSig;
        const char *pszLine;
    } astCases[] = {
        {"pub", &zeros, "the package is not signed: its signature block is empty"},
        {"pub", &erased, "the package is not signed: its signature block is empty"},
        {"garbage", &sig, "holds no key (N, then E, in hexadecimal)"},
    };
    for (const auto &c : astCases) {
        unsigned char aucOut[32] = {0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_RsaDecryptKey(dir.Path(c.pszKey).c_str(), c.pSig->data(), aucOut), -1);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(strOut.find(c.pszLine), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("another key"), std::string::npos) << strOut;
    }
}

/* The whole path a run takes: head read with the key, then the check. */
TEST(PackageSignature, SignedPackagePassesAndTamperedFails)
{
    TestKey key(1024);
    ASSERT_EQ(key.Status(), 0);
    Scratch dir;
    key.WritePublic(dir.Path("pub"));
    Bytes pkg = MakePackage("A$B$C$0", "X", {{0, RandomBytes(400000, 2)}}, 1);
    WriteFile(dir.Path("p"), pkg);
    unsigned char aucDigest[32];
    // Taken while the signature block is still zero. Copying the signature in afterwards does not
    // change the digest, as the block is not counted.
    ASSERT_EQ(Digest(dir.Path("p"), aucDigest), 0);
    Bytes sig = key.Sign(aucDigest, 32);
    std::copy(sig.begin(), sig.end(), pkg.begin() + 1536);
    WriteFile(dir.Path("p"), pkg);

    char szHead[256];
    char szCompat[1280];
    unsigned char aucCarried[32] = {0};
    // Decrypts the signature block with the public key and hands out the digest it carries; the
    // check below then compares that with the file's own.
    ASSERT_EQ(UPDATE_ReadImageHead(dir.Path("p").c_str(), dir.Path("pub").c_str(), szHead, szCompat, aucCarried), 0);
    EXPECT_EQ(pkgtest::CheckDigSig(dir.Path("p").c_str(), aucCarried), 0);

    // A byte of the image data. The head and signature are untouched, so reading the head still
    // succeeds and the change shows only in the digest check.
    pkg[300000] ^= 1;
    WriteFile(dir.Path("p"), pkg);
    // Cleared so that the digest has to come from this second reading.
    memset(aucCarried, 0, sizeof(aucCarried));
    ASSERT_EQ(UPDATE_ReadImageHead(dir.Path("p").c_str(), dir.Path("pub").c_str(), szHead, szCompat, aucCarried), 0);
    EXPECT_EQ(pkgtest::CheckDigSig(dir.Path("p").c_str(), aucCarried), -1);
}

}  // namespace
