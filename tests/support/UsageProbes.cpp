// The process's use of the machine, as Linux reports it.
#include "Probes.h"

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace Probes {

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    // Reads word by word until the label "VmRSS:", whose next word is the number; 0 if it is not
    // found.
    while (status >> key)
        if (key == "VmRSS:" && status >> value)
            return value;
    return 0;
}

double cpuSeconds()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

CpuUse cpuOfEventLoop(int seconds)
{
    std::atomic<bool> stop{false};
    double busy = 0;
    const double before = cpuSeconds();
    std::thread spinner([&stop, &busy] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        // A plain double is enough: join() makes this write visible before the result is computed.
        busy = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    });
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    stop = true;
    spinner.join();
    // The process's time includes the spinner's, so that is subtracted: 2.1 s for the process with
    // 2.0 s busy leaves 0.1 s for the event loop, a share of 0.05.
    return {cpuSeconds() - before - busy, busy};
}

} // namespace Probes
