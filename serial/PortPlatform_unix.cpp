#include "PortPlatform.h"

#include "ApdExceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
