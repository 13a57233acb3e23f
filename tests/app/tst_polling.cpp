#include "Deadlines.h"
#include "PortOneTestMain.h"
#include "Probes.h"
#include "Unit1.h"

#include <QAction>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using namespace Probes;

namespace {

const QString orveloDec = QStringLiteral("169553151"), orveloHex = QStringLiteral("00 00 0A 1B 2C FF");
const QString dallasDec = QStringLiteral("280375752536832"), dallasHex = QStringLiteral("FF 00 11 22 33 00");
const QStringList lockKeys{"--orvelo", "00000A1B2CFF", "--dallas", "FF0011223300"};

} // namespace

// Polled mode in the real window, against the simulated lock or a lock the test plays by hand.
class TestPolling : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void requestsAlternateEveryTick();
    void keysOfBothKindsInHexAndDecimal_data();
    void keysOfBothKindsInHexAndDecimal();
    void corruptedAnswersAreNotShown();
    void radixTakesEffectWithTheNextAnswer();
    void aLateAnswerGoesToTheOtherPanel();

private:
    TForm1 &showForm();
    static QLabel *panel(TForm1 &f, int n) { return n == 1 ? f.Panel1 : f.Panel2; }
    static QTimer &timer(TForm1 &f) { return *f.Timer1; }
    static void choose(TForm1 &f, const char *item) { f.findChild<QAction *>(item)->trigger(); }
    // The requests that come next, the first of them foremost (on a busy machine two ticks' requests
    // may be read together).
    QByteArray nextRequest() { return line_->awaitBytes(1000); }

    std::unique_ptr<LockLine> line_;
#ifndef _WIN32
    std::unique_ptr<SimulatedLock> lock_;
#endif
    std::unique_ptr<TForm1> form_;
};

void TestPolling::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestPolling::cleanup()
{
    form_.reset();
    closeErrorBoxes();
#ifndef _WIN32
    lock_.reset();
#endif
    line_.reset();
}

TForm1 &TestPolling::showForm()
{
    form_ = std::make_unique<TForm1>();
    form_->show();
    return *form_;
}

void TestPolling::requestsAlternateEveryTick()
{
    line_ = std::make_unique<LockLine>();
    TForm1 &f = showForm();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // Line mode asks nothing: no tick is due.
    QVERIFY(!timer(f).isActive());
    QCOMPARE(line_->readAvailable(), QByteArray());

    choose(f, "MitPolling1");
    QByteArray sent;
    QElapsedTimer clock;
    clock.start();
    for (QByteArray got; sent.size() < 5 && !(got = nextRequest()).isEmpty();)
        sent += got;
    QVERIFY2(sent.startsWith("91919"), sent.constData());
    QVERIFY2(clock.elapsed() >= 450, "ticks come faster than every 100 ms");

    choose(f, "OhnePolling1");
    QVERIFY(!timer(f).isActive());

    // The alternation goes on across the switch: each request differs from the one before it, whether
    // it went out before the switch or after it.
    choose(f, "MitPolling1");
    for (const qsizetype before = sent.size(); sent.size() < before + 2;) {
        const QByteArray got = nextRequest();
        QVERIFY(!got.isEmpty());
        sent += got;
    }
    for (qsizetype i = 1; i < sent.size(); ++i)
        QVERIFY2(sent[i] != sent[i - 1] && (sent[i] == '9' || sent[i] == '1'), sent.constData());
    QVERIFY(errorTexts().isEmpty());
}

void TestPolling::keysOfBothKindsInHexAndDecimal_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("whole answers") << QStringList{};
    QTest::newRow("in three pieces") << QStringList{"--split", "3"};
    QTest::newRow("byte by byte") << QStringList{"--split", "10", "--split-gap", "1"};
    // 60 ms into the 100 ms tick on a quiet machine; the 40 ms left for the answer to be read before the
    // next request goes out are stretched as the deadlines are, or an answer held up by a busy machine
    // would rightly go to the other panel.
    const int late = std::max(10, 100 - Deadlines::scaled(40));
    QTest::newRow("answered late in the tick") << QStringList{"--delay", QString::number(late)};
}

void TestPolling::keysOfBothKindsInHexAndDecimal()
{
#ifdef _WIN32
    QSKIP("the simulated lock is a Linux program");
#else
    QFETCH(QStringList, options);
    lock_ = std::make_unique<SimulatedLock>(lockKeys + options);
    TForm1 &f = showForm();
    choose(f, "MitPolling1");
    TRY_COMPARE(panel(f, 1)->text(), orveloDec);
    TRY_COMPARE(panel(f, 2)->text(), dallasDec);
    choose(f, "HEX1");
    TRY_COMPARE(panel(f, 1)->text(), orveloHex);
    TRY_COMPARE(panel(f, 2)->text(), dallasHex);
    // Tick after tick each panel shows a whole key of the lock's, never a piece of one. An answer that
    // a busy machine reads only after the next request has gone out rightly counts for that request
    // (aLateAnswerGoesToTheOtherPanel), so a tick may show a key in the other panel; the answers read
    // in time after it put each back in its own.
    const QStringList keys{orveloHex, dallasHex};
    QSignalSpy ticks(&timer(f), &QTimer::timeout);
    for (qsizetype seen = 0; seen < 10; seen = ticks.count()) {
        TRY_VERIFY(ticks.count() > seen);
        QVERIFY2(keys.contains(panel(f, 1)->text()), qPrintable(panel(f, 1)->text()));
        QVERIFY2(keys.contains(panel(f, 2)->text()), qPrintable(panel(f, 2)->text()));
    }
    TRY_COMPARE(panel(f, 1)->text(), orveloHex);
    TRY_COMPARE(panel(f, 2)->text(), dallasHex);
    QVERIFY(errorTexts().isEmpty());
#endif
}

void TestPolling::corruptedAnswersAreNotShown()
{
#ifdef _WIN32
    QSKIP("the simulated lock is a Linux program");
#else
    // Every second answer is corrupted: as the requests alternate, those are all the Dallas answers,
    // while every Orvelo answer is good.
    lock_ = std::make_unique<SimulatedLock>(lockKeys + QStringList{"--corrupt-every", "2"});
    TForm1 &f = showForm();
    choose(f, "MitPolling1");
    TRY_COMPARE(panel(f, 1)->text(), orveloDec);
    QSignalSpy ticks(&timer(f), &QTimer::timeout);
    TRY_VERIFY(ticks.count() >= 6);
    QCOMPARE(panel(f, 1)->text(), orveloDec);
    QCOMPARE(panel(f, 2)->text(), QStringLiteral(" "));
#endif
}

void TestPolling::radixTakesEffectWithTheNextAnswer()
{
    line_ = std::make_unique<LockLine>();
    TForm1 &f = showForm();
    choose(f, "MitPolling1");
    QVERIFY(line_->awaitRequest('9', 1000));
    line_->write(answer(QByteArray::fromHex("00000A1B2CFF")));
    TRY_COMPARE(panel(f, 1)->text(), orveloDec);
    choose(f, "HEX1");
    QCOMPARE(panel(f, 1)->text(), orveloDec);
    QVERIFY(line_->awaitRequest('9', 1000));
    line_->write(answer(QByteArray::fromHex("00000A1B2CFF")));
    TRY_COMPARE(panel(f, 1)->text(), orveloHex);
    QCOMPARE(panel(f, 2)->text(), QStringLiteral(" "));
}

void TestPolling::aLateAnswerGoesToTheOtherPanel()
{
    line_ = std::make_unique<LockLine>();
    TForm1 &f = showForm();
    choose(f, "MitPolling1");
    QVERIFY(line_->awaitRequest('9', 1000));
    // Half an answer before the next request is dropped with it; a whole one after it counts for '1'.
    line_->write(answer(QByteArray::fromHex("00000A1B2CFF")).left(6));
    QVERIFY(line_->awaitRequest('1', 1000));
    line_->write(answer(QByteArray::fromHex("00000A1B2CFF")));
    TRY_COMPARE(panel(f, 2)->text(), orveloDec);
    QCOMPARE(panel(f, 1)->text(), QStringLiteral(" "));
}

PORT_ONE_TEST_MAIN(TestPolling)
#include "tst_polling.moc"
