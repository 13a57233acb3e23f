#include "Deadlines.h"

#include <QtGlobal>

#include <cmath>

namespace Deadlines {

namespace {

double factor()
{
    static const double f = [] {
        const QByteArray text = qgetenv("TEST_TIME_SCALE");
        if (text.isEmpty())
            return 1.0;
        bool ok = false;
        const double value = text.toDouble(&ok);
        // A factor that cannot be read would make every wait a different one than asked for.
        if (!ok || !(value > 0) || !std::isfinite(value))
            qFatal("TEST_TIME_SCALE is not a positive number: '%s'", text.constData());
        return value;
    }();
    return f;
}

} // namespace

int scaled(int milliseconds)
{
    return static_cast<int>(std::lround(milliseconds * factor()));
}

} // namespace Deadlines
