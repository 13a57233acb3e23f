#pragma once

#include <QLoggingCategory>

// What happens to the port (opened, refused, lost, back, closed), for the technician who comes after the
// error box has been closed. Info and above are on by default.
Q_DECLARE_LOGGING_CATEGORY(lcPort)
