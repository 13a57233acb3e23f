#pragma once

#include "ApdExceptions.h"

#include <QSerialPort>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// Everything that differs between operating systems: the device behind a port number, and what the
// system's own errors mean to the user of the component.
namespace PortPlatform {

// QSerialPort's native handle: a descriptor on POSIX systems, a HANDLE (a pointer) on Windows. Its
// typedef is private, hence spelled through handle().
using Handle = decltype(std::declval<QSerialPort &>().handle());

// The device of port N: what the setting Port<N> names (QSettings of organisation and application
// "kellnerschloss"; the user's file, then the system's), else COM<N> on Windows and /dev/ttyS<N-1> on
// Linux. Read at every opening.
std::string deviceName(std::uint16_t comNumber);

// The device to open for a name: on Linux the real device behind symbolic links, so that the lock file
// carries its name (LCK..ttyUSB0). Anything but an absolute path to a character device is no port, nor
// are the character devices that are no serial line: the memory devices (/dev/null, /dev/urandom, ...)
// and /dev/tty, /dev/console and /dev/ptmx, which stand for another terminal or make new ones.
std::string resolveDevice(const std::string &name);

// The trial open of checkDevice, held until the component's own opening has succeeded or failed: the
// last close of a terminal drops DTR and RTS (HUPCL), a pulse that can reset a lock powered from them.
class TrialOpen {
public:
    TrialOpen() = default;
    explicit TrialOpen(int descriptor) : descriptor_(descriptor) {}
    TrialOpen(const TrialOpen &) = delete;
    TrialOpen(TrialOpen &&) = delete;
    TrialOpen &operator=(const TrialOpen &) = delete;
    TrialOpen &operator=(TrialOpen &&) = delete;
    ~TrialOpen();

private:
    int descriptor_ = -1;
};

// Throws the component's exception for why the device cannot be opened (missing, no terminal, held by
// another program, refused); when nothing stands in the way yet, returns the trial open to keep
// meanwhile.
[[nodiscard]] TrialOpen checkDevice(const std::string &device);

// Throws the component's exception for QSerialPort's refusal to open a device that checkDevice let
// pass: EAlreadyOpen only where another program holds it, else the system's reason.
[[noreturn]] void raiseOpenRefusal(const std::string &device, QSerialPort::SerialPortError error,
                                   const std::string &qtText);

// The folder of the lock file held for an open device where it is not the one in which every serial
// program looks (QSerialPort falls back to /tmp); empty otherwise, and where there are no lock files.
std::string unusualLockDirectory(const std::string &device);

// Whether the open device is lost, asked of the device itself when QSerialPort reports a failure, and
// why: QSerialPort takes a read that finds no bytes for one (another reader took them) and then shows
// the text of an older, unrelated error. Lost is a hang-up, an error of the device itself, or its node
// gone from the path it was opened by or another device there; nothing else. qtText is the reason
// where the system gives no other.
std::optional<EInOutError> deviceLoss(Handle handle, const std::string &device, const std::string &qtText);

} // namespace PortPlatform
