#include "ApdComPort.h"
#include "Deadlines.h"
#include "PortKeeper.h"
#include "PortOneTestMain.h"
#include "PortPlatform.h"
#include "Probes.h"

#include <QDir>
#include <QtTest>

#include <stdexcept>

#ifndef _WIN32
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using Probes::cpuOfEventLoop;
#endif
using Probes::PortLog;

namespace {

QString messageOf(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return QString::fromLocal8Bit(x.what());
    }
}

#ifdef _WIN32
// Puts the byte once the output buffer has room for it; false if it has none within the time.
bool putCharWhenRoom(TApdComPort &port, char c, int timeoutMs)
{
    for (QDeadlineTimer deadline(Deadlines::scaled(timeoutMs));; QTest::qWait(1)) {
        try {
            port.PutChar(c);
            return true;
        } catch (const EOutputBufferTooSmall &) {
            if (deadline.hasExpired())
                return false;
        }
    }
}
#else
// How many of this process's descriptors are open on the device of fd.
int descriptorsOn(int fd)
{
    struct stat want {};
    if (::fstat(fd, &want) != 0)
        return -1;
    int n = 0;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        struct stat st {};
        if (::stat(qPrintable("/proc/self/fd/" + name), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev)
            ++n;
    }
    return n;
}

// Bytes the device holds that nobody has read yet.
int pendingInput(int fd)
{
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}
#endif

} // namespace

// The component on a real pseudo-terminal that stands for port 1; the test plays the lock.
class TestApdComPort : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensWithTheLineSettings();
    void inputFromBeforeTheOpeningIsDiscarded();
    void theTrialOpenIsHeldUntilReleased();
    void eventSequences_data();
    void eventSequences();
    void everyByteValuePassesBothWays();
    void outputBufferHoldsOneHundredBytes();
    void closedPortOperations();
    void missingDevice();
    void deviceHeldByAnotherProgram();
    void deviceTheUserMayNotOpen();
    void deviceThatGoesAway();
    void deviceThatGoesAwayWhileBytesWait();
    void anotherReaderCostsItsBytesOnly_data();
    void anotherReaderCostsItsBytesOnly();
    void eventsAreLoggedAndARepeatedRefusalOnce();
    void whatEscapesAKeeperEventIsReported();

private:
    void open();

    std::unique_ptr<LockLine> lock_;
    std::unique_ptr<TApdComPort> port_;
    QStringList log_;
    QStringList errors_;
};

void TestApdComPort::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestApdComPort::init()
{
    lock_ = std::make_unique<LockLine>();
    port_ = std::make_unique<TApdComPort>();
    port_->setComNumber(1);
    port_->setAutoOpen(false);
    port_->setOutSize(100);
    log_.clear();
    errors_.clear();
    port_->OnTriggerAvail = [this](TApdComPort &cp, std::uint16_t count) {
        QString bytes;
        for (int i = 0; i < count; ++i) {
            const char c = cp.GetChar();
            bytes += c == '\n' ? QLatin1Char('$') : QLatin1Char(c);
        }
        log_ << QStringLiteral("A%1:%2").arg(count).arg(bytes);
    };
    port_->OnTriggerData = [this](TApdComPort &, std::uint16_t) { log_ << QStringLiteral("D"); };
    port_->OnException = [this](std::exception_ptr e) { errors_ << messageOf(e); };
}

void TestApdComPort::cleanup()
{
    port_.reset();
    lock_.reset();
}

void TestApdComPort::open()
{
    port_->setOpen(true);
    QVERIFY(port_->Open());
}

void TestApdComPort::opensWithTheLineSettings()
{
    open();
#ifdef _WIN32
    QVERIFY(errors_.isEmpty());
    QSKIP("the line settings are read back from the device with tcgetattr, which Windows lacks");
#else
    termios tio{};
    QCOMPARE(tcgetattr(lock_->slaveFd(), &tio), 0);
    QCOMPARE(cfgetispeed(&tio), speed_t{B9600});
    QCOMPARE(cfgetospeed(&tio), speed_t{B9600});
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t{CS8});
    QCOMPARE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t{0});
    QCOMPARE(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK), tcflag_t{0});
    QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t{0});
    QCOMPARE(tio.c_oflag & OPOST, tcflag_t{0});
    // A pseudo-terminal has no modem lines; refusing DTR and RTS is no error. A real port has them.
    QVERIFY(errors_.isEmpty());
    if (PortOne::onRealDevices()) {
        int lines = 0;
        QCOMPARE(ioctl(lock_->slaveFd(), TIOCMGET, &lines), 0);
        QCOMPARE(lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
        qInfo("modem lines: %s%s%s%s%s", lines & TIOCM_DTR ? "DTR " : "", lines & TIOCM_RTS ? "RTS " : "",
              lines & TIOCM_CTS ? "CTS " : "", lines & TIOCM_DSR ? "DSR " : "", lines & TIOCM_CAR ? "CD" : "");
    }
#endif
}

void TestApdComPort::inputFromBeforeTheOpeningIsDiscarded()
{
    lock_->write("stale\n");
#ifdef _WIN32
    // Asked of COM1 itself, which the component then holds alone: what it reads next tells instead.
    TRY_COMPARE(lock_->unreadByPort(), 6);
    open();
#else
    TRY_COMPARE(pendingInput(lock_->slaveFd()), 6);
    open();
    QCOMPARE(pendingInput(lock_->slaveFd()), 0);
#endif
    lock_->write("new");
    TRY_COMPARE(log_, QStringList{"A3:new"});
}

void TestApdComPort::theTrialOpenIsHeldUntilReleased()
{
#ifdef _WIN32
    QSKIP("Windows gives a COM port to one handle at a time, so the trial open cannot be held");
#else
    // The opening keeps it until QSerialPort's own open is done, so that its close is never the
    // terminal's last one, which would drop DTR and RTS.
    const int before = descriptorsOn(lock_->slaveFd());
    QVERIFY(before >= 1);
    {
        const PortPlatform::TrialOpen trial = PortPlatform::checkDevice(PortPlatform::deviceName(1));
        QCOMPARE(descriptorsOn(lock_->slaveFd()), before + 1);
    }
    QCOMPARE(descriptorsOn(lock_->slaveFd()), before);
#endif
}

void TestApdComPort::eventSequences_data()
{
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<bool>("lineTrigger");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("line at once") << QList<QByteArray>{"KLM\n"} << true << QStringList{"A3:KLM", "D", "A1:$"};
    QTest::newRow("two lines at once") << QList<QByteArray>{"KL\nMN\n"} << true
                                       << QStringList{"A2:KL", "D", "A3:$MN", "D", "A1:$"};
    QTest::newRow("line in two arrivals")
        << QList<QByteArray>{"KL", "M\n"} << true << QStringList{"A2:KL", "A1:M", "D", "A1:$"};
    QTest::newRow("lone line feed") << QList<QByteArray>{"\n"} << true << QStringList{"D", "A1:$"};
    QTest::newRow("no trigger") << QList<QByteArray>{"0123", "45\n6789"} << false
                                << QStringList{"A4:0123", "A7:45$6789"};
}

void TestApdComPort::eventSequences()
{
    QFETCH(QList<QByteArray>, arrivals);
    QFETCH(bool, lineTrigger);
    QFETCH(QStringList, events);
    open();
    if (lineTrigger)
        port_->AddDataTrigger("\n", false);
    QStringList expected;
    for (const QByteArray &bytes : arrivals) {
        const qsizetype before = log_.size();
        lock_->write(bytes);
        // The next arrival is written only once this one has been offered.
        TRY_VERIFY(log_.size() > before && log_.last().startsWith('A'));
    }
    QCOMPARE(log_, events);
}

void TestApdComPort::everyByteValuePassesBothWays()
{
    open();
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    QByteArray got;
    port_->OnTriggerAvail = [&](TApdComPort &cp, std::uint16_t count) {
        for (int i = 0; i < count; ++i)
            got.append(cp.GetChar());
    };
    lock_->write(all);
    TRY_COMPARE(got, all);

    QByteArray sent;
    for (int b = 0; b < 256; ++b) {
        port_->PutChar(static_cast<char>(b));
        TRY_COMPARE(sent += lock_->readAvailable(), all.left(b + 1));
    }
}

void TestApdComPort::outputBufferHoldsOneHundredBytes()
{
    open();
    // Without a turn of the event loop nothing reaches the device, so the output buffer fills.
    for (int i = 0; i < 100; ++i)
        port_->PutChar('9');
    QVERIFY_THROWS_EXCEPTION(EOutputBufferTooSmall, port_->PutChar('1'));
    QByteArray sent;
    TRY_COMPARE((sent += lock_->readAvailable()).size(), 100);
#ifdef _WIN32
    // Windows reports a write done only after its bytes are on their way: the lock can hold all 100
    // while the port still counts them as unsent.
    QVERIFY(putCharWhenRoom(*port_, '1', 5000));
#else
    port_->PutChar('1');
#endif
    TRY_COMPARE(sent += lock_->readAvailable(), QByteArray(100, '9') + '1');
}

void TestApdComPort::closedPortOperations()
{
    QVERIFY(!port_->Open());
    QVERIFY_THROWS_EXCEPTION(ECommNotOpen, port_->GetChar());
    QVERIFY_THROWS_EXCEPTION(ECommNotOpen, port_->PutChar('9'));
    QVERIFY_THROWS_EXCEPTION(ECommNotOpen, port_->AddDataTrigger("\n", false));
    port_->RemoveTrigger(0);
    port_->setOpen(false);
    try {
        port_->PutChar('9');
        QFAIL("a character put on a closed port");
    } catch (const EAPDException &e) {
        QCOMPARE(QString::fromLatin1(e.what()), QStringLiteral("ie_NOpen - device not open"));
    }
    open();
    QVERIFY_THROWS_EXCEPTION(ETriggerTooLong, port_->AddDataTrigger(std::string(22, 'x'), false));
    QVERIFY_THROWS_EXCEPTION(EBadTriggerHandle, port_->RemoveTrigger(0));
    port_->setOpen(false);
    QVERIFY(!port_->Open());
    QVERIFY_THROWS_EXCEPTION(ECommNotOpen, port_->GetChar());
}

void TestApdComPort::missingDevice()
{
    const NoPortOne hidden;
    try {
        port_->setOpen(true);
        QFAIL("opened a port that does not exist");
    } catch (const EBadId &e) {
        QCOMPARE(QString::fromLatin1(e.what()), QStringLiteral("ie_BadId - Specified comport doesn't exist"));
    }
    QVERIFY(!port_->Open());
}

void TestApdComPort::deviceHeldByAnotherProgram()
{
    const PortHolder other;
    try {
        port_->setOpen(true);
        QFAIL("opened a port that another program holds");
    } catch (const EAlreadyOpen &e) {
        QCOMPARE(QString::fromLatin1(e.what()), QStringLiteral("ie_Open - device already open"));
    }
    QVERIFY(!port_->Open());
}

void TestApdComPort::deviceTheUserMayNotOpen()
{
#ifdef _WIN32
    QSKIP("Windows gives COM ports to every user; there is no dialout group");
#else
    // The port belongs to root and the dialout (here: tty) group; the system's own text reaches the user.
    QCOMPARE(PortOne::openAsNobody(), QStringLiteral("portholder: Permission denied"));
#endif
}

void TestApdComPort::deviceThatGoesAway()
{
#ifdef _WIN32
    QSKIP("COM1 does not go away while the rig's line lives: closing COM2 leaves it working");
#else
    open();
    port_->AddDataTrigger("\n", false);
    lock_->write("0123");
    TRY_COMPARE(log_, QStringList{"A4:0123"});
    lock_->unplug();
    if (!PortOne::onRealDevices()) {
        // A pseudo-terminal hangs up as its master closes, and the loss is seen at the first look at the
        // device, not at the periodic check: Qt 6.8's notifier would fire on and on until then, at a
        // core's worth, without a word. An adapter pulled hangs up when its driver gets to it.
        for (int pass = 0; pass < 3 && errors_.isEmpty(); ++pass)
            QCoreApplication::processEvents();
        QCOMPARE(errors_.size(), 1);
    }
    TRY_COMPARE(errors_.size(), 1);
    QVERIFY(!port_->Open());
    const Probes::CpuUse cpu = cpuOfEventLoop(1);
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(cpu.share() < 0.2, "the process keeps busy after the device went away");
    QCOMPARE(errors_.first(), QStringLiteral("Input/output error"));
    port_->setOpen(false);
    QVERIFY_THROWS_EXCEPTION(ECommNotOpen, port_->PutChar('9'));
#endif
}

void TestApdComPort::deviceThatGoesAwayWhileBytesWait()
{
#ifdef _WIN32
    QSKIP("COM1 does not go away while the rig's line lives: closing COM2 leaves it working");
#else
    // Nobody takes the bytes any more: the component's buffer fills, then QSerialPort's, which then
    // stops reading, and the bytes wait in the device. Its read notifier is off then, and the loss is
    // found only by asking the device.
    open();
    lock_->write("0123");
    TRY_COMPARE(log_, QStringList{"A4:0123"});
    port_->OnTriggerAvail = nullptr;
    const QByteArray block(1024, 'x');
    for (QDeadlineTimer deadline(Deadlines::scaled(20000)); lock_->unreadByPort() == 0 && !deadline.hasExpired();) {
        lock_->write(block);
        QTest::qWait(5);
    }
    QVERIFY(lock_->unreadByPort() > 0);
    lock_->unplug();
    TRY_COMPARE(errors_, QStringList{"Input/output error"});
    QVERIFY(!port_->Open());
#endif
}

void TestApdComPort::anotherReaderCostsItsBytesOnly_data()
{
    // What the read that finds nothing leaves behind: Qt 6.4's QSerialPort takes the error code of an
    // earlier call for its failure, and some of them (EAGAIN, EIO) make it stop watching the device.
    // Qt 6.8's reads on and reports nothing, so the port has nothing to note.
    QTest::addColumn<int>("leftover");
    QTest::newRow("ENOTTY") << ENOTTY;
    QTest::newRow("ENOENT") << ENOENT;
    QTest::newRow("EAGAIN") << EAGAIN;
    QTest::newRow("EIO") << EIO;
}

void TestApdComPort::anotherReaderCostsItsBytesOnly()
{
#ifdef _WIN32
    QSKIP("Windows gives a COM port to one handle at a time");
#else
    QFETCH(int, leftover);
    // A second reader of the device, as root's probing tools are. Its notifier is served in the same
    // turn of the event loop as the port's and before it, so the port finds the bytes it was told of
    // gone.
    const PortLog log;
    const int other =
        ::open(qPrintable("/proc/self/fd/" + QString::number(lock_->slaveFd())), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    QVERIFY(other >= 0);
    QSocketNotifier stealer(other, QSocketNotifier::Read);
    int stolen = 0; // the other reader's reads that took bytes
    connect(&stealer, &QSocketNotifier::activated, this, [other, leftover, &stolen] {
        char buffer[64];
        while (::read(other, buffer, sizeof buffer) > 0)
            ++stolen;
        errno = leftover;
    });
    open();
    const QString noted = QStringLiteral("warning port 1: another program reads from /dev/ttyS0 too");
    constexpr bool reported = QT_VERSION < QT_VERSION_CHECK(6, 8, 0); // see the data function
    constexpr int enoughStolen = 100; // where nothing is reported, the port has long been robbed by then
    for (QDeadlineTimer deadline(Deadlines::scaled(20000));
         !PortLog::lines().contains(noted) && errors_.isEmpty() && stolen < enoughStolen && !deadline.hasExpired();) {
        lock_->write("x");
        QTest::qWait(1);
    }
    stealer.setEnabled(false);
    ::close(other);
    QVERIFY(stolen > 0);
    QVERIFY2(PortLog::lines().contains(noted) == reported, qPrintable(PortLog::lines().join('\n')));
    QCOMPARE(errors_, QStringList());
    QVERIFY(port_->Open());
    // The port still reads: what comes now is all its own.
    log_.clear();
    port_->AddDataTrigger("\n", false);
    lock_->write("key\n");
    TRY_VERIFY(log_.contains(QStringLiteral("D")));
    QCOMPARE(PortLog::lines().count(noted), reported ? 1 : 0);
#endif
}

void TestApdComPort::eventsAreLoggedAndARepeatedRefusalOnce()
{
    const PortLog log;
    {
        const NoPortOne hidden;
        for (int i = 0; i < 3; ++i)
            QVERIFY_THROWS_EXCEPTION(EBadId, port_->setOpen(true));
    }
    {
        const PortHolder other;
        for (int i = 0; i < 2; ++i)
            QVERIFY_THROWS_EXCEPTION(EAlreadyOpen, port_->setOpen(true));
    }
    open();
#ifdef _WIN32
    // COM1 does not go away on the rig's line: the port is closed instead. Port 1 missing is the
    // setting that names a port no machine has.
    port_->setOpen(false);
    const QStringList expected{
        R"(warning port 1 refused: \\.\COM255: ie_BadId - Specified comport doesn't exist)",
        R"(warning port 1 refused: \\.\COM1: ie_Open - device already open)",
        R"(info port 1 opened: \\.\COM1)",
        R"(info port 1 closed: \\.\COM1)",
    };
#else
    lock_->unplug();
    TRY_COMPARE(errors_.size(), 1);
    QVERIFY_THROWS_EXCEPTION(EInOutError, port_->setOpen(true));
    QVERIFY_THROWS_EXCEPTION(EInOutError, port_->setOpen(true));
    const QStringList expected{
        "warning port 1 refused: /dev/ttyS0: ie_BadId - Specified comport doesn't exist",
        "warning port 1 refused: /dev/ttyS0: ie_Open - device already open",
        "info port 1 opened: /dev/ttyS0",
        "warning port 1 lost: /dev/ttyS0: Input/output error",
        "info port 1 closed: /dev/ttyS0",
        "warning port 1 refused: /dev/ttyS0: Input/output error",
    };
#endif
    QCOMPARE(PortLog::lines(), expected);
}

void TestApdComPort::whatEscapesAKeeperEventIsReported()
{
    // The keeper's events go through the component's delivery: a handler's failure reaches OnException,
    // while the opening's own outcome stays the caller's and the retry goes on.
    PortKeeper keeper(*port_);
    QList<PortKeeper::PortEvent> events;
    keeper.OnPortEvent = [&events](PortKeeper::PortEvent event, const std::exception_ptr &) {
        events << event;
        throw std::runtime_error("handler failed");
    };
    {
        const NoPortOne hidden;
        QVERIFY_THROWS_EXCEPTION(EBadId, keeper.open());
    }
    QCOMPARE(errors_, QStringList{"handler failed"});
    TRY_VERIFY(port_->Open());
    QCOMPARE(errors_, (QStringList{"handler failed", "handler failed"}));
    keeper.close();
    try {
        keeper.open();
    } catch (const EAlreadyOpen &) {
        // Under Wine a COM port closed a moment ago can still be held for a moment; the retry takes it.
    }
    TRY_VERIFY(port_->Open());
    QCOMPARE(errors_.size(), events.size());
    using enum PortKeeper::PortEvent;
    const QList<PortKeeper::PortEvent> opened{Refused, Back, Opened};
    const QList<PortKeeper::PortEvent> openedOnRetry{Refused, Back, Refused, Back};
    QVERIFY2(events == opened || events == openedOnRetry, qPrintable(PortLog::lines().join('\n')));
    keeper.close();
}

PORT_ONE_TEST_MAIN(TestApdComPort)
#include "tst_apdcomport.moc"
