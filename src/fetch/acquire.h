#ifndef ACQUIRE_H
#define ACQUIRE_H

#include <cstddef>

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
