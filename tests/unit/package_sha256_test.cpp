#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include "package/package.h"
#include "package/package_sha256.h"
#include "package_fixture.h"
#include "update_config.h"

using namespace pkgtest;

namespace {

/* Restores the default engine choice when a test ends. */
class EngineGuard {
public:
    // UPDATE_Sha256Select returns the engine that was in force, so one call both switches and
    // remembers. Nested guards unwind in reverse order and end at the first choice.
    explicit EngineGuard(int iEngine) : m_iPrevious(UPDATE_Sha256Select(iEngine)) {}
    ~EngineGuard() { UPDATE_Sha256Select(m_iPrevious); }

private:
    int m_iPrevious;
};

const int kEngines[] = {UPDATE_SHA256_PORTABLE, UPDATE_SHA256_LIBCRYPTO};

// Hashes data in one call on the given engine and returns the digest in hex. The guard restores
// the earlier engine on return.
std::string OneShot(int iEngine, const Bytes &data)
{
    EngineGuard stGuard(iEngine);
    unsigned char auc[UPDATE_SHA256_LEN];
    UPDATE_Sha256(data.data(), data.size(), auc);
    return Hex(auc, sizeof(auc));
}

// Holds only on a machine where libcrypto can be loaded; elsewhere the first check fails.
TEST(PackageSha256, LibcryptoIsTheEngineWhereItLoads)
{
    EXPECT_EQ(UPDATE_Sha256Engine(), UPDATE_SHA256_LIBCRYPTO);
    UPDATE_SHA256_LIB_S stLib;
    EXPECT_EQ(UPDATE_OpenSha256Lib(UPDATE_CRYPTO_LIBRARY, &stLib), 0);
    /* Not there, or there without the entry points: the portable twin stays. */
    EXPECT_EQ(UPDATE_OpenSha256Lib("libcrypto-none.so.0", &stLib), -1);
    // This library loads but has no SHA-256 functions, so finding the file is not enough.
    EXPECT_EQ(UPDATE_OpenSha256Lib("libz.so.1", &stLib), -1);
}

TEST(PackageSha256, KnownVectorsOnBothEngines)
{
    // The input is strInput repeated uiRepeat times. The long string has 56 bytes: with the
    // padding byte and the 8-byte length that makes 65, one more than a block, so the padding
    // spills into a second block.
    struct {
        std::string strInput;
        size_t uiRepeat;
        const char *pszDigest;
    } const cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        Bytes data;
        for (size_t i = 0; i < c.uiRepeat; i++) {
            data.insert(data.end(), c.strInput.begin(), c.strInput.end());
        }
        for (int iEngine : kEngines) {
            EXPECT_EQ(OneShot(iEngine, data), c.pszDigest) << "engine " << iEngine << " on " << data.size() << " bytes";
        }
    }
}

TEST(PackageSha256, RunningHashInOddPiecesAgreesWithMbedtls)
{
    Bytes data = RandomBytes(1000003, 7);
    unsigned char aucRef[UPDATE_SHA256_LEN];
    // The final 0 selects SHA-256; 1 would give SHA-224.
    mbedtls_sha256_ret(data.data(), data.size(), aucRef, 0);
    for (int iEngine : kEngines) {
        EngineGuard stGuard(iEngine);
        UPDATE_SHA256_S stCtx;
        UPDATE_Sha256Start(&stCtx);
        EXPECT_EQ(stCtx.iEngine, iEngine);
        size_t uiPos = 0;
        // The steps run 1, 4, 13, 40, 121 and so on, so pieces end at uneven places within the
        // 64-byte blocks. The remainder bounds them: 88573 becomes 18572.
        for (size_t uiStep = 1; uiPos < data.size(); uiStep = uiStep * 3 + 1) {
            size_t n = std::min(uiStep % 70001, data.size() - uiPos);
            UPDATE_Sha256Update(&stCtx, data.data() + uiPos, n);
            uiPos += n;
        }
        unsigned char auc[UPDATE_SHA256_LEN];
        UPDATE_Sha256Finish(&stCtx, auc);
        EXPECT_EQ(Hex(auc, sizeof(auc)), Hex(aucRef, sizeof(aucRef))) << "engine " << iEngine;
    }
}

/* Buffers hashed side by side, of unequal lengths around the padding's
 * edges and the digest's block size, each as mbed TLS hashes it alone. */
TEST(PackageSha256, LanesAgreeWithThePortableTwin)
{
    const size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, UPDATE_BLOCK_SIZE, UPDATE_BLOCK_SIZE + 17};
    const size_t kCount = sizeof(kLengths) / sizeof(kLengths[0]);
    for (unsigned int uiLanes = 1; uiLanes <= UPDATE_SHA256_LANES_MAX; uiLanes++) {
        for (size_t uiFirst = 0; uiFirst < kCount; uiFirst++) {
            Bytes aData[UPDATE_SHA256_LANES_MAX];
            const unsigned char *apucData[UPDATE_SHA256_LANES_MAX];
            size_t auiLen[UPDATE_SHA256_LANES_MAX];
            for (unsigned int n = 0; n < uiLanes; n++) {
                /* equal lengths in the first round, then each lane its own */
                size_t uiLen = kLengths[(uiFirst + (uiFirst == 0 ? 0 : n * 5)) % kCount];
                aData[n] = RandomBytes(uiLen, static_cast<uint32_t>(uiFirst * 10 + n));
                apucData[n] = aData[n].data();
                auiLen[n] = uiLen;
            }
            unsigned char aucMd[UPDATE_SHA256_LANES_MAX][UPDATE_SHA256_LEN];
            UPDATE_Sha256Parallel(apucData, auiLen, uiLanes, aucMd);
            for (unsigned int n = 0; n < uiLanes; n++) {
                unsigned char aucRef[UPDATE_SHA256_LEN];
                mbedtls_sha256_ret(apucData[n], auiLen[n], aucRef, 0);
                EXPECT_EQ(Hex(aucMd[n], UPDATE_SHA256_LEN), Hex(aucRef, sizeof(aucRef)))
                    << uiLanes << " lanes, lane " << n << ", " << auiLen[n] << " bytes";
            }
        }
    }
    EngineGuard stGuard(UPDATE_SHA256_PORTABLE);
    EXPECT_EQ(UPDATE_Sha256Lanes(), 1u);
}

/* The whole check, CRC, block digest and stream digest, of packages of odd
 * lengths: the same figures whichever engine hashed them, on one thread and
 * on several (where SHA-NI is, those take runs of blocks side by side). */
TEST(PackageSha256, PackageChecksAgreeAcrossEngines)
{
    Scratch dir;
    const size_t kLengths[] = {100, UPDATE_DATA_OFFSET + 1, UPDATE_BLOCK_SIZE - 1, UPDATE_BLOCK_SIZE + 4097,
                               3 * UPDATE_BLOCK_SIZE + 12345, 9 * UPDATE_BLOCK_SIZE + 100};
    for (size_t uiLen : kLengths) {
        std::string strPath = dir.Path("pkg");
        WriteFile(strPath, RandomBytes(uiLen, static_cast<uint32_t>(uiLen)));
        for (unsigned int uiThreads : {1u, 4u}) {
            for (uint16_t usForm : {UPDATE_STREAM_FORMAT_BLOCKS, UPDATE_STREAM_FORMAT_FILE}) {
                std::string astrSeen[2];
                for (int i = 0; i < 2; i++) {
                    EngineGuard stGuard(kEngines[i]);
                    int fd = open(strPath.c_str(), O_RDONLY);
                    ASSERT_GE(fd, 0);
                    uint32_t uiCrc = 0;
                    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
                    unsigned char aucStream[UPDATE_DIGEST_LEN] = {0};
                    UPDATE_SCAN_S stScan = {&uiCrc, aucDigest, aucStream,
                                            usForm, UPDATE_STREAM_RECORD_OFFSET - 300, 256};
                    EXPECT_EQ(UPDATE_ScanPackageStream(fd, &stScan, uiThreads), 0);
                    close(fd);
                    astrSeen[i] = std::to_string(uiCrc) + " " + Hex(aucDigest, sizeof(aucDigest)) + " " +
                                  Hex(aucStream, sizeof(aucStream));
                }
                EXPECT_EQ(astrSeen[0], astrSeen[1]) << uiLen << " bytes, " << uiThreads << " threads, form " << usForm;
            }
        }
    }
}

}  // namespace
