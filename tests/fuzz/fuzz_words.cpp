/* The word splitter of command lines run without a shell: whatever it hands
 * on is words without blanks, within the argument slots. */
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

int CheckWords(char *const apszArgv[])
{
    int i = 0;
    for (; apszArgv[i] != nullptr; i++) {
        if (apszArgv[i][0] == '\0' || strpbrk(apszArgv[i], " \t") != nullptr) {
            abort();
        }
    }
    if (i == 0) {
        return 127;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    static const FUNC_RUNNER_S stWords = fuzz::NoRunner(CheckWords);
    FUNC_SetRunner(&stWords);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    std::string strLine(reinterpret_cast<const char *>(pucData), uiLen);
    FUNC_ExecArgv(strLine.c_str());
    return 0;
}
