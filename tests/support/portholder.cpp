// Holds serial port 1 open until its standard input ends: another program that has the port.
#include "ApdComPort.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cstdio>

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
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
