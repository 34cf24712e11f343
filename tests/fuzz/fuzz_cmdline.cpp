/* The command-line parse only: the input's NUL-separated words after the
 * program name. Nothing may run. */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/update_option.h"
#include "flash/partition_map.h"
#include "fuzz_common.h"
#include "main/update_cmdline.h"

// The runner table installed here aborts on attempts to start a program, so the fuzzer reports one
// as a crash.
FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    std::vector<std::string> vecWords = {"update"};
    std::string strWord;
    for (size_t i = 0; i < uiLen && vecWords.size() < 64; i++) {
        if (pucData[i] == '\0') {
            vecWords.push_back(strWord);
            strWord.clear();
        } else {
            strWord += static_cast<char>(pucData[i]);
        }
    }
    // Keeps a last word that has no closing NUL. Adjacent NULs do give empty words: "a", NUL, NUL,
    // "b" becomes "a", "", "b".
    if (!strWord.empty() && vecWords.size() < 64) {
        vecWords.push_back(strWord);
    }
    // Pointers are taken once vecWords is complete, since growing it could move the strings.
    std::vector<char *> vecArgv;
    for (std::string &str : vecWords) {
        vecArgv.push_back(&str[0]);
    }
    vecArgv.push_back(nullptr);
    int argc = static_cast<int>(vecWords.size());
    /* Without a selected map (no component word counts), then with the board's. */
    for (int i = 0; i < 2; i++) {
        // The map is global and survives from the previous input, so it must be cleared again.
        if (i == 0) {
            g_pstPartitionInfo = nullptr;
        } else if (UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo) != 0) {
            abort();
        }
        UPDATE_OPTION_S stOption;
        memset(&stOption, 0, sizeof(stOption));
        char szExtra[UPDATE_EXTRA_LEN] = {0};
        UPDATE_ParseOption(argc, vecArgv.data(), &stOption, szExtra);
        // strnlen reaching the full size means the parser left szExtra without a terminator.
        if (strnlen(szExtra, sizeof(szExtra)) == sizeof(szExtra)) {
            abort();
        }
    }
    return 0;
}
