#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include "package/package.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

const size_t kBlock = UPDATE_BLOCK_SIZE;

// Copies the record out instead of casting, as its place in the byte vector need not be aligned.
// The package must reach past the record, since no length is checked.
UPDATE_STREAM_SIG_S RecordOf(const Bytes &pkg)
{
    UPDATE_STREAM_SIG_S st;
    memcpy(&st, &pkg[UPDATE_STREAM_RECORD_OFFSET], sizeof(st));
    return st;
}

/* The file as the stream signature reads it. */
Bytes StreamView(const Bytes &pkg, uint32_t uiHole, uint32_t uiHoleLen)
{
    Bytes view = pkg;
    view.resize(std::max(pkg.size(), (size_t)UPDATE_DATA_OFFSET), 0);
    std::fill(view.begin() + UPDATE_DIGSIG_OFFSET, view.begin() + UPDATE_DIGSIG_OFFSET + UPDATE_DIGSIG_LEN, 0);
    std::fill(view.begin() + uiHole, view.begin() + uiHole + uiHoleLen, 0);
    view.resize(pkg.size());
    return view;
}

/* What the block-list form signs the SHA-256 of: each 256 KiB block's
 * SHA-256 of that view, in order. */
Bytes BlockList(const Bytes &view)
{
    Bytes list;
    for (size_t uiAt = 0; uiAt < view.size(); uiAt += kBlock) {
        unsigned char auc[32];
        mbedtls_sha256_ret(view.data() + uiAt, std::min(kBlock, view.size() - uiAt), auc, 0);
        list.insert(list.end(), auc, auc + 32);
    }
    return list;
}

/* What each form signs, for the bytes it is made over. */
Bytes Signed(uint16_t usForm, const Bytes &view)
{
    Bytes msg = (usForm == UPDATE_STREAM_FORMAT_BLOCKS) ? BlockList(view) : view;
    Bytes out(32);
    mbedtls_sha256_ret(msg.data(), msg.size(), out.data(), 0);
    return out;
}

const struct {
    const char *pszOption;
    uint16_t usForm;
} kForms[] = {{"", UPDATE_STREAM_FORMAT_BLOCKS}, {" --stream-form file", UPDATE_STREAM_FORMAT_FILE}};

// The results of the two checks: 0 for a match, and -1 in iSig for a refused signature.
struct Checked {
    int iCrc;
    int iSig;
};

/* The device's check of a package with the key file, as the job runs it;
 * bForce: as with -force, no CRC check. */
Checked DeviceCheck(const std::string &strPkg, const std::string &strKey, int bRequire, bool bForce = false)
{
    char szHead[UPDATE_HEAD_TEXT_LEN] = {0};
    char szCompat[UPDATE_COMPAT_LIST_LEN] = {0};
    unsigned char aucCarried[UPDATE_DIGEST_LEN] = {0};
    Checked st = {-100, -100};
    if (UPDATE_ReadImageHead(strPkg.c_str(), strKey.c_str(), szHead, szCompat, aucCarried) != 0) {
        return st;
    }
    uint32_t uiCrc = (uint32_t)strtoul(strrchr(szHead, '$') + 1, NULL, 10);
    pkgtest::CheckPackageKey(strPkg.c_str(), strKey.c_str(), bRequire, bForce ? nullptr : &uiCrc, aucCarried, &st.iCrc,
                           &st.iSig);
    return st;
}

/* The CRC register's change when the byte at data offset q gets bit b
 * flipped, in a data region of uiLen bytes. */
uint32_t CrcEffect(size_t q, int b, size_t uiLen)
{
    // A CRC is linear under XOR, so a flip's effect does not depend on the other bytes. It is the
    // CRC of the flipped bit alone, started at 0 and moved over the bytes behind it: with uiLen 10
    // and q 7, over 2 bytes. q must be below uiLen, or the difference wraps.
    unsigned char c = (unsigned char)(1u << b);
    return UPDATE_CrcShift(UPDATE_CrcCalcBytewise(&c, 1, 0), uiLen - q - 1);
}

/* Writes chosen bytes over two equal blocks of a package, then flips the
 * same bits in both until the data region's CRC is what it was: the block
 * digest cannot see the change, since equal blocks cancel. */
Bytes ForgeEqualBlocks(const Bytes &pkg, size_t uiFirst, size_t uiSecond)
{
    // Both blocks must lie wholly inside the package and behind the head, so block 0 is not
    // usable. They must also be equal beforehand, as the cancelling works only if they are equal
    // both before and after.
    Bytes forged = pkg;
    Bytes chosen = RandomBytes(kBlock, 99);
    std::copy(chosen.begin(), chosen.end(), forged.begin() + uiFirst * kBlock);
    std::copy(chosen.begin(), chosen.end(), forged.begin() + uiSecond * kBlock);
    size_t uiLen = pkg.size() - UPDATE_DATA_OFFSET;
    // The XOR of the two CRCs is the change that the flips have to undo. Both runs start from the
    // same value, so it cancels out.
    uint32_t uiTarget = UPDATE_CrcCalcBytewise(&pkg[UPDATE_DATA_OFFSET], uiLen, 0xFFFFFFFFu) ^
                        UPDATE_CrcCalcBytewise(&forged[UPDATE_DATA_OFFSET], uiLen, 0xFFFFFFFFu);
    /* 64 candidate bit pairs, Gaussian elimination over GF(2). */
    const size_t uiAt = 1000;
    // auiRow holds what a row does to the CRC, and aulMix holds as a bit set which of the 64 pairs
    // the row is made of. The two must go through the same swaps and XORs, or the final choice
    // would name the wrong pairs.
    uint32_t auiRow[64];
    uint64_t aulMix[64];
    for (int i = 0; i < 64; i++) {
        // Pair i is bit i % 8 of byte 1000 + i / 8 in both blocks, so pair 13 is bit 5 of byte
        // 1001. The offsets count from the start of the data region, as CrcEffect expects.
        size_t q1 = uiFirst * kBlock + uiAt + (size_t)(i / 8) - UPDATE_DATA_OFFSET;
        size_t q2 = uiSecond * kBlock + uiAt + (size_t)(i / 8) - UPDATE_DATA_OFFSET;
        auiRow[i] = CrcEffect(q1, i % 8, uiLen) ^ CrcEffect(q2, i % 8, uiLen);
        aulMix[i] = 1ull << i;
    }
    uint64_t ulChoice = 0;
    uint32_t uiLeft = uiTarget;
    int iRank = 0;
    // Settles one CRC bit per round, from the top down. Throughout, uiLeft XOR the effect of the
    // pairs in ulChoice equals uiTarget, so the choice is right once uiLeft is 0.
    for (int iBit = 31; iBit >= 0; iBit--) {
        int iPivot = -1;
        for (int i = iRank; i < 64; i++) {
            if ((auiRow[i] >> iBit) & 1u) {
                iPivot = i;
                break;
            }
        }
        // No unused row can change this bit. If it is still set in uiLeft, the forged CRC will
        // differ, and the CRC checks of the tests show it.
        if (iPivot < 0) {
            continue;
        }
        std::swap(auiRow[iPivot], auiRow[iRank]);
        std::swap(aulMix[iPivot], aulMix[iRank]);
        // Removes the bit from the other rows, so that a pivot used for a lower bit cannot disturb
        // one already settled.
        for (int i = 0; i < 64; i++) {
            if (i != iRank && ((auiRow[i] >> iBit) & 1u)) {
                auiRow[i] ^= auiRow[iRank];
                aulMix[i] ^= aulMix[iRank];
            }
        }
        if ((uiLeft >> iBit) & 1u) {
            uiLeft ^= auiRow[iRank];
            ulChoice ^= aulMix[iRank];
        }
        iRank++;
    }
    // Makes the chosen flips in both blocks at the same place, which keeps the blocks equal.
    for (int i = 0; i < 64; i++) {
        if ((ulChoice >> i) & 1u) {
            forged[uiFirst * kBlock + uiAt + (size_t)(i / 8)] ^= (unsigned char)(1u << (i % 8));
            forged[uiSecond * kBlock + uiAt + (size_t)(i / 8)] ^= (unsigned char)(1u << (i % 8));
        }
    }
    return forged;
}

// Gives each test its own directory with a key pair and a kernel image. gtest builds a new fixture
// object per test, so files are not shared between them.
class StreamSignatureTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Mkpackage(m_dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0)
            << ReadWhole(m_dir.Path("err.txt"));
        /* Blocks 1 and 2 of the package are zero padding inside the kernel. */
        Bytes kernel = RandomBytes(4 * kBlock - UPDATE_DATA_OFFSET + 5000, 3);
        // The kernel starts at UPDATE_DATA_OFFSET in the package, so package offset kBlock is
        // kernel offset kBlock - UPDATE_DATA_OFFSET. The zeros make blocks 1 and 2 equal, which
        // ForgeEqualBlocks needs.
        std::fill(kernel.begin() + (kBlock - UPDATE_DATA_OFFSET), kernel.begin() + (3 * kBlock - UPDATE_DATA_OFFSET),
                  0);
        WriteFile(m_dir.Path("kernel"), kernel);
    }
    std::string Path(const std::string &strName) const { return m_dir.Path(strName); }
    Scratch m_dir;
};

TEST_F(StreamSignatureTest, ForgedEqualBlocksAreRefused)
{
    for (const auto &f : kForms) {
        SCOPED_TRACE(f.usForm);
        ASSERT_EQ(Mkpackage(m_dir, std::string("build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B "
                                               "--kernel kernel --key key.pem") + f.pszOption),
                  0)
            << ReadWhole(Path("err.txt"));
        Bytes pkg = ReadFile(Path("pkg.bin"));
        ASSERT_EQ(RecordOf(pkg).usFormat, f.usForm);
        Checked stGood = DeviceCheck(Path("pkg.bin"), Path("pub.key"), 0);
        EXPECT_EQ(stGood.iCrc, 0);
        EXPECT_EQ(stGood.iSig, 0);

        Bytes forged = ForgeEqualBlocks(pkg, 1, 2);
        ASSERT_NE(forged, pkg);
        WriteFile(Path("forged.bin"), forged);
        /* The forgery is real: the block digest and the CRC both still agree. */
        unsigned char aucOld[32];
        unsigned char aucNew[32];
        ASSERT_EQ(Digest(Path("pkg.bin"), aucOld), 0);
        ASSERT_EQ(Digest(Path("forged.bin"), aucNew), 0);
        ASSERT_EQ(Hex(aucOld, 32), Hex(aucNew, 32));

        for (int bRequire = 0; bRequire <= 1; bRequire++) {
            SCOPED_TRACE(bRequire);
            Checked st = DeviceCheck(Path("forged.bin"), Path("pub.key"), bRequire);
            EXPECT_EQ(st.iCrc, 0);
            EXPECT_EQ(st.iSig, -1);
        }
    }
}

/* inspect names the form and shows the digest the stream signature signs. */
TEST_F(StreamSignatureTest, InspectShowsTheFormAndItsDigest)
{
    const char *const apszShown[] = {"the ordered SHA-256s of 5 blocks of 256 KiB",
                                     "the whole file as one stream (older)"};
    for (size_t i = 0; i < sizeof(kForms) / sizeof(kForms[0]); i++) {
        SCOPED_TRACE(kForms[i].usForm);
        ASSERT_EQ(Mkpackage(m_dir, std::string("build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B "
                                               "--kernel kernel --key key.pem") + kForms[i].pszOption),
                  0);
        ASSERT_EQ(Mkpackage(m_dir, "inspect --pubkey pub.key pkg.bin"), 0) << ReadWhole(Path("out.txt"));
        const std::string strOut = ReadWhole(Path("out.txt"));
        const Bytes pkg = ReadFile(Path("pkg.bin"));
        UPDATE_STREAM_SIG_S stRec = RecordOf(pkg);
        Bytes expect = Signed(kForms[i].usForm, StreamView(pkg, stRec.uiSigOffset, stRec.usSigLen));
        EXPECT_NE(strOut.find(std::string("stream signature form: ") + apszShown[i] + "\n"), std::string::npos)
            << strOut;
        EXPECT_NE(strOut.find("stream digest: " + Hex(expect.data(), 32) + "\n"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("stream signature: matches\n"), std::string::npos) << strOut;
    }
}

/* With -force the CRC is not checked, so blocks moved about, or taken from
 * another package signed with the same key, meet the signatures alone; the
 * block digest cannot see the ones that keep its fold. */
TEST_F(StreamSignatureTest, MovedAndForeignBlocksAreRefused)
{
    WriteFile(Path("other"), RandomBytes(4 * kBlock, 8));
    for (const auto &f : kForms) {
        SCOPED_TRACE(f.usForm);
        const std::string strBuild = std::string("build --inner I --tag T --pub R1022P15 --compat B --key key.pem") +
                                     f.pszOption;
        ASSERT_EQ(Mkpackage(m_dir, strBuild + " -o pkg.bin --kernel kernel"), 0) << ReadWhole(Path("err.txt"));
        ASSERT_EQ(Mkpackage(m_dir, strBuild + " -o other.bin --kernel other"), 0) << ReadWhole(Path("err.txt"));
        const Bytes pkg = ReadFile(Path("pkg.bin"));
        const Bytes other = ReadFile(Path("other.bin"));
        auto Block = [](const Bytes &from, size_t uiBlock) {
            return Bytes(from.begin() + uiBlock * kBlock, from.begin() + (uiBlock + 1) * kBlock);
        };
        auto Put = [](Bytes &to, size_t uiBlock, const Bytes &block) {
            std::copy(block.begin(), block.end(), to.begin() + uiBlock * kBlock);
        };
        /* Blocks 1 and 2 are equal (zero), 3 is not. */
        Bytes swapped = pkg;
        Put(swapped, 1, Block(pkg, 3));
        Put(swapped, 3, Block(pkg, 1));
        Bytes rotated = pkg;
        Put(rotated, 1, Block(pkg, 3));
        Put(rotated, 2, Block(pkg, 1));
        Put(rotated, 3, Block(pkg, 2));
        Bytes foreignPair = pkg;
        Put(foreignPair, 1, Block(other, 3));
        Put(foreignPair, 2, Block(other, 3));
        Bytes foreignOne = pkg;
        Put(foreignOne, 3, Block(other, 3));
        const struct {
            const char *pszName;
            const Bytes *pData;
            bool bFoldBlind;
        } astCases[] = {
            {"two blocks swapped", &swapped, true},
            {"three blocks rotated", &rotated, true},
            {"equal blocks replaced by another package's block", &foreignPair, true},
            {"a block replaced by another package's block", &foreignOne, false},
        };
        EXPECT_EQ(DeviceCheck(Path("pkg.bin"), Path("pub.key"), 0, true).iSig, 0);
        unsigned char aucOld[32];
        ASSERT_EQ(Digest(Path("pkg.bin"), aucOld), 0);
        for (const auto &c : astCases) {
            SCOPED_TRACE(c.pszName);
            ASSERT_NE(*c.pData, pkg);
            WriteFile(Path("p.bin"), *c.pData);
            unsigned char aucNew[32];
            ASSERT_EQ(Digest(Path("p.bin"), aucNew), 0);
            EXPECT_EQ(Hex(aucOld, 32) == Hex(aucNew, 32), c.bFoldBlind);
            EXPECT_EQ(DeviceCheck(Path("p.bin"), Path("pub.key"), 0, true).iSig, -1);
        }
    }
}

/* A package signed the old way carries no stream record. */
TEST_F(StreamSignatureTest, OldPackagesPassUnlessTheSettingRequiresIt)
{
    // The old kind of signature is made with the openssl program, so the test cannot run without
    // it.
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "openssl command line not installed";
    }
    ASSERT_EQ(Mkpackage(m_dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel kernel"), 0);
    unsigned char aucDigest[32];
    ASSERT_EQ(Digest(Path("pkg.bin"), aucDigest), 0);
    WriteFile(Path("digest.bin"), Bytes(aucDigest, aucDigest + 32));
    // Without a digest option pkeyutl signs the 32 bytes as they are, with PKCS#1 padding. They
    // are already the block digest and must not be hashed again.
    ASSERT_EQ(pkgtest::Run("cd '" + m_dir.Dir() + "' && openssl pkeyutl -sign -inkey key.pem -in digest.bin "
                  "-pkeyopt rsa_padding_mode:pkcs1 -out sig.bin 2>err.txt"),
              0)
        << ReadWhole(Path("err.txt"));
    Bytes pkg = ReadFile(Path("pkg.bin"));
    Bytes sig = ReadFile(Path("sig.bin"));
    // The block digest reads the signature block as zeros and the CRC covers only the data region,
    // so putting the signature in afterwards changes neither.
    std::copy(sig.begin(), sig.end(), pkg.begin() + UPDATE_DIGSIG_OFFSET);
    WriteFile(Path("old.bin"), pkg);
    WriteFile(Path("forged.bin"), ForgeEqualBlocks(pkg, 1, 2));

    // With the setting on, a missing record is itself a refusal, even where the block signature
    // matches.
    const struct {
        const char *pszFile;
        int bRequire;
        int iSig;
    } astCases[] = {
        {"old.bin", 0, 0}, {"old.bin", 1, -1}, {"forged.bin", 1, -1},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(std::string(c.pszFile) + (c.bRequire ? " required" : " optional"));
        Checked st = DeviceCheck(Path(c.pszFile), Path("pub.key"), c.bRequire);
        EXPECT_EQ(st.iCrc, 0);
        EXPECT_EQ(st.iSig, c.iSig);
    }
}

/* The record is covered by the block signature, and its signature bytes
 * by themselves. */
TEST_F(StreamSignatureTest, RecordCannotBeRemovedOrAltered)
{
    for (const auto &f : kForms) {
        SCOPED_TRACE(f.usForm);
        ASSERT_EQ(Mkpackage(m_dir, std::string("build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B "
                                               "--kernel kernel --key key.pem") + f.pszOption),
                  0);
        Bytes pkg = ReadFile(Path("pkg.bin"));
        UPDATE_STREAM_SIG_S stRec = RecordOf(pkg);
        ASSERT_EQ(memcmp(stRec.acMagic, UPDATE_STREAM_MAGIC, UPDATE_STREAM_MAGIC_LEN), 0);

        Bytes stripped = pkg;
        std::fill(stripped.begin() + stRec.uiSigOffset, stripped.begin() + UPDATE_DATA_OFFSET, 0);
        Bytes badSig = pkg;
        badSig[stRec.uiSigOffset + 7] ^= 1;
        Bytes badFormat = pkg;
        badFormat[UPDATE_STREAM_RECORD_OFFSET + 8] = 9;
        Bytes otherForm = pkg;
        otherForm[UPDATE_STREAM_RECORD_OFFSET + 8] ^= UPDATE_STREAM_FORMAT_FILE ^ UPDATE_STREAM_FORMAT_BLOCKS;
        const struct {
            const char *pszName;
            const Bytes *pData;
        } astCases[] = {
            {"stripped", &stripped}, {"signature byte", &badSig}, {"format", &badFormat}, {"other form", &otherForm}};
        for (const auto &c : astCases) {
            SCOPED_TRACE(c.pszName);
            WriteFile(Path("p.bin"), *c.pData);
            EXPECT_EQ(DeviceCheck(Path("p.bin"), Path("pub.key"), 0).iSig, -1);
        }
    }
}

TEST(StreamRecord, OnlyAWellFormedRecordCounts)
{
    Bytes head(UPDATE_DATA_OFFSET, 0);
    PutLe32(head, UPDATE_COUNT_OFFSET, 11);
    UPDATE_STREAM_SIG_S stGood;
    memcpy(stGood.acMagic, UPDATE_STREAM_MAGIC, UPDATE_STREAM_MAGIC_LEN);
    stGood.usFormat = UPDATE_STREAM_FORMAT_FILE;
    stGood.usSigLen = 256;
    stGood.uiSigOffset = UPDATE_STREAM_RECORD_OFFSET - 256;
    const uint32_t uiTableEnd = UPDATE_TABLE_OFFSET + 11 * 144;
    const struct {
        const char *pszName;
        uint32_t uiCount;
        uint16_t usFormat;
        uint16_t usLen;
        uint32_t uiOffset;
        bool bMagic;
        int iExpect;
    } astCases[] = {
        {"below the record", 11, 2, 256, UPDATE_STREAM_RECORD_OFFSET - 256, true, 1},
        {"whole-file form", 11, 1, 256, UPDATE_STREAM_RECORD_OFFSET - 256, true, 1},
        {"behind the block signature", 11, 1, 256, UPDATE_DIGSIG_OFFSET + 256, true, 1},
        {"right after the table", 11, 1, 256, uiTableEnd, true, 1},
        {"no magic", 11, 1, 256, UPDATE_STREAM_RECORD_OFFSET - 256, false, 0},
        {"table covers the record", 15, 1, 256, UPDATE_STREAM_RECORD_OFFSET - 256, true, 0},
        {"unknown format", 11, 3, 256, UPDATE_STREAM_RECORD_OFFSET - 256, true, -1},
        {"no format", 11, 0, 256, UPDATE_STREAM_RECORD_OFFSET - 256, true, -1},
        {"empty signature", 11, 1, 0, UPDATE_STREAM_RECORD_OFFSET, true, -1},
        {"longer than a key", 11, 1, 513, UPDATE_STREAM_RECORD_OFFSET - 513, true, -1},
        {"over the table", 11, 1, 256, uiTableEnd - 1, true, -1},
        {"over the record", 11, 1, 256, UPDATE_STREAM_RECORD_OFFSET - 255, true, -1},
        {"across the block's end", 11, 1, 256, UPDATE_DIGSIG_OFFSET + 257, true, -1},
        {"offset wraps", 11, 1, 256, 0xFFFFFF80u, true, -1},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        UPDATE_STREAM_SIG_S st = stGood;
        st.usFormat = c.usFormat;
        st.usSigLen = c.usLen;
        st.uiSigOffset = c.uiOffset;
        if (!c.bMagic) {
            st.acMagic[0] = 'X';
        }
        Bytes h = head;
        PutLe32(h, UPDATE_COUNT_OFFSET, c.uiCount);
        memcpy(&h[UPDATE_STREAM_RECORD_OFFSET], &st, sizeof(st));
        UPDATE_STREAM_SIG_S stOut;
        EXPECT_EQ(UPDATE_FindStreamSig(h.data(), h.size(), &stOut), c.iExpect);
        /* A file that ends before the data region has no record. */
        EXPECT_EQ(UPDATE_FindStreamSig(h.data(), h.size() - 1, &stOut), 0);
    }
}

/* Both forms of the stream digest against the plain computation, for sizes
 * around the block and signature boundaries and a signature below the
 * record or in the signature block's tail, on any number of threads. */
TEST(StreamDigest, BothFormsOnAnyThreadCount)
{
    Scratch dir;
    const size_t auiSizes[] = {0, 1, 2047, 3100, 4096, kBlock, kBlock + 1, kBlock * 7 + 3};
    const struct {
        uint32_t uiHole;
        uint32_t uiLen;
    } astHoles[] = {{3000, 128}, {UPDATE_DIGSIG_OFFSET + 256, 256}};
    for (size_t uiSize : auiSizes) {
        SCOPED_TRACE(uiSize);
        Bytes data = RandomBytes(uiSize, (uint32_t)uiSize + 1);
        WriteFile(dir.Path("p"), data);
        unsigned char aucBlockOne[32];
        ASSERT_EQ(Digest(dir.Path("p"), aucBlockOne, 1), 0);
        uint32_t uiExpectCrc =
            (uiSize > UPDATE_DATA_OFFSET)
                ? UPDATE_CrcCalcBytewise(&data[UPDATE_DATA_OFFSET], uiSize - UPDATE_DATA_OFFSET, 0xFFFFFFFFu)
                : 0xFFFFFFFFu;
        for (const auto &h : astHoles) {
            for (const auto &f : kForms) {
                SCOPED_TRACE(std::to_string(h.uiHole) + " form " + std::to_string(f.usForm));
                Bytes expect = Signed(f.usForm, StreamView(data, h.uiHole, h.uiLen));
                const unsigned int auiThreads[] = {1, 2, 3, 8};
                for (unsigned int uiThreads : auiThreads) {
                    SCOPED_TRACE(uiThreads);
                    int fd = open(dir.Path("p").c_str(), O_RDONLY);
                    ASSERT_GE(fd, 0);
                    uint32_t uiCrc = 0;
                    unsigned char aucDigest[32];
                    unsigned char aucStream[32];
                    UPDATE_SCAN_S stScan = {&uiCrc, aucDigest, aucStream, f.usForm, h.uiHole, h.uiLen};
                    int iRet = UPDATE_ScanPackageStream(fd, &stScan, uiThreads);
                    close(fd);
                    ASSERT_EQ(iRet, 0);
                    EXPECT_EQ(Hex(aucStream, 32), Hex(expect.data(), 32));
                    /* The hole is the stream digest's alone. */
                    EXPECT_EQ(Hex(aucDigest, 32), Hex(aucBlockOne, 32));
                    EXPECT_EQ(uiCrc, uiExpectCrc);
                }
            }
        }
    }
}

TEST(StreamDigest, UnknownFormIsRefused)
{
    Scratch dir;
    WriteFile(dir.Path("p"), RandomBytes(5000, 1));
    int fd = open(dir.Path("p").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char aucStream[32];
    UPDATE_SCAN_S stScan = {nullptr, nullptr, aucStream, 3, 3000, 128};
    EXPECT_EQ(UPDATE_ScanPackageStream(fd, &stScan, 2), -1);
    close(fd);
}

class StreamOpensslTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running.
        if (!HaveOpenssl()) {
            GTEST_SKIP() << "openssl command line not installed";
        }
    }
};

/* openssl checks the stream signature on its own, wherever mkpackage put it:
 * the block-list form over the list of the blocks' SHA-256s, the whole-file
 * form over the file. */
TEST_F(StreamOpensslTest, OpensslVerifiesTheStreamSignature)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(kBlock * 2 + 77, 5));
    ASSERT_EQ(Mkpackage(dir, "keygen --bits 2048 --private key.pem --public pub.key"), 0);
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkey -in key.pem -pubout -out pub.pem 2>err.txt"), 0);
    const struct {
        const char *pszName;
        const char *pszArgs;
        uint32_t uiOffset;
        uint16_t usForm;
    } astCases[] = {
        {"below the record", "--kernel k", UPDATE_STREAM_RECORD_OFFSET - 256, UPDATE_STREAM_FORMAT_BLOCKS},
        {"behind the block signature", "--image 13=k", UPDATE_DIGSIG_OFFSET + 256, UPDATE_STREAM_FORMAT_BLOCKS},
        {"whole file, below the record", "--kernel k --stream-form file", UPDATE_STREAM_RECORD_OFFSET - 256,
         UPDATE_STREAM_FORMAT_FILE},
        {"whole file, behind the block signature", "--image 13=k --stream-form file", UPDATE_DIGSIG_OFFSET + 256,
         UPDATE_STREAM_FORMAT_FILE},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(Mkpackage(dir, std::string("build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --key key.pem ") +
                                     c.pszArgs),
                  0)
            << ReadWhole(dir.Path("err.txt"));
        Bytes pkg = ReadFile(dir.Path("pkg.bin"));
        UPDATE_STREAM_SIG_S stRec = RecordOf(pkg);
        EXPECT_EQ(stRec.uiSigOffset, c.uiOffset);
        EXPECT_EQ(stRec.usFormat, c.usForm);
        ASSERT_EQ(stRec.usSigLen, 256u);
        WriteFile(dir.Path("sig.bin"), Bytes(pkg.begin() + stRec.uiSigOffset,
                                             pkg.begin() + stRec.uiSigOffset + stRec.usSigLen));
        Bytes view = StreamView(pkg, stRec.uiSigOffset, stRec.usSigLen);
        Bytes msg = (c.usForm == UPDATE_STREAM_FORMAT_BLOCKS) ? BlockList(view) : view;
        WriteFile(dir.Path("msg.bin"), msg);
        const std::string strVerify = "cd '" + dir.Dir() +
                                      "' && openssl dgst -sha256 -verify pub.pem -signature sig.bin msg.bin "
                                      ">out.txt 2>&1";
        EXPECT_EQ(pkgtest::Run(strVerify), 0) << ReadWhole(dir.Path("out.txt"));
        msg[msg.size() / 2] ^= 1;
        WriteFile(dir.Path("msg.bin"), msg);
        EXPECT_NE(pkgtest::Run(strVerify), 0);
        /* And the device agrees with the untouched package. */
        Checked st = DeviceCheck(dir.Path("pkg.bin"), dir.Path("pub.key"), 1);
        EXPECT_EQ(st.iCrc, 0);
        EXPECT_EQ(st.iSig, 0);
    }
}

TEST_F(StreamOpensslTest, NoRoomForTheStreamSignatureIsRefused)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(1000, 6));
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl genrsa -out big.pem 4096 2>/dev/null"), 0);
    ASSERT_EQ(Mkpackage(dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0);
    // Image 14 would need a fifteenth entry, which would lie over the record. A 4096-bit key gives
    // signatures of 512 bytes: the block signature then fills its block, and the table of eleven
    // entries leaves too little below the record.
    const struct {
        const char *pszArgs;
        const char *pszMessage;
    } astCases[] = {
        {"--key key.pem --image 14=k", "at most 14 table entries"},
        {"--key big.pem --image 10=k", "no room for the stream signature"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszArgs);
        EXPECT_EQ(Mkpackage(dir, std::string("build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B ") + c.pszArgs),
                  2);
        EXPECT_NE(ReadWhole(dir.Path("err.txt")).find(c.pszMessage), std::string::npos)
            << ReadWhole(dir.Path("err.txt"));
        // A refused build leaves no output file. The check has to come before the last build,
        // which does write pkg.bin.
        EXPECT_FALSE(Exists(dir.Path("pkg.bin")));
    }
    /* A 4096-bit key fits beside a shorter table. */
    EXPECT_EQ(Mkpackage(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --key big.pem --kernel k"), 0)
        << ReadWhole(dir.Path("err.txt"));
}

}  // namespace
