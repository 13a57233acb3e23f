#pragma once

#include <QLoggingCategory>

// The window's side of the log on the standard error stream, which the desktop session's journal
// keeps when the program is started from the menu. The port's own events are in lcPort (PortLog.h).

// The text of every error box, as the user saw it. On by default.
Q_DECLARE_LOGGING_CATEGORY(lcError)
// Every key number shown on a panel: debug only, off unless turned on with
// QT_LOGGING_RULES="kellnerschloss.key.debug=true", so the journal keeps no waiter's keys by default.
Q_DECLARE_LOGGING_CATEGORY(lcKey)
// The event stream for the till's own software: where it is offered, clients dropped. Never a key.
Q_DECLARE_LOGGING_CATEGORY(lcEvents)
// The keyboard wedge: why it types nothing, or left something out. Never a key.
Q_DECLARE_LOGGING_CATEGORY(lcKeyboard)
