#include "flash/applets.h"

#include <cstdio>

/* Neither applet is part of this build yet; callers see a failure status. */
int FLASH_FlashcpMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "flashcp: not available in this build\n");
    return 1;
}

int FLASH_EraseAllMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "flash_eraseall: not available in this build\n");
    return 1;
}
