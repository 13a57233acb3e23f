// Holds serial port 1 open until its standard input ends: another program that has the port.
#include "ApdComPort.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <thread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Its standard error is what the tests read: only its own line, not the component's log.
    QLoggingCategory::setFilterRules(QStringLiteral("kellnerschloss.port=false"));
    TApdComPort port;
    port.setComNumber(1);
    try {
        port.setOpen(true);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "portholder: %s\n", e.what());
        return 1;
    }
    // Waits for input in a thread of its own: Windows has no notifier for a pipe, as the Wine rig's
    // standard input is. A byte or the end of the input ends the program.
    std::thread input([&app] {
        std::getchar();
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    const int code = QCoreApplication::exec();
    input.join();
    return code;
}
