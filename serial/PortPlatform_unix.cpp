#include "PortPlatform.h"

#include "ApdExceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace PortPlatform {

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

} // namespace PortPlatform
