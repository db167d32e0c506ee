// Preloaded into Debian's traceroute by the lab tests (LD_PRELOAD), so that its TCP method
// reads every reply it was sent.
//
// traceroute -T sends every probe from one raw socket with IP_RECVERR and reads it by poll():
// on POLLERR it reads the socket's error queue, else on POLLIN its normal queue (where a
// destination's TCP reset waits). The kernel sets the socket's pending error (sk_err) after it
// has queued an ICMP error and woken the reader; when the reader takes that error off the queue
// in between, the queue is empty but the error stays pending. poll() then reports POLLERR
// forever, every read of the error queue gives EAGAIN, and traceroute never reads its normal
// queue: the destination's resets are lost and every line from there on is '*', while it spins
// until each remaining probe's wait has run out. A busy machine makes that window wide enough
// to be hit now and then.
//
// Here a read of the error queue that finds it empty also takes the stale pending error
// (SO_ERROR reads and clears it), so the next poll() reports what is really there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

__attribute__((visibility("default"))) ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    static ssize_t (*next)(int, struct msghdr *, int);
    if (next == NULL) {
        *(void **)&next = dlsym(RTLD_NEXT, "recvmsg");
        if (next == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    const ssize_t n = next(fd, message, flags);
    if (n < 0 && (flags & MSG_ERRQUEUE) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int saved = errno;
        int pending = 0;
        socklen_t length = sizeof pending;
        (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
        errno = saved;
    }
    return n;
}
