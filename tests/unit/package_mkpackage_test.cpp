#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

#include "package/digest_convention.h"
#include "package/package.h"
#include "package/package_sha256.h"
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
    /* The archive must be one devices unpack. */
    auto Content = [](uint32_t uiIndex, size_t uiSize) {
        return (uiIndex == 10) ? MakeZip({{"oem/cfginfo.txt", RandomBytes(uiSize, uiIndex)}})
                               : RandomBytes(uiSize, uiIndex);
    };
    std::string strArgs = "build -o pkg.bin --inner IN1 --tag TG --pub R1022P15 --compat 'NVR_A$NVR_B'";
    for (const auto &p : astParts) {
        WriteFile(dir.Path(std::string(p.pszOpt + 2)), Content(p.uiIndex, p.uiSize));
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
        Bytes content = Content(p.uiIndex, p.uiSize);
        EXPECT_EQ(st.FileLength, content.size());
        EXPECT_STREQ(st.FileName, p.pszOpt + 2);
        if (!content.empty()) {
            EXPECT_EQ(st.FileOffset, uiExpectOffset);
            Bytes part(pkg.begin() + st.FileOffset, pkg.begin() + st.FileOffset + st.FileLength);
            EXPECT_EQ(part, content);
            uiExpectOffset += (uint32_t)content.size();
        }
    }
    EXPECT_EQ(pkg.size(), uiExpectOffset);
    EXPECT_EQ(EntryOf(pkg, 1).FileLength, 0u);
    EXPECT_EQ(std::string((const char *)&pkg[256]), "NVR_A$NVR_B");
    EXPECT_EQ(Bytes(pkg.begin() + 1536, pkg.begin() + 2048), Bytes(512, 0));

    uint32_t uiCrc = UPDATE_CrcCalcBytewise(&pkg[4096], pkg.size() - 4096, 0xFFFFFFFFu);
    EXPECT_EQ(std::string((const char *)&pkg[0]), "IN1$TG$R1022P15$" + std::to_string(uiCrc));
    EXPECT_EQ(pkgtest::CheckCrc(uiCrc, dir.Path("pkg.bin").c_str()), 0);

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
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag '' --pub R1022P15 --compat B --image 20=a"), 0)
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
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k --key key.pem"), 0)
        << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
    EXPECT_NE(Slurp(dir.Path("out.txt")).find("\nblock signature: matches"), std::string::npos);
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
    pkgtest::CheckPackageKey(dir.Path("pkg.bin").c_str(), dir.Path("pub.key").c_str(), 1, nullptr, aucCarried,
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
        {"compat over 1279", "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat " + std::string(1280, 'c') +
                                 " --kernel k",
         "compatibility list"},
        {"missing file", strBase + "--inner I --pub R1022P15 --kernel absent", "absent"},
        {"index twice", strBase + "--inner I --pub R1022P15 --kernel k --image 3=k", "given twice"},
        {"dollar in field", strBase + "--inner 'I$J' --pub R1022P15 --kernel k", "'$'"},
        {"bad index", strBase + "--inner I --pub R1022P15 --image x=k", "INDEX=FILE"},
        {"no images", strBase + "--inner I --pub R1022P15", "at least one image"},
        {"empty board name", "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat 'A$$B' --kernel k", "empty board name"},
        {"trailing dollar", "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat 'A$' --kernel k", "empty board name"},
        {"empty list", "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat '' --kernel k", "empty board name"},
        {"unreadable key", strBase + "--inner I --pub R1022P15 --kernel k --key k", "private key"},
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
    EXPECT_NE(Mk(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k --key big.pem"), 0);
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
    EXPECT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k --key bad.pem"), 2);
    std::string strErr = Slurp(dir.Path("err.txt"));
    EXPECT_NE(strErr.find("mkpackage: cannot read private key bad.pem: PK - "), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("-0x"), std::string::npos) << strErr;
    EXPECT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k --key absent.pem"), 2);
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
    /* a block that is not empty, so the key is tried and the shared code speaks */
    std::fill(pkg.begin() + UPDATE_DIGSIG_OFFSET, pkg.begin() + UPDATE_DIGSIG_OFFSET + 64, 0x5A);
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
    EXPECT_EQ(strErr.find("sub image count"), std::string::npos) << strErr;
}

std::string LineValue(const std::string &strOut, const std::string &strLabel);

std::string Sha256Of(const std::string &strPath)
{
    std::string str = ReadWhole(strPath);
    unsigned char aucHash[32];
    UPDATE_Sha256(reinterpret_cast<const unsigned char *>(str.data()), str.size(), aucHash);
    return Hex(aucHash, sizeof(aucHash));
}

std::string Written(const Scratch &dir, const char *pszName, const char *pszKind)
{
    std::string strSize = std::to_string(ReadWhole(dir.Path(pszName)).size()) + " bytes";
    if (std::string(pszKind) == "private key") {
        return std::string(pszName) + " (private key, " + strSize + ")";
    }
    return std::string(pszName) + " (" + (pszKind[0] != '\0' ? std::string(pszKind) + ", " : "") + strSize +
           ", sha256 " + Sha256Of(dir.Path(pszName)) + ")";
}

/* Each command that writes a file says so in one line on standard output:
 * the file, its size and SHA-256 (the private key's size alone). */
TEST_F(MkpackageTest, WhatIsWrittenIsNamedWithSizeAndSha256)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(5000, 2));
    ASSERT_EQ(Mk(dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0) << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Slurp(dir.Path("out.txt")), "wrote " + Written(dir, "key.pem", "private key") + " and " +
                                              Written(dir, "pub.key", "public key") + "\n");
    ASSERT_EQ(Mk(dir, "pubkey --private key.pem --public again.key"), 0) << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Slurp(dir.Path("out.txt")), "wrote " + Written(dir, "again.key", "public key") + "\n");
    EXPECT_EQ(Sha256Of(dir.Path("again.key")), Sha256Of(dir.Path("pub.key")));
    for (const char *pszKey : {"", " --key key.pem"}) {
        SCOPED_TRACE(pszKey);
        ASSERT_EQ(Mk(dir, std::string("build -o pkg.bin --inner I --pub R1022P15 --compat B --kernel k") + pszKey),
                  0)
            << Slurp(dir.Path("err.txt"));
        EXPECT_EQ(Slurp(dir.Path("out.txt")), "wrote " + Written(dir, "pkg.bin", "") + "\n");
        EXPECT_EQ(Slurp(dir.Path("err.txt")), "");
    }
}

/* The public key file where the private PEM belongs is named as such, for
 * build and pubkey alike, and nothing is written. */
TEST_F(MkpackageTest, PublicKeyInPlaceOfThePrivateOneIsNamed)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(100, 1));
    ASSERT_EQ(Mk(dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0) << Slurp(dir.Path("err.txt"));
    std::vector<const char *> vecKeys = {"pub.key"};
    if (HaveOpenssl()) {
        ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkey -in key.pem -pubout -out pub.pem 2>/dev/null"),
                  0);
        vecKeys.push_back("pub.pem");
    }
    for (const char *pszKey : vecKeys) {
        for (const std::string &strArgs :
             {"build -o pkg.bin --inner I --pub R1022P15 --compat B --kernel k --key " + std::string(pszKey),
              "pubkey --public new.key --private " + std::string(pszKey)}) {
            SCOPED_TRACE(strArgs);
            EXPECT_EQ(Mk(dir, strArgs), 2);
            EXPECT_EQ(Slurp(dir.Path("err.txt")),
                      std::string("mkpackage: ") + pszKey +
                          " is a public key (as keygen --public writes it for the recorder's /.pub_key); signing "
                          "needs the private key PEM, the file keygen wrote with --private\n");
            EXPECT_FALSE(Exists(dir.Path("pkg.bin")));
            EXPECT_FALSE(Exists(dir.Path("new.key")));
        }
    }
    /* a file of hexadecimal lines that is no key of the recorder's form stays a bad key */
    WriteText(dir.Path("three.txt"), "AB\nCD\nEF\n");
    EXPECT_EQ(Mk(dir, "build -o pkg.bin --inner I --pub R1022P15 --compat B --kernel k --key three.txt"), 2);
    EXPECT_NE(Slurp(dir.Path("err.txt")).find("cannot read private key three.txt: "), std::string::npos)
        << Slurp(dir.Path("err.txt"));
}

/* An unsigned package checked against a key: said plainly on standard error,
 * no library codes; the table shows the entries in use and names the empty
 * ones by index. */
TEST_F(MkpackageTest, InspectOfAnUnsignedPackageSaysSoAndShowsTheTableInUse)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(3000, 4));
    WriteFile(dir.Path("z.zip"), MakeZip({{"oem/cfginfo.txt", Bytes(4, 'c')}}));
    ASSERT_EQ(Mk(dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0);
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --pub R1022P15 --compat B --kernel k --program k --custom z.zip"),
              0)
        << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key pkg.bin"), 1);
    std::string strOut = Slurp(dir.Path("out.txt"));
    EXPECT_EQ(Slurp(dir.Path("err.txt")), "mkpackage: pkg.bin is unsigned (its signature block is empty): a recorder "
                                          "holding a public key refuses it\n");
    EXPECT_EQ(LineValue(strOut, "signature: "), "unsigned") << strOut;
    EXPECT_EQ(strOut.find("signed digest"), std::string::npos) << strOut;
    std::string strTable = strOut.substr(strOut.find("table: "));
    strTable = strTable.substr(0, strTable.find("crc: "));
    EXPECT_EQ(strTable.substr(0, strTable.find('\n') + 1), "table: 11 entries, 8 empty (0-2, 5-9)\n") << strOut;
    EXPECT_EQ(std::count(strTable.begin(), strTable.end(), '\n'), 5) << strTable; /* title, heading, 3 rows */
    for (const char *pszRow : {"\n    3  k ", "\n    4  k ", "\n   10  z.zip "}) {
        EXPECT_NE(strTable.find(pszRow), std::string::npos) << pszRow << strTable;
    }
    /* without a key nothing is said on standard error */
    EXPECT_EQ(Mk(dir, "inspect pkg.bin"), 0);
    EXPECT_EQ(Slurp(dir.Path("err.txt")), "");
    EXPECT_EQ(Slurp(dir.Path("out.txt")).find("table: 11 entries, 8 empty (0-2, 5-9)\n"), strOut.find("table: "));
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
    Bytes padded = zip;
    padded.resize(zip.size() + 1000, 0);
    WriteFile(dir.Path("padded.zip"), padded);
    const struct {
        const char *pszCustom;
        std::vector<std::string> vecShown;
    } astCases[] = {
        {"good.zip", {"customisation archive: 3 entries\n", "           0  oem/\n", "           5  oem/manuinfo.txt\n",
                      "       70000  oem/\\x1blogo\n"}},
        {"padded.zip", {"customisation archive: 3 entries\n", "           5  oem/manuinfo.txt\n"}},
        {"cut.zip", {"customisation archive: UNREADABLE (no zip end record)"}},
        {"damaged.zip", {"customisation archive: UNREADABLE (central directory outside the archive)"}},
        {"", {"customisation archive: none"}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszCustom);
        std::string strArgs = "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k";
        if (c.pszCustom[0] != '\0') {
            strArgs += std::string(" --image 10=") + c.pszCustom;
        }
        ASSERT_EQ(Mk(dir, strArgs), 0) << Slurp(dir.Path("err.txt"));
        EXPECT_EQ(Mk(dir, "inspect pkg.bin"), 0);
        std::string strOut = Slurp(dir.Path("out.txt"));
        for (const std::string &strShown : c.vecShown) {
            EXPECT_NE(strOut.find(strShown), std::string::npos) << strShown << "\n" << strOut;
        }
    }
}

/* What the board would refuse is refused when the package is built. */
TEST_F(MkpackageTest, RefusesWhatTheBoardWouldRefuse)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(1000, 1));
    WriteFile(dir.Path("big"), Bytes(0xC00000 + 1, 0xAB)); /* the kernel partition plus one byte */
    WriteText(dir.Path("notzip"), "not a zip archive\n");
    WriteFile(dir.Path("escape.zip"), MakeZip({{"oem/", {}}, {"../etc/passwd", Bytes(3, 'x')}}));
    const std::string strBase = "build -o pkg.bin --inner I --compat B ";
    const struct {
        const char *pszName;
        std::string strArgs;
        const char *pszMessage;
    } astCases[] = {
        {"dotted version", strBase + "--pub 1.2.3 --kernel k", "--pub '1.2.3' is not a version devices can compare"},
        {"no leading letter", strBase + "--pub X1022P15 --kernel k", "is not a version devices can compare"},
        {"after P segment", strBase + "--pub R1022P15Q --kernel k", "is not a version devices can compare"},
        {"empty version", strBase + "--pub '' --kernel k", "--pub '' is not a version"},
        {"custom not a zip", strBase + "--pub B1022P15 --custom notzip",
         "--custom notzip is not an archive devices unpack: no zip end record"},
        {"custom escapes", strBase + "--pub B1022P15 --custom escape.zip",
         "--custom escape.zip is not an archive devices unpack: "},
        {"kernel too big", strBase + "--pub B1022P15 --board 8 --kernel big",
         "mkpackage: image of 12582913 bytes does not fit /dev/mtd4 (12582912 bytes), nothing erased.\n"
         "mkpackage: board variant 8 would refuse this package, nothing stored\n"},
        {"unknown variant", strBase + "--pub B1022P15 --board 14 --kernel k", "--board wants a board variant"},
        {"variant not a number", strBase + "--pub B1022P15 --board nvr --kernel k", "--board wants a board variant"},
        {"no public version", "build -o pkg.bin --inner I --compat B --kernel k", "build needs -o, --inner, --pub"},
    };
    size_t uiBefore = CountEntries(dir.Dir());
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Mk(dir, c.strArgs), 2);
        EXPECT_NE(Slurp(dir.Path("err.txt")).find(c.pszMessage), std::string::npos) << Slurp(dir.Path("err.txt"));
        EXPECT_FALSE(Exists(dir.Path("pkg.bin")));
        EXPECT_EQ(CountEntries(dir.Dir()), uiBefore + 2); /* only out.txt and err.txt */
    }
    /* The same kernel fits without a board, and the archive by the unchecked index. */
    EXPECT_EQ(Mk(dir, strBase + "--pub B1022P15 --kernel big --image 10=notzip"), 0) << Slurp(dir.Path("err.txt"));
}

/* Builds that succeed, with what the board would make of them said. */
TEST_F(MkpackageTest, WarnsWhatTheBoardWouldMiss)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(1000, 1));
    const std::string strBase = "build -o pkg.bin --inner I --compat B ";
    const struct {
        const char *pszName;
        std::string strArgs;
        std::vector<std::string> vecWarnings;
        std::vector<std::string> vecAbsent;
    } astCases[] = {
        {"test version", strBase + "--pub 1.2.3T --kernel k",
         {"warning: devices install a public version ending in T over any version"}, {}},
        {"kernel only", strBase + "--pub B1022P15 --board 8 --kernel k",
         {"warning: the package has no program image, which 'all' installs on board variant 8 (partition \"program\", /dev/mtd5)",
          "warning: the package has no web resources image, which 'all' installs on board variant 8 (partition \"ActiveX\", /dev/mtd6)"},
         {"no kernel image"}},
        {"no web partition", strBase + "--pub B1022P15 --board 1 --kernel k --program k --web k",
         {"warning: board variant 1 has no web resources partition: k is not installed"}, {"no program", "no kernel"}},
        {"complete", strBase + "--pub B1022P15 --board 8 --kernel k --program k --web k", {}, {"warning"}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Mk(dir, c.strArgs), 0) << Slurp(dir.Path("err.txt"));
        std::string strErr = Slurp(dir.Path("err.txt"));
        for (const std::string &strWarning : c.vecWarnings) {
            EXPECT_NE(strErr.find("mkpackage: " + strWarning), std::string::npos) << strWarning << "\n" << strErr;
        }
        for (const std::string &strAbsent : c.vecAbsent) {
            EXPECT_EQ(strErr.find(strAbsent), std::string::npos) << strErr;
        }
        EXPECT_TRUE(Exists(dir.Path("pkg.bin")));
    }
}

/* A named component goes where the named board reads it: variant 5 takes
 * its boot loader from index 1, every other map from index 0. */
TEST_F(MkpackageTest, BoardPlacesComponentsAtItsIndexes)
{
    Scratch dir;
    WriteFile(dir.Path("u"), RandomBytes(100, 1));
    WriteFile(dir.Path("k"), RandomBytes(200, 2));
    const struct {
        const char *pszBoard;
        uint32_t uiUboot;
    } astCases[] = {{"", 0}, {"--board 8", 0}, {"--board 5", 1}};
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszBoard);
        ASSERT_EQ(Mk(dir, std::string("build -o pkg.bin --inner I --pub B1022P15 --compat B --uboot u --kernel k ") +
                              c.pszBoard),
                  0)
            << Slurp(dir.Path("err.txt"));
        Bytes pkg = ReadFile(dir.Path("pkg.bin"));
        EXPECT_EQ(EntryOf(pkg, c.uiUboot).FileLength, 100u);
        EXPECT_EQ(EntryOf(pkg, 3).FileLength, 200u);
    }
}

TEST_F(MkpackageTest, DefaultsForKeySizeAndTag)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(100, 1));
    ASSERT_EQ(Mk(dir, "keygen --private key.pem --public pub.key"), 0) << Slurp(dir.Path("err.txt"));
    std::string strPub = Slurp(dir.Path("pub.key"));
    EXPECT_EQ(strPub.find('\n'), 3072u / 4) << strPub; /* N in hexadecimal */
    EXPECT_EQ(strPub.substr(strPub.find('\n')), "\n010001\n");
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --pub B1022P15 --compat B --kernel k"), 0)
        << Slurp(dir.Path("err.txt"));
    Bytes pkg = ReadFile(dir.Path("pkg.bin"));
    EXPECT_EQ(std::string((const char *)&pkg[0]).rfind("I$$B1022P15$", 0), 0u) << (const char *)&pkg[0];
}

TEST_F(MkpackageTest, PubkeyWritesTheKeygenPublicFile)
{
    Scratch dir;
    ASSERT_EQ(Mk(dir, "keygen --bits 1024 --private key.pem --public pub.key"), 0);
    ASSERT_EQ(Mk(dir, "pubkey --private key.pem --public again.key"), 0) << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Slurp(dir.Path("again.key")), Slurp(dir.Path("pub.key")));
    struct stat st;
    ASSERT_EQ(stat(dir.Path("again.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const struct {
        const char *pszArgs;
        int iExit;
        const char *pszMessage;
    } astCases[] = {
        {"pubkey --private key.pem --public again.key", 2, "again.key exists; give --force to replace it"},
        {"pubkey --private key.pem", 2, "pubkey needs --private and --public"},
        {"pubkey --private absent.pem --public new.key", 2, "cannot read private key absent.pem"},
        {"pubkey --private key.pem --public new.key --passphrase-file absent", 2,
         "cannot read passphrase file absent"},
        {"pubkey --private key.pem --public new.key --passphrase secret", 2, "unknown pubkey option --passphrase"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszArgs);
        EXPECT_EQ(Mk(dir, c.pszArgs), c.iExit);
        EXPECT_NE(Slurp(dir.Path("err.txt")).find(c.pszMessage), std::string::npos) << Slurp(dir.Path("err.txt"));
        EXPECT_FALSE(Exists(dir.Path("new.key")));
    }
    EXPECT_EQ(Mk(dir, "pubkey --force --private key.pem --public again.key"), 0);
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
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k --key key.pem"), 0)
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
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --tag T --pub R1022P15 --compat B --kernel k"), 0)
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
    EXPECT_EQ(pkgtest::CheckDigSig(dir.Path("pkg.bin").c_str(), aucCarried), 0);
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
}

TEST_F(OpensslCrossTest, BlockDigestMatchesOpensslSha256)
{
    Scratch dir;
    const size_t uiBlock = UPDATE_BLOCK_SIZE;
    Bytes pkg = RandomBytes(uiBlock * 3 + 12345, 9);
    WriteFile(dir.Path("p"), pkg);
    Bytes masked = pkg;
    ASSERT_GE(masked.size(), 2048u);
    /* Zeroed byte by byte: GCC 12's aarch64 -O2 takes a fill or memset of
     * this range for one past an empty vector (-Warray-bounds). */
    for (size_t i = 1536; i < 2048 && i < masked.size(); i++) {
        masked[i] = 0;
    }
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

/* The value after "label" on the line that starts with it, or "". */
std::string LineValue(const std::string &strOut, const std::string &strLabel)
{
    size_t uiPos = (strOut.rfind(strLabel, 0) == 0) ? 0 : strOut.find("\n" + strLabel);
    if (uiPos == std::string::npos) {
        return "";
    }
    uiPos += (uiPos == 0 && strOut.rfind(strLabel, 0) == 0) ? strLabel.size() : strLabel.size() + 1;
    return strOut.substr(uiPos, strOut.find('\n', uiPos) - uiPos);
}

Bytes Unhex(const std::string &strHex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
        out.push_back((unsigned char)strtoul(strHex.substr(i, 2).c_str(), NULL, 16));
    }
    return out;
}

TEST_F(OpensslCrossTest, PubkeyReadsEncryptedKeysWithTheirPassphrase)
{
    Scratch dir;
    /* openssl's default (PKCS#8, AES-256, HMAC-SHA256), PKCS#8 with AES-128
     * and HMAC-SHA1, PKCS#8 with 3DES, and PEM's own encryption. */
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl genrsa -aes256 -passout pass:secret -out p8.pem 1024 "
                           "2>/dev/null && openssl pkcs8 -topk8 -in p8.pem -passin pass:secret -passout pass:secret "
                           "-v2 aes128 -v2prf hmacWithSHA1 -out sha1.pem && openssl pkcs8 -topk8 -in p8.pem "
                           "-passin pass:secret -passout pass:secret -v2 des3 -out des3.pem && openssl rsa -in p8.pem "
                           "-passin pass:secret -aes256 -traditional -passout pass:secret -out pem.pem 2>/dev/null && "
                           "openssl rsa -in p8.pem -passin pass:secret -noout -modulus > mod.txt"),
              0);
    WriteText(dir.Path("pass.txt"), "secret\n");
    WriteText(dir.Path("wrong.txt"), "public\n");
    std::string strModulus = Slurp(dir.Path("mod.txt"));
    ASSERT_EQ(strModulus.rfind("Modulus=", 0), 0u) << strModulus;
    const std::string strExpect = strModulus.substr(8, strModulus.find('\n') - 8) + "\n010001\n";
    const struct {
        const char *pszName;
        const char *pszEnv; /* MKPACKAGE_PASSPHRASE, or NULL */
        const char *pszArgs;
        int iExit;
        const char *pszMessage;
    } astCases[] = {
        {"file", NULL, "--passphrase-file pass.txt", 0, ""},
        {"environment", "secret", "", 0, ""},
        {"file before environment", "public", "--passphrase-file pass.txt", 0, ""},
        {"none", NULL, "", 2, "is encrypted: give --passphrase-file FILE or set MKPACKAGE_PASSPHRASE"},
        {"wrong file", NULL, "--passphrase-file wrong.txt", 2, "wrong passphrase for private key"},
        {"wrong environment", "public", "", 2, "wrong passphrase for private key"},
    };
    for (const char *pszKey : {"p8.pem", "sha1.pem", "des3.pem", "pem.pem"}) {
        for (const auto &c : astCases) {
            SCOPED_TRACE(std::string(pszKey) + ": " + c.pszName);
            if (c.pszEnv != NULL) {
                setenv("MKPACKAGE_PASSPHRASE", c.pszEnv, 1);
            }
            unlink(dir.Path("pub.key").c_str());
            int iExit = Mk(dir, std::string("pubkey --private ") + pszKey + " --public pub.key " + c.pszArgs);
            unsetenv("MKPACKAGE_PASSPHRASE");
            EXPECT_EQ(iExit, c.iExit) << Slurp(dir.Path("err.txt"));
            if (c.iExit == 0) {
                EXPECT_EQ(Slurp(dir.Path("pub.key")), strExpect);
            } else {
                EXPECT_NE(Slurp(dir.Path("err.txt")).find(c.pszMessage), std::string::npos)
                    << Slurp(dir.Path("err.txt"));
                EXPECT_FALSE(Exists(dir.Path("pub.key")));
            }
        }
    }
    /* build signs with the same key and passphrase. */
    WriteFile(dir.Path("k"), RandomBytes(1000, 1));
    ASSERT_EQ(Mk(dir, "pubkey --private p8.pem --public pub.key --passphrase-file pass.txt"), 0);
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --pub B1022P15 --compat B --kernel k --key p8.pem "
                      "--passphrase-file pass.txt"),
              0)
        << Slurp(dir.Path("err.txt"));
    EXPECT_EQ(Mk(dir, "inspect --pubkey pub.key pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
}

/* A wrong passphrase decrypts to noise, and the library's only test of it
 * (the noise starts as a key would) lets about one in 500 through; mbed
 * TLS's DES PKCS#8 path checks just the padding. Such noise, made here on
 * purpose, is still a wrong passphrase, not an unreadable key. */
TEST_F(OpensslCrossTest, WrongPassphraseThatDecryptsToNoiseIsStillWrong)
{
    Scratch dir;
    const std::string strIv = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && key=$(openssl enc -aes-256-cbc -md md5 -S " +
                           strIv.substr(0, 16) + " -pass pass:public -P 2>/dev/null | sed -n 's/^key=//p') && "
                           "{ printf '\\060\\202\\001\\000'; head -c 60 /dev/zero; } > plain && "
                           "{ printf -- '-----BEGIN RSA PRIVATE KEY-----\\nProc-Type: 4,ENCRYPTED\\n"
                           "DEK-Info: AES-256-CBC," + strIv + "\\n\\n'; openssl enc -aes-256-cbc -nopad -K $key "
                           "-iv " + strIv + " -in plain | base64; echo '-----END RSA PRIVATE KEY-----'; } > noise.pem"),
              0);
    setenv("MKPACKAGE_PASSPHRASE", "public", 1);
    int iExit = Mk(dir, "pubkey --private noise.pem --public pub.key");
    unsetenv("MKPACKAGE_PASSPHRASE");
    EXPECT_EQ(iExit, 2);
    EXPECT_NE(Slurp(dir.Path("err.txt")).find("wrong passphrase for private key noise.pem"), std::string::npos)
        << Slurp(dir.Path("err.txt"));
    EXPECT_FALSE(Exists(dir.Path("pub.key")));
}

/* inspect's report of an unsigned, a block-signed and a doubly signed
 * package against openssl's own view of the same bytes. */
TEST_F(OpensslCrossTest, InspectAgreesWithOpenssl)
{
    Scratch dir;
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl genrsa -out key.pem 2048 2>/dev/null && "
                           "{ openssl rsa -in key.pem -noout -modulus | cut -d= -f2 && echo 010001; } > pub.key"),
              0);
    WriteFile(dir.Path("kernel.img"), RandomBytes(600000, 3));
    WriteFile(dir.Path("program.img"), RandomBytes(70000, 4));
    WriteFile(dir.Path("web.img"), RandomBytes(5000, 5));
    const std::string strBuild =
        "build --inner I --pub B1022P15 --compat B --kernel kernel.img --program program.img --web web.img ";
    ASSERT_EQ(Mk(dir, strBuild + "-o unsigned.bin"), 0) << Slurp(dir.Path("err.txt"));
    ASSERT_EQ(Mk(dir, strBuild + "-o double.bin --key key.pem"), 0) << Slurp(dir.Path("err.txt"));
    /* 14 entries leave no room below the record: the stream signature lies in the block's tail. */
    ASSERT_EQ(Mk(dir, strBuild + "-o tail.bin --key key.pem --image 13=web.img"), 0) << Slurp(dir.Path("err.txt"));
    /* The block signature alone, made by openssl over the digest inspect shows. */
    ASSERT_EQ(Mk(dir, "inspect unsigned.bin"), 0);
    WriteFile(dir.Path("digest.bin"), Unhex(LineValue(Slurp(dir.Path("out.txt")), "digest: ")));
    ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkeyutl -sign -inkey key.pem -in digest.bin "
                           "-pkeyopt rsa_padding_mode:pkcs1 -out block.sig"),
              0);
    Bytes pkg = ReadFile(dir.Path("unsigned.bin"));
    Bytes sig = ReadFile(dir.Path("block.sig"));
    std::copy(sig.begin(), sig.end(), pkg.begin() + UPDATE_DIGSIG_OFFSET);
    WriteFile(dir.Path("block.bin"), pkg);

    const struct {
        const char *pszFile;
        const char *pszState;
        int iWithKey;
    } astCases[] = {
        {"unsigned.bin", "unsigned", 1},
        {"block.bin", "block signature only", 0},
        {"double.bin", "block and stream signatures", 0},
        {"tail.bin", "block and stream signatures", 0},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszFile);
        ASSERT_EQ(Mk(dir, std::string("inspect --pubkey pub.key ") + c.pszFile), c.iWithKey)
            << Slurp(dir.Path("out.txt"));
        std::string strOut = Slurp(dir.Path("out.txt"));
        EXPECT_EQ(Slurp(dir.Path("err.txt")).find("sub image count"), std::string::npos);
        EXPECT_EQ(LineValue(strOut, "signature: "), c.pszState) << strOut;
        /* CRC in decimal and hexadecimal, the same number. */
        std::istringstream stCrc(LineValue(strOut, "crc: "));
        unsigned long ulDec = 0;
        std::string strHex;
        stCrc >> ulDec >> strHex;
        EXPECT_EQ(strtoul(strHex.c_str(), NULL, 16), ulDec) << strOut;
        EXPECT_EQ(strHex.size(), 10u);

        /* Every image's length and SHA-256 as openssl sees its range. */
        Bytes bin = ReadFile(dir.Path(c.pszFile));
        const struct {
            uint32_t uiIndex;
            const char *pszTarget;
        } astImages[] = {{3, "kernel"}, {4, "program"}, {5, "web resources"}};
        for (const auto &img : astImages) {
            UPDATE_FILE_S st = EntryOf(bin, img.uiIndex);
            WriteFile(dir.Path("range"), Bytes(bin.begin() + st.FileOffset, bin.begin() + st.FileOffset + st.FileLength));
            ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl dgst -sha256 -r range | cut -c1-64 > range.sha"),
                      0);
            std::string strSha = Slurp(dir.Path("range.sha"));
            strSha.resize(64);
            char szLine[256];
            snprintf(szLine, sizeof(szLine), "%5u  %-34s %10u  %s\n", img.uiIndex, img.pszTarget, st.FileLength,
                     strSha.c_str());
            EXPECT_NE(strOut.find(szLine), std::string::npos) << szLine << strOut;
        }
        /* openssl recovers the digest from the block signature... */
        WriteFile(dir.Path("sig.bin"), Bytes(bin.begin() + UPDATE_DIGSIG_OFFSET, bin.begin() + UPDATE_DIGSIG_OFFSET + 256));
        int iRecover = pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkeyutl -verifyrecover -pubin -inkey key.pem "
                                    "-in sig.bin -pkeyopt rsa_padding_mode:pkcs1 -out rec.bin 2>/dev/null");
        if (std::string(c.pszState) == "unsigned") {
            EXPECT_NE(iRecover, 0);
            EXPECT_EQ(LineValue(strOut, "block signature: "), "MISMATCH");
            continue;
        }
        ASSERT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null && "
                               "openssl pkeyutl -verifyrecover -pubin -inkey pub.pem -in sig.bin "
                               "-pkeyopt rsa_padding_mode:pkcs1 -out rec.bin"),
                  0);
        Bytes rec = ReadFile(dir.Path("rec.bin"));
        EXPECT_EQ(Hex(rec.data(), rec.size()), LineValue(strOut, "digest: "));
        EXPECT_EQ(LineValue(strOut, "block signature: "), "matches");
        if (std::string(c.pszState) != "block and stream signatures") {
            EXPECT_EQ(LineValue(strOut, "stream signature record: "), "none");
            continue;
        }
        /* ...and verifies the stream signature over the stream digest inspect shows. */
        unsigned int uiLen = 0;
        unsigned int uiOffset = 0;
        ASSERT_EQ(sscanf(LineValue(strOut, "stream signature record: ").c_str(), "%u bytes at offset %u", &uiLen,
                         &uiOffset),
                  2)
            << strOut;
        WriteFile(dir.Path("stream.sig"), Bytes(bin.begin() + uiOffset, bin.begin() + uiOffset + uiLen));
        WriteFile(dir.Path("stream.dgst"), Unhex(LineValue(strOut, "stream digest: ")));
        EXPECT_EQ(pkgtest::Run("cd '" + dir.Dir() + "' && openssl pkeyutl -verify -pubin -inkey pub.pem -in stream.dgst "
                               "-sigfile stream.sig -pkeyopt digest:sha256 >/dev/null"),
                  0);
        EXPECT_EQ(LineValue(strOut, "stream signature: "), "matches");
    }
}

/* With a board, each image names the partition and device it is written to. */
TEST_F(MkpackageTest, InspectNamesTheBoardsPartitions)
{
    Scratch dir;
    WriteFile(dir.Path("k"), RandomBytes(100, 1));
    WriteFile(dir.Path("z.zip"), MakeZip({{"oem/cfginfo.txt", Bytes(4, 'c')}}));
    ASSERT_EQ(Mk(dir, "build -o pkg.bin --inner I --pub B1022P15 --compat B --uboot k --kernel k --program k --web k "
                      "--tool k --custom z.zip --image 12=k"),
              0)
        << Slurp(dir.Path("err.txt"));
    const struct {
        const char *pszBoard;
        std::vector<std::string> vecTargets; /* indexes 0, 3, 4, 5, 8, 10, 12 */
    } astCases[] = {
        {"", {"u-boot", "kernel", "program", "web resources", "update tool", "customisation archive", "no fixed role"}},
        {"--board 8",
         {"partition \"uboot\" /dev/mtd1", "partition \"kernel\" /dev/mtd4", "partition \"program\" /dev/mtd5",
          "partition \"ActiveX\" /dev/mtd6", "update tool", "customisation archive", "not read by board variant 8"}},
        {"--board 11",
         {"partition \"uboot\" /dev/mmcblk0p1", "partition \"kernel\" /dev/mmcblk0p7",
          "partition \"program\" /dev/mmcblk0p8", "partition \"ActiveX\" /dev/mmcblk0p9", "update tool",
          "customisation archive", "not read by board variant 11"}},
    };
    const uint32_t auiIndex[] = {0, 3, 4, 5, 8, 10, 12};
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszBoard);
        ASSERT_EQ(Mk(dir, std::string("inspect ") + c.pszBoard + " pkg.bin"), 0) << Slurp(dir.Path("out.txt"));
        std::string strOut = Slurp(dir.Path("out.txt"));
        for (size_t i = 0; i < c.vecTargets.size(); i++) {
            char szStart[128];
            snprintf(szStart, sizeof(szStart), "\n%5u  %-34s ", auiIndex[i], c.vecTargets[i].c_str());
            EXPECT_NE(strOut.find(szStart), std::string::npos) << szStart << strOut;
        }
    }
}

}  // namespace
