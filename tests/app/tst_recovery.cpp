#include "Deadlines.h"
#include "PortOneTestMain.h"
#include "Probes.h"
#include "Unit1.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include <optional>

using namespace Probes;
using Event = PortKeeper::PortEvent;

namespace {

const QString lost = QStringLiteral("Input/output error.");
const QString missing = QStringLiteral("ie_BadId - Specified comport doesn't exist.");
const QString held = QStringLiteral("ie_Open - device already open.");
} // namespace

// Port 1 goes away and comes back: the window picks it up again by itself, in the mode it is in. Port 1
// is the setting's symbolic link in a scratch folder, which the test points at one pseudo-terminal
// after another; port 1's own device stays /dev/null.
class TestRecovery : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lostAndBack_data();
    void lostAndBack();
    void missingAtStartThenAppearing();
    void heldAtStartThenReleased();
    void causeChangesWhileDown();
    void modesSwitchWhileDown();
    void idleWhileDown_data();
    void idleWhileDown();
    void beendenWhileDown();
    void adapterPluggedInAgain_data();
    void adapterPluggedInAgain();

private:
    TForm1 &showForm();
    void pointPortAt(const LockLine *line); // nullptr: nothing there
    void pointPortAt(const QString &device);
    // The requests that come next, the first of them foremost (on a busy machine two ticks' requests
    // may be read together).
    QByteArray nextRequest(LockLine &line) { return line.awaitBytes(2000); }
    QLabel *panel(int n) const { return n == 1 ? form_->Panel1 : form_->Panel2; }
    void choose(const char *item) const { form_->findChild<QAction *>(item)->trigger(); }
    bool portOpen() const { return form_->ApdComPort1->Open(); }
    std::uint32_t lineTrigger() const { return form_->LineTrigger; }

    std::unique_ptr<PortSettings> settings_;
    QString link_;
    std::unique_ptr<TForm1> form_;
    QList<Event> events_;
    QList<std::exception_ptr> whys_; // of the events
};

void TestRecovery::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestRecovery::init()
{
    settings_ = std::make_unique<PortSettings>();
    link_ = settings_->scratch() + "/port1";
    settings_->writeUser("Port1=" + link_.toLocal8Bit() + "\n");
    events_.clear();
    whys_.clear();
}

void TestRecovery::cleanup()
{
    closeErrorBoxes(); // before their window goes, so that their texts may be shown again
    form_.reset();
    settings_.reset();
}

TForm1 &TestRecovery::showForm()
{
    form_ = std::make_unique<TForm1>();
    // Watch the keeper's events on their way to the window.
    PortKeeper &keeper = *form_->PortKeeper1;
    keeper.OnPortEvent = [this, handler = keeper.OnPortEvent](Event e, const std::exception_ptr &why) {
        events_ << e;
        whys_ << why;
        handler(e, why);
    };
    form_->show();
    return *form_;
}

// As an adapter's stable name does: the link changes at once from one device to the next.
void TestRecovery::pointPortAt(const LockLine *line)
{
    pointPortAt(line ? line->path() : link_ + ".nothing");
}

void TestRecovery::pointPortAt(const QString &device)
{
    const QString next = link_ + ".next";
    QFile::remove(next);
    // Called between the checks of a test, which could not stop at a failed check here.
    if (!QFile::link(device, next) || ::rename(qPrintable(next), qPrintable(link_)) != 0)
        qFatal("cannot point %s at %s", qPrintable(link_), qPrintable(device));
}

void TestRecovery::lostAndBack_data()
{
    QTest::addColumn<bool>("polled");
    QTest::addColumn<bool>("pressOk");
    QTest::newRow("line mode") << false << false;
    QTest::newRow("line mode, OK pressed") << false << true;
    QTest::newRow("polled mode, HEX") << true << false;
    QTest::newRow("polled mode, HEX, OK pressed") << true << true;
}

void TestRecovery::lostAndBack()
{
    QFETCH(bool, polled);
    QFETCH(bool, pressOk);
    auto first = std::make_unique<LockLine>(LockLine::Mapping::Unmapped);
    pointPortAt(first.get());
    showForm();
    QVERIFY(portOpen());
    const BoxLog boxes;
    if (polled) {
        choose("MitPolling1");
        choose("HEX1");
        QVERIFY(first->awaitRequest('9', 2000));
        first->write(answer(QByteArray::fromHex("00000A1B2CFF")));
        TRY_COMPARE(panel(1)->text(), QStringLiteral("00 00 0A 1B 2C FF"));
    } else {
        first->write("0123456789ABCDEF\n");
        TRY_COMPARE(panel(2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    }

    if (!polled) { // half a line is on its way when the device goes: it must not begin the next one
        first->write("0123");
        TRY_COMPARE(form_->RxLen, std::uint8_t{4});
    }
    first->unplug();
    TRY_COMPARE(errorTexts(), QStringList{lost});
    QCOMPARE(form_->RxLen, std::uint8_t{0});
    QVERIFY(!portOpen());
    QCOMPARE(lineTrigger(), std::uint32_t{0});
    QCOMPARE(panel(1)->text(), QStringLiteral(" "));
    QCOMPARE(panel(2)->text(), QStringLiteral(" "));
    const std::uint8_t lastRequest = form_->PollChar;
    if (pressOk)
        closeErrorBoxes();
    // A try at the old device fails (its far end is gone) and raises nothing.
    TRY_VERIFY_WITHIN(events_.contains(Event::Refused), 5000);
    QVERIFY(!portOpen());
    QCOMPARE(form_->PollChar, lastRequest);

    LockLine second(LockLine::Mapping::Unmapped);
    pointPortAt(&second);
    TRY_VERIFY_WITHIN(portOpen(), 5000);
    // Back: the box has gone by itself, and the mode goes on.
    QCOMPARE(errorTexts(), QStringList());
    QCOMPARE(boxes.texts, QStringList{lost});
    QCOMPARE(events_, (QList<Event>{Event::Opened, Event::Lost, Event::Refused, Event::Back}));
    QCOMPARE(panel(1)->text(), QStringLiteral(" "));
    if (polled) {
        QCOMPARE(lineTrigger(), std::uint32_t{0});
        // The alternation goes on where it stopped.
        const QByteArray requests = nextRequest(second);
        QCOMPARE(requests.left(1), QByteArray(1, lastRequest == '9' ? '1' : '9'));
        QVERIFY(requests.endsWith('9') || second.awaitRequest('9', 2000));
        second.write(answer(QByteArray::fromHex("00000A1B2CFF")));
        TRY_COMPARE(panel(1)->text(), QStringLiteral("00 00 0A 1B 2C FF"));
    } else {
        QVERIFY(lineTrigger() != 0);
        second.write("FEDCBA9876543210\n");
        TRY_COMPARE(panel(2)->text(), QStringLiteral("FEDCBA9876543210OUT"));
        QCOMPARE(second.readAvailable(), QByteArray());
    }
    QCOMPARE(boxes.texts, QStringList{lost});
}

void TestRecovery::missingAtStartThenAppearing()
{
    showForm();
    TRY_COMPARE(errorTexts(), QStringList{missing});
    QVERIFY(!portOpen());
    QCOMPARE(lineTrigger(), std::uint32_t{0});
    const BoxLog boxes;

    LockLine line(LockLine::Mapping::Unmapped);
    pointPortAt(&line);
    TRY_VERIFY_WITHIN(portOpen(), 5000);
    QVERIFY(lineTrigger() != 0);
    QCOMPARE(errorTexts(), QStringList());
    QCOMPARE(events_, (QList<Event>{Event::Refused, Event::Back}));
    line.write("OUT\n");
    TRY_COMPARE(panel(2)->text(), QStringLiteral("OUT"));
    QCOMPARE(boxes.texts, QStringList());
}

void TestRecovery::heldAtStartThenReleased()
{
    // Port 1's own device this time, held by another program.
    settings_->writeUser("");
    LockLine line;
    auto other = std::make_unique<PortHolder>();
    showForm();
    TRY_COMPARE(errorTexts(), QStringList{held});
    QVERIFY(!portOpen());
    const BoxLog boxes;

    other.reset();
    TRY_VERIFY_WITHIN(portOpen(), 5000);
    QVERIFY(lineTrigger() != 0);
    QCOMPARE(errorTexts(), QStringList());
    line.write("0123456789abcdef\n");
    TRY_COMPARE(panel(2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    QCOMPARE(boxes.texts, QStringList());
}

void TestRecovery::causeChangesWhileDown()
{
    // The lock goes, and the device that comes back at its name is held by another program: the one
    // box says so, and goes once the port is taken.
    settings_->writeUser("");
    LockLine portOne;
    auto other = std::make_unique<PortHolder>();
    settings_->writeUser("Port1=" + link_.toLocal8Bit() + "\n");
    auto first = std::make_unique<LockLine>(LockLine::Mapping::Unmapped);
    pointPortAt(first.get());
    showForm();
    QVERIFY(portOpen());
    const BoxLog boxes;
    first->unplug();
    TRY_COMPARE(errorTexts(), QStringList{lost});

    pointPortAt(QStringLiteral("/dev/ttyS0"));
    TRY_COMPARE_WITHIN(errorTexts(), QStringList{held}, 5000);
    QCOMPARE(boxes.texts, QStringList{lost}); // the same box
    other.reset();
    TRY_VERIFY_WITHIN(portOpen(), 5000);
    QCOMPARE(errorTexts(), QStringList());
    // Back after the cause the box showed last, not after the loss before it.
    QCOMPARE(events_.last(), Event::Back);
    QVERIFY(whys_.last() == whys_[events_.lastIndexOf(Event::Refused)]);
    portOne.write("OUT\n");
    TRY_COMPARE(panel(2)->text(), QStringLiteral("OUT"));
}

void TestRecovery::modesSwitchWhileDown()
{
    showForm();
    TRY_COMPARE(errorTexts(), QStringList{missing});
    const BoxLog boxes;
    int ticks = 0;
    connect(form_->Timer1, &QTimer::timeout, this, [&ticks] { ++ticks; });

    choose("MitPolling1");
    TRY_VERIFY(ticks >= 3);
    choose("OhnePolling1");
    QCOMPARE(lineTrigger(), std::uint32_t{0});
    choose("OhnePolling1");
    choose("MitPolling1");
    const int before = ticks;
    TRY_VERIFY(ticks >= before + 3);
    // The ticks asked nothing: the alternation has not moved.
    QCOMPARE(form_->PollChar, std::uint8_t{'1'});
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(errorTexts(), QStringList{missing});

    LockLine line(LockLine::Mapping::Unmapped);
    pointPortAt(&line);
    const QByteArray requests = nextRequest(line);
    QCOMPARE(requests.left(1), QByteArray("9"));
    QCOMPARE(errorTexts(), QStringList());
    QVERIFY(requests.endsWith('9') || line.awaitRequest('9', 2000));
    line.write(answer(QByteArray::fromHex("00000A1B2CFF")));
    TRY_COMPARE(panel(1)->text(), QStringLiteral("169553151"));
    QCOMPARE(nextRequest(line).left(1), QByteArray("1"));
    QCOMPARE(boxes.texts, QStringList());
}

void TestRecovery::idleWhileDown_data()
{
    QTest::addColumn<bool>("polled");
    QTest::newRow("line mode") << false;
    QTest::newRow("polled mode") << true;
}

void TestRecovery::idleWhileDown()
{
    QFETCH(bool, polled);
    showForm();
    TRY_COMPARE(errorTexts(), QStringList{missing});
    if (polled)
        choose("MitPolling1");
    // Counting the times the event loop wakes up.
    int wakeUps = 0;
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this, [&wakeUps] { ++wakeUps; });
    constexpr int seconds = 3;
    const CpuUse cpu = cpuOfEventLoop(seconds);
    qInfo("port down, %s: %.1f wake-ups a second, %.2f ms CPU a second, %.2f %% of a busy thread's",
          polled ? "polled mode" : "line mode", wakeUps / double{seconds}, cpu.eventLoop * 1000 / seconds,
          cpu.share() * 100);
    disconnect(QAbstractEventDispatcher::instance(), nullptr, this, nullptr);
    // A try a second, and in polled mode the poll timer's ten ticks; a busy loop would be thousands.
    QVERIFY2(wakeUps <= seconds * (polled ? 20 : 5), qPrintable(QString::number(wakeUps)));
    QVERIFY2(cpu.share() < 0.1, qPrintable(QString::number(cpu.share())));
    QVERIFY(!portOpen());
}

void TestRecovery::beendenWhileDown()
{
    showForm();
    TRY_COMPARE(errorTexts(), QStringList{missing});
    QVERIFY(form_->PortKeeper1->retrying());
    choose("Beenden1");
    QVERIFY(!form_->isVisible());
    QVERIFY(!form_->PortKeeper1->retrying());
    QVERIFY(!portOpen());
}

void TestRecovery::adapterPluggedInAgain_data()
{
    QTest::addColumn<bool>("polled");
    QTest::newRow("line mode") << false;
    QTest::newRow("polled mode, HEX") << true;
}

// A real USB adapter pulled out and plugged in again: its driver takes the device away and makes a new
// one under the same name, which the setting's link leads to again.
void TestRecovery::adapterPluggedInAgain()
{
    QFETCH(bool, polled);
    if (PortOne::adapter().isEmpty())
        QSKIP("needs the test rig's USB adapter");
    settings_->writeUser("Port1=" + PortOne::adapter().toLocal8Bit() + "\n");
    LockLine line;
    showForm();
    QVERIFY(portOpen());
    const BoxLog boxes;
    if (polled) {
        choose("MitPolling1");
        choose("HEX1");
        QVERIFY(line.awaitRequest('9', 5000));
        line.write(answer(QByteArray::fromHex("00000A1B2CFF")));
        TRY_COMPARE(panel(1)->text(), QStringLiteral("00 00 0A 1B 2C FF"));
    } else {
        line.write("0123456789ABCDEF\n");
        TRY_COMPARE(panel(2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    }

    line.unplug();
    TRY_COMPARE_WITHIN(errorTexts(), QStringList{lost}, 10000);
    QVERIFY(!portOpen());
    QCOMPARE(panel(1)->text(), QStringLiteral(" "));
    QCOMPARE(panel(2)->text(), QStringLiteral(" "));
    // Out: a try a second and, in polled mode, ticks that send nothing; the process stays idle.
    constexpr int seconds = 3;
    const CpuUse cpu = cpuOfEventLoop(seconds);
    // The one box shows the current cause: the adapter's device has gone with it.
    TRY_COMPARE_WITHIN(errorTexts(), QStringList{missing}, 5000);
    QVERIFY(!portOpen());

    // A request still queued for the adapter when the plug went was lost with it: what counts starts
    // after the re-plug.
    line.readAvailable();
    QElapsedTimer clock;
    clock.start();
    line.plugIn();
    const qint64 deviceBack = clock.elapsed();
    TRY_VERIFY_WITHIN(portOpen(), 10000);
    qInfo("adapter out, %s: %.2f ms CPU a second, %.2f %% of a busy thread's; after the re-plug its device "
          "back in %lld ms, the port open again in %lld ms",
          polled ? "polled mode" : "line mode", cpu.eventLoop * 1000 / seconds, cpu.share() * 100, deviceBack,
          clock.elapsed());
    QVERIFY2(cpu.share() < 0.1, qPrintable(QString::number(cpu.share())));
    QCOMPARE(errorTexts(), QStringList());
    QCOMPARE(events_.first(), Event::Opened);
    QCOMPARE(events_.count(Event::Lost), 1);
    QCOMPARE(events_.last(), Event::Back);
    if (polled) {
        // The requests go on, alternating.
        QByteArray requests;
        TRY_VERIFY_WITHIN((requests += line.readAvailable()).size() >= 4, 5000);
        for (qsizetype i = 0; i < requests.size(); ++i) {
            QVERIFY2(requests[i] == '9' || requests[i] == '1', requests.constData());
            QVERIFY2(i == 0 || requests[i] != requests[i - 1], requests.constData());
        }
        QVERIFY(line.awaitRequest('9', 5000));
        line.write(answer(QByteArray::fromHex("0000000000AA")));
        TRY_COMPARE(panel(1)->text(), QStringLiteral("00 00 00 00 00 AA"));
    } else {
        QVERIFY(lineTrigger() != 0);
        line.write("FEDCBA9876543210\n");
        TRY_COMPARE(panel(2)->text(), QStringLiteral("FEDCBA9876543210OUT"));
    }
    QCOMPARE(boxes.texts, QStringList{lost});
}

PORT_ONE_TEST_MAIN(TestRecovery)
#include "tst_recovery.moc"
