/*
 * Prepares signals before anything runs; UPDATE_Main's low byte becomes the exit status, so -1
 * gives 255.
 */
#include "common/func_exec.h"
#include "main/update_main.h"

int main(int argc, char **argv)
{
    FUNC_PrepareSignals();
    return UPDATE_Main(argc, argv) & 0xff;
}
