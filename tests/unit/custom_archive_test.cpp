/*
 * Feeds archives to the custom loader and checks which are unpacked, which are refused and for
 * what logged reason. The first table builds archives entry by entry, with single fields bent to
 * make the readers of a zip disagree; the second has real tools pack a small tree. Both write
 * custom.zip into a scratch directory, call UPDATE_LoadCustom, then look at the commands run, the
 * log and the stored values. Single tests cover failed unpacking, file modes, and links in place
 * of items. The last table skips the loader and compares a hand-made tree with an archive's
 * listing.
 */
#include "custom_fixture.h"
#include "custom_zip.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One row of the archive table. The bytes come either from strRaw or from the entries and layout,
// and pszWhy alone decides which half of the test body runs.
struct ArchiveCase {
    const char *pszName;
    std::vector<ZipEntry> vecEntries;
    ZipLayout stLayout;
    const char *pszWhy;  /* nullptr: accepted */
    std::string strRaw;  /* the archive's bytes, when not built from the entries */
    // Makes gtest print the row's name in failure messages instead of a dump of the struct's
    // bytes.
    friend void PrintTo(const ArchiveCase &c, std::ostream *os) { *os << c.pszName; }
};

ArchiveCase Accepted(const char *pszName, std::vector<ZipEntry> vec, ZipLayout stLayout = ZipLayout())
{
    return {pszName, std::move(vec), std::move(stLayout), nullptr, ""};
}

// pszWhy is matched right after "refused: " in the log but not to the end of the line, so the
// beginning of a reason is enough here.
ArchiveCase Refused(const char *pszName, const char *pszWhy, std::vector<ZipEntry> vec,
                    ZipLayout stLayout = ZipLayout())
{
    return {pszName, std::move(vec), std::move(stLayout), pszWhy, ""};
}

class ArchiveTest : public CustomTest, public ::testing::WithParamInterface<ArchiveCase> {};

/* Accepted archives are unpacked by the real busybox unzip: exactly their
 * oem entries land in the oem directory, nothing else anywhere. Refused ones
 * run nothing at all. */
TEST_P(ArchiveTest, OnlyArchivesEveryReaderReadsAlikeAreUnpacked)
{
    const ArchiveCase &c = GetParam();
    std::string strZip = m_scratch.Path("custom.zip");
    // An empty strRaw means "build it", so a zero-length archive cannot be given as raw bytes.
    Put(strZip, c.strRaw.empty() ? BuildZip(c.vecEntries, c.stLayout) : c.strRaw);
    /* unzip reads the very file that was checked, by its open descriptor. */
    bool bSameFile = false;
    // The comparison has to be made while the command is being run, because /proc/self/fd/N names
    // the archive only as long as the loader holds it open.
    m_runner.onCall = [&](const std::string &strWords) {
        struct stat stZip, stRead;
        // "unzip -n " is 9 characters long, so the rest starts at the descriptor's path and is cut
        // at the next blank. The minimum keeps substr from throwing on a command shorter than
        // that.
        std::string strRead = strWords.substr(std::min<size_t>(9, strWords.size()));
        strRead = strRead.substr(0, strRead.find(' '));
        if (strWords.rfind("unzip -n /proc/self/fd/", 0) == 0 && stat(strZip.c_str(), &stZip) == 0 &&
            stat(strRead.c_str(), &stRead) == 0) {
            // Inode numbers are unique only within one file system, so the device must match too.
            bSameFile = stZip.st_ino == stRead.st_ino && stZip.st_dev == stRead.st_dev;
        }
    };
    int iRet = UPDATE_LoadCustom(&m_stCtx, strZip.c_str());
    std::string strLog = Log();
    if (c.pszWhy != nullptr) {
        EXPECT_NE(iRet, 0);
        // A refusal must come before the first command, so not even a cleanup may have been
        // recorded.
        EXPECT_TRUE(m_runner.calls.empty()) << "something ran";
        EXPECT_NE(strLog.find(std::string("refused: ") + c.pszWhy), std::string::npos) << strLog;
        EXPECT_NE(strLog.find("tar file " + strZip + " failed.\n"), std::string::npos) << strLog;
        return;
    }
    ASSERT_EQ(iRet, 0) << strLog;
    std::vector<std::vector<std::string>> vecWords = m_runner.Words();
    // Stops here if fewer than two commands ran, as the lines below index the first one and cut
    // the list to two.
    ASSERT_GE(vecWords.size(), 2u);
    // The unpack directory has a new name on each run, so it is taken from the last word of the
    // unzip command and then used to build the expected values.
    std::string strFresh = vecWords[0].back();
    EXPECT_EQ(strFresh.rfind(m_scratch.Path("oem."), 0), 0u) << strFresh;
    /* then the items' own commands */
    EXPECT_TRUE(bSameFile);
    // The archive's word is copied from the call itself, as the descriptor number is not fixed;
    // bSameFile has already shown that it leads to the right file.
    std::vector<std::vector<std::string>> vecExpect = {{"unzip", "-n", vecWords[0][2], "oem/*", "-d", strFresh},
                                                       {"rm", "-rf", strFresh}};
    vecWords.resize(2);
    EXPECT_EQ(vecWords, vecExpect);
    // The log names the archive by its real path, while the command that ran used the descriptor
    // path.
    EXPECT_NE(strLog.find("unzip -n " + strZip + " oem/* -d " + strFresh + " .\n"), std::string::npos) << strLog;
    EXPECT_FALSE(std::filesystem::exists(strFresh));
    for (const ZipEntry &e : c.vecEntries) {
        // The slash belongs to the test: "oemx/y" and "readme.txt" must not appear, while "oem/x"
        // must.
        bool bOem = e.strName.rfind("oem/", 0) == 0;
        struct stat st;
        // lstat looks at the entry itself, so a link counts as present whatever its target is.
        EXPECT_EQ(lstat(m_scratch.Path(e.strName).c_str(), &st) == 0, bOem) << e.strName;
    }
}

/* The link alone of the first reported archive: the directory gives the
 * link's target as 3 bytes stored, 15 unpacked. */
const char *const g_pszSizesReproducer =
    "PK\x03\x04\x14\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x01\x00\x00\x00loem-escaped.txtPK\x01\x02\x14\x03\x14\x00\x08\x00\x00\x00\x00\x00\x00\x00\x08\xd7"
    "C\x97\x03\x00\x00\x00\x0f\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xa1\x00\x00"
    "\x00\x00lPK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00/\x00\x00\x00.\x00\x00\x00\x00\x00";

// The entries stay empty, so the loop over them has nothing to check for such a row; pszWhy and
// the raw bytes carry the whole case.
ArchiveCase Raw(const char *pszName, const char *pszWhy, std::string strRaw)
{
    return {pszName, {}, ZipLayout(), pszWhy, std::move(strRaw)};
}

// Works on its own copy and returns it, so an edit can be written inside a table row. The plain
// function pointer means the lambdas passed in cannot capture anything.
ZipEntry With(ZipEntry e, void (*pfEdit)(ZipEntry &))
{
    pfEdit(e);
    return e;
}

ZipLayout Comment(const std::string &str)
{
    ZipLayout st;
    st.strComment = str;
    return st;
}

/* Bytes after the end record's comment, as a block-padded pipe leaves them. */
ZipLayout Padded(const std::string &strTail, const std::string &strComment = "")
{
    ZipLayout st = Comment(strComment);
    st.strTail = strTail;
    return st;
}

ZipLayout Junk(const std::string &str)
{
    ZipLayout st;
    st.strJunk = str;
    return st;
}

/* A stray local record in front of the listed ones, which a sequential
 * unpacker would still find. */
ZipLayout HiddenRecord()
{
    // Cutting at the first central directory signature leaves just the local record and its data,
    // without the directory and end record that would list it.
    std::string strHidden = BuildZip({ZipFile("oem/evil")});
    return Junk(strHidden.substr(0, strHidden.find("PK\x01\x02")));
}

/* A second archive's end record inside the comment, one byte after it, as
 * in the second reported archive. */
ZipLayout SecondEndInComment()
{
    // An end record without a comment is 22 bytes long, so the last 22 bytes of the inner archive
    // are exactly that record.
    std::string strInner = BuildZip({ZipLink("oem/cfginfo.txt", "/etc/shadow")});
    return Comment(strInner.substr(strInner.size() - 22) + "x");
}

/* A second end record in the padding whose directory reaches over the
 * first: both describe the same entries. */
ZipLayout CoveredEnd()
{
    std::string strZip = BuildZip({ZipFile("oem/a")});
    std::string strEnd = strZip.substr(strZip.size() - 22);
    // Bytes 12 and 13 hold the low half of the directory size, low byte first, which is enough for
    // so small an archive. Adding the first end record (22) and the zeros before the second one
    // (10) makes the directory reach up to the second: a size of 51, for example, becomes 83.
    uint32_t uiDirSize = (uint32_t)((unsigned char)strEnd[12] | ((unsigned char)strEnd[13] << 8)) + 22 + 10;
    strEnd[12] = (char)(uiDirSize & 0xFF);
    strEnd[13] = (char)(uiDirSize >> 8);
    // The ten zeros must agree with the 10 added above, and the row using this layout must hold
    // the same single entry, or the directory would no longer end at the second record.
    return Padded(std::string(10, '\0') + strEnd);
}

ZipLayout SwappedDirectory()
{
    ZipLayout st;
    // Lists the second entry first while the records keep their order, so it needs a row with two
    // entries.
    st.vecDirOrder = {1, 0};
    return st;
}

// Several rows sit on a limit. "oem/" plus 252 letters is a name of 256 characters and too long.
// The end record's 22 bytes plus 16384 - 22 zeros make exactly 16 KiB and pass; one zero more is
// refused. Link targets are resolved from the link's own directory: "../b" in oem/sub/c is oem/b
// and stays inside, while "../x" in oem/l lands beside oem. NulInName passes its length of 7,
// since the name would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Entries, ArchiveTest,
    ::testing::Values(
        Accepted("PlainItems", {ZipDir("oem/"), ZipFile("oem/manuinfo.txt"), ZipFile("oem/cfginfo.txt")}),
        Accepted("NoEntriesAtAll", {}),
        Accepted("EntriesOutsideOemStayPacked", {ZipFile("readme.txt"), ZipFile("busybox"), ZipFile("oem/x"),
                                                 ZipFile("oemx/y")}),
        Accepted("LinksThatStayInside", {ZipFile("oem/b"), ZipLink("oem/a", "b"), ZipLink("oem/sub/c", "../b"),
                                         ZipLink("oem/d", ".")}),
        Accepted("DataDescriptor", {With(ZipFile("oem/cfginfo.txt", "abc"), [](ZipEntry &e) { e.bDescriptor = true; }),
                                    With(ZipFile("oem/b", "de"), [](ZipEntry &e) {
                                        e.bDescriptor = true;
                                        // The signature in front of a data descriptor is optional
                                        // in the zip format, so this row has one entry with it and
                                        // one without, and both must be read.
                                        e.bDescriptorSig = false;
                                    })}),
        Accepted("Deflated", {ZipDeflated("oem/res.zip"), ZipFile("oem/after")}),
        Accepted("StoredZipInsideAtTheEnd", {ZipFile("oem/a"), ZipFile("oem/previewlogo.zip",
                                                                       BuildZip({ZipFile("logo.bmp")}))}),
        Refused("AbsoluteName", "absolute name", {ZipFile("oem/a"), ZipFile("/etc/x")}),
        Refused("ParentAtTheTop", "\"..\" in name", {ZipFile("../x")}),
        Refused("ParentInside", "\"..\" in name", {ZipFile("oem/../../x")}),
        Refused("NulInName", "empty or NUL in name", {ZipFile(std::string("oem/a\0b", 7))}),
        Refused("DotPart", "name not in plain form", {ZipFile("./oem/x")}),
        Refused("EmptyPart", "name not in plain form", {ZipFile("oem//x")}),
        Refused("NameTooLong", "name too long", {ZipFile("oem/" + std::string(252, 'n'))}),
        Refused("DuplicateName", "duplicate name", {ZipFile("oem/a"), ZipFile("oem/a", "other")}),
        Refused("FileAndDirectoryOfOneName", "duplicate name", {ZipDir("oem/a/"), ZipFile("oem/a")}),
        Refused("EntryBelowAFile", "entry below a file", {ZipFile("oem/a"), ZipFile("oem/a/b")}),
        Refused("OemIsAFile", "oem is not a directory", {ZipFile("oem")}),
        Refused("OemIsALink", "oem is not a directory", {ZipLink("oem", "oem")}),
        Refused("LinkToAbsolute", "link to an absolute or empty target", {ZipLink("oem/l", "/etc")}),
        Refused("LinkUpToTheUnpackDir", "link pointing out of the oem directory", {ZipLink("oem/l", "../x")}),
        Refused("LinkFarUp", "link pointing out of the oem directory", {ZipLink("oem/a/l", "../../../etc")}),
        Refused("LinkOutsideOem", "link pointing out of the oem directory", {ZipLink("l", "x")}),
        Refused("EntryBelowALink", "entry below a link", {ZipLink("oem/l", "d"), ZipFile("oem/l/x")}),
        Refused("LinkThroughALink", "link target through another link",
                {ZipLink("oem/l", "."), ZipLink("oem/k", "l/../..")}),
        Refused("CompressedLink", "link target not stored plainly",
                {With(ZipLink("oem/l", "x"), [](ZipEntry &e) { e.usMethod = 8; })}),
        Refused("LocalNameDiffers", "local name differs from the directory",
                {With(ZipFile("oem/x"), [](ZipEntry &e) { e.strLocalName = "../xx"; })}),
        Refused("HiddenLocalRecord", "data outside the listed records", {ZipFile("oem/cfginfo.txt")}, HiddenRecord()),
        Refused("DirectoryOrderDiffers", "directory order differs from the records",
                {ZipFile("oem/a"), ZipFile("oem/b")}, SwappedDirectory()),
        Accepted("Comment", {ZipFile("oem/a")}, Comment("made by hand")),
        Accepted("CommentAndZeroPadding", {ZipFile("oem/a")}, Padded(std::string(10000, '\0'), "PK made by hand")),
        Accepted("ZeroPaddingUpTo16KiB", {ZipFile("oem/a")}, Padded(std::string(16384 - 22, '\0'))),
        Refused("ZeroPaddingBeyond16KiB", "comment or padding after the end record longer than 16 KiB",
                {ZipFile("oem/a")}, Padded(std::string(16384 - 21, '\0'))),
        Refused("SecondEndRecordInTheComment", "more than one end record", {ZipFile("oem/blob")}, SecondEndInComment()),
        Refused("EndSignatureInTheComment", "more than one end record", {ZipFile("oem/a")},
                Comment("PK\x05\x06 and more")),
        /* an end record after the real one is taken as the end record */
        Refused("EndSignatureAcrossCommentAndPadding", "central directory does not end at the end record",
                {ZipFile("oem/a")}, Padded(std::string("\x05\x06", 2) + std::string(30, '\0'), "PK")),
        Refused("EndRecordInThePadding", "central directory does not end at the end record", {ZipFile("oem/a")},
                Padded(std::string(8, '\0') + "PK\x05\x06" + std::string(30, '\0'))),
        Refused("EndRecordInThePaddingCoveringTheFirst", "more than one end record", {ZipFile("oem/a")},
                CoveredEnd()),
        Refused("EndSignatureInTheDirectory", "more than one end record", {ZipFile("oem/PK\x05\x06")}),
        Refused("LongerSizeInTheLocalRecord", "sizes or checksum differ between local record and directory",
                {With(ZipFile("oem/l"), [](ZipEntry &e) { e.lLocalSize = 40; })}),
        Refused("LongerSizeInTheLocalRecordOfADescriptorEntry",
                "sizes or checksum differ between local record and directory", {With(ZipLink("oem/l", "a"), [](ZipEntry &e) {
                    e.bDescriptor = true;
                    // The link's target "a" is 1 byte long, so 40 in the local record contradicts
                    // the directory. A descriptor following the data does not excuse that.
                    e.lLocalSize = 40;
                })}),
        Refused("LongerSizeInTheDescriptor", "data descriptor differs from the directory",
                {With(ZipFile("oem/l"), [](ZipEntry &e) {
                    e.bDescriptor = true;
                    // Here only the descriptor behind the data is wrong, so the check has to read
                    // that too and not stop at the two headers.
                    e.lDescriptorSize = 40;
                })}),
        Refused("StoredWithTwoSizes", "stored entry with two sizes",
                {With(ZipFile("oem/l"), [](ZipEntry &e) { e.lDirSize = 40; })}),
        Raw("SizesReproducer", "stored entry with two sizes", std::string(g_pszSizesReproducer, 115)),
        Refused("Encrypted", "encrypted or unknown flags", {With(ZipFile("oem/a"), [](ZipEntry &e) { e.usFlags = 1; })}),
        Refused("UnknownMethod", "unknown compression method",
                {With(ZipFile("oem/a"), [](ZipEntry &e) { e.usMethod = 12; })}),
        Accepted("ModesFromAnotherHostAreIgnored",
                 {With(ZipFile("oem/a"), [](ZipEntry &e) {
                      e.usHost = 0;
                      // A set-user-ID file mode that would mean something from a Unix host. With
                      // host 0 the row must pass, so the mode is not held against the entry; the
                      // link row after it shows that a link mode still is.
                      e.uiMode = 0104755;
                  }),
                  With(ZipDir("oem/d/"), [](ZipEntry &e) { e.usHost = 11; })}),
        Refused("LinkModeFromAnotherHost", "link or special mode from an archive not made on Unix",
                {With(ZipLink("oem/l", "a"), [](ZipEntry &e) { e.usHost = 1; })}),
        Refused("Fifo", "special file", {With(ZipFile("oem/a", ""), [](ZipEntry &e) { e.uiMode = 010644; })}),
        Refused("DirectoryNameFileMode", "name and mode disagree on the kind of entry",
                {With(ZipDir("oem/d/"), [](ZipEntry &e) { e.uiMode = 0100644; })}),
        Refused("DirectoryModeFileName", "name and mode disagree on the kind of entry", {ZipDir("oem/d")}),
        Refused("DosDirectoryBitOnAFile", "name and mode disagree on the kind of entry",
                {With(ZipFile("oem/a"), [](ZipEntry &e) { e.uiDosAttr = 0x10; })}),
        Refused("DirectoryWithData", "directory with data",
                {With(ZipDir("oem/d/"), [](ZipEntry &e) { e.strData = "x"; })}),
        Accepted("DirectoryOfDeflatedNothing", {With(ZipDir("oem/d/"), [](ZipEntry &e) {
                     e.usMethod = 8;
                     e.bDescriptor = true;
                     // 03 00 is the deflate stream of empty input. A directory packed this way has
                     // two bytes in the archive but no content, so it is accepted.
                     e.strData = std::string("\x03\x00", 2);
                 })}),
        Refused("DirectoryOfOtherTwoDeflatedBytes", "directory with data",
                {With(ZipDir("oem/d/"), [](ZipEntry &e) {
                    e.usMethod = 8;
                    // Also two deflated bytes, but not the empty stream: the length alone must not
                    // be enough to pass.
                    e.strData = std::string("\x4b\x04", 2);
                })}),
        Refused("DirectoryOfStoredNothingWithTwoSizes", "directory with data",
                {With(ZipDir("oem/d/"), [](ZipEntry &e) {
                    // The same two bytes as in the accepted row, but in a stored entry, where they
                    // are content and not an empty stream. Setting both sizes to 0 does not hide
                    // them.
                    e.strData = std::string("\x03\x00", 2);
                    e.lDirSize = 0;
                    e.lLocalSize = 0;
                })}),
        Refused("DirectoryOfDeflatedData", "directory with data",
                {With(ZipDir("oem/d/"), [](ZipEntry &e) {
                    e.usMethod = 8;
                    // One byte longer than the empty stream, with the sizes left as they are
                    // built, so this is refused as plain data.
                    e.strData = std::string("\x4b\x04\x00", 3);
                })}),
        Refused("BytesAfterTheEndRecord", "bytes other than zeros after the end record", {ZipFile("oem/a")},
                Padded(std::string(100, '\0') + "x")),
        Refused("BackslashInName", "backslash in name: oem\\cfginfo.txt", {ZipFile("oem\\cfginfo.txt")}),
        Refused("BackslashInADirectoryName", "backslash in name: oem\\d\\",
                {ZipDir("oem/"), ZipDir("oem\\d\\")}),
        Raw("NotAZip", "no zip end record", "this is not an archive at all, just text")),
    [](const ::testing::TestParamInfo<ArchiveCase> &info) { return std::string(info.param.pszName); });

/* Archives as OEM staff make them, by the tools themselves from a small
 * tree; a tool this machine lacks skips its row. */
struct ToolCase {
    const char *pszName;
    const char *pszTool;  /* must be on the PATH */
    const char *pszMake;  /* run in the tree, writes ../custom.zip */
    const char *pszWhy;   /* nullptr: accepted */
    friend void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.pszName; }
};

// The line ends are CR LF here and plain LF in the other text. Both are compared whole with the
// stored values, so any conversion on the way would show.
const char *const g_pszCfgInfo = "@@\r\nVENDOR:Acme\r\n$$\r\n";
const char *const g_pszManuInfo = "VENDOR:Acme Video\nMODEL:X1\n";

/* Python's zipfile, with a comment or with Windows separators. */
const char *const g_pszPython =
    "import sys, zipfile\n"
    "with zipfile.ZipFile('../custom.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    for name in ('oem', 'oem/cfginfo.txt', 'oem/manuinfo.txt'):\n"
    "        z.write(name, name.replace('/', sys.argv[1]))\n"
    "    z.comment = sys.argv[2].encode()\n";

/* java.util.zip as a program uses it: every entry with the defaults. */
const char *const g_pszJava =
    "import java.io.FileOutputStream;\n"
    "import java.nio.file.*;\n"
    "import java.util.zip.*;\n"
    "public class Mk {\n"
    "    public static void main(String[] a) throws Exception {\n"
    "        try (ZipOutputStream z = new ZipOutputStream(new FileOutputStream(\"../custom.zip\"))) {\n"
    "            for (String n : new String[] {\"oem/\", \"oem/cfginfo.txt\", \"oem/manuinfo.txt\"}) {\n"
    "                z.putNextEntry(new ZipEntry(n));\n"
    "                if (!n.endsWith(\"/\")) z.write(Files.readAllBytes(Paths.get(n)));\n"
    "                z.closeEntry();\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

class ToolTest : public CustomTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolTest, ArchivesOfRealToolsAreUnpackedOrRefusedByName)
{
    const ToolCase &c = GetParam();
    // The shell's "command -v" fails for a tool that is not found, and the row is then skipped,
    // not failed.
    if (std::system((std::string("command -v ") + c.pszTool + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << c.pszTool << " is not installed here";
    }
    std::string strTree = m_scratch.Path("tree");
    std::filesystem::create_directories(strTree + "/oem");
    Put(strTree + "/oem/cfginfo.txt", g_pszCfgInfo);
    Put(strTree + "/oem/manuinfo.txt", g_pszManuInfo);
    // Both scripts lie beside oem and not in it, so packing oem does not pick them up.
    Put(strTree + "/mk.py", g_pszPython);
    Put(strTree + "/Mk.java", g_pszJava);
    // The parentheses put the whole command under the redirections, including rows with a pipe or
    // "&&". Input from /dev/null keeps a tool from waiting for an answer; a zip reading its
    // comment from a pipe still gets it.
    std::string strMake = "cd " + strTree + " && (" + c.pszMake + ") >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(strMake.c_str()), 0) << strMake;
    std::string strZip = m_scratch.Path("custom.zip");
    int iRet = UPDATE_LoadCustom(&m_stCtx, strZip.c_str());
    std::string strLog = Log();
    if (c.pszWhy != nullptr) {
        EXPECT_NE(iRet, 0);
        EXPECT_TRUE(m_runner.calls.empty()) << "something ran";
        // The line end is part of the match, so unlike in the first table the reason must be
        // complete.
        EXPECT_NE(strLog.find(std::string("refused: ") + c.pszWhy + "\n"), std::string::npos) << strLog;
        // A refused archive must leave no value stored, not even from an item that was fine by
        // itself.
        EXPECT_TRUE(CustomNvram::s_mapValues.empty());
        return;
    }
    ASSERT_EQ(iRet, 0) << strLog;
    EXPECT_EQ(strLog.find("refused"), std::string::npos) << strLog;
    EXPECT_EQ(CustomNvram::s_mapValues["CfgInfo"], g_pszCfgInfo);
    EXPECT_EQ(CustomNvram::s_mapValues["ManuInfo"], g_pszManuInfo);
}

// The doubled backslashes leave \005\006 for the shell's printf to turn into bytes. Writing to a
// pipe matters because the tool cannot go back to fill in sizes, and bsdtar pads its output to
// whole blocks. "-b 64" means 64 times 512 bytes, or 32 KiB, so the padding of this small archive
// passes the 16 KiB limit, while the default block size stays below it.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolTest,
    ::testing::Values(
        ToolCase{"Zip", "zip", "zip -q -r ../custom.zip oem", nullptr},
        ToolCase{"ZipComment", "zip", "zip -q -r ../custom.zip oem && echo 'OEM build 7' | zip -q -z ../custom.zip",
                 nullptr},
        ToolCase{"ZipCommentHoldingAnEndSignature", "zip",
                 "zip -q -r ../custom.zip oem && printf 'PK\\005\\006' | zip -q -z ../custom.zip",
                 "more than one end record"},
        ToolCase{"ZipToAPipe", "zip", "zip -q -r - oem | cat > ../custom.zip", nullptr},
        ToolCase{"PythonComment", "python3", "python3 mk.py / 'OEM build 7'", nullptr},
        ToolCase{"PythonWindowsSeparators", "python3", "python3 mk.py '\\' ''",
                 "backslash in name: oem\\cfginfo.txt"},
        ToolCase{"JavaZipOutputStream", "javac", "java Mk.java", nullptr},
        ToolCase{"Jar", "jar", "jar cf ../custom.zip oem", nullptr},
        ToolCase{"BsdtarToAFile", "bsdtar", "bsdtar --format zip -cf ../custom.zip oem", nullptr},
        ToolCase{"BsdtarToAPipe", "bsdtar", "bsdtar --format zip -cf - oem | cat > ../custom.zip", nullptr},
        ToolCase{"BsdtarToAPipeIn32KiBBlocks", "bsdtar", "bsdtar -b 64 --format zip -cf - oem | cat > ../custom.zip",
                 "comment or padding after the end record longer than 16 KiB"}),
    [](const ::testing::TestParamInfo<ToolCase> &info) { return std::string(info.param.pszName); });

TEST_F(CustomTest, MissingArchiveIsRefused)
{
    EXPECT_NE(UPDATE_LoadCustom(&m_stCtx, m_scratch.Path("none.zip").c_str()), 0);
    EXPECT_TRUE(m_runner.calls.empty());
}

// Status 9 must come back unchanged, so a caller can tell unzip's own failure apart. The listing
// afterwards shows that the unpack directory, named "oem." with a suffix, is gone.
TEST_F(CustomTest, FailedUnpackReturnsItsStatusAndLeavesNothing)
{
    std::string strZip = m_scratch.Path("custom.zip");
    Put(strZip, BuildZip({ZipFile("oem/cfginfo.txt")}));
    m_mapStatus["unzip"] = 9;
    EXPECT_EQ(UPDATE_LoadCustom(&m_stCtx, strZip.c_str()), 9);
    EXPECT_NE(Log().find("tar file " + strZip + " failed.\n"), std::string::npos);
    std::vector<std::string> vecLeft;
    for (const auto &stEnt : std::filesystem::directory_iterator(m_scratch.Dir())) {
        vecLeft.push_back(stEnt.path().filename());
    }
    // The directory iterator gives names in no fixed order, so they are sorted before the
    // comparison.
    std::sort(vecLeft.begin(), vecLeft.end());
    EXPECT_EQ(vecLeft, (std::vector<std::string>{"custom.zip", "oem", "update.log"}));
}

mode_t ModeOf(const std::string &strPath)
{
    struct stat st;
    // 07777 keeps the set-ID and sticky bits next to the permissions and drops the file type. A
    // missing path gives 0, which none of the expected modes equals.
    return lstat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(CustomTest, SetIdAndStickyBitsAreTakenOffWhatIsUnpacked)
{
    std::string strZip = m_scratch.Path("custom.zip");
    // Each entry but the last carries one of the three special bits. Only that bit may go: 041777
    // becomes 0777 and 0102750 becomes 0750, while 0100640, which has none, must come through
    // unchanged.
    Put(strZip, BuildZip({With(ZipDir("oem/d/"), [](ZipEntry &e) { e.uiMode = 041777; }),
                          With(ZipFile("oem/d/suid"), [](ZipEntry &e) { e.uiMode = 0104755; }),
                          With(ZipFile("oem/sgid"), [](ZipEntry &e) { e.uiMode = 0102750; }),
                          With(ZipFile("oem/plain"), [](ZipEntry &e) { e.uiMode = 0100640; })}));
    ASSERT_EQ(UPDATE_LoadCustom(&m_stCtx, strZip.c_str()), 0) << Log();
    EXPECT_EQ(ModeOf(m_strOem + "/d"), 0777u);
    EXPECT_EQ(ModeOf(m_strOem + "/d/suid"), 0755u);
    EXPECT_EQ(ModeOf(m_strOem + "/sgid"), 0750u);
    EXPECT_EQ(ModeOf(m_strOem + "/plain"), 0640u);
}

/* Entries outside oem are not unpacked, so a file of the work directory
 * with such a name is neither replaced nor asked about. */
TEST_F(CustomTest, FilesOfTheWorkDirectoryAreNeverReplaced)
{
    std::string strZip = m_scratch.Path("custom.zip");
    Put(m_scratch.Path("busybox"), "the board's own");
    Put(strZip, BuildZip({ZipFile("busybox", "the archive's"), ZipFile("oem/cfginfo.txt")}));
    ASSERT_EQ(UPDATE_LoadCustom(&m_stCtx, strZip.c_str()), 0) << Log();
    EXPECT_EQ(ReadWhole(m_scratch.Path("busybox")), "the board's own");
    // "data" is what ZipFile stores when no text is given. Finding it shows that the oem entry was
    // applied in the same run that left busybox alone.
    EXPECT_EQ(CustomNvram::s_mapValues["CfgInfo"], "data");
}

/* Links the check lets through (they stay inside oem) are never read or
 * written in place of an item: nothing is stored, nothing flashed. */
TEST_F(CustomTest, ItemsThatAreLinksAreNotApplied)
{
    std::string strZip = m_scratch.Path("custom.zip");
    Put(strZip, BuildZip({ZipFile("oem/other.txt", "not an item"), ZipLink("oem/manuinfo.txt", "other.txt"),
                          ZipLink("oem/cfginfo.txt", "other.txt"), ZipLink("oem/bootlogo_non.gz", "other.txt"),
                          ZipLink("oem/res.zip", "other.txt"), ZipLink("oem/previewlogo.zip", "other.txt")}));
    // The table of flash partitions is pointed at a path that does not exist, so the test does not
    // depend on the machine it runs on.
    m_stCtx.pszProcMtd = "/nonexistent";
    // Items passed over for being links do not make the load fail; the log lines checked below are
    // the only sign of them.
    EXPECT_EQ(UPDATE_LoadCustom(&m_stCtx, strZip.c_str()), 0) << Log();
    EXPECT_EQ(CustomNvram::s_iSets, 0);
    EXPECT_TRUE(m_runner.Matching("flash_tool").empty());
    EXPECT_TRUE(m_runner.Matching("tar").empty());
    std::string strLog = Log();
    for (const char *pszItem : {"manuinfo.txt", "cfginfo.txt", "bootlogo_non.gz", "res.zip", "previewlogo.zip"}) {
        EXPECT_NE(strLog.find(m_strOem + "/" + pszItem + " is not a regular file"), std::string::npos)
            << pszItem << strLog;
    }
}

/* The comparison after unpacking, against trees that a reader reading the
 * archive differently would have made. */
struct TreeCase {
    const char *pszName;
    void (*pfSpoil)(const std::string &strDir);
    const char *pszWhy; /* nullptr: accepted */
};

class TreeTest : public CustomTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TreeTest, UnpackedTreeMustMatchTheListing)
{
    const TreeCase &c = GetParam();
    std::string strZip = m_scratch.Path("custom.zip");
    // readme.txt is in the archive but outside oem, so a correct tree lacks it, and finding it
    // there is an error. The directory oem/sub has no entry of its own and is only implied by the
    // link's path, which the unspoiled row shows to be accepted.
    Put(strZip, BuildZip({ZipFile("readme.txt"), ZipFile("oem/a", "four"), ZipLink("oem/sub/l", "../a")}));
    std::string strDir = m_scratch.Path("fresh");
    std::filesystem::create_directories(strDir + "/oem/sub");
    Put(strDir + "/oem/a", "four");
    ASSERT_EQ(symlink("../a", (strDir + "/oem/sub/l").c_str()), 0);
    // Must come after the correct tree is complete, as the rows remove or replace files made
    // above.
    c.pfSpoil(strDir);
    int iRet = UPDATE_VerifyCustomTree(strZip.c_str(), strDir.c_str());
    if (c.pszWhy == nullptr) {
        EXPECT_EQ(iRet, 0) << Log();
    } else {
        EXPECT_EQ(iRet, -1);
        EXPECT_NE(Log().find(std::string("refused after unpacking: ") + c.pszWhy), std::string::npos) << Log();
    }
}

// OtherSize writes 8 bytes where the archive lists 4. HardLinked leaves the content and size as
// they were and adds a second name in the scratch directory above the tree, so only the link count
// gives it away.
INSTANTIATE_TEST_SUITE_P(
    Trees, TreeTest,
    ::testing::Values(
        TreeCase{"AsListed", [](const std::string &) {}, nullptr},
        TreeCase{"ExtraItemInOem", [](const std::string &d) { std::ofstream(d + "/oem/x") << "x"; },
                 "unpacked item the archive does not list: oem/x"},
        TreeCase{"ExtraItemBesideOem", [](const std::string &d) { std::ofstream(d + "/readme.txt") << "data"; },
                 "unpacked item the archive does not list: readme.txt"},
        TreeCase{"LinkWhereAFileIsListed",
                 [](const std::string &d) {
                     // The file has to go first, as a symlink cannot be created over an existing
                     // name. The new link points inside oem, so it is refused for its kind and not
                     // for where it leads.
                     std::filesystem::remove(d + "/oem/a");
                     std::filesystem::create_symlink("sub", d + "/oem/a");
                 },
                 "unpacked item of another kind than listed: oem/a"},
        TreeCase{"OtherSize", [](const std::string &d) { std::ofstream(d + "/oem/a") << "fourteen"; },
                 "unpacked file differs from the listing: oem/a"},
        TreeCase{"HardLinked",
                 [](const std::string &d) { std::filesystem::create_hard_link(d + "/oem/a", d + "/../hard"); },
                 "unpacked file differs from the listing: oem/a"},
        TreeCase{"LinkElsewhere",
                 [](const std::string &d) {
                     std::filesystem::remove(d + "/oem/sub/l");
                     // Still a link, as listed, so only comparing its target with the archived
                     // "../a" can find the change.
                     std::filesystem::create_symlink("/etc/shadow", d + "/oem/sub/l");
                 },
                 "unpacked link differs from the listing: oem/sub/l"},
        TreeCase{"ListedEntryMissing", [](const std::string &d) { std::filesystem::remove(d + "/oem/a"); },
                 "listed entry not unpacked: oem/a"}),
    [](const ::testing::TestParamInfo<TreeCase> &info) { return std::string(info.param.pszName); });

} // namespace
