#ifndef HANDOVER_H
#define HANDOVER_H

#include <cstdint>

#include "common/update_option.h"
#include "package/package.h"

/* Words handed to the second stage: at most 511 characters. */
#define UPDATE_PARA_LEN 512
/* A directory as UPDATE_GetBinDir gives it: at most 511 characters. */
#define UPDATE_DIR_LEN 512

/* The package's second name while the second stage runs. */
typedef struct {
    char szLinkFile[513];
    char szBinFile[513];
    int bLinked;
} UPDATE_HANDOVER_S;

/* Where a hand-over puts things: the package's tool, and the package in RAM
 * (a package elsewhere is copied there first). */
typedef struct {
    const char *pszTool;       /* the second stage's executable */
    const char *pszRamPackage; /* must end in "Program.bin" */
} UPDATE_HANDOVER_PATHS_S;

/* Append to szUpdatePara (UPDATE_PARA_LEN bytes); 0, or -1 when the words do
 * not fit (szUpdatePara is then left as it was: a cut word would ask for
 * something else). */
int UPDATE_EncodeUpdateType(uint64_t ulUpdateType, int iFlag, char *szUpdatePara);
int UPDATE_EncodeRebootFlag(uint16_t usForceFlag, uint16_t usRebootFlag, char *szUpdatePara);
/* Delegation's words: the component word, "-f ", "-w ", then pszWords. */
int UPDATE_EncodeUpdatePara(const UPDATE_OPTION_S *pstOption, const char *pszWords, char *szUpdatePara);

/* Extracts the package's update tool (pstEntry) to pszTool. 0 or the
 * extraction's code. */
[[nodiscard]] int UPDATE_ReplaceUpdate(const UPDATE_FILE_S *pstEntry, const char *pszBinFile, const char *pszTool);

/* The directory part of a package path, up to its first "Program.bin", into
 * pszDir (UPDATE_DIR_LEN bytes); "." for none. 0 or -1. */
int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir);

/* Runs "TOOL update -local DIR WORDS... -loop" without a shell and waits.
 * 0, or the tool's non-zero status. szUpdatePara holds the encoders' words. */
[[nodiscard]] int UPDATE_LaunchUpdate(const char *pszTool, const char *pszDir, const char *szUpdatePara);
/* The same with the words given one by one (NULL-terminated): each is one
 * argument of the second stage as it is, blanks or not. */
[[nodiscard]] int UPDATE_LaunchUpdateWords(const char *pszTool, const char *pszDir, const char *const apszWords[]);
/* Delegation's launch: the component word, "-f", "-w" as
 * UPDATE_EncodeUpdatePara chooses them, then the caller's words. */
[[nodiscard]]
int UPDATE_LaunchDelegation(const char *pszTool, const char *pszDir, const UPDATE_OPTION_S *pstOption,
                            const char *const apszWords[]);

/* Gives szBinFile its second name szLinkFile. 0, or -1 when link fails. */
int UPDATE_CreateHardLink(UPDATE_HANDOVER_S *pstHandOver);

/* One request handed over to the package's tool. */
typedef struct {
    uint64_t ulFlags;     /* the request's mask with the first-stage bit */
    uint16_t usForceFlag;
    const char *pszBinFile; /* the package; names its directory */
    /* Where the package's bytes (the tool, a relocated copy) are read: a
     * copy of pszBinFile that nothing can change, which the second stage
     * inherits, or pszBinFile itself. */
    const char *pszCopy;
    const UPDATE_FILE_S *pstFileStruct;
    uint32_t uiFileCount;
    const char *pszName; /* labels the second name */
} UPDATE_HANDOVER_REQUEST_S;

/* The first stage's hand-over of one request to the package's tool: the
 * second stage's exit status, or a code of its own steps. */
[[nodiscard]]
int UPDATE_HandOver(const UPDATE_HANDOVER_REQUEST_S *pstRequest, UPDATE_HANDOVER_S *pstHandOver,
                    const UPDATE_HANDOVER_PATHS_S *pstPaths);

#endif
