/*
 * Checks the status record a run leaves behind: the word chosen for its reason, the fields
 * written, and how a first stage learns what its second stage wrote. A test starts the outcome on
 * a scratch path, reports phases, reasons, versions and areas into it, writes the record and reads
 * it back as a map of fields. The outcome calls share state within the process, so
 * UPDATE_OutcomeStart has to come before the reports, and TearDown starts it again with no path.
 */
#include "common/update_outcome.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Splits each line at its first '=', so a value may hold more of them:
// "package=B1022P16?reason=ok" gives the key "package" and the value "B1022P16?reason=ok". A line
// without '=' fails the expectation but is still stored, and a file that cannot be opened gives an
// empty map.
std::map<std::string, std::string> ReadRecord(const std::string &strPath)
{
    std::map<std::string, std::string> fields;
    std::ifstream in(strPath);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        EXPECT_NE(std::string::npos, eq) << line;
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

class OutcomeTest : public ::testing::Test {
protected:
    ScratchDir m_scratch{"outcome_test"};
    std::string m_strPath;
    void SetUp() override { m_strPath = m_scratch.Dir() + "/update_status"; }
    void TearDown() override { UPDATE_OutcomeStart(nullptr, 0); }
};

TEST_F(OutcomeTest, ReasonWordsFromCodesUnlessTheRunNamedOne)
{
    struct {
        // A row holds the run's result, the reason the run named (or null) and the word expected.
        // Result 0 gives "ok" whatever was named; otherwise a named reason beats the one derived
        // from the code, so -12 with "key" gives "key" and not "signature".
        int code;
        const char *set;
        const char *word;
    } cases[] = {
        {0, "key", "ok"},       {-7, nullptr, "version"}, {-8, "", "board"},       {-9, nullptr, "crc"},
        {-12, nullptr, "signature"}, {-10, nullptr, "stall"}, {2, nullptr, "download"}, {-3, nullptr, "package"},
        {-1, nullptr, "failed"}, {-1, "key", "key"},      {-12, "key", "key"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.word, UPDATE_ReasonWord(c.code, c.set));
    }
}

/* One record per process, written whole, every field on a line of its own;
 * later writes leave the first. */
TEST_F(OutcomeTest, RecordIsWrittenOnceWithEveryField)
{
    UPDATE_OutcomeStart(m_strPath.c_str(), 1);
    UPDATE_OutcomePhase("check");
    UPDATE_OutcomeReason("key");
    // The first reason named stays, so this second one must not show in the record.
    UPDATE_OutcomeReason("signature");
    // The line break would let a version text add a second "reason" line to the record; it has to
    // come out as '?'.
    UPDATE_OutcomeVersions("B1022P15", "B1022P16\nreason=ok");
    ASSERT_EQ(0, UPDATE_OutcomeWrite(-1));
    // A repeated write reports success but changes nothing: the record still says -1 below.
    EXPECT_EQ(0, UPDATE_OutcomeWrite(0));
    auto f = ReadRecord(m_strPath);
    EXPECT_EQ("-1", f["result"]);
    // The result as a parent process sees it: an exit status keeps the low eight bits, and -1 &
    // 0xFF is 255.
    EXPECT_EQ("255", f["status"]);
    EXPECT_EQ("key", f["reason"]);
    EXPECT_EQ("check", f["phase"]);
    EXPECT_EQ("1", f["check"]);
    EXPECT_EQ("no", f["written"]);
    EXPECT_EQ("none", f["areas"]);
    EXPECT_EQ("B1022P15", f["installed"]);
    EXPECT_EQ("B1022P16?reason=ok", f["package"]);
    EXPECT_EQ("", f["interrupted"]);
    EXPECT_EQ(std::to_string(getpid()), f["pid"]);
    struct stat st;
    ASSERT_EQ(0, stat(m_strPath.c_str(), &st));
    // The mask drops the file type bits from st_mode and leaves the permissions: the owner may
    // write, others may read.
    EXPECT_EQ(0644u, st.st_mode & 0777u);
}

TEST_F(OutcomeTest, SuccessIsDoneAndAreasAreListedOnce)
{
    UPDATE_OutcomeStart(m_strPath.c_str(), 0);
    UPDATE_OutcomePhase("install");
    UPDATE_OutcomeWritten("kernel");
    UPDATE_OutcomeWritten("/dev/mtd5");
    // Reported twice but listed once, at its first place; the device path before it loses its
    // "/dev/", which gives "kernel,mtd5".
    UPDATE_OutcomeWritten("kernel");
    UPDATE_OutcomeInterrupted("B1022P16$V5.2.0$123");
    ASSERT_EQ(0, UPDATE_OutcomeWrite(0));
    auto f = ReadRecord(m_strPath);
    EXPECT_EQ("ok", f["reason"]);
    // A successful write replaces the last reported phase, "install".
    EXPECT_EQ("done", f["phase"]);
    EXPECT_EQ("yes", f["written"]);
    EXPECT_EQ("kernel,mtd5", f["areas"]);
    EXPECT_EQ("B1022P16$V5.2.0$123", f["interrupted"]);
}

/* The record replaces a link in its place, never writes through it. */
TEST_F(OutcomeTest, LinkAtThePathIsReplacedNotFollowed)
{
    std::string strTarget = m_scratch.Dir() + "/target";
    { std::ofstream(strTarget) << "kept"; }
    ASSERT_EQ(0, symlink(strTarget.c_str(), m_strPath.c_str()));
    UPDATE_OutcomeStart(m_strPath.c_str(), 0);
    ASSERT_EQ(0, UPDATE_OutcomeWrite(-8));
    struct stat st;
    // lstat looks at the path itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(0, lstat(m_strPath.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(strTarget);
    std::string kept;
    in >> kept;
    EXPECT_EQ("kept", kept);
    EXPECT_EQ("board", ReadRecord(m_strPath)["reason"]);
}

/* A first stage takes up what its own second stage wrote; a record some
 * other process left says nothing, so the writes stay unknown. */
TEST_F(OutcomeTest, HandOverTakesUpOnlyItsChildsRecord)
{
    struct {
        const char *name;
        // Zero is replaced by this process's pid below, which marks the record as coming from its
        // own child; 1 plays some other process.
        long parent;
        bool leaveRecord;
        const char *areas;
        // Expected return of UPDATE_OutcomeWrittenList. "unknown" goes with 1, so a first stage
        // that cannot tell counts the flash as written.
        int any;
    } cases[] = {
        {"own child wrote", 0, true, "kernel,program", 1},
        {"own child wrote nothing", 0, true, "none", 0},
        {"record of another run", 1, true, "unknown", 1},
        {"no record (the package's older tool)", 0, false, "unknown", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        UPDATE_OutcomeStart(m_strPath.c_str(), 0);
        { std::ofstream(m_strPath) << "stale=1\n"; }
        UPDATE_OutcomeHandedOver();
        // The hand-over has to remove the stale record; otherwise a second stage that leaves none
        // would be judged by old contents.
        EXPECT_NE(0, access(m_strPath.c_str(), F_OK));
        if (c.leaveRecord) {
            long parent = (c.parent == 0) ? static_cast<long>(getpid()) : c.parent;
            std::string written = (std::string(c.areas) == "none") ? "no" : "yes";
            std::ofstream(m_strPath) << "result=0\nphase=done\nwritten=" << written << "\nareas=" << c.areas
                                     << "\nparent=" << parent << "\n";
        }
        char list[UPDATE_OUTCOME_LIST_LEN];
        EXPECT_EQ(c.any, UPDATE_OutcomeWrittenList(list, sizeof(list)));
        EXPECT_STREQ(c.areas, list);
        unlink(m_strPath.c_str());
    }
}

}  // namespace
