#include "Deadlines.h"

#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <optional>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

namespace Deadlines {

namespace {

std::optional<double> givenFactor()
{
    static const std::optional<double> f = []() -> std::optional<double> {
        const QByteArray text = qgetenv("TEST_TIME_SCALE");
        if (text.isEmpty())
            return std::nullopt;
        bool ok = false;
        const double value = text.toDouble(&ok);
        // A factor that cannot be read would make every wait a different one than asked for.
        if (!ok || !(value > 0) || !std::isfinite(value))
            qFatal("TEST_TIME_SCALE is not a positive number: '%s'", text.constData());
        return value;
    }();
    return f;
}

// The load per CPU this process may run on, when above 1. Read anew each time, as a suite runs for
// minutes while the machine's other work comes and goes.
double loadFactor()
{
#ifdef Q_OS_LINUX
    static const int cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }();
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return 1.0;
    bool ok = false;
    const double load = file.readLine().split(' ').value(0).toDouble(&ok);
    return ok ? std::max(1.0, load / cpus) : 1.0;
#else
    return 1.0; // the scripts that run these tests elsewhere pass the factor in TEST_TIME_SCALE
#endif
}

} // namespace

int scaled(int milliseconds)
{
    return static_cast<int>(std::lround(milliseconds * givenFactor().value_or(loadFactor())));
}

} // namespace Deadlines
