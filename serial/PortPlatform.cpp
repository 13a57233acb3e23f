#include "PortPlatform.h"

// Every line that differs between Windows and the POSIX systems is in this file.

#ifdef _WIN32
#include <cstdio>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace PortPlatform {

#ifdef _WIN32

std::string deviceName(std::uint16_t comNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(comNumber));
    return name;
}

void raiseSystemError(int error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        throw EBadId();
    case ERROR_ACCESS_DENIED: // another program holds the port
        throw EAlreadyOpen();
    default: {
        char text[512] = {};
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
        std::string message(text, n);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        if (error >= 2 && error <= 162)
            throw EInOutError(message, error);
        throw EAPDException(message.empty() ? "Apro exception" : message);
    }
    }
}

EInOutError deviceFailure(std::intptr_t, const std::string &qtText)
{
    // QSerialPort's text on Windows is FormatMessage's for the failing call.
    return EInOutError(qtText, 0);
}

void checkDevice(const std::string &device)
{
    // Opened without sharing, as the component will open it, so a port held elsewhere is refused here.
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        raiseSystemError(static_cast<int>(GetLastError()));
    CloseHandle(h);
}

#else

std::string deviceName(std::uint16_t comNumber)
{
    return "/dev/ttyS" + std::to_string(comNumber - 1);
}

void raiseSystemError(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        throw EBadId();
    case EBUSY: // held by another program with exclusive access
        throw EAlreadyOpen();
    default:
        throw EInOutError(std::strerror(error), error);
    }
}

EInOutError deviceFailure(std::intptr_t handle, const std::string &qtText)
{
    const int fd = static_cast<int>(handle);
    char byte;
    if (::read(fd, &byte, 1) < 0 && errno != EAGAIN && errno != EINTR)
        return EInOutError(std::strerror(errno), errno);
    // A hung-up terminal reads as end of file; writing to it would fail with EIO.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return EInOutError(std::strerror(EIO), EIO);
    return EInOutError(qtText, 0);
}

void checkDevice(const std::string &device)
{
    // QSerialPort reports a refused open, a busy device and a held lock file alike; a trial open
    // tells them apart. O_NOCTTY keeps the device from becoming our controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        raiseSystemError(errno);
    ::close(fd);
}

#endif

} // namespace PortPlatform
