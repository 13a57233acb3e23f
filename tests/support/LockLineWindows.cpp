// The port tests' fixture on Windows: port 1 is COM1, and the test plays the lock on COM2, the other
// end of the same line (under Wine, the rig's pair of pseudo-terminals). Plain Win32 calls: under Wine
// they work both ways on that line, where QSerialPort would need the modem lines the rig emulates.
#include "Deadlines.h"
#include "PortOne.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>

#include <windows.h>

namespace {

constexpr const wchar_t *PortOneDevice = L"\\\\.\\COM1";
constexpr const wchar_t *LockDevice = L"\\\\.\\COM2";
// No Windows machine has this port: the setting that stands for port 1 missing names it.
constexpr const char *MissingDevice = "\\\\.\\COM255";
const QString PortOneKey = QStringLiteral("Port1");
bool comTwoOpens = false;
QString reason = QStringLiteral("the lock's end was not checked");

QString systemText(DWORD error)
{
    wchar_t text[512] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text / sizeof text[0], nullptr);
    return QString::fromWCharArray(text, static_cast<qsizetype>(n)).trimmed();
}

HANDLE openPort(const wchar_t *device)
{
    return CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The program's settings as the component reads them (the registry under the user's key).
QSettings programSettings()
{
    return QSettings(QStringLiteral("kellnerschloss"), QStringLiteral("kellnerschloss"));
}

} // namespace

namespace PortOne {

bool enterPrivateNamespace(QString *why)
{
    auto fail = [&](const QString &text) {
        reason = text;
        if (why)
            *why = text;
        return false;
    };
    // A setting would move port 1 away from COM1, to a device the test does not play.
    if (programSettings().contains(PortOneKey))
        return fail(
            QStringLiteral("the setting Port1 names port 1: %1").arg(programSettings().value(PortOneKey).toString()));
    const HANDLE h = openPort(LockDevice);
    if (h == INVALID_HANDLE_VALUE)
        return fail(QStringLiteral("COM2, the lock's end, does not open: %1").arg(systemText(GetLastError())));
    CloseHandle(h);
    comTwoOpens = true;
    return true;
}

bool available()
{
    return comTwoOpens;
}

QString unavailableReason()
{
    return reason;
}

} // namespace PortOne

LockLine::LockLine() : com2_(openPort(LockDevice))
{
    if (com2_ == INVALID_HANDLE_VALUE)
        qFatal("COM2: %s", qPrintable(systemText(GetLastError())));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(com2_, &dcb))
        qFatal("GetCommState on COM2: %s", qPrintable(systemText(GetLastError())));
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    // A read returns at once with what has arrived, as the pseudo-terminal's master does on Linux.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommState(com2_, &dcb) || !SetCommTimeouts(com2_, &timeouts))
        qFatal("COM2's settings: %s", qPrintable(systemText(GetLastError())));
    // The line serves one test after another: what an earlier one left on it is not this one's.
    PurgeComm(com2_, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

LockLine::~LockLine()
{
    CloseHandle(com2_);
}

void LockLine::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(com2_, bytes.constData() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
            qFatal("write to the lock's end: %s", qPrintable(systemText(GetLastError())));
        done += n;
    }
}

QByteArray LockLine::readAvailable()
{
    QByteArray got;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(com2_, buf, sizeof buf, &n, nullptr))
            qFatal("read from the lock's end: %s", qPrintable(systemText(GetLastError())));
        if (n == 0)
            return got;
        got.append(buf, static_cast<qsizetype>(n));
    }
}

int LockLine::unreadByPort() const
{
    const HANDLE h = openPort(PortOneDevice);
    if (h == INVALID_HANDLE_VALUE)
        qFatal("COM1: %s", qPrintable(systemText(GetLastError())));
    COMSTAT status{};
    DWORD errors = 0;
    const bool asked = ClearCommError(h, &errors, &status);
    CloseHandle(h);
    if (!asked)
        qFatal("ClearCommError on COM1: %s", qPrintable(systemText(GetLastError())));
    return static_cast<int>(status.cbInQue);
}

NoPortOne::NoPortOne()
{
    programSettings().setValue(PortOneKey, QString::fromLatin1(MissingDevice));
}

NoPortOne::~NoPortOne()
{
    programSettings().remove(PortOneKey);
}

namespace {

// ERROR_ACCESS_DENIED is how Windows refuses a COM port that another handle holds.
bool portOneHeld()
{
    const HANDLE h = openPort(PortOneDevice);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

} // namespace

PortHolder::PortHolder()
{
    // Windows looks for a program named without a folder in the folder of the test first, which holds it.
    const QString program = QStringLiteral(PORT_HOLDER_PATH);
    QDeadlineTimer deadline(Deadlines::scaled(20000));
    while (!portOneHeld()) {
        // A holder that met the port in the moment this test looked at it gave up: start it again.
        if (holder_.state() == QProcess::NotRunning) {
            holder_.start(program, QStringList{});
            if (!holder_.waitForStarted(Deadlines::scaled(5000)))
                qFatal("%s did not start: %s", qPrintable(program), qPrintable(holder_.errorString()));
        }
        if (deadline.hasExpired())
            qFatal("%s did not take COM1: %s", qPrintable(program), holder_.readAllStandardError().constData());
        QTest::qWait(10);
    }
}

PortHolder::~PortHolder()
{
    // The holder lets go at the end of its input.
    holder_.closeWriteChannel();
    if (!holder_.waitForFinished(Deadlines::scaled(10000)))
        holder_.kill();
    holder_.waitForFinished();
}
