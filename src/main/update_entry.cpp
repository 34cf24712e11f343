#include "main/update_main.h"

#include <cstdio>

/* Placeholder until the front end lands. */
int UPDATE_Main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "update: not built yet\n");
    return -1;
}
