#ifndef UPDATE_RESULT_H
#define UPDATE_RESULT_H

/* The update job's results, passed up unchanged to the exit status. */
constexpr int UPDATE_OK = 0;
constexpr int UPDATE_ERR_GENERIC = -1;
constexpr int UPDATE_ERR_NO_MEMORY = -2;
constexpr int UPDATE_ERR_TOOLS_NOT_MOVED = -5; /* tools and libraries not moved aside */
constexpr int UPDATE_ERR_NOT_NEWER = -7;       /* package not newer, or version file unreadable */
constexpr int UPDATE_ERR_BOARD = -8;           /* board not compatible */
constexpr int UPDATE_ERR_CRC = -9;
constexpr int UPDATE_ERR_NO_PROGRESS = -10;    /* no rise of the rate for the watch's polls */
constexpr int UPDATE_ERR_SIGNATURE = -12;

/* What a step on a file reports besides the job's codes. */
constexpr int UPDATE_ERR_OPEN = -3;
constexpr int UPDATE_ERR_SEEK = -4;
constexpr int UPDATE_ERR_READ = -5;
constexpr int UPDATE_ERR_WRITE = -6;

#endif
