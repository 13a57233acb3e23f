#pragma once

#include "ApdExceptions.h"

#include <cstdint>
#include <string>

// Everything that differs between operating systems: the device behind a port number, and what the
// system's own errors mean to the user of the component.
namespace PortPlatform {

// Port 1 is COM1 on Windows and /dev/ttyS0 on Linux.
std::string deviceName(std::uint16_t comNumber);

// Throws the component's exception for why the device cannot be opened (missing, held by another
// program, refused); returns when nothing stands in the way yet.
void checkDevice(const std::string &device);

// The exception for a system error number, with the system's own text.
[[noreturn]] void raiseSystemError(int error);

// Why an open device stopped working, asked of the device itself: the error QSerialPort reports then
// may carry the text of an older, unrelated failure. qtText stands in where the device tells nothing.
EInOutError deviceFailure(std::intptr_t handle, const std::string &qtText);

} // namespace PortPlatform
