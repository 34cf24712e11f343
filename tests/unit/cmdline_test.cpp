/*
 * Tests the update tool's command line: option parsing, the usage and version screens, the build
 * date suffix, the remote address check, the applet lookup and the search for words holding a
 * blank. Word lists go through Argv into the parser, whose results land in m_opt and m_extra, or
 * through MainScreen into UPDATE_Main with stdout captured and compared. The global
 * g_pstPartitionInfo is shared state: it decides whether the slave words count and are listed, so
 * the fixture sets it up before a test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/update_log.h"
#include "common/update_paths.h"
#include "recording_runner.h"
#include "test_files.h"
#include "install/relocate.h"
#include "flash/applets.h"
#include "flash/partition_map.h"
#include "main/update_cmdline.h"
#include "main/update_main.h"
#include "common/update_option.h"
#include "update_config.h"

namespace {

/* A variant whose map has the slave components (mask 0x27FF). */
const uint32_t BOARD_WITH_SLAVES = 7;

/* Keeps the words alive and hands out a NULL-terminated vector. */
class Argv {
public:
    // Takes the pointers once m_words is complete. Adding a word later could move the strings and
    // leave m_ptrs dangling, and a copied Argv would still point into the original's words.
    explicit Argv(std::vector<std::string> words) : m_words(std::move(words))
    {
        for (std::string &word : m_words) {
            m_ptrs.push_back(&word[0]);
        }
        m_ptrs.push_back(nullptr);
    }
    // Counts the words without the closing nullptr, as main's argc does.
    int argc() const { return static_cast<int>(m_words.size()); }
    char **argv() { return m_ptrs.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char *> m_ptrs;
};

// Fixture for tests that depend on the partition map. A test may switch to another board; the next
// one starts from the build's own variant again.
class CmdlineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
    }
    // Runs even after a failed ASSERT, so a board switch made in a test does not reach tests
    // outside this fixture, which have no SetUp of their own.
    void TearDown() override
    {
        (void)UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo);
    }

    int Parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "update");
        Argv args(words);
        // With everything zeroed, a non-zero default such as RebootFlag 1 must have been set by
        // the parser and cannot be left over from an earlier row.
        memset(&m_opt, 0, sizeof(m_opt));
        memset(m_extra, 0, sizeof(m_extra));
        return UPDATE_ParseOption(args.argc(), args.argv(), &m_opt, m_extra);
    }

    /* UPDATE_Main is only run for command lines that end in a screen or in
     * the parser's failure: those return before the run of an update. */
    int MainScreen(std::vector<std::string> words)
    {
        int iParse = Parse(words);
        // EXPECT_TRUE records a failure but carries on, so the same condition is tested again
        // below to return before UPDATE_Main. The two copies must stay alike.
        EXPECT_TRUE(iParse == -1 || m_opt.UpdateType == 0 || words.empty() ||
                    UPDATE_FindApplet(words[0].c_str()) != nullptr);
        if (!(iParse == -1 || m_opt.UpdateType == 0 || words.empty() ||
              UPDATE_FindApplet(words[0].c_str()) != nullptr)) {
            // Neither 0 nor -1, the two results the callers expect, so their comparison fails as
            // well.
            return 1000;
        }
        // Parse added the name to its own copy only, so it has to be added here again.
        words.insert(words.begin(), "update");
        Argv args(words);
        return UPDATE_Main(args.argc(), args.argv());
    }

    UPDATE_OPTION_S m_opt;
    // Unknown words of the last Parse, each followed by a blank.
    char m_extra[UPDATE_EXTRA_LEN];
};

// Lacks the bits 0x0700 that the 0x27FF map has. Those are the three bits the slave words add to
// the update type on such a board.
const uint64_t kBoardMask = 0x20FF;

// Builds the expected usage screen, blanks included, because callers compare the whole output. The
// version comes from the build's macro, so a new version number needs no change here. With bSlave
// the three slave lines stand between activex and the options.
std::string UsageText(bool bSlave)
{
    std::string s = std::string("Update ") + UPDATE_TOOL_VERSION + "\n";
    s += "update software of device.\n\n"
         "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
         "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
         "PROTOCOL:\n"
         "        -tftp           load remote file with tftp protocol\n"
         "        -ftp            load remote file with  ftp protocol\n"
         "        -local          load file from local path\n"
         "        -skyfetch        load file from cloud\n"
         "FILE:\n"
         "        all             update uImage, program and webctrl of device\n"
         "        uImage          update uImage  of device\n"
         "        program         update program of device\n"
         "        config          update config of device\n"
         "        u-boot          update u-boot  of device\n"
         "        activex         update activex and logo of device\n";
    if (bSlave) {
        s += "        slaveuboot      update slave uboot of device\n"
             "        slavekernel     update slave kernel of device\n"
             "        slaveprogram    update slave program of device\n";
    }
    s += "OPTION:\n"
         "        -username ftp username to be used\n"
         "        -password ftp password to be used\n"
         "        -reboot   reboot  device after update\n"
         "        -wait     not reboot device after update\n"
         "        -force    force update and ignore version\n"
         "        -path     path of files in tftp or ftp server\n"
         "        -help     print help\n";
    return s;
}

// One row of ParseTable. Members a row does not name keep the defaults below, so a row states just
// what differs. Designated initialisers must follow the declaration order, so a new member has to
// be placed where the rows can name it in order.
struct ParseCase {
    const char *name;
    std::vector<std::string> words;
    int ret;
    // The rows show uImage as 0x01, program 0x02, u-boot 0x04, config 0x08, activex 0x20 and the
    // first-stage bit as 0x40, which -loop takes away. So program, u-boot, config and activex give
    // 0x2E | 0x40 = 0x6E, while naming u-boot twice changes nothing.
    unsigned updateType;
    unsigned showType = UPDATE_SHOW_USAGE;
    unsigned transType = TRANS_TYPE_TFTP;
    // The last word that touches the flag wins, and -local sets it too: -wait before -local ends
    // in 1, -wait after it in 0.
    unsigned rebootFlag = 1;
    unsigned pathFlag = 0;
    std::string remote = "";
    std::string path = "";
    // Unknown words in the order given. An option that needs a value but ends the line is
    // collected here as well, as with "-p ". In this table, ret -1 with an empty text means a
    // breach of the count rule, which also leaves updateType at 0.
    std::string extra = "";
    unsigned forceFlag = 0;
    unsigned checkFlag = 0;
    unsigned debugFlag = 0;
    std::string user = UPDATE_DEFAULT_CREDENTIAL;
    std::string password = UPDATE_DEFAULT_CREDENTIAL;
    std::string url = "";
};

TEST_F(CmdlineTest, ParseTable)
{
    // The expected bits hold for this map alone. Stopping here gives one clear failure instead of
    // many misleading ones in the rows.
    ASSERT_EQ(kBoardMask, g_pstPartitionInfo->ulMask);
    // The counts in the row names include the program name. For -tftp, 3 arguments fail, 4 and 10
    // pass and 11 fail; for -ftp, 14 pass and 15 fail. The words "0" and "1" serve as filler,
    // since the parser accepts them without collecting them as unknown.
    const ParseCase cases[] = {
        {.name = "help", .words = {"-h"}, .ret = 0, .updateType = 0},
        {.name = "help long", .words = {"-help"}, .ret = 0, .updateType = 0},
        {.name = "count rule: -tftp with three arguments", .words = {"-tftp", "10.0.0.1"}, .ret = -1,
         .updateType = 0},
        {.name = "count rule: -tftp with eleven", .words = {"-tftp", "10.0.0.1", "all", "0", "1", "0", "1", "0", "1",
                                                            "0"},
         .ret = -1, .updateType = 0},
        {.name = "-tftp with ten arguments passes", .words = {"-tftp", "10.0.0.1", "all", "0", "1", "0", "1", "0",
                                                              "1"},
         .ret = 0, .updateType = 0xE3, .remote = "10.0.0.1"},
        {.name = "count rule: -ftp with fifteen",
         .words = {"-ftp", "10.0.0.1", "all", "0", "1", "0", "1", "0", "1", "0", "1", "0", "1", "0"}, .ret = -1,
         .updateType = 0},
        {.name = "-ftp with fourteen passes",
         .words = {"-ftp", "10.0.0.1", "all", "0", "1", "0", "1", "0", "1", "0", "1", "0", "1"}, .ret = 0,
         .updateType = 0xE3, .transType = TRANS_TYPE_FTP, .remote = "10.0.0.1"},
        {.name = "count rule: -fix alone", .words = {"-fix"}, .ret = -1, .updateType = 0},
        {.name = "count rule: -local alone", .words = {"-local"}, .ret = -1, .updateType = 0},
        {.name = "count rule: -skyfetch with three", .words = {"-skyfetch", "http://x"}, .ret = -1, .updateType = 0},
        {.name = "-fix passes the count rule, then is unknown", .words = {"-fix", "x"}, .ret = -1,
         .updateType = 0x40, .extra = "-fix x "},
        {.name = "-web goes to delegation", .words = {"-web", "a", "b"}, .ret = -1, .updateType = 0x40,
         .extra = "-web a b "},
        {.name = "-v all requests an update without the first-stage bit", .words = {"-v", "all"}, .ret = 0,
         .updateType = 0xA3, .showType = UPDATE_SHOW_VERSION},
        {.name = "all -v shows the version screen", .words = {"all", "-v"}, .ret = 0, .updateType = 0,
         .showType = UPDATE_SHOW_VERSION},
        {.name = "-ver", .words = {"-ver"}, .ret = 0, .updateType = 0, .showType = UPDATE_SHOW_VERSION},
        {.name = "-version", .words = {"-version"}, .ret = 0, .updateType = 0, .showType = UPDATE_SHOW_VERSION},
        {.name = "inner version", .words = {"-i"}, .ret = 0, .updateType = 0, .showType = UPDATE_SHOW_INNER},
        {.name = "inner version long", .words = {"-innerversion"}, .ret = 0, .updateType = 0,
         .showType = UPDATE_SHOW_INNER},
        {.name = "-wait then -local reboots", .words = {"-wait", "-local", "/mnt/usb", "all"}, .ret = 0,
         .updateType = 0xE3, .transType = TRANS_TYPE_LOCAL, .rebootFlag = 1, .pathFlag = 1, .path = "/mnt/usb"},
        {.name = "-local then -wait does not", .words = {"-local", "/mnt/usb", "all", "-wait"}, .ret = 0,
         .updateType = 0xE3, .transType = TRANS_TYPE_LOCAL, .rebootFlag = 0, .pathFlag = 1, .path = "/mnt/usb"},
        {.name = "-w then -r", .words = {"-tftp", "10.0.0.1", "all", "-w", "-r"}, .ret = 0, .updateType = 0xE3,
         .rebootFlag = 1, .remote = "10.0.0.1"},
        {.name = "slave words add nothing on this board", .words = {"-tftp", "10.0.0.1", "slaveuboot"}, .ret = 0,
         .updateType = 0x40, .remote = "10.0.0.1"},
        {.name = "tvconfig adds nothing on this board", .words = {"-tftp", "10.0.0.1", "tvconfig.img"}, .ret = 0,
         .updateType = 0x40, .remote = "10.0.0.1"},
        {.name = "all", .words = {"-tftp", "10.0.0.1", "all"}, .ret = 0, .updateType = 0xE3, .remote = "10.0.0.1"},
        {.name = "all with -loop", .words = {"-tftp", "10.0.0.1", "all", "-loop"}, .ret = 0, .updateType = 0xA3,
         .remote = "10.0.0.1"},
        {.name = "unknown word collected with a blank", .words = {"-tftp", "10.0.0.1", "all", "-newoption"},
         .ret = -1, .updateType = 0xE3, .remote = "10.0.0.1", .extra = "-newoption "},
        {.name = "two unknown words in order", .words = {"-tftp", "10.0.0.1", "Uboot", "all", "-x"}, .ret = -1,
         .updateType = 0xE3, .remote = "10.0.0.1", .extra = "Uboot -x "},
        {.name = "component words", .words = {"-tftp", "10.0.0.1", "uImage", "program.img", "u-boot.bin", "config.img",
                                              "activex.img", "-loop"},
         .ret = 0, .updateType = 0x2F, .remote = "10.0.0.1"},
        {.name = "component aliases", .words = {"-tftp", "10.0.0.1", "program", "u-boot", "uboot", "config",
                                                "activex"},
         .ret = 0, .updateType = 0x6E, .remote = "10.0.0.1"},
        {.name = "flags", .words = {"-ftp", "10.0.0.1", "-f", "-c", "-d", "-P", "/dir", "uboot", "0", "1"}, .ret = 0,
         .updateType = 0x44, .transType = TRANS_TYPE_FTP, .pathFlag = 1, .remote = "10.0.0.1", .path = "/dir",
         .forceFlag = 1, .checkFlag = 1, .debugFlag = 1},
        {.name = "long flags", .words = {"-ftp", "10.0.0.1", "-force", "-check", "-debug", "-path", "/d", "-reboot",
                                         "config"},
         .ret = 0, .updateType = 0x48, .transType = TRANS_TYPE_FTP, .pathFlag = 1, .remote = "10.0.0.1",
         .path = "/d", .forceFlag = 1, .checkFlag = 1, .debugFlag = 1},
        {.name = "user and password", .words = {"-ftp", "10.0.0.1", "all", "-u", "admin", "-p", "secret"}, .ret = 0,
         .updateType = 0xE3, .transType = TRANS_TYPE_FTP, .remote = "10.0.0.1", .user = "admin",
         .password = "secret"},
        {.name = "user and password long", .words = {"-ftp", "10.0.0.1", "all", "-username", "a b", "-password",
                                                     "x;y"},
         .ret = 0, .updateType = 0xE3, .transType = TRANS_TYPE_FTP, .remote = "10.0.0.1", .user = "a b",
         .password = "x;y"},
        {.name = "a value is consumed, not scanned", .words = {"-tftp", "10.0.0.1", "-u", "all", "program"}, .ret = 0,
         .updateType = 0x42, .remote = "10.0.0.1", .user = "all"},
        {.name = "skyfetch", .words = {"-skyfetch", "http://h/p", "all"}, .ret = 0, .updateType = 0xE3,
         .transType = TRANS_TYPE_CLOUD, .url = "http://h/p"},
        {.name = "-password given last has no value", .words = {"-tftp", "10.0.0.1", "all", "-p"}, .ret = -1,
         .updateType = 0xE3, .remote = "10.0.0.1", .extra = "-p "},
        {.name = "-path given last", .words = {"-tftp", "10.0.0.1", "all", "-path"}, .ret = -1, .updateType = 0xE3,
         .remote = "10.0.0.1", .extra = "-path "},
        {.name = "-tftp given last", .words = {"-local", "/m", "all", "-tftp"}, .ret = -1, .updateType = 0xE3,
         .transType = TRANS_TYPE_LOCAL, .pathFlag = 1, .path = "/m", .extra = "-tftp "},
        {.name = "-u given last", .words = {"-local", "/m", "all", "-u"}, .ret = -1, .updateType = 0xE3,
         .transType = TRANS_TYPE_LOCAL, .pathFlag = 1, .path = "/m", .extra = "-u "},
        {.name = "words are case-sensitive", .words = {"-tftp", "10.0.0.1", "ALL", "-H"}, .ret = -1,
         .updateType = 0x40, .remote = "10.0.0.1", .extra = "ALL -H "},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come first: the checks below read what this call leaves in m_opt and m_extra.
        EXPECT_EQ(c.ret, Parse(c.words));
        EXPECT_EQ(c.updateType, m_opt.UpdateType);
        EXPECT_EQ(c.showType, m_opt.ShowType);
        EXPECT_EQ(c.transType, m_opt.TransType);
        EXPECT_EQ(c.rebootFlag, m_opt.RebootFlag);
        EXPECT_EQ(c.pathFlag, m_opt.PathFlag);
        EXPECT_EQ(c.forceFlag, m_opt.ForceFlag);
        EXPECT_EQ(c.checkFlag, m_opt.CheckFlag);
        EXPECT_EQ(c.debugFlag, m_opt.DebugFlag);
        EXPECT_EQ(c.remote, m_opt.remote);
        EXPECT_EQ(c.path, m_opt.path);
        EXPECT_EQ(c.url, m_opt.url);
        EXPECT_EQ(c.user, m_opt.user);
        EXPECT_EQ(c.password, m_opt.password);
        EXPECT_EQ(c.extra, m_extra);
    }
}

// The same slave words that add nothing in ParseTable set their bits here, because the parser
// consults the partition map.
TEST_F(CmdlineTest, SlaveWordsCountWhereTheBoardHasThem)
{
    const char *words[] = {"update", "-tftp", "10.0.0.1", "slaveuboot", "slavekernel", "slaveprogram", nullptr};
    UPDATE_OPTION_S opt;
    memset(&opt, 0, sizeof(opt));
    char extra[UPDATE_EXTRA_LEN] = {0};
    // The board must be switched before the parse. TearDown switches it back.
    ASSERT_EQ(0, UPDATE_InitBoard(BOARD_WITH_SLAVES, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
    // The 6 leaves out the closing nullptr. The words are string literals, so the cast holds only
    // while the parser does not write to them.
    EXPECT_EQ(0, UPDATE_ParseOption(6, const_cast<char **>(words), &opt, extra));
    // 0x0700 for the three slave components plus the first-stage bit 0x40.
    EXPECT_EQ(0x0740u, opt.UpdateType);
}

// Overlong values are shortened, not refused: the parse still returns 0. Each limit leaves one
// byte for the terminator, so 40 characters of a remote address come out as 31.
TEST_F(CmdlineTest, LongValuesAreCutAtTheFieldSize)
{
    const std::string lRemote(40, 'r');
    const std::string lUser(40, 'u');
    const std::string lPass(40, 'p');
    const std::string lPath(600, 'd');
    const std::string lUrl(300, 'h');
    ASSERT_EQ(0, Parse({"-ftp", lRemote, "all", "-u", lUser, "-p", lPass, "-P", lPath}));
    EXPECT_EQ(lRemote.substr(0, 31), m_opt.remote);
    EXPECT_EQ(lUser.substr(0, 31), m_opt.user);
    EXPECT_EQ(lPass.substr(0, 31), m_opt.password);
    EXPECT_EQ(lPath.substr(0, 511), m_opt.path);
    ASSERT_EQ(0, Parse({"-skyfetch", lUrl, "all"}));
    EXPECT_EQ(lUrl.substr(0, 255), m_opt.url);
    // -local fills the same path field as -P, so the same limit of 511 applies.
    ASSERT_EQ(0, Parse({"-local", lPath, "all"}));
    EXPECT_EQ(lPath.substr(0, 511), m_opt.path);
}

// Words that do not fit are dropped whole, so the text never ends in half a word that a reader
// could take for another option.
TEST_F(CmdlineTest, UnrecognisedTextStaysWithinItsBound)
{
    /* 46 words of 10 characters plus a blank fill 506 characters; the 47th
     * does not fit whole and is left out. A single huge word too. */
    std::vector<std::string> words = {"-local", "/m", "all"};
    std::string expected;
    // The 47th word would need 506 + 11 = 517 characters where 511 fit. The line has 54 arguments
    // in total, which shows that the upper limits of -tftp and -ftp do not hold for -local.
    for (int i = 0; i < 50; i++) {
        char word[16];
        snprintf(word, sizeof(word), "-unknown%02d", i);
        words.push_back(word);
        if (i < 46) {
            expected += std::string(word) + " ";
        }
    }
    EXPECT_EQ(-1, Parse(words));
    EXPECT_EQ(expected, m_extra);
    EXPECT_LE(strlen(m_extra), 511u);

    // The huge word is skipped without ending the collection: the short word after it still fits
    // and is kept.
    EXPECT_EQ(-1, Parse({"-local", "/m", "all", std::string(700, 'x'), "-tail"}));
    EXPECT_STREQ("-tail ", m_extra);
}

TEST_F(CmdlineTest, UsageTextIsExact)
{
    testing::internal::CaptureStdout();
    UPDATE_Usage();
    EXPECT_EQ(UsageText(false), testing::internal::GetCapturedStdout());
    // The capture already runs while the board is switched, so anything UPDATE_InitBoard printed
    // would fail the comparison too.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, UPDATE_InitBoard(BOARD_WITH_SLAVES, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
    UPDATE_Usage();
    EXPECT_EQ(UsageText(true), testing::internal::GetCapturedStdout());
}

// Checks the result and the complete output of command lines that end in the usage screen. The
// empty row runs with the program name alone and fails, while asking for help succeeds. The last
// row becomes "update update -h" and shows that the applet name as first word leads to the same
// screen.
TEST_F(CmdlineTest, ScreensThroughTheMainRoutine)
{
    struct {
        std::vector<std::string> words;
        int ret;
        bool usage;
    } cases[] = {
        {{}, -1, true},
        {{"-h"}, 0, true},
        {{"-help"}, 0, true},
        {{"-tftp", "10.0.0.1"}, -1, true},
        {{"update", "-h"}, 0, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        // MainScreen's own trial parse also falls within the capture, so the parser must print
        // nothing itself for these rows.
        testing::internal::CaptureStdout();
        int ret = MainScreen(c.words);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.ret, ret);
        EXPECT_EQ(UsageText(false), out);
    }
}

TEST_F(CmdlineTest, VersionScreens)
{
    // The screens below expect "Unknown", which is what is shown without a version file. A host
    // that has one would show its own values.
    if (access(UPDATE_PATH_VERSION, F_OK) == 0 || access(UPDATE_PATH_VERSION_ALT, F_OK) == 0) {
        GTEST_SKIP() << "this machine has a version file";
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, MainScreen({"-v"}));
    std::string out = testing::internal::GetCapturedStdout();
    // The suffix .000000 is the one an empty build date gets, see SuffixTable. The spelling of the
    // labels is part of the match.
    EXPECT_NE(std::string::npos,
              out.find("Current version: Unknown\nNew Pub version: Unknown.000000\nInerversion: Unknown\n"
                       "Board type: "))
        << out;
    EXPECT_NE(std::string::npos, out.find("\nUboot version: ")) << out;
    EXPECT_NE(std::string::npos, out.find("\nBuild date:  \n")) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, MainScreen({"-i"}));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Inerversion: Unknown\n")) << out;
    // The inner version screen must not carry the full version screen along.
    EXPECT_EQ(std::string::npos, out.find("Current version")) << out;
}

// The suffix is a dot, the last two digits of the year, then month and day with two digits each.
// Missing parts become 00, so "2024-3" gives 24, 03 and 00, and a null date gives zeros
// throughout.
TEST(CmdlineBuildDate, SuffixTable)
{
    struct {
        const char *date;
        const char *suffix;
    } cases[] = {
        {"2023-12-15", ".231215"}, {"", ".000000"},       {nullptr, ".000000"},
        {"2024-3", ".240300"},     {"1999-1-2", ".990102"}, {"2100-01-01", ".000101"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.date ? c.date : "(null)");
        // Set anew for each row because the call appends to it.
        char version[128] = "V1.2";
        char scratch[10];
        // The filler leaves no terminator in the buffer, so the comparison below also depends on
        // the call writing one after the 7 characters.
        memset(scratch, 'z', sizeof(scratch));
        UPDATE_AppendBuildDate(c.date, scratch, version);
        EXPECT_STREQ(c.suffix, scratch);
        EXPECT_EQ(std::string("V1.2") + c.suffix, version);
    }
}

// An almost full version field takes as much of the suffix as fits and keeps its terminator.
TEST(CmdlineBuildDate, FullVersionFieldStaysTerminated)
{
    char version[128];
    memset(version, 'v', sizeof(version));
    // 124 characters leave room for 3 more and the terminator in 128 bytes, so ".231215" is cut to
    // ".23".
    version[124] = '\0';
    char scratch[10] = {0};
    UPDATE_AppendBuildDate("2023-12-15", scratch, version);
    EXPECT_EQ(127u, strlen(version));
    EXPECT_EQ(std::string(124, 'v') + ".23", version);
}

TEST(CmdlineRemote, IpAddressTable)
{
    struct {
        const char *addr;
        int ret;
        // The rows show error(j) for an empty or overlong part that a dot closes, and error(i) for
        // a wrong number of parts or a bad last part. A foreign character, even a trailing blank,
        // is refused without a message.
        const char *out;
    } cases[] = {
        {"10.0.0.1", 0, ""},
        {"999.1.1.1", 0, ""},
        {"10.0.0", -1, "ip address  error(i)"},
        {"1.2.3.4.5", -1, "ip address  error(i)"},
        {"1.2.3.1000", -1, "ip address  error(i)"},
        {"", -1, "ip address  error(i)"},
        {"10..0.1", -1, "ip address  error(j)"},
        {"1000.0.0.1", -1, "ip address  error(j)"},
        {".1.2.3", -1, "ip address  error(j)"},
        {"10.0.0.1 ", -1, ""},
        {"10.0.0.a", -1, ""},
        {"10.0.0.1;reboot", -1, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.addr);
        UPDATE_LogEndLine(); /* each row as a fresh run */
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.ret, UPDATE_CheckIpAddr(c.addr));
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
    }
}

// Local and cloud sources need no remote address, so an empty one passes there. For tftp and ftp
// an empty address brings the usage screen and a malformed one the refusal that names it.
TEST_F(CmdlineTest, CheckRemote)
{
    struct {
        unsigned trans;
        const char *remote;
        int ret;
        // Owns its text, since UsageText returns a temporary that a plain pointer would outlive.
        std::string out;
    } cases[] = {
        {TRANS_TYPE_LOCAL, "", 0, ""},
        {TRANS_TYPE_CLOUD, "", 0, ""},
        {TRANS_TYPE_TFTP, "10.0.0.1", 0, ""},
        {TRANS_TYPE_FTP, "10.0.0.1", 0, ""},
        {TRANS_TYPE_TFTP, "", -1, UsageText(false)},
        {TRANS_TYPE_FTP, "10.0.0", -1, "ip address  error(i)\ninvalid remote address: 10.0.0\n"},
        {TRANS_TYPE_TFTP, "10.0.0.1 ", -1, "invalid remote address: 10.0.0.1 \n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.remote);
        UPDATE_OPTION_S opt;
        // Filled by hand instead of parsed: everything but the transfer type and the address is
        // zero, so the result rests on those two.
        memset(&opt, 0, sizeof(opt));
        opt.TransType = static_cast<uint16_t>(c.trans);
        snprintf(opt.remote, sizeof(opt.remote), "%s", c.remote);
        UPDATE_LogEndLine(); /* each row as a fresh run */
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.ret, UPDATE_CheckRemote(&opt));
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
    }
}

TEST_F(CmdlineTest, DelegationStopsBeforeAnyFetchOnBadSourceOrAddress)
{
    /* Neither case may reach the package: a count-rule breach leaves no
     * source (usage text), and a bad address is refused before a fetch. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, MainScreen({"-tftp", "10.0.0.1"}));
    EXPECT_EQ(UsageText(false), testing::internal::GetCapturedStdout());

    testing::internal::CaptureStdout();
    // The unknown word makes the parse return -1 and so leads to delegation. The exact output
    // shows that the run ended at the address.
    EXPECT_EQ(-1, MainScreen({"-tftp", "10.0.0", "all", "-newoption"}));
    EXPECT_EQ("ip address  error(i)\ninvalid remote address: 10.0.0\n", testing::internal::GetCapturedStdout());
}

// Names must match exactly: another case or a trailing blank finds no applet, and neither does a
// component word.
TEST_F(CmdlineTest, AppletTable)
{
    EXPECT_EQ(&UPDATE_Main, UPDATE_FindApplet("update"));
    EXPECT_EQ(&FLASH_FlashcpMain, UPDATE_FindApplet("flashcp"));
    EXPECT_EQ(&FLASH_EraseAllMain, UPDATE_FindApplet("flash_eraseall"));
    EXPECT_EQ(nullptr, UPDATE_FindApplet("Update"));
    EXPECT_EQ(nullptr, UPDATE_FindApplet("all"));
    EXPECT_EQ(nullptr, UPDATE_FindApplet("flashcp "));

    /* The applets end the process on failure. Never a real device: this must
     * not touch the host's flash. */
    struct {
        std::vector<std::string> words;
        // A regular expression matched against stderr, hence the escaped brackets.
        const char *err;
    } applets[] = {
        {{"flashcp", "-v", "a", "/nonexistent/mtd3"}, "Usage: flashcp \\[-v\\] -g file_offset -l file_length"},
        {{"flash_eraseall", "/nonexistent/mtd3"}, "update: can't open '/nonexistent/mtd3' \\(error No such file"},
    };
    for (auto &a : applets) {
        SCOPED_TRACE(a.words[0]);
        // Runs in a child process, so the applet's exit with status 1 does not end the test
        // program. MainScreen lets these lines through because their first word names an applet.
        EXPECT_EXIT(MainScreen(a.words), testing::ExitedWithCode(1), a.err);
    }
}

}  // namespace

namespace {

/* A word with a blank would reach a second stage as several words. Values
 * of options (paths, credentials) are one argument wherever they go. */
TEST_F(CmdlineTest, WordsWithABlankAreFoundValuesAreNot)
{
    const struct {
        std::vector<std::string> words;
        // Index in argv of the first offending word, with the program name at 0, so 0 can stand
        // for none found. In {"-local", "/p", "all -force"} it is 3. With two such words the
        // earlier one is reported. The word after -web is not an option's value and is therefore
        // checked.
        int iBlank;
    } cases[] = {
        {{"-local", "/p", "all", "-wait", "uImage -force"}, 5},
        {{"-local", "/p", "all -force"}, 3},
        {{"-local", "/p", "all", "x\ty"}, 4},
        {{"-local", "/p", "all", "-w\n"}, 4},
        {{"-local", "/p", "all", "\r-f"}, 4},
        {{"-local", "/p", "all", "a\vb", "c d"}, 4},
        {{"-local", "/p", "all", "a\fb"}, 4},
        {{"-local", "/usb disk/fw", "all", "-check"}, 0},
        {{"-ftp", "10.0.0.1", "all", "-u", "a user", "-p", "pass word", "-path", "dir one"}, 0},
        {{"-tftp", "10.0.0.1", "all", "-path"}, 0},
        {{"-local", "/p", "-web", "a b"}, 4},
        {{"-local", "/p", "all", "-wait"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "update");
        Argv args(words);
        EXPECT_EQ(c.iBlank, UPDATE_FindBlankWord(args.argc(), args.argv()));
    }
}

// A word with a blank stops UPDATE_Main before any command is run, and the message goes to both
// stdout and the log. A line feed in the word is shown as \n, which keeps the message on one line.
TEST(CmdlineBlankWord, RefusedByNameBeforeAnythingRuns)
{
    LoggedScratch stLog("blank");
    ASSERT_TRUE(stLog.Ready());
    const struct {
        std::vector<std::string> words;
        const char *pszShown;
    } cases[] = {
        {{"-local", "/p", "all", "-wait", "uImage -force"}, "word 'uImage -force' holds a blank: nothing done.\n"},
        {{"-local", "/p", "all -force"}, "word 'all -force' holds a blank: nothing done.\n"},
        {{"-tftp", "10.0.0.1", "all", "-f\n-loop"}, "word '-f\\n-loop' holds a blank: nothing done.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszShown);
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "update");
        Argv args(words);
        // Made anew for each row, so a recorded call belongs to the row being tested.
        RecordingRunner stRunner;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, UPDATE_Main(args.argc(), args.argv()));
        EXPECT_EQ(c.pszShown, testing::internal::GetCapturedStdout());
        // The streamed part is evaluated only when the expectation fails. That matters because
        // front() needs a trace that is not empty.
        EXPECT_TRUE(stRunner.calls.empty()) << stRunner.Trace().front();
        // The log is shared by the rows, but their messages differ, so a row cannot pass on the
        // text of an earlier one.
        EXPECT_NE(std::string::npos, ReadWhole(stLog.LogPath()).find(c.pszShown));
    }
}

}  // namespace

namespace {

/* The unknown words come out one by one, the same ones as in the text. */
TEST_F(CmdlineTest, UnknownWordsAreListedAsTheyCame)
{
    // The final -path has no value and so counts as unknown, which makes three unknown words: -x,
    // -web and -path.
    std::vector<std::string> words = {"update", "-local", "/p", "all", "-x", "-web", "uImage", "-path"};
    Argv args(words);
    UPDATE_OPTION_S opt;
    memset(&opt, 0, sizeof(opt));
    char szExtra[UPDATE_EXTRA_LEN] = {0};
    // The list has its own bound, separate from the text: three slots hold two words and the
    // closing nullptr, so -path appears in szExtra but not here.
    const char *apszUnknown[3] = {nullptr};
    EXPECT_EQ(-1, UPDATE_ParseOption(args.argc(), args.argv(), &opt, szExtra, apszUnknown, 3));
    EXPECT_STREQ("-x -web -path ", szExtra);
    /* room for two and the end */
    EXPECT_STREQ("-x", apszUnknown[0]);
    EXPECT_STREQ("-web", apszUnknown[1]);
    EXPECT_EQ(nullptr, apszUnknown[2]);
}

}  // namespace
