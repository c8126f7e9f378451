/* The example's transport on POSIX: a socket pair, the device program
 * started with fork and exec, a reader thread. */
#define _GNU_SOURCE
#include "device_link.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* device_link_start sets _fd and _pid once, so it must succeed before any other call here. _fd
   stays open after shutdown because the reader still needs it for the device's last bytes. */
static int _fd = -1;
static pid_t _pid = -1;
static pthread_mutex_t _write_lock = PTHREAD_MUTEX_INITIALIZER;
static device_link_receive_fn _on_receive;

int device_link_start(int argc, char** argv)
{
    int sv[2];
    if (argc < 1 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    char stream_arg[32];
    snprintf(stream_arg, sizeof stream_arg, "--orvex-stream=%d", sv[1]);
    char** args = calloc((size_t)argc + 2, sizeof *args);
    if (args == NULL)
        return 0;
    for (int i = 0; i < argc; ++i)
        args[i] = argv[i];
    args[argc] = stream_arg;

    /* The child reports a failed exec through a pipe that a successful one
     * closes: found on PATH like a shell command, or named by its path. */
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        free(args);
        return 0;
    }
    _pid = fork();
    if (_pid == 0) {
        fcntl(sv[1], F_SETFD, 0); /* the device keeps its end across exec */
        execvp(args[0], args);
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    free(args);
    close(sv[1]);
    close(report[1]);
    int exec_error = 0;
    const ssize_t got = _pid < 0 ? 0 : read(report[0], &exec_error, sizeof exec_error);
    close(report[0]);
    if (_pid < 0 || got > 0) {
        fprintf(stderr, "device_link: cannot start %s: %s\n", argv[0], strerror(_pid < 0 ? errno : exec_error));
        if (_pid > 0)
            waitpid(_pid, NULL, 0);
        close(sv[0]);
        return 0;
    }
    _fd = sv[0];
    return 1;
}

static void* reader(void* unused)
{
    (void)unused;
    static unsigned char buf[4096];
    for (;;) {
        const ssize_t n = read(_fd, buf, sizeof buf);
        if (n > 0)
            _on_receive(buf, (unsigned int)n);
        else if (n == 0 || errno != EINTR)
            return NULL;
    }
}

int device_link_read(device_link_receive_fn on_receive)
{
    pthread_t thread;
    _on_receive = on_receive;
    if (pthread_create(&thread, NULL, reader, NULL) != 0)
        return 0;
    pthread_detach(thread);
    return 1;
}

int device_link_write(const void* buf, unsigned int nbytes)
{
    const char* p = buf;
    int result = 0;
    /* Held over the whole loop, so a block that send takes in pieces is not mixed with another
       thread's. */
    pthread_mutex_lock(&_write_lock);
    while (nbytes > 0) {
        /* MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
           end the process. */
        const ssize_t put = send(_fd, p, nbytes, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            result = -1;
            break;
        }
        p += put;
        nbytes -= (unsigned int)put;
    }
    pthread_mutex_unlock(&_write_lock);
    return result;
}

void device_link_shutdown(void) { shutdown(_fd, SHUT_WR); }

int device_link_wait(unsigned int timeout_ms, int* exit_code)
{
    int status = 0;
    /* Polls before testing the limit: a timeout of 25 checks at 0, 10, 20 and 30 ms, and 0 still
       checks once. */
    for (unsigned int waited = 0;; waited += 10) {
        const pid_t r = waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return 1;
        }
        if ((r < 0 && errno != EINTR) || waited >= timeout_ms)
            break;
        device_link_sleep_ms(10);
    }
    kill(_pid, SIGKILL);
    /* Collects the killed child so that no zombie remains. */
    waitpid(_pid, &status, 0);
    *exit_code = -1;
    return 0;
}

void device_link_sleep_ms(unsigned int ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    /* nanosleep stores the unslept remainder in t, so a retry after a signal does not lengthen the
       pause. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
