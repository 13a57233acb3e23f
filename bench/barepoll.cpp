// barepoll: the least a polling reader can do, as the baseline for the key reader's polled mode: every
// 100 ms it sends '9' or '1' in turn on port 1 and reads the answer, with nothing but poll() and read().
// Runs until SIGTERM or SIGINT.
//
// It only ever opens port 1 when that is a pseudo-terminal (as under tests/support/run-with-lock.sh):
// on the machines it runs on, the real /dev/ttyS0 may be the console.

#include "LockProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char *Port = "/dev/ttyS0";
constexpr long PeriodNs = 100'000'000;

volatile std::sig_atomic_t stopped = 0;

extern "C" void stop(int)
{
    stopped = 1;
}

// Unix 98 pseudo-terminal slaves have the majors 136 to 143.
bool isPseudoTerminal(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int fail(const char *what)
{
    std::fprintf(stderr, "barepoll: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main()
{
    struct stat before {};
    if (::stat(Port, &before) != 0 || !isPseudoTerminal(before)) {
        std::fprintf(stderr, "barepoll: %s is not a pseudo-terminal; run it under tests/support/run-with-lock.sh\n",
                     Port);
        return 1;
    }
    const int fd = ::open(Port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_rdev != before.st_rdev)
        return fail("open");
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(fd, TCSANOW, &tio);

    struct sigaction action {};
    action.sa_handler = stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    std::uint8_t request = LockProtocol::DallasRequest;
    char answer[64];
    while (!stopped) {
        next.tv_nsec += PeriodNs;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        // Reads what comes in until the next request is due.
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left =
                (static_cast<long long>(next.tv_sec) - now.tv_sec) * 1'000'000'000LL + (next.tv_nsec - now.tv_nsec);
            if (left <= 0 || stopped)
                break;
            const timespec timeout{static_cast<time_t>(left / 1'000'000'000LL),
                                   static_cast<long>(left % 1'000'000'000LL)};
            pollfd p{fd, POLLIN, 0};
            if (::ppoll(&p, 1, &timeout, nullptr) > 0 && ::read(fd, answer, sizeof answer) < 0 && errno != EAGAIN)
                return fail("read");
        }
        request = request == LockProtocol::DallasRequest ? LockProtocol::OrveloRequest : LockProtocol::DallasRequest;
        if (!stopped && ::write(fd, &request, 1) != 1)
            return fail("write");
    }
    ::close(fd);
    return 0;
}
