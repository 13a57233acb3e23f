#pragma once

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

} // namespace PortPlatform
