#ifndef CURL_LIB_H
#define CURL_LIB_H

#include <curl/curl.h>

/* The libcurl entry points the cloud download uses. The library is loaded
 * when a cloud download starts rather than with the tool: it brings some
 * thirty shared libraries, which every start (two per run) would otherwise
 * load and relocate for nothing in a tftp, ftp or local run. */
typedef struct {
    decltype(&curl_easy_init) pfEasyInit;
    decltype(&curl_easy_setopt) pfEasySetopt;
    decltype(&curl_easy_perform) pfEasyPerform;
    decltype(&curl_easy_getinfo) pfEasyGetinfo;
    decltype(&curl_easy_cleanup) pfEasyCleanup;
    decltype(&curl_easy_strerror) pfEasyStrerror;
} UPDATE_CURL_API_S;

/* Loads the library once per process; NULL (the reason logged) when it or
 * one of its entry points is missing. */
const UPDATE_CURL_API_S *UPDATE_LoadCurl(void);
/* The loading itself, from a given library: 0, or -1 with the reason logged. */
int UPDATE_OpenCurl(const char *pszLib, UPDATE_CURL_API_S *pstApi);

#endif
