// Port 1 in the virtual machine of tests/vm/test.sh: the kernel's real serial drivers. The lock plays
// on KELLNER_LOCK_DEVICE; port 1 is the guest's own /dev/ttyS0 or, with KELLNER_PORT_ONE set, that
// device (a USB adapter), which the guest's setting names as port 1.
#include "Deadlines.h"
#include "PortOneParts.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libgen.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// tests/vm/test.sh boots its guest with this word on the kernel's command line; no other machine has it.
constexpr const char *RigMarker = "kellnerschloss.rig=guest";
std::string pulledPlug; // the adapter's "authorized" file while the adapter is unplugged

bool bootedAsRigGuest()
{
    std::ifstream cmdline("/proc/cmdline");
    for (std::string word; cmdline >> word;)
        if (word == RigMarker)
            return true;
    return false;
}

void writeAuthorized(const std::string &file, const char *value)
{
    std::ofstream out(file);
    if (!(out << value << std::flush))
        qFatal("cannot write %s to %s", value, file.c_str());
}

} // namespace

namespace RigDevices {

bool asked()
{
    if (lockDevice().isEmpty())
        return false;
    // Only the rig's guest may open its /dev/ttyS0; anywhere else that may be the console.
    if (!bootedAsRigGuest())
        stopTest(StopCode::RigOutsideItsGuest, "KELLNER_LOCK_DEVICE is set, but this is not the test rig's guest");
    return true;
}

bool check(QString *why)
{
    if (deviceOf(portOneDevice().constData()) != 0 && deviceOf(lockDevice().constData()) != 0)
        return true;
    *why = QStringLiteral("the guest lacks %1 or %2")
               .arg(QString::fromLocal8Bit(portOneDevice()), QString::fromLocal8Bit(lockDevice()));
    return false;
}

QByteArray lockDevice()
{
    return qgetenv("KELLNER_LOCK_DEVICE");
}

QByteArray adapterDevice()
{
    return qgetenv("KELLNER_PORT_ONE");
}

QByteArray portOneDevice()
{
    const QByteArray adapter = adapterDevice();
    return adapter.isEmpty() ? QByteArray("/dev/ttyS0") : adapter;
}

int openRawLine(const char *device)
{
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0)
        qFatal("%s: %s", device, std::strerror(errno));
    ::cfmakeraw(&tio);
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB)) | CLOCAL | CREAD;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcflush(fd, TCIOFLUSH) != 0)
        qFatal("%s: %s", device, std::strerror(errno));
    return fd;
}

void pullPlug()
{
    const QByteArray adapter = adapterDevice();
    if (adapter.isEmpty())
        qFatal("port 1 is the guest's built-in UART, which cannot be unplugged");
    // The setting may name the adapter by a link, as /dev/serial/by-id/ has it.
    char device[PATH_MAX];
    if (::realpath(adapter.constData(), device) == nullptr)
        qFatal("%s: %s", adapter.constData(), std::strerror(errno));
    const std::string link = std::string("/sys/class/tty/") + ::basename(device) + "/device";
    char port[PATH_MAX];
    if (::realpath(link.c_str(), port) == nullptr)
        qFatal("%s: %s", link.c_str(), std::strerror(errno));
    // The tty's device is the adapter's serial port, below its USB interface, below the USB device,
    // whose switch is the plug. (The interface has a switch too, but switching it on again does not
    // bring the port back.)
    pulledPlug = std::string(::dirname(::dirname(port))) + "/authorized";
    writeAuthorized(pulledPlug, "0");
}

void restorePlug()
{
    if (pulledPlug.empty())
        return;
    writeAuthorized(pulledPlug, "1");
    pulledPlug.clear();
    // Called from destructors too, where a failed check would not stop the test: the next test needs
    // the adapter under its old name, so a device that does not come back ends the run.
    for (QDeadlineTimer deadline(Deadlines::scaled(10000)); deviceOf(adapterDevice().constData()) == 0;) {
        if (deadline.hasExpired())
            qFatal("the adapter's device %s did not come back", adapterDevice().constData());
        QTest::qWait(10);
    }
}

} // namespace RigDevices
