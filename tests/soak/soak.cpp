// Soak: the real window and serial component against the simulated lock for a given time, polled
// mode with both kinds of key and line mode by turns. Every text a panel shows is checked against
// what the lock sent; the panel is then emptied so that the next one counts on its own.
#include "PortOne.h"
#include "Probes.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

using Probes::residentKiB;

namespace {

constexpr int PhaseMs = 5000;
constexpr int QuietMs = 400; // no line is sent this long after and before polled mode, nor before the end
// What the process may gain after its first two phases, when Qt's caches (fonts, glyphs, the
// offscreen backing store) and the allocator's pools have taken what they need (a few KiB then, measured).
// A leak of half a KiB per key or request crosses it within a minute.
constexpr long GrowthBoundKiB = 256;

struct Counts {
    long orvelo = 0;
    long dallas = 0;
    long lines = 0;
    long wrong = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QString why;
    if (!PortOne::enterPrivateNamespace(&why)) {
        std::fprintf(stderr, "soak: %s\n", qPrintable(why));
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qint64 durationMs = argc > 1 ? static_cast<qint64>(QString::fromLocal8Bit(argv[1]).toDouble() * 1000) : 60000;

    QTemporaryDir dir;
    const QString requests = dir.filePath(QStringLiteral("requests.log"));
    SimulatedLock lock({"--orvelo", "00000A1B2CFF", "--dallas", "FF0011223300", "--stdin", "--log", requests});

    TForm1 form;
    form.show();
    auto *port = form.findChild<TApdComPort *>();
    auto *panel1 = form.findChild<QLabel *>("Panel1");
    auto *panel2 = form.findChild<QLabel *>("Panel2");
    auto choose = [&form](const char *item) { form.findChild<QAction *>(item)->trigger(); };

    const std::set<QString> orvelo{"169553151", "00 00 0A 1B 2C FF"};
    const std::set<QString> dallas{"280375752536832", "FF 00 11 22 33 00"};
    const QList<QByteArray> lines{"0123456789ABCDEF", "fedcba9876543210", "OUT"};
    const std::set<QString> lineTexts{"0123456789ABCDEFOUT", "FEDCBA9876543210OUT", "OUT"};

    bool polled = false;
    Counts counts;
    auto check = [&] {
        for (QLabel *panel : {panel1, panel2}) {
            const QString text = panel->text();
            if (text.isEmpty() || text == QLatin1String(" "))
                continue;
            const bool right = panel == panel1 ? polled && orvelo.count(text)
                               : polled        ? dallas.count(text) > 0
                                               : lineTexts.count(text) > 0;
            if (!right) {
                ++counts.wrong;
                std::fprintf(stderr, "soak: wrong text in %s: '%s'\n", qPrintable(panel->objectName()),
                             qPrintable(text));
            } else if (panel == panel1) {
                ++counts.orvelo;
            } else {
                ++(polled ? counts.dallas : counts.lines);
            }
            panel->setText(QString());
        }
    };
    port->OnTriggerAvail = [check, handler = port->OnTriggerAvail](TApdComPort &cp, std::uint16_t count) {
        handler(cp, count);
        check();
    };
    port->OnTriggerData = [check, handler = port->OnTriggerData](TApdComPort &cp, std::uint16_t h) {
        handler(cp, h);
        check();
    };

    const long startKiB = residentKiB();
    long settledKiB = 0;
    QTimer::singleShot(std::chrono::milliseconds(std::min<qint64>(2 * PhaseMs, durationMs / 2)),
                       [&] { settledKiB = residentKiB(); });
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    long phase = 0;
    bool lineEnded = false;
    QTimer lineTimer;
    lineTimer.setInterval(50);
    QObject::connect(&lineTimer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const qint64 intoPhase = now - phase * PhaseMs;
        if (polled || intoPhase < QuietMs || intoPhase >= PhaseMs - QuietMs || now >= durationMs - QuietMs)
            return;
        // An answer still on its way when line mode begins goes to the line reader, as the protocol
        // has it, and its tail would open the first line: a line feed first ends that line.
        if (!lineEnded) {
            lock.sendLine(QByteArray());
            lineEnded = true;
            return;
        }
        lock.sendLine(lines.at(sent++ % lines.size()));
    });
    lineTimer.start();
    QTimer phases;
    phases.setInterval(PhaseMs);
    QObject::connect(&phases, &QTimer::timeout, [&] {
        ++phase;
        polled = !polled;
        lineEnded = false;
        choose(phase % 4 == 1 ? "HEX1" : "DEZ1");
        choose(polled ? "MitPolling1" : "OhnePolling1");
    });
    phases.start();
    QTimer::singleShot(std::chrono::milliseconds(durationMs), &app, &QCoreApplication::quit);
    QApplication::exec();

    const long endKiB = residentKiB();
    QFile log(requests);
    log.open(QIODevice::ReadOnly);
    const long requested = log.readAll().count('\n');
    const QStringList boxTexts = Probes::errorTexts();
    const auto boxes = boxTexts.size();
    for (const QString &text : boxTexts)
        std::fprintf(stderr, "soak: error box: %s\n", qPrintable(text));
    std::printf("soak: %.0f s, %ld phases\n", static_cast<double>(clock.elapsed()) / 1000.0, phase + 1);
    std::printf("soak: requests sent %ld, answers accepted: Orvelo %ld, Dallas %ld; lines sent %d, shown %ld\n",
                requested, counts.orvelo, counts.dallas, sent, counts.lines);
    std::printf("soak: wrong key numbers shown %ld, error boxes %lld\n", counts.wrong, static_cast<long long>(boxes));
    std::printf("soak: resident memory %ld KiB at start, %ld KiB after the first two phases, %ld KiB at end\n",
                startKiB, settledKiB, endKiB);
    const std::pair<const char *, bool> checks[] = {
        {"no wrong key number shown", counts.wrong == 0},
        {"no error box", boxes == 0},
        {"Orvelo and Dallas answers shown", counts.orvelo > 0 && counts.dallas > 0},
        {"every line sent shown", counts.lines == sent},
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer holds freed memory back on purpose
        {"memory grew by less than 256 KiB after the first two phases", endKiB - settledKiB < GrowthBoundKiB},
#endif
    };
    int failed = 0;
    for (const auto &[what, ok] : checks) {
        std::printf("soak: %s: %s\n", ok ? "PASS" : "FAIL", what);
        failed += ok ? 0 : 1;
    }
    std::printf("soak: %d passed, %d failed\n", static_cast<int>(std::size(checks)) - failed, failed);
    return failed == 0 ? 0 : 1;
}
