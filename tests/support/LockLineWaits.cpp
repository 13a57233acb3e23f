// The lock's waits for what the port sends, the same on every system: they build on readAvailable().
#include "Deadlines.h"
#include "PortOne.h"

#include <QDeadlineTimer>

QByteArray LockLine::awaitBytes(int timeoutMs)
{
    QDeadlineTimer deadline(Deadlines::scaled(timeoutMs));
    QByteArray got;
    while ((got = readAvailable()).isEmpty() && !deadline.hasExpired())
        QTest::qWait(1);
    return got;
}

bool LockLine::awaitRequest(char request, int timeoutMs)
{
    for (QDeadlineTimer deadline(Deadlines::scaled(timeoutMs)); !deadline.hasExpired(); QTest::qWait(1))
        if (readAvailable().endsWith(request))
            return true;
    return false;
}
