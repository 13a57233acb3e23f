#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>

class QWidget;

// The application shell: start and end of the program, and the error box in which every failure that
// escapes a handler is shown.
namespace Application {

// The error box's caption: the executable's file name without folder, cut at its first full stop,
// every letter after the first in lower case.
QString titleFor(const QString &executablePath);
QString title();

// The error box's text: the message, with a full stop appended unless it is empty or already ends
// in a character at or below the full stop ('.', '!', ')', ...).
QString errorText(const QString &message);

// Shows what escaped a handler in an error box and returns at once: the box does not wait and does
// not block the window, so the timer, the serial port's events and the menu go on while it is open.
// A text already shown in an open box is not shown a second time: that box goes on showing the failure
// it was opened for.
void HandleException(const std::exception_ptr &error) noexcept;

// Closes the open box that shows this failure, if any, as OK would: for a failure that has passed. The
// failure is this very exception, not another of the same text.
void CloseErrorBox(const std::exception_ptr &error);

// Lets the open box that shows a failure show another one in its place, for a cause that has changed;
// where no box shows it (the user pressed OK, or a box of another failure showed its text), nothing is
// shown.
void ReplaceErrorBox(const std::exception_ptr &shown, const std::exception_ptr &now);

// Wraps a handler so that nothing it throws reaches Qt's event loop.
template <typename Handler> auto guarded(Handler handler)
{
    return [handler = std::move(handler)]() {
        try {
            handler();
        } catch (...) {
            HandleException(std::current_exception());
        }
    };
}

// Calls the hook once, for the first event of the given type that reaches the widget.
void onFirstEvent(QWidget *widget, int eventType, std::function<void()> hook);

// The program: builds the main window, runs the event loop until it is closed, and returns 0. A
// failure to build the window is shown in an error box, whatever was thrown. The command line is not
// passed on to Qt.
int Run(const char *programName, const std::function<std::unique_ptr<QWidget>()> &createMainWindow);

} // namespace Application
