#pragma once

#include "ApdExceptions.h"

#include <QSerialPort>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// Everything that differs between operating systems: the device behind a port number, and what the
// system's own errors mean to the user of the component.
namespace PortPlatform {

// The device of port N: what the setting Port<N> names (Windows: the value in the registry key
// Software\kellnerschloss\kellnerschloss, the user's, then the machine's, read without making the key;
// Linux: kellnerschloss.conf, the user's file, then the system's), else COM<N> on Windows and
// /dev/ttyS<N-1> on Linux. Read at every opening.
std::string deviceName(std::uint16_t comNumber);

#ifdef _WIN32
// A value of the program's other settings in that registry key, read as the port's is: a key in a
// section ("Keyboard/Type") is the value Type of its subkey Keyboard. Text in UTF-8.
std::optional<std::string> setting(const std::string &name);
#endif

// The device to open for a name: on Linux the real device behind symbolic links, so that the lock file
// carries its name (LCK..ttyUSB0). Anything but an absolute path to a serial line is no port (EBadId),
// judged by the device number before anything opens it: a pseudo-terminal, or a terminal of the tty
// class with a device behind it (a UART, a USB serial adapter). Not so the memory devices (/dev/null,
// /dev/urandom, ...), virtual consoles (/dev/tty0), /dev/tty, /dev/console, /dev/ptmx, and every other
// character device (a watchdog, an input device).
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

// The folder of the lock file held for an open device where it is not the one in which every serial
// program looks (QSerialPort falls back to /tmp); empty otherwise, and where there are no lock files.
std::string unusualLockDirectory(const std::string &device);

// What QSerialPort had failed at when it reported a failure.
enum class Failed {
    Opening, // opening a device that checkDevice let pass
    Request, // a line setting or a write on the open device
    Report,  // nothing the component asked for: errorOccurred while the port is open
};

// What a failure that QSerialPort reports means to the component.
struct Failure {
    std::exception_ptr raised; // the component's exception for it; none where the port works on
    bool bytesTaken = false;   // a read found the bytes it was told of gone: another reader took them
};

// Every failure that QSerialPort reports for the device is judged here, by its error and text.
// - An opening: EAlreadyOpen only where another program holds the device, EBadId where it has gone,
//   else the system's reason.
// - A request: the system's reason.
// - A report: asked of the device itself, for QSerialPort takes a read that finds no bytes for a failure
//   and then shows the text of an older, unrelated error. Lost is a hang-up, an error of the device
//   itself, or its node gone from the path it was opened by or another device there (on Windows every
//   failed read or write), raised with the system's reason; a read or write failure that is none of
//   these is bytesTaken; anything else (a refused modem line) leaves the port working.
Failure failure(const QSerialPort &serial, const std::string &device, Failed what);

// The loss of the open device if it has hung up (an unplugged adapter, a pseudo-terminal whose other
// end has closed), asked of the device without reading from it; none otherwise. Not every QSerialPort
// reports a hang-up: Qt 6.4's takes the end of file that a hung-up terminal reads for a ReadError;
// Qt 6.8's takes it for no data, says nothing and has its notifier fire again at once. Windows reports
// a lost device as a failed read, which QSerialPort passes on: there this is always none.
std::exception_ptr hangUp(const QSerialPort &serial);

} // namespace PortPlatform
