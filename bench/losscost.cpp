// What each loss of port 1 costs: LOSSES times (default 300) the lock's end goes away while the port is
// open, the component reports the loss, the program's error box shows it and is closed, and the port is
// opened again on a new line. Prints the CPU time from the hang-up to the report, per loss, and the heap
// that stays per loss once the first tenth has warmed the caches. Run as root, under the offscreen
// platform: QT_QPA_PLATFORM=offscreen build/release/bench/losscost [LOSSES].

#include "ApdComPort.h"
#include "Application.h"
#include "PortOne.h"
#include "Probes.h"

#include <QApplication>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>

int main(int argc, char **argv)
{
    QString why;
    if (!PortOne::enterPrivateNamespace(&why)) {
        std::fprintf(stderr, "losscost: %s\n", qPrintable(why));
        return 1;
    }
    const int losses = argc > 1 ? std::max(std::atoi(argv[1]), 20) : 300;
    QApplication app(argc, argv);
    TApdComPort port;
    port.setComNumber(1);
    port.setAutoOpen(false);
    double lostAt = -1;
    port.OnDeviceLost = [&](std::exception_ptr failure) {
        lostAt = Probes::cpuSeconds();
        Application::HandleException(failure);
    };
    double cpu = 0;
    const int warmUp = losses / 10;
    std::size_t heapAfterWarmUp = 0;
    for (int i = 0; i < losses; ++i) {
        LockLine lock;
        port.setOpen(true);
        lostAt = -1;
        const double before = Probes::cpuSeconds();
        lock.unplug();
        QEventLoop loop;
        while (lostAt < 0)
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        cpu += lostAt - before;
        Probes::closeErrorBoxes();
        if (i + 1 == warmUp)
            heapAfterWarmUp = mallinfo2().uordblks;
    }
    const double heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapAfterWarmUp);
    std::printf("losscost: %d losses, CPU from hang-up to report %.2f ms per loss, heap %+.2f KiB per loss "
                "after the first %d\n",
                losses, cpu * 1000 / losses, heap / 1024 / (losses - warmUp), warmUp);
    return 0;
}
