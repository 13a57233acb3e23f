// ptymodem: preloaded (LD_PRELOAD) into Wine's processes by the Windows test rig, to make a
// pseudo-terminal slave behave as a COM port does on Windows.
// - Modem lines. Wine's serial code reads a port's modem lines before every wait for serial events and
//   cancels the wait when that fails; it also sets DTR and RTS through them. A pseudo-terminal has no
//   modem lines and refuses those requests, so QSerialPort under Wine never receives from the simulated
//   lock. This library answers them for pseudo-terminal slaves, and only where the kernel refused them:
//   DTR and RTS as last set (on at first, as a real port's opening raises them), CTS, DSR and CD always
//   on. Every other ioctl goes to the real one untouched.
// - One opening at a time. Windows gives a COM port to one handle at a time, but Wine checks sharing
//   for files only. Wine's server makes every opening of a device for its clients with open(), so
//   there a slave that is still open is not opened again: EACCES, which Wine reports to the program as
//   ERROR_ACCESS_DENIED, as Windows does.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);
using OpenFunction = int (*)(const char *, int, ...);
using CloseFunction = int (*)(int);

// Unix 98 pseudo-terminal slaves (/dev/pts/N) have the character majors 136 to 143.
constexpr unsigned int kFirstPtyMajor = 136;
constexpr unsigned int kLastPtyMajor = 143;

constexpr int kSetByHost = TIOCM_DTR | TIOCM_RTS;
constexpr int kAlwaysOn = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;

// A test has a few pseudo-terminals at a time; a device beyond that keeps the kernel's behaviour.
constexpr std::size_t kMaxDevices = 32;

struct Lines {
    dev_t device;
    int set;
};

struct Opening {
    int fd;
    dev_t device;
};

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
Lines devices[kMaxDevices];
std::size_t deviceCount = 0;
Opening openings[kMaxDevices];
std::size_t openingCount = 0;

// pthread_once rather than a static local, whose guard would need libstdc++ in every Wine process.
pthread_once_t realFound = PTHREAD_ONCE_INIT;
IoctlFunction realIoctl = nullptr;
OpenFunction realOpen = nullptr;
CloseFunction realClose = nullptr;

void findReal()
{
    realIoctl = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    realOpen = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    realClose = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
}

bool isModemRequest(unsigned long request)
{
    return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

bool isPtySlave(int fd, dev_t &device)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    const unsigned int devMajor = major(status.st_rdev);
    device = status.st_rdev;
    return devMajor >= kFirstPtyMajor && devMajor <= kLastPtyMajor;
}

// The device's entry, made on first use; nullptr once the table is full. Called with the mutex held.
Lines *linesOf(dev_t device)
{
    for (std::size_t i = 0; i < deviceCount; ++i) {
        if (devices[i].device == device)
            return &devices[i];
    }
    if (deviceCount == kMaxDevices)
        return nullptr;
    devices[deviceCount] = Lines{device, kSetByHost};
    return &devices[deviceCount++];
}

// Applies the request to the device's lines; false if the device has no room in the table.
bool emulate(dev_t device, unsigned long request, int *lines)
{
    pthread_mutex_lock(&mutex);
    Lines *entry = linesOf(device);
    if (entry != nullptr) {
        if (request == TIOCMGET)
            *lines = entry->set | kAlwaysOn;
        else if (request == TIOCMSET)
            entry->set = *lines & kSetByHost;
        else if (request == TIOCMBIS)
            entry->set |= *lines & kSetByHost;
        else
            entry->set &= ~(*lines & kSetByHost);
    }
    pthread_mutex_unlock(&mutex);
    return entry != nullptr;
}

// Records the new descriptor of a slave; false if the slave is open already.
bool firstOpening(int fd, dev_t device)
{
    pthread_mutex_lock(&mutex);
    bool open = false;
    for (std::size_t i = 0; i < openingCount && !open; ++i)
        open = openings[i].device == device;
    if (!open && openingCount < kMaxDevices)
        openings[openingCount++] = Opening{fd, device};
    pthread_mutex_unlock(&mutex);
    return !open;
}

} // namespace

// glibc declares ioctl noexcept in C++; the definition must say the same.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    // Every request's argument, where it has one, fits a pointer-sized value; passing it on as such
    // serves them all.
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);

    pthread_once(&realFound, findReal);
    const int result = realIoctl(fd, request, argument);
    if (result != -1 || !isModemRequest(request) || argument == nullptr)
        return result;
    const int refusal = errno;
    dev_t device = 0;
    if ((refusal != ENOTTY && refusal != EINVAL) || !isPtySlave(fd, device) ||
        !emulate(device, request, static_cast<int *>(argument))) {
        errno = refusal;
        return result;
    }
    return 0;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them with reserved names
extern "C" int open(const char *path, int flags, ...)
{
    // The mode is there only for a file that may be created.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }

    pthread_once(&realFound, findReal);
    const int fd = realOpen(path, flags, mode);
    dev_t device = 0;
    if (fd == -1 || !isPtySlave(fd, device) || firstOpening(fd, device))
        return fd;
    realClose(fd);
    errno = EACCES;
    return -1;
}

extern "C" int close(int fd)
{
    pthread_once(&realFound, findReal);
    pthread_mutex_lock(&mutex);
    for (std::size_t i = 0; i < openingCount; ++i) {
        if (openings[i].fd == fd) {
            openings[i] = openings[--openingCount];
            break;
        }
    }
    pthread_mutex_unlock(&mutex);
    return realClose(fd);
}
