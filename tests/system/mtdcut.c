/* Power cut for the system tests: loaded with LD_PRELOAD into the tool, its
 * children and the board's flash tools, it numbers every MTD erase
 * (MEMERASE, MEMERASE64) and every write to an MTD character device across
 * all of them through one counter file, and before event MTDCUT_AT runs it
 * kills every process of the run, itself last, as a power loss would.
 *
 *   MTDCUT_COUNT  counter file (required; the test creates it empty)
 *   MTDCUT_AT     event to cut before (1-based); unset or 0: only count
 *   MTDCUT_DEVICE optional: number only the events on this device
 *   MTDCUT_LOG    optional: one line per event,
 *                 "N erase|write DEVICE OFFSET LENGTH data|erased"; "erased"
 *                 marks an erase of a range that already reads as erased,
 *                 which leaves the flash as it was
 *
 * Built by the tests with the board's compiler (cross-built by scripts/build
 * --arch arm64 for the AArch64 board, which has none):
 *   cc -shared -fPIC -O2 -o mtdcut.so mtdcut.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MTD_CHAR_MAJOR 90

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);

static ssize_t real_write(int fd, const void *buf, size_t n)
{
    static write_fn fn;
    if (!fn)
        fn = (write_fn)dlsym(RTLD_NEXT, "write");
    return fn(fd, buf, n);
}

static ssize_t real_pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static pwrite_fn fn;
    if (!fn)
        fn = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    return fn(fd, buf, n, off);
}

static int is_mtd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == MTD_CHAR_MAJOR;
}

/* Only inside the board's run, whose process 1 is the board init: there a
 * kill of every process reaches the run and nothing else. */
static int in_board_run(void)
{
    char comm[32] = {0};
    int fd = open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, comm, sizeof(comm) - 1);
    close(fd);
    return n > 0 && strcmp(comm, "boardinit\n") == 0;
}

static void power_cut(void)
{
    if (in_board_run())
        kill(-1, SIGKILL); /* every process of the run but its init and us */
    kill(getpid(), SIGKILL);
    _exit(137);
}

/* 1 when every byte of the range reads 0xFF. */
static int reads_erased(int fd, unsigned long long start, unsigned long long len)
{
    static unsigned char buf[65536];
    int saved = errno;
    int erased = 1;
    for (unsigned long long done = 0; done < len && erased;) {
        size_t want = (len - done < sizeof(buf)) ? (size_t)(len - done) : sizeof(buf);
        ssize_t n = pread(fd, buf, want, (off_t)(start + done));
        if (n <= 0) {
            erased = 0;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != 0xFF) {
                erased = 0;
                break;
            }
        }
        done += (unsigned long long)n;
    }
    errno = saved;
    return erased;
}

/* Numbers one event; does not return when it is the one to cut before. */
static void event(int fd, const char *what, unsigned long long off, unsigned long long len, int erased)
{
    const char *count = getenv("MTDCUT_COUNT");
    if (!count)
        return;
    int saved = errno;
    char dev[64] = "?";
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t l = readlink(link, dev, sizeof(dev) - 1);
    dev[l > 0 ? l : 1] = '\0';
    const char *only = getenv("MTDCUT_DEVICE");
    if (only && strcmp(only, dev) != 0) {
        errno = saved;
        return;
    }
    int cfd = open(count, O_RDWR | O_CLOEXEC);
    if (cfd < 0) {
        errno = saved;
        return;
    }
    flock(cfd, LOCK_EX);
    char text[32] = {0};
    unsigned long long n = 0;
    if (pread(cfd, text, sizeof(text) - 1, 0) > 0)
        n = strtoull(text, NULL, 10);
    n++;
    int len_text = snprintf(text, sizeof(text), "%020llu\n", n);
    real_pwrite(cfd, text, (size_t)len_text, 0);

    const char *log = getenv("MTDCUT_LOG");
    if (log) {
        int lfd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (lfd >= 0) {
            char line[160];
            int k = snprintf(line, sizeof(line), "%llu %s %s %llu %llu %s\n", n, what, dev, off, len,
                             erased ? "erased" : "data");
            real_write(lfd, line, (size_t)k);
            close(lfd);
        }
    }
    const char *at = getenv("MTDCUT_AT");
    if (at && strtoull(at, NULL, 10) == n)
        power_cut(); /* the lock goes with the process */
    flock(cfd, LOCK_UN);
    close(cfd);
    errno = saved;
}

int ioctl(int fd, unsigned long req, ...)
{
    static ioctl_fn fn;
    if (!fn)
        fn = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (req == MEMERASE && arg && is_mtd(fd)) {
        const struct erase_info_user *e = arg;
        event(fd, "erase", e->start, e->length, reads_erased(fd, e->start, e->length));
    } else if (req == MEMERASE64 && arg && is_mtd(fd)) {
        const struct erase_info_user64 *e = arg;
        event(fd, "erase", e->start, e->length, reads_erased(fd, e->start, e->length));
    }
    return fn(fd, req, arg);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    if (n && is_mtd(fd)) {
        off_t pos = lseek(fd, 0, SEEK_CUR);
        event(fd, "write", (unsigned long long)(pos < 0 ? 0 : pos), n, 0);
    }
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    if (n && is_mtd(fd))
        event(fd, "write", (unsigned long long)off, n, 0);
    return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off)
{
    return pwrite(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    static ssize_t (*fn)(int, const struct iovec *, int);
    if (!fn)
        fn = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
    if (is_mtd(fd)) {
        size_t n = 0;
        for (int i = 0; i < cnt; i++)
            n += iov[i].iov_len;
        off_t pos = lseek(fd, 0, SEEK_CUR);
        if (n)
            event(fd, "write", (unsigned long long)(pos < 0 ? 0 : pos), n, 0);
    }
    return fn(fd, iov, cnt);
}
