#ifndef APPLETS_H
#define APPLETS_H

/* The two flash applets; argv[0] is the applet's name. Exit status. */
int FLASH_FlashcpMain(int argc, char **argv);
int FLASH_EraseAllMain(int argc, char **argv);

#endif
