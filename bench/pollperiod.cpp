// The poll period as the lock's end of port 1 sees it, and the time from a line handed to the lock's
// end until its panel shows it, for the real window in this process. On the host port 1 is a
// pseudo-terminal; in the guest of tests/vm/test.sh both ends are real serial drivers, where these
// figures are recorded. Prints one line per figure.
#include "LockProtocol.h"
#include "PortOne.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.at(static_cast<std::size_t>(q * static_cast<double>(v.size() - 1)));
}

} // namespace

int main(int argc, char **argv)
{
    QString why;
    if (!PortOne::enterPrivateNamespace(&why)) {
        std::fprintf(stderr, "pollperiod: %s\n", qPrintable(why));
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int ticks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    constexpr int LineSamples = 20;

    LockLine line;
    TForm1 form;
    form.show();
    auto *port = form.findChild<TApdComPort *>();
    auto *panel2 = form.findChild<QLabel *>("Panel2");
    if (!port || !port->Open()) {
        std::fprintf(stderr, "pollperiod: port 1 did not open\n");
        return 1;
    }

    // Line mode: the time from writing a key line at the lock's end to the Dallas panel showing it.
    QElapsedTimer clock;
    std::vector<double> latencyMs;
    QEventLoop shown;
    QString expected;
    port->OnTriggerData = [&, handler = port->OnTriggerData](TApdComPort &cp, std::uint16_t h) {
        handler(cp, h);
        if (panel2->text() == expected && clock.isValid()) {
            latencyMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            clock.invalidate();
            shown.quit();
        }
    };
    for (int i = 0; i < LineSamples; ++i) {
        const QByteArray key = QByteArray::number(0x1000000000000000LL + i, 16).toUpper();
        expected = QString::fromLatin1(key) + QStringLiteral("OUT");
        QTimer::singleShot(20, [&] {
            clock.start();
            line.write(key + '\n');
        });
        QTimer::singleShot(2000, &shown, &QEventLoop::quit);
        shown.exec();
    }

    // Polled mode: when each request arrives at the lock's end.
    std::vector<double> arrivalsMs;
    QElapsedTimer since;
    since.start();
    QSocketNotifier requests(line.masterFd(), QSocketNotifier::Read);
    QObject::connect(&requests, &QSocketNotifier::activated, [&] {
        const double at = static_cast<double>(since.nsecsElapsed()) / 1e6;
        for (const char c : line.readAvailable())
            if (c == LockProtocol::OrveloRequest || c == LockProtocol::DallasRequest)
                arrivalsMs.push_back(at);
        if (static_cast<int>(arrivalsMs.size()) > ticks)
            QApplication::quit();
    });
    form.findChild<QAction *>("MitPolling1")->trigger();
    QTimer::singleShot(ticks * 100 + 5000, &app, &QApplication::quit);
    QApplication::exec();

    if (latencyMs.size() < LineSamples || static_cast<int>(arrivalsMs.size()) <= ticks) {
        std::fprintf(stderr, "pollperiod: %zu of %d lines shown, %zu of %d requests seen\n", latencyMs.size(),
                     LineSamples, arrivalsMs.size(), ticks + 1);
        return 1;
    }
    std::vector<double> periods;
    std::vector<double> deviations;
    for (std::size_t i = 1; i < arrivalsMs.size(); ++i) {
        periods.push_back(arrivalsMs[i] - arrivalsMs[i - 1]);
        deviations.push_back(std::fabs(periods.back() - 100.0));
    }
    std::printf("line to panel, ms (%d lines): median %.2f, max %.2f\n", LineSamples, quantile(latencyMs, 0.5),
                quantile(latencyMs, 1.0));
    std::printf("poll period, ms (%d ticks): median %.2f, p99 of the deviation from 100 ms %.2f\n", ticks,
                quantile(periods, 0.5), quantile(deviations, 0.99));
    return 0;
}
