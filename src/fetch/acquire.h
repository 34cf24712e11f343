#ifndef ACQUIRE_H
#define ACQUIRE_H

#include <cstddef>
#include <cstdint>

#include "common/update_option.h"

/* The write callback of the cloud download: unbuffered write, flush, 1 ms. */
size_t UPDATE_CurlWrite(void *pData, size_t uiSize, size_t uiCount, void *pFile);

/* Everything a fetch touches: the process entry passes the board's, tests
 * their own scratch files and clients. */
typedef struct {
    const char *pszLocalFile;    /* where the package lands */
    const char *pszLogFile;      /* the client's error output is appended here */
    const char *pszTftpProg;     /* tftp client */
    const char *pszFtpProg;      /* ftp client */
    long lLowSpeedTime;          /* seconds below 1 byte/s before a cloud run is cut */
} UPDATE_FETCH_PATHS_S;

/* The board's clients and the stall limit of a cloud download. */
#define UPDATE_FETCH_TFTP "tftp"
#define UPDATE_FETCH_FTP "ftpget"
#define UPDATE_FETCH_LOW_SPEED_S 30

/* What a download may cost the board: a server must neither fill its RAM nor
 * hold it for hours. Set once by the process entry; none until then. */
typedef struct {
    uint64_t ullMaxBytes; /* largest file accepted; 0: any */
    uint32_t uiFloorBps;  /* slowest average speed accepted; 0: any */
    uint32_t uiWindowS;   /* seconds the speed is averaged over */
} UPDATE_FETCH_LIMITS_S;
void UPDATE_SetFetchLimits(const UPDATE_FETCH_LIMITS_S *pstLimits);
const UPDATE_FETCH_LIMITS_S *UPDATE_GetFetchLimits(void);

/* One download's watch against the limits, fed with the time and the
 * bytes received so far (and the size the server announced, 0 unknown). */
typedef struct {
    UPDATE_FETCH_LIMITS_S stLimits;
    uint64_t ullWindowMs;    /* start of the current window */
    uint64_t ullWindowBytes; /* bytes received at its start */
    int bStarted;
} UPDATE_FETCH_GUARD_S;
#define UPDATE_FETCH_GO_ON 0
#define UPDATE_FETCH_TOO_LARGE 1
#define UPDATE_FETCH_TOO_SLOW 2
void UPDATE_FetchGuardInit(UPDATE_FETCH_GUARD_S *pstGuard, const UPDATE_FETCH_LIMITS_S *pstLimits);
/* UPDATE_FETCH_GO_ON, or why the download must stop (reported once, with
 * the figures). */
[[nodiscard]]
int UPDATE_FetchGuardCheck(UPDATE_FETCH_GUARD_S *pstGuard, uint64_t ullNowMs, uint64_t ullBytes,
                           uint64_t ullAnnounced);

/* The client's command line that fetches pszSrcFile into
 * pstPaths->pszLocalFile: ftpget for ftp, else tftp. Returns the index of
 * the word to mask in the log (the password), -1 for none. */
#define UPDATE_CLIENT_ARGV 11
int UPDATE_ClientArgv(const UPDATE_OPTION_S *pstOption, const char *pszSrcFile, const UPDATE_FETCH_PATHS_S *pstPaths,
                      const char *apszArgv[UPDATE_CLIENT_ARGV]);

/* tftp (TRANS_TYPE_TFTP or TRANS_TYPE_RESERVED_TFTP) or ftp: three client runs at most. */
int UPDATE_FetchByClient(const UPDATE_OPTION_S *pstOption, const char *pszSrcFile,
                         const UPDATE_FETCH_PATHS_S *pstPaths);
/* Cloud download of pszUrl with resumption; the status file is the one
 * UPDATE_GetDownloadStatPath names. */
int UPDATE_FetchCloud(const char *pszUrl, const UPDATE_FETCH_PATHS_S *pstPaths);
/* Brings the package onto the device as pstPaths->pszLocalFile. 0 when it
 * is in place (a local source needs no transfer); -1 when tftp/ftp failed or
 * the cloud download cannot be set up; -3/-6 when the status file cannot be
 * prepared; 2 (file too small) or 4 (download failed) for the cloud. */
int UPDATE_GetRemoteFile(const UPDATE_OPTION_S *pstOption, const char *pszSrcFile,
                         const UPDATE_FETCH_PATHS_S *pstPaths);

/* The last line that the client wrote to pszLog between bytes lFrom and
 * lTo (its error message), without its line end; "" when there is none. */
void UPDATE_ClientMessage(const char *pszLog, long lFrom, long lTo, char *pszOut, size_t uiOutLen);
/* pszUrl as it may be shown: no user or password, no query or fragment,
 * which may carry a token. */
void UPDATE_ShownUrl(const char *pszUrl, char *pszOut, size_t uiOutLen);

/* The client command line as it is logged: words joined by blanks, the word
 * at iMaskIndex (a password; -1 for none) replaced by asterisks. */
void UPDATE_FormatLoggedCmd(const char *const apszArgv[], int iMaskIndex, char *pszOut, size_t uiOutLen);

#endif
