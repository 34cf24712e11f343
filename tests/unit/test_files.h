#ifndef TEST_FILES_H
#define TEST_FILES_H

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

inline std::string ReadWhole(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string &strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

#endif
