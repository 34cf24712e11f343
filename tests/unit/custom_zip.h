/*
 * Builds zip archives in memory as byte strings. The Zip... helpers fill a ZipEntry for a file,
 * link, directory or deflated text, and a test may then change single fields to make the places
 * that describe the entry disagree. BuildZip writes the local records with their data, collects
 * the matching directory records on the way, and appends the directory and the end record. Left at
 * their defaults, the fields give an archive whose records agree.
 */
#ifndef CUSTOM_ZIP_H
#define CUSTOM_ZIP_H

#include <cstdint>
#include <string>
#include <vector>

/* A small zip writer for the customisation tests, with knobs for every way
 * a record can disagree with the directory. */
struct ZipEntry {
    std::string strName;
    std::string strData;  /* the bytes stored */
    std::string strPlain; /* what they unpack to, when compressed */
    /* A Unix mode in octal, type bits included; 0100000 marks a regular file. */
    uint32_t uiMode = 0100644;
    uint32_t uiDosAttr = 0;
    /* 0 is stored and 8 is deflate. Nothing is compressed here, so with 8 strData must already
       hold the deflated bytes. */
    uint16_t usMethod = 0;
    uint16_t usFlags = 0;
    uint16_t usHost = 3; /* made by: Unix */
    std::string strLocalName; /* the local record's name when it differs */
    /* Moves the checksum and sizes behind the data and leaves zeros in the local record; BuildZip
       sets flag bit 3 to say so. */
    bool bDescriptor = false;
    bool bDescriptorSig = true;
    /* Values stated in one place only, -1 for the true one. */
    int64_t lLocalSize = -1, lDescriptorSize = -1, lDirSize = -1;
};

inline ZipEntry ZipFile(const std::string &strName, const std::string &strData = "data")
{
    ZipEntry e;
    e.strName = strName;
    e.strData = strData;
    return e;
}

/* A link's data is its target path; type 0120000 in the mode is what makes it a link. */
inline ZipEntry ZipLink(const std::string &strName, const std::string &strTarget)
{
    ZipEntry e = ZipFile(strName, strTarget);
    e.uiMode = 0120777;
    return e;
}

/* The name is used as given, so the caller adds the closing slash. */
inline ZipEntry ZipDir(const std::string &strName)
{
    ZipEntry e = ZipFile(strName, "");
    e.uiMode = 040755;
    return e;
}

/* "hello hello hello hello\n", deflated. */
inline ZipEntry ZipDeflated(const std::string &strName)
{
    /* The length is given because the data ends in a NUL byte, which would otherwise be lost. */
    ZipEntry e = ZipFile(strName, std::string("\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27\xb9\x00", 11));
    e.strPlain = "hello hello hello hello\n";
    e.usMethod = 8;
    return e;
}

/* Bitwise CRC-32 in the reflected form. 0u - (c & 1u) is all ones when the low bit is set, so the
   polynomial is applied only then. An empty string gives 0. */
inline uint32_t ZipCrc(const std::string &str)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : str) {
        c ^= b;
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

/* Appends the low n bytes of v, lowest first, and drops the rest; n may be at most 4. For example
   20 in 2 bytes becomes 14 00 in hexadecimal. */
inline void ZipLe(std::string &str, uint32_t v, int n)
{
    for (int i = 0; i < n; i++) {
        str += (char)((v >> (8 * i)) & 0xFF);
    }
}

struct ZipLayout {
    std::string strJunk;         /* bytes before the first record */
    std::string strComment;      /* the end record's comment */
    std::string strTail;         /* bytes after the end record, not counted as comment */
    /* When set, it needs an index below the entry count for each entry, since BuildZip does not
       check. A repeated index repeats that directory record and leaves another out. */
    std::vector<size_t> vecDirOrder; /* directory order of the entries, empty: as given */
};

inline std::string BuildZip(const std::vector<ZipEntry> &vec, const ZipLayout &stLayout = ZipLayout())
{
    std::string strOut = stLayout.strJunk;
    std::vector<std::string> vecDir;
    for (const ZipEntry &e : vec) {
        /* Offsets count from the start of the output, so leading junk is included. */
        uint32_t uiOffset = (uint32_t)strOut.size();
        const std::string &strLocal = e.strLocalName.empty() ? e.strName : e.strLocalName;
        const std::string &strPlain = e.usMethod != 0 ? e.strPlain : e.strData;
        uint16_t usFlags = (uint16_t)(e.usFlags | (e.bDescriptor ? 8 : 0));
        /* The checksum covers the unpacked bytes, while the compressed size counts the stored
           ones. */
        uint32_t uiCrc = ZipCrc(strPlain), uiCsize = (uint32_t)e.strData.size();
        uint32_t uiSize = (uint32_t)strPlain.size();
        /* Any negative value means the true size, so 0 can be stated as a wrong one. */
        auto Stated = [uiSize](int64_t l) { return l < 0 ? uiSize : (uint32_t)l; };
        ZipLe(strOut, 0x04034b50u, 4);
        ZipLe(strOut, 20, 2);
        ZipLe(strOut, usFlags, 2);
        ZipLe(strOut, e.usMethod, 2);
        ZipLe(strOut, 0, 4); /* time, date */
        ZipLe(strOut, e.bDescriptor ? 0 : uiCrc, 4);
        ZipLe(strOut, e.bDescriptor ? 0 : uiCsize, 4);
        /* A descriptor normally leaves 0 here, but a size stated on purpose is still written. */
        ZipLe(strOut, e.bDescriptor && e.lLocalSize < 0 ? 0 : Stated(e.lLocalSize), 4);
        ZipLe(strOut, (uint32_t)strLocal.size(), 2);
        ZipLe(strOut, 0, 2);
        strOut += strLocal + e.strData;
        if (e.bDescriptor) {
            if (e.bDescriptorSig) {
                /* The format allows a descriptor with or without this signature. */
                ZipLe(strOut, 0x08074b50u, 4);
            }
            ZipLe(strOut, uiCrc, 4);
            ZipLe(strOut, uiCsize, 4);
            ZipLe(strOut, Stated(e.lDescriptorSize), 4);
        }
        std::string strDir;
        ZipLe(strDir, 0x02014b50u, 4);
        /* The high byte names the host system and the low byte the version: 3 and 20 give 0x0314. */
        ZipLe(strDir, ((uint32_t)e.usHost << 8) | 20u, 2);
        ZipLe(strDir, 20, 2);
        ZipLe(strDir, usFlags, 2);
        ZipLe(strDir, e.usMethod, 2);
        ZipLe(strDir, 0, 4);
        ZipLe(strDir, uiCrc, 4);
        ZipLe(strDir, uiCsize, 4);
        ZipLe(strDir, Stated(e.lDirSize), 4);
        ZipLe(strDir, (uint32_t)e.strName.size(), 2);
        ZipLe(strDir, 0, 2);
        ZipLe(strDir, 0, 2);
        ZipLe(strDir, 0, 2);
        ZipLe(strDir, 0, 2);
        /* The mode goes into the upper half: 0100644 is 0x81A4 and becomes 0x81A40000, with the
           DOS attributes below it. */
        ZipLe(strDir, (e.uiMode << 16) | e.uiDosAttr, 4);
        ZipLe(strDir, uiOffset, 4);
        vecDir.push_back(strDir + e.strName);
    }
    /* Taken before the directory is appended, because the end record has to point at its first
       byte. */
    uint32_t uiDirStart = (uint32_t)strOut.size();
    std::string strDir;
    for (size_t i = 0; i < vecDir.size(); i++) {
        strDir += vecDir[stLayout.vecDirOrder.empty() ? i : stLayout.vecDirOrder[i]];
    }
    strOut += strDir;
    ZipLe(strOut, 0x06054b50u, 4);
    ZipLe(strOut, 0, 4);
    ZipLe(strOut, (uint32_t)vec.size(), 2);
    ZipLe(strOut, (uint32_t)vec.size(), 2);
    ZipLe(strOut, (uint32_t)strDir.size(), 4);
    ZipLe(strOut, uiDirStart, 4);
    /* Covers strComment only, so strTail remains as bytes that no record accounts for. */
    ZipLe(strOut, (uint32_t)stLayout.strComment.size(), 2);
    return strOut + stLayout.strComment + stLayout.strTail;
}

#endif
