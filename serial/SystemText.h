#pragma once

#include <string>

// The system's own text for an error (an errno value on POSIX systems, a GetLastError() code on
// Windows), decoded once from the system's form into UTF-8: the error box and the log both take the
// component's texts as UTF-8, whatever the locale's code set (ISO-8859-9, say) or Windows' ANSI code
// page.
std::string systemText(int error);
