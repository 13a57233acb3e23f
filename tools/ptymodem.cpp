// ptymodem: preloaded (LD_PRELOAD) into Wine's processes by the Windows test rig. Wine's serial code
// reads a port's modem lines before every wait for serial events and cancels the wait when that
// fails; it also sets DTR and RTS through them. A pseudo-terminal has no modem lines and refuses those
// requests, so QSerialPort under Wine never receives from the simulated lock. This library answers
// them for pseudo-terminal slaves, and only where the kernel refused them: DTR and RTS as last set
// (on at first, as a real port's opening raises them), CTS, DSR and CD always on. Every other call
// goes to the real ioctl untouched.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

// Unix 98 pseudo-terminal slaves (/dev/pts/N) have the character majors 136 to 143.
constexpr unsigned int kFirstPtyMajor = 136;
constexpr unsigned int kLastPtyMajor = 143;

constexpr int kSetByHost = TIOCM_DTR | TIOCM_RTS;
constexpr int kAlwaysOn = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;

// A test has a few pseudo-terminals at a time; a device beyond that keeps the kernel's refusal.
constexpr std::size_t kMaxDevices = 32;

struct Lines {
    dev_t device;
    int set;
};

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
Lines devices[kMaxDevices];
std::size_t deviceCount = 0;

// pthread_once rather than a static local, whose guard would need libstdc++ in every Wine process.
pthread_once_t realFound = PTHREAD_ONCE_INIT;
IoctlFunction real = nullptr;

void findReal()
{
    real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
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
    const int result = real(fd, request, argument);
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
