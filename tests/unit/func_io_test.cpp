/*
 * Checks helpers that create, move and remove work files at fixed names where somebody else may
 * have put something first. A shared table plants different things at the name; the helper must
 * then leave its own regular file there, while the victim file that the links point to keeps its
 * contents. The remaining tests cover names that cannot be cleared or created and the path by
 * which a child process reaches an open descriptor.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_files.h"
#include "common/func_io.h"

namespace {

/* What someone else may have left at a work file's fixed name. */
enum Plant { NOTHING, FILE_OF_THEIRS, LINK_TO_VICTIM, DANGLING_LINK, DIRECTORY_TREE, FIFO };

void PlantAt(Plant ePlant, const std::string &strName, const std::string &strVictim)
{
    switch (ePlant) {
    case NOTHING:
        break;
    case FILE_OF_THEIRS:
        // Longer than the text written later: a file reused without truncation would read
        // "oursrs".
        std::ofstream(strName) << "theirs";
        chmod(strName.c_str(), 0666);
        break;
    case LINK_TO_VICTIM:
        ASSERT_EQ(0, symlink(strVictim.c_str(), strName.c_str()));
        break;
    case DANGLING_LINK:
        // An open with O_CREAT that followed this link would create the absent target.
        ASSERT_EQ(0, symlink((strVictim + ".absent").c_str(), strName.c_str()));
        break;
    case DIRECTORY_TREE:
        std::filesystem::create_directories(strName + "/a/b");
        std::ofstream(strName + "/a/b/f") << "x";
        // A removal that followed this link while clearing the tree would reach the victim.
        ASSERT_EQ(0, symlink(strVictim.c_str(), (strName + "/a/link").c_str()));
        break;
    case FIFO:
        // Opening a fifo for writing normally blocks until a reader comes, so a plain open of the
        // name would hang the test.
        ASSERT_EQ(0, mkfifo(strName.c_str(), 0666));
        break;
    }
}

const struct {
    const char *pszName;
    Plant ePlant;
} g_astPlants[] = {
    {"nothing", NOTHING},           {"a file of theirs", FILE_OF_THEIRS}, {"a link to a victim", LINK_TO_VICTIM},
    {"a dangling link", DANGLING_LINK}, {"a directory tree", DIRECTORY_TREE}, {"a fifo", FIFO},
};

TEST(FuncIo, CreateFreshReplacesWhateverStoodAtTheName)
{
    ScratchDir dir("fresh");
    const std::string strName = dir.Path("work"), strVictim = dir.Path("victim");
    for (const auto &c : g_astPlants) {
        SCOPED_TRACE(c.pszName);
        std::ofstream(strVictim) << "victim";
        PlantAt(c.ePlant, strName, strVictim);
        int fd = FUNC_CreateFresh(strName.c_str(), 0600);
        ASSERT_GE(fd, 0) << strerror(-fd);
        ASSERT_EQ(0, FUNC_WriteFull(fd, "ours", 4));
        struct stat stFd, stName;
        ASSERT_EQ(0, fstat(fd, &stFd));
        ASSERT_EQ(0, lstat(strName.c_str(), &stName));
        // The same inode means the name leads to the open file itself, not to something left
        // there.
        EXPECT_EQ(stFd.st_ino, stName.st_ino);
        EXPECT_TRUE(S_ISREG(stName.st_mode));
        EXPECT_EQ(0600u, stName.st_mode & 07777);
        EXPECT_EQ(geteuid(), stName.st_uid);
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
        EXPECT_EQ("ours", ReadWhole(strName));
        EXPECT_EQ("victim", ReadWhole(strVictim));
        // Clears the name for the next row, where symlink or mkfifo would otherwise fail with
        // EEXIST.
        unlink(strName.c_str());
    }
}

TEST(FuncIo, PlaceFreshLandsOnTheNameItself)
{
    ScratchDir dir("fresh");
    const std::string strName = dir.Path("work"), strVictim = dir.Path("victim"), strFrom = dir.Path("made");
    for (const auto &c : g_astPlants) {
        SCOPED_TRACE(c.pszName);
        std::ofstream(strVictim) << "victim";
        struct stat st;
        /* A file moved to the name replaces what stands there, never lands
         * inside a directory found there or writes through a link. */
        PlantAt(c.ePlant, strName, strVictim);
        std::ofstream(strFrom) << "made";
        ASSERT_EQ(0, FUNC_PlaceFresh(strFrom.c_str(), strName.c_str()));
        ASSERT_EQ(0, lstat(strName.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ("made", ReadWhole(strName));
        EXPECT_FALSE(Exists(strFrom));
        EXPECT_EQ("victim", ReadWhole(strVictim));
        ASSERT_EQ(0, FUNC_RemovePath(strName.c_str()));
        EXPECT_EQ(0, FUNC_RemovePath(strName.c_str())) << "nothing there is no failure";
    }
}

TEST(FuncIo, WhatCannotBeClearedIsReportedNotWrittenThrough)
{
    ScratchDir dir("fresh");
    /* A tree deeper than the removal goes: the name stays as it is. */
    std::string strDeep = dir.Path("deep");
    for (int i = 0; i < 40; i++) {
        strDeep += "/d";
    }
    std::filesystem::create_directories(strDeep);
    EXPECT_EQ(-ELOOP, FUNC_CreateFresh(dir.Path("deep").c_str(), 0600));
    // The deepest of the 40 levels is still there, so the refused call has not removed the chain
    // from its lower end.
    EXPECT_TRUE(std::filesystem::is_directory(strDeep));
    EXPECT_EQ(-ENOENT, FUNC_CreateFresh(dir.Path("missing/work").c_str(), 0600));
}

TEST(FuncIo, FdPathNamesTheSameFileForAChild)
{
    ScratchDir dir("fresh");
    int fd = FUNC_CreateFresh(dir.Path("work").c_str(), 0600);
    ASSERT_GE(fd, 0);
    char szPath[64] = {0};
    ASSERT_EQ(0, FUNC_FdPath("/proc/self/fd", fd, szPath, sizeof(szPath)));
    EXPECT_EQ("/proc/self/fd/" + std::to_string(fd), szPath);
    // FUNC_CreateFresh() set this flag and FUNC_FdPath() has to clear it, or the descriptor would
    // be closed at exec and the path would lead nowhere in the child.
    EXPECT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a child must inherit it";
    struct stat stFd, stPath;
    ASSERT_EQ(0, fstat(fd, &stFd));
    ASSERT_EQ(0, stat(szPath, &stPath));
    EXPECT_EQ(stFd.st_ino, stPath.st_ino);
    // The full path needs at least 16 bytes: 14 for "/proc/self/fd/", one digit and the
    // terminator. A buffer of 8 must be refused rather than filled with a shortened path.
    char szSmall[8] = {0};
    EXPECT_EQ(-1, FUNC_FdPath("/proc/self/fd", fd, szSmall, sizeof(szSmall)));
    close(fd);
}

}  // namespace
