#include "PortPlatform.h"

#include "SystemText.h"

#include <cerrno>
#include <optional>
#include <utility>

// The serial component's lines that differ between Windows and the POSIX systems, one block for each:
// how a port is named, checked, opened and found lost, and the errors each system gives on the way. The
// system's error texts are decoded in SystemText.cpp; the window's layer keeps its own differences (the
// log file, the error box, the end on signals, the settings, the event stream, the keyboard wedge) in
// app/, each in the file it belongs to.

#ifdef _WIN32
#include <QFile>
#include <QString>

#include <cstdio>
#include <string>
#include <windows.h>
#else
#include "LockFiles.h"
#include "SettingsFiles.h"

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace PortPlatform {

namespace {

// QSerialPort's native handle: a descriptor on POSIX systems, a HANDLE (a pointer) on Windows. Its
// typedef is private, hence spelled through handle().
using Handle = decltype(std::declval<const QSerialPort &>().handle());

// A hung-up terminal reads as end of file, and writing to it would fail with EIO.
EInOutError hangUpError()
{
    return EInOutError(systemText(EIO));
}

} // namespace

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
        const std::string message = systemText(error);
        if (error >= 2 && error <= 162)
            throw EInOutError(message);
        throw EAPDException(message.empty() ? "Apro exception" : message);
    }
    }
}

std::exception_ptr refusedAccess(const std::string &, const std::string &)
{
    // checkDevice's own open was refused only for a moment: someone took the port since.
    return std::make_exception_ptr(EAlreadyOpen());
}

std::optional<EInOutError> deviceLoss(Handle, const std::string &, const std::string &qtText)
{
    // Windows reports a failed read as such, and QSerialPort's text is FormatMessage's for that call.
    return EInOutError(qtText);
}

bool hungUp(Handle)
{
    return false; // a lost device fails the reads, which QSerialPort reports
}

} // namespace

std::string resolveDevice(const std::string &name)
{
    // Windows keeps its serial devices in a namespace of their own, not as files.
    return name;
}

TrialOpen::~TrialOpen() = default; // checkDevice keeps no handle here, see there

std::string unusualLockDirectory(const std::string &)
{
    return {};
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

// A serial line, judged by the device number alone, so that nothing else is ever opened (a virtual
// console would be set raw, and written to in polled mode; a watchdog fires at its close): the other
// end of a pseudo-terminal, or a terminal of the tty class with a device behind it in sysfs, which a
// UART (8250, a USB serial adapter's ttyUSB, a modem's ttyACM) has and virtual consoles, /dev/tty,
// /dev/console and /dev/ptmx have not (Documentation/admin-guide/devices.txt, sysfs-class-tty).
bool serialLine(dev_t device)
{
    namespace fs = std::filesystem;
    constexpr unsigned int firstPseudoTerminal = 136; // UNIX98_PTY_SLAVE_MAJOR, and the seven after it
    constexpr unsigned int lastPseudoTerminal = 143;
    if (major(device) >= firstPseudoTerminal && major(device) <= lastPseudoTerminal)
        return true;
    const fs::path node = "/sys/dev/char/" + std::to_string(major(device)) + ':' + std::to_string(minor(device));
    std::error_code error;
    return fs::read_symlink(node / "subsystem", error).filename() == "tty" && fs::exists(node / "device", error);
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
        throw EInOutError(systemText(error));
    }
}

std::exception_ptr refusedAccess(const std::string &device, const std::string &qtText)
{
    // The trial open passed, so QSerialPort refuses for its lock file: held by another program, or not
    // to be made at all.
    try {
        LockFiles::raiseLockRefusal(device, qtText);
    } catch (...) {
        return std::current_exception();
    }
}

bool hungUp(Handle handle)
{
    // poll reports a hang-up and an error whatever it is asked to wait for.
    pollfd p{handle, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<EInOutError> deviceLoss(Handle handle, const std::string &device, const std::string &)
{
    // An unplugged adapter fails every request with EIO; a terminal whose other end has gone, too.
    termios settings{};
    if (::tcgetattr(handle, &settings) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV))
        return EInOutError(systemText(errno));
    struct stat opened {};
    struct stat named {};
    if (::fstat(handle, &opened) == 0) {
        if (::stat(device.c_str(), &named) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return EInOutError(systemText(errno));
        } else if (named.st_rdev != opened.st_rdev) {
            return EInOutError(systemText(ENODEV));
        }
    }
    if (hungUp(handle))
        return hangUpError();
    return std::nullopt;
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
    struct stat node {};
    if (!fs::is_character_file(device, error) || ::stat(device.c_str(), &node) != 0 || !serialLine(node.st_rdev))
        throw EBadId();
    return device.string();
}

TrialOpen::~TrialOpen()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

std::string unusualLockDirectory(const std::string &device)
{
    namespace fs = std::filesystem;
    std::string held = LockFiles::heldIn(device);
    std::error_code error;
    if (held.empty() || fs::equivalent(held, LockFiles::CommonLockDirectory, error))
        return {};
    return held;
}

TrialOpen checkDevice(const std::string &device)
{
    // QSerialPort reports a refused open, a busy device and a held lock file alike; a trial open
    // tells them apart. O_NOCTTY keeps the device from becoming our controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // "Permission denied" would send the technician to the dialout group.
        struct statvfs mount {};
        if (error == EACCES && ::statvfs(device.c_str(), &mount) == 0 && (mount.f_flag & ST_NODEV) != 0)
            throw EInOutError("Device node " + device + " is on a file system mounted nodev, where no device opens");
        raiseSystemError(error);
    }
    if (::isatty(fd) == 0) {
        ::close(fd);
        throw EBadId();
    }
    try {
        LockFiles::claimable(device);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return TrialOpen(fd);
}

#endif

// A setting that is there but empty names no device: it must not fall back to the built-in port.
#ifdef _WIN32
// The registry read with its own calls, which only read: QSettings opens the user's key for writing,
// and so makes it, where a value is only looked for. The user's value wins over the machine's.
// A key in a section ("Keyboard/Type") is the value of that name in the subkey of the section's.
std::optional<std::wstring> registrySetting(const std::wstring &setting)
{
    std::wstring key = L"Software\\kellnerschloss\\kellnerschloss";
    std::wstring name = setting;
    if (const std::size_t slash = setting.rfind(L'/'); slash != std::wstring::npos) {
        key += L"\\" + setting.substr(0, slash);
        name = setting.substr(slash + 1);
    }
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        DWORD bytes = 0;
        LSTATUS status = ::RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        // Asked again should the value have grown between its size and its reading.
        while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
            std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
            bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
            status = ::RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
            if (status == ERROR_SUCCESS) {
                value.resize(bytes / sizeof(wchar_t));
                while (!value.empty() && value.back() == L'\0')
                    value.pop_back();
                return value;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> setting(const std::string &name)
{
    if (const std::optional<std::wstring> value = registrySetting(QString::fromStdString(name).toStdWString()))
        return QString::fromStdWString(*value).toStdString();
    return std::nullopt;
}

std::string deviceName(std::uint16_t comNumber)
{
    if (const std::optional<std::wstring> value = registrySetting(L"Port" + std::to_wstring(comNumber)))
        return QFile::encodeName(QString::fromStdWString(*value)).toStdString();
    return defaultDeviceName(comNumber);
}
#else
std::string deviceName(std::uint16_t comNumber)
{
    static SettingsFiles files; // the components' thread is the only one to ask
    return files.port(comNumber).value_or(defaultDeviceName(comNumber));
}
#endif

Failure failure(const QSerialPort &serial, const std::string &device, Failed what)
{
    const std::string qtText = serial.errorString().toStdString();
    switch (what) {
    case Failed::Opening:
        if (serial.error() == QSerialPort::PermissionError)
            return {refusedAccess(device, qtText)};
        if (serial.error() == QSerialPort::DeviceNotFoundError)
            return {std::make_exception_ptr(EBadId())};
        break;
    case Failed::Request:
        break;
    case Failed::Report:
        switch (serial.error()) {
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
        case QSerialPort::ResourceError:
            if (const std::optional<EInOutError> lost = deviceLoss(serial.handle(), device, qtText))
                return {std::make_exception_ptr(*lost)};
            return {nullptr, true};
        default:
            return {}; // refused modem lines and the like leave a working port
        }
    }
    return {std::make_exception_ptr(EInOutError(qtText))};
}

std::exception_ptr hangUp(const QSerialPort &serial)
{
    return hungUp(serial.handle()) ? std::make_exception_ptr(hangUpError()) : nullptr;
}

} // namespace PortPlatform
