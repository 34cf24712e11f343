/* The board's process 1 for one run.
 *
 *   boardinit STATEDIR TIMEOUT -- CMD ARGS...
 *
 * Starts a new PID and mount namespace whose process 1 runs CMD, mounts a
 * proc of its own (so pidof and killall see only the run's processes), shows
 * STATEDIR/cmdline as /proc/cmdline when present, and treats SIGTERM as the
 * request to reboot: process 1 records it and exits, and the kernel stops
 * every other process of the namespace, as a real reboot would. reboot(2)
 * inside the namespace ends process 1 with SIGHUP (restart) or SIGINT (halt,
 * power off) as its exit signal; the outer process records that one.
 *
 * With STATEDIR/grace holding N, process 1 waits up to N seconds after the
 * reboot request for the command's own end, so its exit status is known
 * (a harness that reports it); without, it exits at once.
 *
 * Results in STATEDIR: "status" (the command's exit status, 128+signal when
 * killed), "reboot" ("sigterm" or "reboot-syscall"), "timeout", and with a
 * grace "past_reboot" (milliseconds the command ran after the first reboot
 * request). The outer process exits 0 once the namespace is gone.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *g_state;
static char **g_argv;
static volatile sig_atomic_t g_reboot;
static volatile sig_atomic_t g_alarm;
static unsigned g_grace;

static void write_state(const char *name, const char *text)
{
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", g_state, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, text, strlen(text));
    (void)n;
    fsync(fd);
    close(fd);
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void write_past_reboot(long long since)
{
    char text[32];
    snprintf(text, sizeof(text), "%lld\n", now_ms() - since);
    write_state("past_reboot", text);
}

static void on_reboot_signal(int sig)
{
    g_reboot = sig;
}

static void on_grace_end(int sig)
{
    (void)sig;
    g_alarm = 1;
}

static int ns_init(void *arg)
{
    (void)arg;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_reboot_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
        perror("boardinit: mount proc");
        return 125;
    }
    char cmdline[512];
    snprintf(cmdline, sizeof(cmdline), "%s/cmdline", g_state);
    if (access(cmdline, R_OK) == 0 && mount(cmdline, "/proc/cmdline", NULL, MS_BIND, NULL) != 0) {
        perror("boardinit: bind cmdline");
        return 125;
    }

    pid_t child = fork();
    if (child < 0) {
        perror("boardinit: fork");
        return 125;
    }
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        setsid();
        execvp(g_argv[0], g_argv);
        fprintf(stderr, "boardinit: cannot run %s: %s\n", g_argv[0], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }

    int noted = 0;
    long long requested = 0;
    for (;;) {
        if (g_reboot && !noted) {
            requested = now_ms();
            write_state("reboot", g_reboot == SIGTERM ? "sigterm\n" : "reboot-syscall\n");
            sync();
            if (!g_grace)
                _exit(0);
            noted = 1;
            struct sigaction sg;
            memset(&sg, 0, sizeof(sg));
            sg.sa_handler = on_grace_end;
            sigaction(SIGALRM, &sg, NULL);
            alarm(g_grace);
        }
        if (noted && g_alarm) {
            write_past_reboot(requested);
            _exit(0);
        }
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pid == child) {
            if (g_reboot && !g_grace)
                continue;
            char text[32];
            int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            snprintf(text, sizeof(text), "%d\n", code);
            write_state("status", text);
            if (noted)
                write_past_reboot(requested);
            _exit(0);
        }
    }
    return 0;
}

static void on_alarm(int sig)
{
    (void)sig;
    g_alarm = 1;
}

int main(int argc, char **argv)
{
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: boardinit STATEDIR TIMEOUT -- CMD ARGS...\n");
        return 2;
    }
    g_state = argv[1];
    unsigned timeout = (unsigned)strtoul(argv[2], NULL, 10);
    g_argv = argv + 4;
    char grace[512];
    snprintf(grace, sizeof(grace), "%s/grace", g_state);
    FILE *pf = fopen(grace, "r");
    if (pf != NULL) {
        if (fscanf(pf, "%u", &g_grace) != 1)
            g_grace = 0;
        fclose(pf);
    }

    static char stack[256 * 1024];
    pid_t init = clone(ns_init, stack + sizeof(stack), CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, NULL);
    if (init < 0) {
        perror("boardinit: clone");
        return 125;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    if (timeout)
        alarm(timeout);
    int st = 0;
    for (;;) {
        pid_t pid = waitpid(init, &st, 0);
        if (pid == init)
            break;
        if (pid < 0 && errno == EINTR && g_alarm) {
            g_alarm = 0;
            write_state("timeout", "1\n");
            kill(init, SIGKILL);
            continue;
        }
        if (pid < 0 && errno != EINTR)
            break;
    }
    if (WIFSIGNALED(st) && (WTERMSIG(st) == SIGHUP || WTERMSIG(st) == SIGINT))
        write_state("reboot", "reboot-syscall\n");
    if (WIFEXITED(st) && WEXITSTATUS(st) == 125)
        return 125;
    return 0;
}
