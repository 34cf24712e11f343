#include "custom_fixture.h"

#include <string>
#include <vector>

namespace {

/* A small zip writer: stored entries, with the knobs the refusals need. */
struct ZipEntry {
    std::string strName;
    std::string strData;
    uint32_t uiMode = 0100644;
    uint16_t usMethod = 0;
    std::string strLocalName; /* the local record's name when it differs */
    bool bDescriptor = false;
};

ZipEntry File(const std::string &strName, const std::string &strData = "data")
{
    ZipEntry e;
    e.strName = strName;
    e.strData = strData;
    return e;
}

ZipEntry Link(const std::string &strName, const std::string &strTarget)
{
    ZipEntry e = File(strName, strTarget);
    e.uiMode = 0120777;
    return e;
}

ZipEntry Dir(const std::string &strName)
{
    ZipEntry e = File(strName, "");
    e.uiMode = 040755;
    return e;
}

uint32_t Crc(const std::string &str)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : str) {
        c ^= b;
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

void Le(std::string &str, uint32_t v, int n)
{
    for (int i = 0; i < n; i++) {
        str += (char)((v >> (8 * i)) & 0xFF);
    }
}

std::string BuildZip(const std::vector<ZipEntry> &vec, const std::string &strJunk = "")
{
    std::string strOut = strJunk, strDir;
    for (const ZipEntry &e : vec) {
        uint32_t uiOffset = (uint32_t)strOut.size();
        const std::string &strLocal = e.strLocalName.empty() ? e.strName : e.strLocalName;
        uint16_t usFlags = e.bDescriptor ? 8 : 0;
        uint32_t uiCrc = Crc(e.strData), uiLen = (uint32_t)e.strData.size();
        Le(strOut, 0x04034b50u, 4);
        Le(strOut, 20, 2);
        Le(strOut, usFlags, 2);
        Le(strOut, e.usMethod, 2);
        Le(strOut, 0, 4); /* time, date */
        Le(strOut, e.bDescriptor ? 0 : uiCrc, 4);
        Le(strOut, e.bDescriptor ? 0 : uiLen, 4);
        Le(strOut, e.bDescriptor ? 0 : uiLen, 4);
        Le(strOut, (uint32_t)strLocal.size(), 2);
        Le(strOut, 0, 2);
        strOut += strLocal + e.strData;
        if (e.bDescriptor) {
            Le(strOut, 0x08074b50u, 4);
            Le(strOut, uiCrc, 4);
            Le(strOut, uiLen, 4);
            Le(strOut, uiLen, 4);
        }
        Le(strDir, 0x02014b50u, 4);
        Le(strDir, (3u << 8) | 20u, 2);
        Le(strDir, 20, 2);
        Le(strDir, usFlags, 2);
        Le(strDir, e.usMethod, 2);
        Le(strDir, 0, 4);
        Le(strDir, uiCrc, 4);
        Le(strDir, uiLen, 4);
        Le(strDir, uiLen, 4);
        Le(strDir, (uint32_t)e.strName.size(), 2);
        Le(strDir, 0, 2);
        Le(strDir, 0, 2);
        Le(strDir, 0, 2);
        Le(strDir, 0, 2);
        Le(strDir, e.uiMode << 16, 4);
        Le(strDir, uiOffset, 4);
        strDir += e.strName;
    }
    uint32_t uiDirStart = (uint32_t)strOut.size();
    strOut += strDir;
    Le(strOut, 0x06054b50u, 4);
    Le(strOut, 0, 4);
    Le(strOut, (uint32_t)vec.size(), 2);
    Le(strOut, (uint32_t)vec.size(), 2);
    Le(strOut, (uint32_t)strDir.size(), 4);
    Le(strOut, uiDirStart, 4);
    Le(strOut, 0, 2);
    return strOut;
}

struct ArchiveCase {
    const char *pszName;
    std::string strZip;
    const char *pszWhy; /* nullptr: accepted */
    friend void PrintTo(const ArchiveCase &c, std::ostream *os) { *os << c.pszName; }
};

class ArchiveTest : public CustomTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveTest, EntriesOutsideTheOemTreeAreRefusedBeforeUnpacking)
{
    const ArchiveCase &c = GetParam();
    std::string strZip = m_scratch.Path("custom.zip");
    Put(strZip, c.strZip);
    int iRet = UPDATE_LoadCustom(&m_stCtx, strZip.c_str());
    std::string strLog = Log();
    if (c.pszWhy == nullptr) {
        EXPECT_EQ(iRet, 0) << strLog;
        std::vector<std::vector<std::string>> vecExpect = {
            {"mkdir", "-p", m_strOem}, {"unzip", strZip, "-d", m_scratch.Dir()}};
        EXPECT_EQ(m_runner.Words(), vecExpect);
        EXPECT_NE(strLog.find("mkdir -p " + m_strOem + ";unzip " + strZip + " -d " + m_scratch.Dir() + " .\n"),
                  std::string::npos)
            << strLog;
    } else {
        EXPECT_NE(iRet, 0);
        EXPECT_TRUE(m_runner.calls.empty()) << "something ran";
        EXPECT_NE(strLog.find(std::string("refused: ") + c.pszWhy), std::string::npos) << strLog;
        EXPECT_NE(strLog.find("tar file " + strZip + " failed.\n"), std::string::npos) << strLog;
    }
}

ZipEntry WithLocalName(ZipEntry e, const std::string &strLocal)
{
    e.strLocalName = strLocal;
    return e;
}

ZipEntry Compressed(ZipEntry e)
{
    e.usMethod = 8;
    return e;
}

ZipEntry WithDescriptor(ZipEntry e)
{
    e.bDescriptor = true;
    return e;
}

/* A stray local record in front of the listed ones, which a sequential
 * unpacker would still find. */
std::string HiddenRecord()
{
    std::string strHidden = BuildZip({File("../../etc/evil")});
    return BuildZip({File("oem/cfginfo.txt")}, strHidden.substr(0, strHidden.find("PK\x01\x02")));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ArchiveTest,
    ::testing::Values(
        ArchiveCase{"PlainItems", BuildZip({Dir("oem/"), File("oem/manuinfo.txt"), File("oem/cfginfo.txt")}), nullptr},
        ArchiveCase{"NoEntriesAtAll", BuildZip({}), nullptr},
        ArchiveCase{"EntriesOutsideOemButInsideTheUnpackDir", BuildZip({File("readme.txt"), File("./oem/x")}), nullptr},
        ArchiveCase{"LinksThatStayInside",
                    BuildZip({File("oem/b"), Link("oem/a", "b"), Link("oem/sub/c", "../b"), Link("oem/d", ".")}),
                    nullptr},
        ArchiveCase{"DataDescriptor", BuildZip({WithDescriptor(File("oem/cfginfo.txt", "abc"))}), nullptr},
        ArchiveCase{"AbsoluteName", BuildZip({File("oem/a"), File("/etc/x")}), "absolute name"},
        ArchiveCase{"ParentAtTheTop", BuildZip({File("../x")}), "\"..\" in name"},
        ArchiveCase{"ParentInside", BuildZip({File("oem/../../x")}), "\"..\" in name"},
        ArchiveCase{"NulInName", BuildZip({File(std::string("oem/a\0b", 7))}), "empty or NUL in name"},
        ArchiveCase{"LinkToAbsolute", BuildZip({Link("oem/l", "/etc")}), "link to an absolute or empty target"},
        ArchiveCase{"LinkUpToTheUnpackDir", BuildZip({Link("oem/l", "../x")}), "link pointing out of the oem directory"},
        ArchiveCase{"LinkFarUp", BuildZip({Link("oem/a/l", "../../../etc")}), "link pointing out of the oem directory"},
        ArchiveCase{"LinkOutsideOem", BuildZip({Link("l", "x")}), "link pointing out of the oem directory"},
        ArchiveCase{"EntryBelowALink", BuildZip({Link("oem/l", "d"), File("oem/l/x")}), "entry below a link"},
        ArchiveCase{"LinkThroughALink", BuildZip({Link("oem/l", "."), Link("oem/k", "l/../..")}),
                    "link target through another link"},
        ArchiveCase{"CompressedLink", BuildZip({Compressed(Link("oem/l", "x"))}), "link target not stored plainly"},
        ArchiveCase{"LocalNameDiffers", BuildZip({WithLocalName(File("oem/x"), "../xx")}),
                    "local name differs from the directory"},
        ArchiveCase{"HiddenLocalRecord", HiddenRecord(), "data outside the listed records"},
        ArchiveCase{"NotAZip", std::string("this is not an archive at all, just text"), "no zip end record"}),
    [](const ::testing::TestParamInfo<ArchiveCase> &info) { return std::string(info.param.pszName); });

TEST_F(CustomTest, MissingArchiveIsRefused)
{
    EXPECT_NE(UPDATE_LoadCustom(&m_stCtx, m_scratch.Path("none.zip").c_str()), 0);
    EXPECT_TRUE(m_runner.calls.empty());
}

TEST_F(CustomTest, FailedUnpackReturnsItsStatus)
{
    std::string strZip = m_scratch.Path("custom.zip");
    Put(strZip, BuildZip({File("oem/cfginfo.txt")}));
    m_mapStatus["unzip"] = 9;
    EXPECT_EQ(UPDATE_LoadCustom(&m_stCtx, strZip.c_str()), 9);
    EXPECT_NE(Log().find("tar file " + strZip + " failed.\n"), std::string::npos);
}

} // namespace
