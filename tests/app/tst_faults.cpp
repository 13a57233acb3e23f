#include "Deadlines.h"
#include "PortOneTestMain.h"
#include "Probes.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace Probes;

namespace {

// Writes as fast as the pseudo-terminal takes it, from its own thread, until stopped.
class Flood {
public:
    Flood(int fd, QByteArray pattern) : pattern_(std::move(pattern))
    {
        thread_ = std::thread([this, fd] {
            while (!stop_) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 20) != 1)
                    continue;
                const ssize_t n = ::write(fd, pattern_.constData(), static_cast<size_t>(pattern_.size()));
                if (n > 0)
                    written_ += n;
            }
        });
    }
    ~Flood() { stop(); }
    qint64 written() const { return written_; }
    qint64 stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return written_;
    }

private:
    QByteArray pattern_;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> written_{0};
    std::thread thread_;
};

} // namespace

// Faults of the line and of the lock, met by the real window with the real serial component.
class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void flood_data();
    void flood();
    void outputStallShowsOneBoxAndRecovers();

private:
    QLabel *panel(int n) { return form_->findChild<QLabel *>(n == 1 ? "Panel1" : "Panel2"); }
    void choose(const char *item) { form_->findChild<QAction *>(item)->trigger(); }
    // The window's poll timer, the one that runs in polled mode.
    QTimer *pollTimer() const
    {
        for (QTimer *t : form_->findChildren<QTimer *>(Qt::FindDirectChildrenOnly))
            if (t->isActive() && t->interval() == 100)
                return t;
        return nullptr;
    }

    std::unique_ptr<LockLine> line_;
    std::unique_ptr<TForm1> form_;
    int largestCount_ = 0;
};

void TestFaults::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestFaults::init()
{
    line_ = std::make_unique<LockLine>();
    form_ = std::make_unique<TForm1>();
    form_->show();
    // Watch the counts the component offers, on the way to the window's own handler.
    auto *port = form_->findChild<TApdComPort *>();
    QVERIFY(port && port->Open());
    largestCount_ = 0;
    port->OnTriggerAvail = [this, handler = port->OnTriggerAvail](TApdComPort &cp, std::uint16_t count) {
        largestCount_ = std::max(largestCount_, int{count});
        handler(cp, count);
    };
}

void TestFaults::cleanup()
{
    form_.reset();
    closeErrorBoxes();
    line_.reset();
}

void TestFaults::flood_data()
{
    QTest::addColumn<bool>("polled");
    QTest::addColumn<bool>("randomBytes");
    QTest::newRow("line mode, random bytes") << false << true;
    QTest::newRow("line mode, valid lines") << false << false;
    QTest::newRow("polled mode, random bytes") << true << true;
    QTest::newRow("polled mode, valid lines") << true << false;
}

void TestFaults::flood()
{
    QFETCH(bool, polled);
    QFETCH(bool, randomBytes);
    if (polled)
        choose("MitPolling1");
    QByteArray pattern;
    if (randomBytes) {
        pattern.resize(4096);
        QRandomGenerator rng(20261216);
        for (char &c : pattern)
            c = static_cast<char>(rng.bounded(256));
    } else {
        for (int i = 0; i < 200; ++i)
            pattern += i % 2 ? "0123456789ABCDEF\r\n" : "FEDCBA9876543210\n";
    }
    const long before = residentKiB();
    QElapsedTimer clock;
    clock.start();
    // Two and a half hours of what the lock sends at 9600 baud, however long the machine takes for it.
    constexpr qint64 enough = 8 << 20;
    Flood flood(line_->masterFd(), pattern);
    TRY_VERIFY_WITHIN(flood.written() >= enough, 60000);
    const qint64 written = flood.stop();
    const long during = residentKiB();
    qInfo("flooded %lld bytes in %lld ms (%.0f times 9600 baud); resident %ld KiB before, %ld KiB after",
          static_cast<long long>(written), static_cast<long long>(clock.elapsed()),
          static_cast<double>(written) / 960.0 / static_cast<double>(clock.elapsed()) * 1000.0, before, during);
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer holds freed memory back on purpose
    QVERIFY2(during - before < 32 * 1024, "memory grew with the flood");
#endif
    QVERIFY(largestCount_ >= 1 && largestCount_ <= 8192);

    // Once the port has read all of the flood, the next line or answer is shown correctly.
    TRY_COMPARE_WITHIN(line_->unreadByPort(), 0, 10000);
    if (polled) {
        line_->readAvailable();
        QVERIFY(line_->awaitRequest('9', 2000));
        line_->write(answer(QByteArray::fromHex("00000A1B2CFF")));
        TRY_COMPARE(panel(1)->text(), QStringLiteral("169553151"));
    } else {
        line_->write("\nOUT\n");
        TRY_COMPARE(panel(2)->text(), QStringLiteral("OUT"));
        line_->write("0011223344556677\n");
        TRY_COMPARE(panel(2)->text(), QStringLiteral("0011223344556677OUT"));
    }
    QVERIFY2(errorTexts().isEmpty(), qPrintable(errorTexts().join('|')));
}

void TestFaults::outputStallShowsOneBoxAndRecovers()
{
    // The lock stops reading: fill what the line holds towards it, so the next requests stay queued.
    const int slave = line_->slaveFd();
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    const QByteArray filler(256, '\0');
    qint64 held = 0;
    // The kernel moves what is written on to the far end's queue a little later, making room again:
    // write until a pause brings no more room.
    for (qint64 before = -1; before != held; QTest::qWait(Deadlines::scaled(50))) {
        before = held;
        for (const qsizetype chunk : {filler.size(), qsizetype{1}})
            for (ssize_t n; (n = ::write(slave, filler.constData(), static_cast<size_t>(chunk))) > 0;)
                held += n;
    }
    qInfo("the line held %lld bytes before it stalled", static_cast<long long>(held));
    choose("MitPolling1");
    // 100 requests fill the output buffer; after that every tick fails, but with one box only.
    TRY_COMPARE_WITHIN(errorTexts(), QStringList{"Output buffer too small for block."}, 15000);
    QSignalSpy ticks(pollTimer(), &QTimer::timeout);
    TRY_VERIFY(ticks.count() >= 5);
    QCOMPARE(errorTexts(), QStringList{"Output buffer too small for block."});
    // The box leaves the window usable: nothing modal stands between the user and "Ohne Polling".
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(errorBoxes().first()->windowModality() == Qt::NonModal);

    // The lock reads again: the requests queued so far go out, and new ones follow.
    QByteArray got;
    TRY_VERIFY_WITHIN((got += line_->readAvailable()).size() > held + 100, 5000);
    closeErrorBoxes();
    line_->readAvailable();
    QVERIFY(line_->awaitRequest('9', 2000));
    line_->write(answer(QByteArray::fromHex("00000A1B2CFF")));
    TRY_COMPARE(panel(1)->text(), QStringLiteral("169553151"));
    QVERIFY2(errorTexts().isEmpty(), qPrintable(errorTexts().join('|')));
}

PORT_ONE_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
