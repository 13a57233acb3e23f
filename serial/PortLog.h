#pragma once

#include <QLoggingCategory>

#include <exception>
#include <string>

// What happens to the port (opened, refused, lost, back, closed), for the technician who comes after the
// error box has been closed. Info and above are on by default.
Q_DECLARE_LOGGING_CATEGORY(lcPort)

// The text a failure is logged and shown with: its message, or "unknown failure" for one that carries
// none.
inline std::string failureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}
