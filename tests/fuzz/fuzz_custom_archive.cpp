/* The customisation archive's entry check, which runs before anything of the
 * archive is unpacked. With FUZZ_UNZIP_ORACLE=1 every archive it accepts is
 * also unpacked by the host's busybox unzip as the tool unpacks it, in a fresh
 * directory deep inside a sandbox: anything created beside it in the sandbox,
 * or an unpacked tree that differs from the check's listing, is a finding. */
#include "custom/custom.h"
#include "fuzz_common.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char **environ;

namespace {

bool g_bOracle = false;
unsigned long g_ulUnpacked = 0;

#define ORACLE_DEPTH "/a/b/c/d"

int RemoveOne(const char *pszPath, const struct stat *, int, struct FTW *)
{
    return remove(pszPath);
}

/* Everything in the sandbox but the archive, the path down to the unpack
 * directory and what lies in it: 0 when there is nothing else. */
int CountStrays(const std::string &strRoot, const std::string &strUnpack)
{
    static std::string s_strRoot, s_strUnpack;
    static int s_iStrays;
    s_strRoot = strRoot;
    s_strUnpack = strUnpack;
    s_iStrays = 0;
    auto pfVisit = [](const char *pszPath, const struct stat *, int, struct FTW *) {
        std::string str(pszPath);
        bool bAllowed = str == s_strRoot + "/archive.zip" || str.rfind(s_strUnpack, 0) == 0 ||
                        (s_strUnpack.rfind(str, 0) == 0 && (s_strUnpack.size() == str.size() ||
                                                           s_strUnpack[str.size()] == '/'));
        if (!bAllowed) {
            fprintf(stderr, "oracle: unzip created %s outside its directory\n", pszPath);
            s_iStrays++;
        }
        return 0;
    };
    nftw(strRoot.c_str(), pfVisit, 16, FTW_PHYS);
    return s_iStrays;
}

int BusyboxUnzip(const std::string &strArchive, const std::string &strDir)
{
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_addopen(&stActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&stActions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&stActions, 2, "/dev/null", O_WRONLY, 0);
    const char *apszArgv[] = {"busybox", "unzip", "-n", strArchive.c_str(), "oem/*", "-d", strDir.c_str(), nullptr};
    pid_t pid = -1;
    int iRet = posix_spawnp(&pid, "busybox", &stActions, nullptr, const_cast<char *const *>(apszArgv), environ);
    posix_spawn_file_actions_destroy(&stActions);
    if (iRet != 0) {
        fprintf(stderr, "oracle: cannot run busybox unzip: %s\n", strerror(iRet));
        abort();
    }
    int iStatus = 0;
    pid_t wpid;
    while ((wpid = waitpid(pid, &iStatus, 0)) < 0 && errno == EINTR) {
    }
    if (wpid != pid) {
        fprintf(stderr, "oracle: cannot wait for busybox unzip: %s\n", strerror(errno));
        abort();
    }
    return iStatus;
}

void Oracle(const uint8_t *pucData, size_t uiLen)
{
    char szRoot[] = "/tmp/fuzz-unzip.XXXXXX";
    if (mkdtemp(szRoot) == nullptr) {
        abort();
    }
    std::string strRoot = szRoot, strArchive = strRoot + "/archive.zip";
    std::string strUnpack = strRoot + ORACLE_DEPTH + "/unpack";
    std::ofstream(strArchive, std::ios::binary).write((const char *)pucData, (std::streamsize)uiLen);
    std::string strMake;
    for (const char *pszPart : {"/a", "/b", "/c", "/d", "/unpack", "/oem"}) {
        strMake += pszPart;
        mkdir((strRoot + strMake).c_str(), 0755);
    }
    int iStatus = BusyboxUnzip(strArchive, strUnpack);
    int iStrays = CountStrays(strRoot, strUnpack);
    /* A failed unpack is thrown away whole; only a finished one must match. */
    bool bDiffers = iStatus == 0 && UPDATE_VerifyCustomTree(strArchive.c_str(), strUnpack.c_str()) != 0;
    if (bDiffers) {
        fprintf(stderr, "oracle: the unpacked tree differs from the check's listing\n");
    }
    nftw(szRoot, RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    if (iStrays != 0 || bDiffers) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    const char *pszOracle = getenv("FUZZ_UNZIP_ORACLE");
    g_bOracle = pszOracle != nullptr && strcmp(pszOracle, "1") == 0;
    if (g_bOracle) {
        atexit([] { fprintf(stderr, "oracle: %lu accepted archives unpacked by busybox unzip\n", g_ulUnpacked); });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    fuzz::MemFile stFile(pucData, uiLen);
    if (!stFile.Ok()) {
        return 0;
    }
    if (UPDATE_CheckCustomArchive(stFile.Path()) == 0 && g_bOracle) {
        g_ulUnpacked++;
        Oracle(pucData, uiLen);
    }
    return 0;
}
