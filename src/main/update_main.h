#ifndef UPDATE_MAIN_H
#define UPDATE_MAIN_H

int UPDATE_Main(int argc, char **argv);

#endif
