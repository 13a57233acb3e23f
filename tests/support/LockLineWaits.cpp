// The lock's waits for what the port sends, the same on every system: they build on readAvailable().
#include "PortOne.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>

QByteArray LockLine::awaitBytes(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QByteArray got;
    while ((got = readAvailable()).isEmpty() && !deadline.hasExpired())
        QTest::qWait(1);
    return got;
}

bool LockLine::awaitRequest(char request, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (QByteArray got; !deadline.hasExpired();) {
        got = awaitBytes(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        if (got.endsWith(request))
            return true;
    }
    return false;
}
