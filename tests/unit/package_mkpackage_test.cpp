#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

#include "package/digest_convention.h"
#include "package/package.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

const std::string kMkpackage = std::string(UNIT_BUILD_DIR) + "/mkpackage";
/* Empty, or the emulator of a cross build (a word list of its own). */
const std::string kEmulator = UNIT_EMULATOR;

int Mk(const Scratch &dir, const std::string &strArgs)
{
    return Mkpackage(dir, strArgs);
}

std::string Slurp(const std::string &strPath)
{
    return ReadWhole(strPath);
}

size_t CountEntries(const std::string &strDir)
{
    size_t n = 0;
    DIR *p = opendir(strDir.c_str());
    if (p == NULL) {
        return 0;
    }
    while (struct dirent *pEnt = readdir(p)) {
        n += (pEnt->d_name[0] != '.') ? 1 : 0;
    }
    closedir(p);
    return n;
}

UPDATE_FILE_S EntryOf(const Bytes &pkg, uint32_t uiIndex)
{
    UPDATE_FILE_S st;
    memcpy(&st, &pkg[UPDATE_TABLE_OFFSET + uiIndex * sizeof(UPDATE_FILE_S)], sizeof(st));
    return st;
}

class MkpackageTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Exists(kMkpackage)) << kMkpackage << " is not built"; }
};

TEST_F(MkpackageTest, BuildLaysOutNamedComponents)
{
    Scratch dir;
    const struct {
        const char *pszOpt;
        uint32_t uiIndex;
        size_t uiSize;
    } astParts[] = {{"--uboot", 0, 10},   {"--config", 2, 20}, {"--kernel", 3, 300000}, {"--program", 4, 5},
                    {"--web", 5, 0},      {"--tool", 8, 7},    {"--custom", 10, 9}};
    std::string strArgs = "build -o pkg.bin --inner IN1 --tag TG --pub R1022P15 --compat 'NVR_A$NVR_B'";
    for (const auto &p : astParts) {
        WriteFile(dir.Path(std::string(p.pszOpt + 2)), RandomBytes(p.uiSize, p.uiIndex));
        strArgs += std::string(" ") + p.pszOpt + " " + (p.pszOpt + 2);
    }
    ASSERT_EQ(Mk(dir, strArgs), 0) << Slurp(dir.Path("err.txt"));
    Bytes pkg = ReadFile(dir.Path("pkg.bin"));
    ASSERT_GE(pkg.size(), 4096u);
    uint32_t uiCount = 0;
    memcpy(&uiCount, &pkg[UPDATE_COUNT_OFFSET], 4);
    EXPECT_EQ(uiCount, 11u);
    uint32_t uiExpectOffset = 4096;
    for (const auto &p : astParts) {
        SCOPED_TRACE(p.pszOpt);
        UPDATE_FILE_S st = EntryOf(pkg, p.uiIndex);
        EXPECT_EQ(st.FileLength, p.uiSize);
        EXPECT_STREQ(st.FileName, p.pszOpt + 2);
        if (p.uiSize > 0) {
            EXPECT_EQ(st.FileOffset, uiExpectOffset);
            Bytes part(pkg.begin() + st.FileOffset, pkg.begin() + st.FileOffset + st.FileLength);
            EXPECT_EQ(part, RandomBytes(p.uiSize, p.uiIndex));
            uiExpectOffset += (uint32_t)p.uiSize;
        }
    }
    EXPECT_EQ(pkg.size(), uiExpectOffset);
    EXPECT_EQ(EntryOf(pkg, 1).FileLength, 0u);
    EXPECT_EQ(std::string((const char *)&pkg[256]), "NVR_A$NVR_B");
    EXPECT_EQ(Bytes(pkg.begin() + 1536, pkg.begin() + 2048), Bytes(512, 0));

    uint32_t uiCrc = UPDATE_CrcCalcBytewise(&pkg[4096], pkg.size() - 4096, 0xFFFFFFFFu);
    EXPECT_EQ(std::string((const char *)&pkg[0]), "IN1$TG$R1022P15$" + std::to_string(uiCrc));
    EXPECT_EQ(UPDATE_CheckCrc(uiCrc, dir.Path("pkg.bin").c_str()), 0);

    ASSERT_EQ(Mk(dir, "inspect pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
    std::string strOut = Slurp(dir.Path("out.txt"));
    EXPECT_NE(strOut.find("public version: R1022P15"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("compatible boards: NVR_A NVR_B"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("(matches)"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("    3  kernel"), std::string::npos) << strOut;

    pkg[5000] ^= 1;
    WriteFile(dir.Path("bad.bin"), pkg);
    EXPECT_EQ(Mk(dir, "inspect bad.bin"), 1);
    EXPECT_NE(Slurp(dir.Path("out.txt")).find("MISMATCH"), std::string::npos);
}

TEST_F(MkpackageTest, LongTablePushesDataBack)
{
    Scratch dir;
    WriteFile(dir.Path("a"), RandomBytes(100, 1));
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag '' --pub P --compat B --image 20=a"), 0)
        << Slurp(dir.Path("err.txt"));
    Bytes pkg = ReadFile(dir.Path("pkg.bin"));
    uint32_t uiCount = 0;
    memcpy(&uiCount, &pkg[UPDATE_COUNT_OFFSET], 4);
    EXPECT_EQ(uiCount, 21u);
    EXPECT_EQ(EntryOf(pkg, 20).FileOffset, 2052u + 21u * 144u);
    EXPECT_EQ(pkg.size(), 2052u + 21u * 144u + 100u);
    EXPECT_EQ(Mk(dir, "inspect pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
}

TEST_F(MkpackageTest, SignsAndInspectChecksSignature)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(700000, 5));
    ASSERT_EQ(Mk(dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0) << Slurp(dir.Path("err.txt"));
    ASSERT_EQ(Mk(dir, "keygen --bits 1024 --private other.pem --public other.key"), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.Path("key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k --key key.pem"), 0)
        << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
    EXPECT_NE(Slurp(dir.Path("out.txt")).find("\nsignature: matches"), std::string::npos);
    EXPECT_NE(Slurp(dir.Path("out.txt")).find("\nstream signature: matches"), std::string::npos);
    EXPECT_EQ(Mk(dir, "inspect --pubkey other.key pkg.bin"), 1);
    EXPECT_NE(Slurp(dir.Path("out.txt")).find("signature: MISMATCH"), std::string::npos);

    /* The device's own reader and check accept it. */
    char szHead[256];
    char szCompat[1280];
    unsigned char aucCarried[32] = {0};
    ASSERT_EQ(UPDATE_ReadImageHead(dir.Path("pkg.bin").c_str(), dir.Path("pub.key").c_str(), szHead, szCompat,
                                   aucCarried),
              0);
    int iCrcRet = 0;
    int iSigRet = 0;
    UPDATE_CheckPackageKey(dir.Path("pkg.bin").c_str(), dir.Path("pub.key").c_str(), 1, nullptr, aucCarried,
                           &iCrcRet, &iSigRet);
    EXPECT_EQ(iSigRet, 0);
}

TEST_F(MkpackageTest, RefusesBadInputWithoutOutput)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(1000, 1));
    const std::string strBase = "build -o pkg.bin --tag T --compat B ";
    const std::string strInner128(128, 'i');
    const std::string strPub128(128, 'p');
    const struct {
        const char *pszName;
        std::string strArgs;
        const char *pszMessage;
    } astCases[] = {
        {"head over 255", "build -o pkg.bin --inner " + strInner128 + " --tag " + std::string(32, 't') + " --pub " +
                              strPub128 + " --compat B --kernel k",
         "head text"},
        {"compat over 1279", "build -o pkg.bin --inner I --tag T --pub P --compat " + std::string(1280, 'c') +
                                 " --kernel k",
         "compatibility list"},
        {"missing file", strBase + "--inner I --pub P --kernel absent", "absent"},
        {"index twice", strBase + "--inner I --pub P --kernel k --image 3=k", "given twice"},
        {"dollar in field", strBase + "--inner 'I$J' --pub P --kernel k", "'$'"},
        {"bad index", strBase + "--inner I --pub P --image x=k", "INDEX=FILE"},
        {"no images", strBase + "--inner I --pub P", "at least one image"},
        {"empty board name", "build -o pkg.bin --inner I --tag T --pub P --compat 'A$$B' --kernel k", "empty board name"},
        {"trailing dollar", "build -o pkg.bin --inner I --tag T --pub P --compat 'A$' --kernel k", "empty board name"},
        {"empty list", "build -o pkg.bin --inner I --tag T --pub P --compat '' --kernel k", "empty board name"},
        {"unreadable key", strBase + "--inner I --pub P --kernel k --key k", "private key"},
    };
    size_t uiBefore = CountEntries(dir.Dir());
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_NE(Mk(dir, c.strArgs), 0);
        EXPECT_NE(Slurp(dir.Path("err.txt")).find(c.pszMessage), std::string::npos) << Slurp(dir.Path("err.txt"));
        EXPECT_FALSE(Exists(dir.Path("pkg.bin")));
        EXPECT_EQ(CountEntries(dir.Dir()), uiBefore + 2); /* only out.txt and err.txt */
    }
    EXPECT_NE(Mk(dir, "keygen --bits 8192 --private big.pem --public big.key"), 0);
    EXPECT_FALSE(Exists(dir.Path("big.pem")));
    EXPECT_FALSE(Exists(dir.Path("big.key")));
}

TEST_F(MkpackageTest, RefusesKeyOver4096Bits)
{
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "openssl command line not installed";
    }
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(1000, 1));
    ASSERT_EQ(pkgtest::Run("openssl genrsa -out '" + dir.Path("big.pem") + "' 4104 2>/dev/null"), 0);
    EXPECT_NE(Mk(dir, "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k --key big.pem"), 0);
    EXPECT_NE(Slurp(dir.Path("err.txt")).find("4104-bit"), std::string::npos) << Slurp(dir.Path("err.txt"));
    EXPECT_FALSE(Exists(dir.Path("pkg.bin")));
}

TEST_F(MkpackageTest, HelpAndVersionOnStandardOutput)
{
    Scratch dir;
    const struct {
        const char *pszArgs;
        int iExit;
        const char *pszOut;
        const char *pszErr;
    } astCases[] = {
        {"--help", 0, "usage: mkpackage COMMAND", ""},
        {"-h", 0, "usage: mkpackage COMMAND", ""},
        {"keygen --help", 0, "usage: mkpackage keygen", ""},
        {"build --bits 3 --help", 0, "usage: mkpackage build", ""},
        {"inspect -h", 0, "usage: mkpackage inspect", ""},
        {"--version", 0, "mkpackage v", ""},
        {"", 2, "", "usage: mkpackage COMMAND"},
        {"frobnicate", 2, "", "mkpackage: unknown command frobnicate\nTry 'mkpackage --help'."},
        {"build --bogus x", 2, "", "Try 'mkpackage build --help'."},
        {"keygen --bits", 2, "", "--bits needs a value"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszArgs);
        EXPECT_EQ(Mk(dir, c.pszArgs), c.iExit);
        std::string strOut = Slurp(dir.Path("out.txt"));
        std::string strErr = Slurp(dir.Path("err.txt"));
        if (c.pszOut[0] == '\0') {
            EXPECT_EQ(strOut, "");
        } else {
            EXPECT_EQ(strOut.find(c.pszOut), 0u) << strOut;
        }
        if (c.pszErr[0] == '\0') {
            EXPECT_EQ(strErr, "");
        } else {
            EXPECT_NE(strErr.find(c.pszErr), std::string::npos) << strErr;
        }
    }
}

TEST_F(MkpackageTest, KeygenKeepsExistingKeysWithoutForce)
{
    Scratch dir;
    ASSERT_EQ(Mk(dir, "keygen --bits 512 --private key.pem --public pub.key"), 0) << Slurp(dir.Path("err.txt"));
    std::string strKey = Slurp(dir.Path("key.pem"));
    std::string strPub = Slurp(dir.Path("pub.key"));
    WriteText(dir.Path("only.pub"), "kept");
    const char *const apszArgs[] = {"keygen --bits 512 --private key.pem --public pub.key",
                                    "keygen --bits 512 --private new.pem --public only.pub"};
    for (const char *pszArgs : apszArgs) {
        SCOPED_TRACE(pszArgs);
        EXPECT_EQ(Mk(dir, pszArgs), 2);
        EXPECT_NE(Slurp(dir.Path("err.txt")).find("exists; give --force to replace it"), std::string::npos)
            << Slurp(dir.Path("err.txt"));
    }
    EXPECT_EQ(Slurp(dir.Path("key.pem")), strKey);
    EXPECT_EQ(Slurp(dir.Path("pub.key")), strPub);
    EXPECT_EQ(Slurp(dir.Path("only.pub")), "kept");
    EXPECT_FALSE(Exists(dir.Path("new.pem")));
    ASSERT_EQ(Mk(dir, "keygen --force --bits 512 --private key.pem --public pub.key"), 0);
    EXPECT_NE(Slurp(dir.Path("key.pem")), strKey);
    EXPECT_NE(Slurp(dir.Path("pub.key")), strPub);
}

TEST_F(MkpackageTest, LibraryErrorsAreInWords)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(100, 1));
    WriteText(dir.Path("bad.pem"), "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
    EXPECT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k --key bad.pem"), 2);
    std::string strErr = Slurp(dir.Path("err.txt"));
    EXPECT_NE(strErr.find("mkpackage: cannot read private key bad.pem: PK - "), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("-0x"), std::string::npos) << strErr;
    EXPECT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k --key absent.pem"), 2);
    EXPECT_NE(Slurp(dir.Path("err.txt")).find("cannot read private key absent.pem: No such file or directory"),
              std::string::npos)
        << Slurp(dir.Path("err.txt"));
}

/* Texts a package brings are shown escaped, and the shared code's messages
 * go to standard error behind the tool's name, never into the report. */
TEST_F(MkpackageTest, InspectEscapesPackageTextsAndKeepsStreamsApart)
{
    Scratch dir;
    ASSERT_EQ(Mk(dir, "keygen --bits 512 --private key.pem --public pub.key"), 0);
    Bytes pkg = MakePackage("I\x1b[2J$T\n$P\r$1", "A\x07$B\\C", {{3, RandomBytes(100, 3)}}, 4);
    const char szName[] = "evil\x1b]0;x\x07";
    memcpy(&pkg[UPDATE_TABLE_OFFSET + 3 * sizeof(UPDATE_FILE_S)], szName, sizeof(szName));
    WriteFile(dir.Path("p.bin"), pkg);
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key p.bin"), 1);
    std::string strOut = Slurp(dir.Path("out.txt"));
    std::string strErr = Slurp(dir.Path("err.txt"));
    for (char c : strOut) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte " << (int)(unsigned char)c;
    }
    const char *const apszShown[] = {"inner version: I\\x1b[2J", "tag: T\\x0a", "public version: P\\x0d",
                                     "compatible boards: A\\x07 B\\\\C", "evil\\x1b]0;x\\x07"};
    for (const char *psz : apszShown) {
        EXPECT_NE(strOut.find(psz), std::string::npos) << psz << "\n" << strOut;
    }
    EXPECT_EQ(strOut.find("Decrypt"), std::string::npos) << strOut;
    EXPECT_NE(strErr.find("mkpackage: Decrypt sha256 data failed!\n"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("mkpackage: sub image count 4\n"), std::string::npos) << strErr;
}

/* A stored zip archive, written the way zip tools lay it out. */
Bytes MakeZip(const std::vector<std::pair<std::string, Bytes>> &entries)
{
    Bytes zip;
    Bytes dir;
    auto put16 = [](Bytes &b, uint32_t v) {
        b.push_back((unsigned char)v);
        b.push_back((unsigned char)(v >> 8));
    };
    auto put32 = [&](Bytes &b, uint32_t v) {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    };
    for (const auto &e : entries) {
        uint32_t uiLocal = (uint32_t)zip.size();
        uint32_t uiCrc = 0; /* not read by the lister */
        put32(zip, 0x04034b50u);
        put16(zip, 10); put16(zip, 0); put16(zip, 0); put16(zip, 0); put16(zip, 0);
        put32(zip, uiCrc); put32(zip, (uint32_t)e.second.size()); put32(zip, (uint32_t)e.second.size());
        put16(zip, (uint32_t)e.first.size()); put16(zip, 0);
        zip.insert(zip.end(), e.first.begin(), e.first.end());
        zip.insert(zip.end(), e.second.begin(), e.second.end());
        put32(dir, 0x02014b50u);
        put16(dir, 20); put16(dir, 10); put16(dir, 0); put16(dir, 0); put16(dir, 0); put16(dir, 0);
        put32(dir, uiCrc); put32(dir, (uint32_t)e.second.size()); put32(dir, (uint32_t)e.second.size());
        put16(dir, (uint32_t)e.first.size()); put16(dir, 0); put16(dir, 0); put16(dir, 0); put16(dir, 0);
        put32(dir, 0); put32(dir, uiLocal);
        dir.insert(dir.end(), e.first.begin(), e.first.end());
    }
    uint32_t uiDirOffset = (uint32_t)zip.size();
    zip.insert(zip.end(), dir.begin(), dir.end());
    put32(zip, 0x06054b50u);
    put16(zip, 0); put16(zip, 0); put16(zip, (uint32_t)entries.size()); put16(zip, (uint32_t)entries.size());
    put32(zip, (uint32_t)dir.size()); put32(zip, uiDirOffset); put16(zip, 0);
    return zip;
}

TEST_F(MkpackageTest, InspectListsTheCustomisationArchive)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(100, 1));
    Bytes zip = MakeZip({{"oem/", {}}, {"oem/manuinfo.txt", Bytes(5, 'm')}, {"oem/\x1blogo", Bytes(70000, 1)}});
    Bytes cut(zip.begin(), zip.end() - 30);
    Bytes damaged = zip;
    damaged[damaged.size() - 3] ^= 0x40; /* directory offset, high byte */
    WriteFile(dir.Path("good.zip"), zip);
    WriteFile(dir.Path("cut.zip"), cut);
    WriteFile(dir.Path("damaged.zip"), damaged);
    const struct {
        const char *pszCustom;
        std::vector<std::string> vecShown;
    } astCases[] = {
        {"good.zip", {"customisation archive: 3 entries\n", "           0  oem/\n", "           5  oem/manuinfo.txt\n",
                      "       70000  oem/\\x1blogo\n"}},
        {"cut.zip", {"customisation archive: UNREADABLE (no zip end record)"}},
        {"damaged.zip", {"customisation archive: UNREADABLE (central directory outside the archive)"}},
        {"", {"customisation archive: none"}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszCustom);
        std::string strArgs = "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k";
        if (c.pszCustom[0] != '\0') {
            strArgs += std::string(" --custom ") + c.pszCustom;
        }
        ASSERT_EQ(Mk(dir, strArgs), 0) << Slurp(dir.Path("err.txt"));
        EXPECT_EQ(Mk(dir, "inspect pkg.bin"), 0);
        std::string strOut = Slurp(dir.Path("out.txt"));
        for (const std::string &strShown : c.vecShown) {
            EXPECT_NE(strOut.find(strShown), std::string::npos) << strShown << "\n" << strOut;
        }
    }
}

/* Cross-checks against an implementation that is not ours. */
class OpensslCrossTest : public MkpackageTest {
protected:
    void SetUp() override
    {
        MkpackageTest::SetUp();
        if (!HaveOpenssl()) {
            GTEST_SKIP() << "openssl command line not installed";
        }
    }
};

TEST_F(OpensslCrossTest, MkpackageSignatureRecoversWithOpenssl)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(600000, 7));
    ASSERT_EQ(Mk(dir, "keygen --bits 2048 --private key.pem --public pub.key"), 0) << Slurp(dir.Path("err.txt"));
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k --key key.pem"), 0)
        << Slurp(dir.Path("err.txt"));
    Bytes pkg = ReadFile(dir.Path("pkg.bin"));
    WriteFile(dir.Path("sig.bin"), Bytes(pkg.begin() + 1536, pkg.begin() + 1536 + 256));
    EXPECT_EQ(Bytes(pkg.begin() + 1536 + 256, pkg.begin() + 2048), Bytes(256, 0));
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkeyutl -verifyrecover -inkey key.pem -in sig.bin "
                  "-pkeyopt rsa_padding_mode:pkcs1 -out rec.bin 2>err.txt"),
              0)
        << Slurp(dir.Path("err.txt"));
    unsigned char aucDigest[32];
    ASSERT_EQ(Digest(dir.Path("pkg.bin"), aucDigest), 0);
    Bytes rec = ReadFile(dir.Path("rec.bin"));
    EXPECT_EQ(Hex(rec.data(), rec.size()), Hex(aucDigest, 32));
}

TEST_F(OpensslCrossTest, OpensslSignatureAcceptedByDevice)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(500000, 8));
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl genrsa -out key.pem 2048 2>/dev/null && "
                  "{ openssl rsa -in key.pem -noout -modulus && echo 010001; } > pub.key"),
              0);
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub P --compat B --kernel k"), 0)
        << Slurp(dir.Path("err.txt"));
    ASSERT_EQ(Mk(dir, "inspect pkg.bin"), 0);
    std::string strOut = Slurp(dir.Path("out.txt"));
    size_t uiPos = strOut.find("digest: ");
    ASSERT_NE(uiPos, std::string::npos) << strOut;
    std::string strHex = strOut.substr(uiPos + 8, 64);
    Bytes digest;
    for (size_t i = 0; i < 64; i += 2) {
        digest.push_back((unsigned char)strtoul(strHex.substr(i, 2).c_str(), NULL, 16));
    }
    WriteFile(dir.Path("digest.bin"), digest);
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkeyutl -sign -inkey key.pem -in digest.bin "
                  "-pkeyopt rsa_padding_mode:pkcs1 -out sig.bin 2>err.txt"),
              0)
        << Slurp(dir.Path("err.txt"));
    Bytes sig = ReadFile(dir.Path("sig.bin"));
    ASSERT_EQ(sig.size(), 256u);
    Bytes pkg = ReadFile(dir.Path("pkg.bin"));
    std::copy(sig.begin(), sig.end(), pkg.begin() + 1536);
    WriteFile(dir.Path("pkg.bin"), pkg);

    unsigned char aucBlock[512] = {0};
    memcpy(aucBlock, sig.data(), sig.size());
    unsigned char aucCarried[32] = {0};
    ASSERT_EQ(UPDATE_RsaDecryptKey(dir.Path("pub.key").c_str(), aucBlock, aucCarried), 0);
    EXPECT_EQ(Hex(aucCarried, 32), strHex);
    EXPECT_EQ(UPDATE_CheckDigSig(dir.Path("pkg.bin").c_str(), aucCarried), 0);
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
}

TEST_F(OpensslCrossTest, BlockDigestMatchesOpensslSha256)
{
    Scratch dir;
    const size_t uiBlock = UPDATE_BLOCK_SIZE;
    Bytes pkg = RandomBytes(uiBlock * 3 + 12345, 9);
    WriteFile(dir.Path("p"), pkg);
    Bytes masked = pkg;
    std::fill(masked.begin() + 1536, masked.begin() + 2048, 0);
    unsigned char aucExpect[32];
    memset(aucExpect, UPDATE_DIGEST_INIT_BYTE, sizeof(aucExpect));
    for (size_t uiOff = 0; uiOff < masked.size(); uiOff += uiBlock) {
        size_t uiLen = std::min(uiBlock, masked.size() - uiOff);
        WriteFile(dir.Path("block"), Bytes(masked.begin() + uiOff, masked.begin() + uiOff + uiLen));
        ASSERT_EQ(pkgtest::Run("openssl dgst -sha256 -binary '" + dir.Path("block") + "' > '" + dir.Path("h") + "'"), 0);
        Bytes h = ReadFile(dir.Path("h"));
        ASSERT_EQ(h.size(), 32u);
        for (int i = 0; i < 32; i++) {
            aucExpect[i] ^= (unsigned char)(h[i] + UPDATE_DIGEST_ADDEND);
        }
    }
    unsigned char aucOurs[32];
    ASSERT_EQ(Digest(dir.Path("p"), aucOurs), 0);
    EXPECT_EQ(Hex(aucOurs, 32), Hex(aucExpect, 32));
}

}  // namespace
