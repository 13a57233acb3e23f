#include "PortPlatform.h"

#include <QFile>
#include <QSettings>

// Every line that differs between Windows and the POSIX systems is in this file.

#ifdef _WIN32
#include <cstdio>
#include <windows.h>
#else
#include "LockFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>
#endif

namespace PortPlatform {

#ifdef _WIN32

namespace {

std::string defaultDeviceName(std::uint16_t comNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(comNumber));
    return name;
}

[[noreturn]] void raiseSystemError(int error)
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
            throw EInOutError(message);
        throw EAPDException(message.empty() ? "Apro exception" : message);
    }
    }
}

} // namespace

std::string resolveDevice(const std::string &name)
{
    // Windows keeps its serial devices in a namespace of their own, not as files.
    return name;
}

TrialOpen::~TrialOpen() = default; // checkDevice keeps no handle here, see there

EInOutError deviceFailure(Handle, const std::string &qtText)
{
    // QSerialPort's text on Windows is FormatMessage's for the failing call.
    return EInOutError(qtText);
}

TrialOpen checkDevice(const std::string &device)
{
    // Opened without sharing, as the component will open it, so a port held elsewhere is refused here.
    // For the same reason the handle cannot stay open until the component's own opening is done.
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        raiseSystemError(static_cast<int>(GetLastError()));
    CloseHandle(h);
    return TrialOpen();
}

#else

namespace {

std::string defaultDeviceName(std::uint16_t comNumber)
{
    return "/dev/ttyS" + std::to_string(comNumber - 1);
}

[[noreturn]] void raiseSystemError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
        throw EBadId();
    case EBUSY: // held by another program with exclusive access
        throw EAlreadyOpen();
    default:
        throw EInOutError(std::strerror(error));
    }
}

} // namespace

std::string resolveDevice(const std::string &name)
{
    namespace fs = std::filesystem;
    if (name.empty() || name.front() != '/')
        throw EBadId();
    std::error_code error;
    const fs::path device = fs::canonical(name, error);
    if (error)
        raiseSystemError(error.value());
    // Nothing but a device is opened: a regular file or a folder named by mistake stays untouched.
    if (!fs::is_character_file(device, error))
        throw EBadId();
    return device.string();
}

TrialOpen::~TrialOpen()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

EInOutError deviceFailure(Handle handle, const std::string &qtText)
{
    char byte;
    if (::read(handle, &byte, 1) < 0 && errno != EAGAIN && errno != EINTR)
        return EInOutError(std::strerror(errno));
    // A hung-up terminal reads as end of file; writing to it would fail with EIO.
    pollfd p{handle, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return EInOutError(std::strerror(EIO));
    return EInOutError(qtText);
}

TrialOpen checkDevice(const std::string &device)
{
    // QSerialPort reports a refused open, a busy device and a held lock file alike; a trial open
    // tells them apart. O_NOCTTY keeps the device from becoming our controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        raiseSystemError(errno);
    try {
        LockFiles::claimable(device);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return TrialOpen(fd);
}

#endif

std::string deviceName(std::uint16_t comNumber)
{
    const QSettings settings(QStringLiteral("kellnerschloss"), QStringLiteral("kellnerschloss"));
    const QString key = QStringLiteral("Port%1").arg(comNumber);
    // A setting that is there but empty names no device: it must not fall back to the built-in port.
    if (settings.contains(key))
        return QFile::encodeName(settings.value(key).toString()).toStdString();
    return defaultDeviceName(comNumber);
}

} // namespace PortPlatform
