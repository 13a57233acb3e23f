#include "PortPlatform.h"

#include "ApdExceptions.h"

#include <cstdio>
#include <windows.h>

namespace PortPlatform {

std::string deviceName(std::uint16_t comNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(comNumber));
    return name;
}

void raiseSystemError(int error)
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
            throw EInOutError(message, error);
        throw EAPDException(message.empty() ? "Apro exception" : message);
    }
    }
}

EInOutError deviceFailure(std::intptr_t, const std::string &qtText)
{
    // QSerialPort's text on Windows is FormatMessage's for the failing call.
    return EInOutError(qtText, 0);
}

void checkDevice(const std::string &device)
{
    // Opened without sharing, as the component will open it, so a port held elsewhere is refused here.
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        raiseSystemError(static_cast<int>(GetLastError()));
    CloseHandle(h);
}

} // namespace PortPlatform
