#pragma once

#include "ApdExceptions.h"

#include <QSerialPort>

#include <cstdint>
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
// carries its name (LCK..ttyUSB0). Anything but an absolute path to a character device is no port.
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

// Throws the component's exception for why the device cannot be opened (missing, held by another
// program, refused); when nothing stands in the way yet, returns the trial open to keep meanwhile.
[[nodiscard]] TrialOpen checkDevice(const std::string &device);

// Why an open device stopped working, asked of the device itself: the error QSerialPort reports then
// may carry the text of an older, unrelated failure. qtText stands in where the device tells nothing.
EInOutError deviceFailure(Handle handle, const std::string &qtText);

} // namespace PortPlatform
