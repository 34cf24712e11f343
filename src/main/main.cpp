#include "common/func_exec.h"
#include "common/update_log.h"
#include "main/update_main.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    /* Into a pipe or a file, whole lines in the order they were written, the
     * commands' lines among the tool's. */
    if (isatty(STDOUT_FILENO) != 1) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    FUNC_PrepareSignals();
    int iRet = UPDATE_Main(argc, argv);
    /* A second stage's last message must not run into its first stage's next. */
    UPDATE_LogEndLine();
    return iRet & 0xff;
}
