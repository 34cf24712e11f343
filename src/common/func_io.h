#ifndef FUNC_IO_H
#define FUNC_IO_H

#include <sys/types.h>
#include <unistd.h>
#include <cstddef>

/* Whole-buffer reads and writes that retry short transfers and EINTR.
 * Reads return the bytes read (less only at the end of the file) or -1;
 * writes return 0 or -1. */
ssize_t FUNC_ReadFull(int fd, void *pBuf, size_t uiLen);
ssize_t FUNC_PreadFull(int fd, void *pBuf, size_t uiLen, off_t lOffset);
int FUNC_WriteFull(int fd, const void *pBuf, size_t uiLen);
int FUNC_PwriteFull(int fd, const void *pBuf, size_t uiLen, off_t lOffset);

/* Closes the descriptor it holds on every way out of a scope. */
class FdGuard {
public:
    explicit FdGuard(int iFd = -1) : m_iFd(iFd) {}
    ~FdGuard() { Reset(); }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int Get() const { return m_iFd; }
    void Reset(int iFd = -1)
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
        m_iFd = iFd;
    }

private:
    int m_iFd;
};

#endif
