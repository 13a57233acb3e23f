#include "Deadlines.h"
#include "LogFile.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

Q_LOGGING_CATEGORY(lcTest, "kellnerschloss.test", QtInfoMsg)

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// Lines as the handlers wrote them, each without the time that must begin it; a line without one is
// marked so.
QStringList unstamped(QStringList lines)
{
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{2}:\\d{2} "));
    for (QString &line : lines) {
        const QRegularExpressionMatch m = stamp.match(line);
        line = m.hasMatch() ? line.mid(m.capturedLength()) : QStringLiteral("no time: ") + line;
    }
    return lines;
}

QStringList seen;     // what the handler before the log file's was given
std::mutex seenMutex; // the stream's writer may call it too
void recordingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const std::scoped_lock lock(seenMutex);
    seen << message;
}
#ifndef _WIN32
QStringList seenNow()
{
    const std::scoped_lock lock(seenMutex);
    return seen;
}
#endif

#ifndef _WIN32
// The standard error stream on a pipe of the test's, put back when the object goes. Nobody reads the
// pipe unless the test does, so the stream stalls once the pipe is full (64 KiB on Linux).
class StandardErrorOnPipe {
public:
    StandardErrorOnPipe()
    {
        // A writer left blocked in the pipe when it goes must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        if (::pipe2(ends_, O_CLOEXEC) != 0 || ::fcntl(ends_[0], F_SETFL, O_NONBLOCK) != 0)
            qFatal("no pipe");
        saved_ = ::dup(2);
        ::dup2(ends_[1], 2);
    }
    StandardErrorOnPipe(const StandardErrorOnPipe &) = delete;
    StandardErrorOnPipe &operator=(const StandardErrorOnPipe &) = delete;
    ~StandardErrorOnPipe()
    {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    // Fills the pipe to the brim, through a description of its own that does not wait, so the stream
    // takes nothing more from the logger's writer, however far that got.
    void fillUp()
    {
        const int filler = ::open(QByteArrayLiteral("/proc/self/fd/%1").replace("%1", QByteArray::number(ends_[1])),
                                  O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler < 0)
            qFatal("no second description of the pipe");
        const char line[] = "filler\n";
        while (::write(filler, line, sizeof line - 1) > 0) {
        }
        ::close(filler);
    }

    // Reads the lines that come until they are enough, or the deadline passes.
    QStringList readUntil(const std::function<bool(const QStringList &)> &enough, std::chrono::milliseconds deadline)
    {
        QDeadlineTimer timer(deadline);
        QStringList lines;
        while (!timer.hasExpired()) {
            pollfd p{ends_[0], POLLIN, 0};
            ::poll(&p, 1, 100);
            char buffer[4096];
            for (ssize_t n; (n = ::read(ends_[0], buffer, sizeof buffer)) > 0;)
                read_.append(buffer, n);
            lines = QString::fromLocal8Bit(read_).split(QLatin1Char('\n'));
            lines.removeLast(); // what follows the last line end
            if (enough(lines))
                break;
        }
        return lines;
    }

private:
    int ends_[2] = {-1, -1};
    int saved_ = -1;
    QByteArray read_;
};

const auto generous = std::chrono::milliseconds(Deadlines::scaled(30000)); // for a machine shared with other builds

const QString dropped = QStringLiteral(" lines of the log dropped: the standard error stream took none");

// A flood of numbered lines as the stream got it: in order, with the number of the lines dropped in
// their place. How many lines it accounts for, or -1 for a line out of place.
int accountedFor(const QStringList &lines)
{
    static const QRegularExpression notice(QStringLiteral("^warning kellnerschloss\\.log: (\\d+)") + dropped + '$');
    int next = 0;
    for (const QString &line : unstamped(lines)) {
        if (const QRegularExpressionMatch m = notice.match(line); m.hasMatch())
            next += m.captured(1).toInt();
        else if (line == QStringLiteral("warning kellnerschloss.test: line %1").arg(next, 5, 10, QLatin1Char('0')))
            ++next;
        else
            return -1;
    }
    return next;
}

// Whether a flood of lines is logged while nobody reads the stream. One that waits on it is let go
// by reading, so that the test ends.
bool floodReturns(StandardErrorOnPipe &pipe, int count = 10000)
{
    auto flooded = std::async(std::launch::async, [count] {
        for (int i = 0; i < count; ++i)
            qCWarning(lcTest, "line %05d", i);
    });
    if (flooded.wait_for(generous) == std::future_status::ready)
        return true;
    pipe.readUntil(
        [&](const QStringList &) { return flooded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        generous);
    return false;
}
#endif

} // namespace

class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    void init();
    void linesAreKeptInOrderInAFolderMadeForThem();
    void rotation_data();
    void rotation();
    void timeStamp_data();
    void timeStamp();
    void aLogThatCannotBeMovedIsKept_data();
    void aLogThatCannotBeMovedIsKept();
    void aLogHeldByAnotherInstanceIsMoved();
    void messagesGoToTheFileAndOnUntilUninstalled();
    void aLogThatCannotBeWrittenStopsNothing();
    void theDefaultPath();
    void theStreamGetsEveryLineInOrder();
    void aStalledStreamHoldsUpNoLogger();
    void aStalledStreamHoldsUpNoEnd();
    void aNonBlockingStreamLosesNoLine();
    void aStreamWithoutReaderIsLeftOnce();

private:
    QTemporaryDir dir_;
};

void TestLogFile::init()
{
    seen.clear();
    qSetMessagePattern(QStringLiteral("%{type} %{category}: %{message}"));
}

void TestLogFile::linesAreKeptInOrderInAFolderMadeForThem()
{
    const QString path = dir_.filePath(QStringLiteral("new/folder/kellnerschloss.log"));
    LogFile log(path, 1024);
    log.append(QStringLiteral("first"));
    log.append(QStringLiteral("zweite Zeile: Schlüssel"));
    QCOMPARE(linesOf(path), QStringList({"first", "zweite Zeile: Schlüssel"}));
}

void TestLogFile::rotation_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<QStringList>("current");
    QTest::addColumn<QStringList>("older");
    // Lines of 9 bytes with their line end, 30 bytes at most in a file: three lines fit.
    QTest::newRow("below the limit") << 3 << QStringList{"line 001", "line 002", "line 003"} << QStringList{};
    QTest::newRow("the line that would pass it begins a new file")
        << 4 << QStringList{"line 004"} << QStringList{"line 001", "line 002", "line 003"};
    QTest::newRow("one older file, the latest")
        << 8 << QStringList{"line 007", "line 008"} << QStringList{"line 004", "line 005", "line 006"};
}

void TestLogFile::rotation()
{
    QFETCH(int, lines);
    QFETCH(QStringList, current);
    QFETCH(QStringList, older);
    const QString path = dir_.filePath(QStringLiteral("rotation-%1.log").arg(lines));
    LogFile log(path, 30);
    for (int i = 1; i <= lines; ++i)
        log.append(QStringLiteral("line %1").arg(i, 3, 10, QLatin1Char('0')));
    QCOMPARE(linesOf(path), current);
    QCOMPARE(linesOf(path + QStringLiteral(".1")), older);
    QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
}

void TestLogFile::timeStamp_data()
{
    QTest::addColumn<int>("offset"); // seconds east of UTC
    QTest::addColumn<QString>("stamp");
    QTest::newRow("UTC") << 0 << "2026-12-17 23:14:12.345+00:00";
    QTest::newRow("Central Europe") << 3600 << "2026-12-17 23:14:12.345+01:00";
    QTest::newRow("Central European summer") << 7200 << "2026-12-17 23:14:12.345+02:00";
    QTest::newRow("Newfoundland") << -12600 << "2026-12-17 23:14:12.345-03:30";
    QTest::newRow("Nepal") << 20700 << "2026-12-17 23:14:12.345+05:45";
}

void TestLogFile::timeStamp()
{
    QFETCH(int, offset);
    QFETCH(QString, stamp);
    const QDateTime time(QDate(2026, 12, 17), QTime(23, 14, 12, 345), QTimeZone(offset));
    QCOMPARE(logTimeStamp(time), stamp);
}

void TestLogFile::aLogThatCannotBeMovedIsKept_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("the older file's name taken by a folder") << "folder";
#ifdef _WIN32
    QTest::newRow("held by a viewer without delete sharing") << "held";
#endif
}

// The whole history is not lost at once: the log goes on, and is moved once nothing stands in the way.
void TestLogFile::aLogThatCannotBeMovedIsKept()
{
    QFETCH(QString, obstacle);
    const QString path = dir_.filePath(QStringLiteral("kept-%1.log").arg(obstacle));
    const QString older = path + QStringLiteral(".1");
    LogFile log(path, 30); // three lines of 9 bytes fit
    auto line = [](int i) { return QStringLiteral("line %1").arg(i, 3, 10, QLatin1Char('0')); };
    for (int i = 1; i <= 3; ++i)
        log.append(line(i));
    std::function<void()> remove;
    if (obstacle == "folder") {
        QVERIFY(QDir().mkpath(older + QStringLiteral("/inside")));
        remove = [&] { QDir(older).removeRecursively(); };
    }
#ifdef _WIN32
    if (obstacle == "held") {
        const HANDLE viewer =
            CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(viewer != INVALID_HANDLE_VALUE);
        remove = [viewer] { CloseHandle(viewer); };
    }
#endif
    log.append(line(4));
    log.append(line(5));
    QCOMPARE(linesOf(path), QStringList({line(1), line(2), line(3), line(4), line(5)}));
    remove();
    log.append(line(6));
    QCOMPARE(linesOf(older), QStringList({line(1), line(2), line(3), line(4), line(5)}));
    QCOMPARE(linesOf(path), QStringList{line(6)});
}

// A second instance writes the same log; the one past the limit moves it although the other holds it
// open (Windows: delete sharing). The other's lines go on into the file it holds.
void TestLogFile::aLogHeldByAnotherInstanceIsMoved()
{
    const QString path = dir_.filePath(QStringLiteral("two-instances.log"));
    LogFile first(path, 1024);
    LogFile second(path, 30);
    first.append(QStringLiteral("first 01"));
    for (int i = 1; i <= 3; ++i)
        second.append(QStringLiteral("line %1").arg(i, 3, 10, QLatin1Char('0')));
    QCOMPARE(linesOf(path + QStringLiteral(".1")), QStringList({"first 01", "line 001", "line 002"}));
    QCOMPARE(linesOf(path), QStringList{"line 003"});
}

void TestLogFile::messagesGoToTheFileAndOnUntilUninstalled()
{
    const QString path = dir_.filePath(QStringLiteral("installed.log"));
    LogFile log(path, 1024);
    const QtMessageHandler before = qInstallMessageHandler(recordingHandler);
    {
        const LogFile::Installed logging(log);
        qCWarning(lcTest) << "port 1 lost";
    }
    qCWarning(lcTest) << "after";
    qInstallMessageHandler(before);
    QCOMPARE(unstamped(linesOf(path)), QStringList{"warning kellnerschloss.test: port 1 lost"});
    QCOMPARE(seen, QStringList({"port 1 lost", "after"}));
}

void TestLogFile::aLogThatCannotBeWrittenStopsNothing()
{
    // A folder where the file should be: nothing can be written, and the message still goes on.
    const QString path = dir_.filePath(QStringLiteral("a-folder"));
    QVERIFY(QDir().mkpath(path));
    LogFile log(path, 1024);
    const QtMessageHandler before = qInstallMessageHandler(recordingHandler);
    {
        const LogFile::Installed logging(log);
        qCWarning(lcTest) << "still shown";
    }
    qInstallMessageHandler(before);
    QCOMPARE(seen, QStringList{"still shown"});
    QVERIFY(QFileInfo(path).isDir());
}

void TestLogFile::theDefaultPath()
{
#ifdef _WIN32
    const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    QCOMPARE(LogFile::defaultPath(), local + QStringLiteral("/kellnerschloss/kellnerschloss.log"));
#else
    // The standard error stream is the log: nothing is written to a file, and nothing is installed.
    QVERIFY(LogFile::defaultPath().isEmpty());
    LogFile log(LogFile::defaultPath(), LogFile::defaultMaxBytes);
    const QtMessageHandler before = qInstallMessageHandler(recordingHandler);
    {
        const LogFile::Installed logging(log);
        QVERIFY(qInstallMessageHandler(recordingHandler) == recordingHandler);
    }
    qInstallMessageHandler(before);
#endif
}

void TestLogFile::theStreamGetsEveryLineInOrder()
{
#ifdef _WIN32
    QSKIP("the standard error stream is not the log on Windows");
#else
    StandardErrorOnPipe pipe;
    const QtMessageHandler before = qInstallMessageHandler(recordingHandler);
    {
        const StandardErrorLog log(StandardErrorLog::defaultMaxBytes);
        qCWarning(lcTest) << "port 1 lost";
        qCInfo(lcTest) << "port 1 back";
    }
    QVERIFY(qInstallMessageHandler(before) == recordingHandler);
    QCOMPARE(unstamped(pipe.readUntil([](const QStringList &lines) { return lines.size() == 2; }, generous)),
             QStringList({"warning kellnerschloss.test: port 1 lost", "info kellnerschloss.test: port 1 back"}));
    QVERIFY(seen.isEmpty()); // in place of the handler before, which would write to the stream too
#endif
}

void TestLogFile::aStalledStreamHoldsUpNoLogger()
{
#ifdef _WIN32
    QSKIP("the standard error stream is not the log on Windows");
#else
    StandardErrorOnPipe pipe;
    constexpr int count = 10000; // about 400 KB: ten times what the pipe and the queue hold
    std::optional<StandardErrorLog> log(std::in_place, 4096);
    QVERIFY2(floodReturns(pipe, count), "a logger waited on the stalled stream");
    // Read only now, and while the log goes: the count of the last lines dropped comes with its end.
    auto reading = std::async(std::launch::async, [&] {
        return pipe.readUntil([](const QStringList &lines) { return accountedFor(lines) == count; }, generous);
    });
    log.reset();
    const QStringList lines = reading.get();
    QCOMPARE(accountedFor(lines), count);
    QVERIFY(lines.size() < count);
#endif
}

void TestLogFile::aStalledStreamHoldsUpNoEnd()
{
#ifdef _WIN32
    QSKIP("the standard error stream is not the log on Windows");
#else
    StandardErrorOnPipe pipe;
    std::optional<StandardErrorLog> log(std::in_place, 4096);
    pipe.fillUp(); // so that lines are left unwritten, whether the writer is quick or slow
    QVERIFY2(floodReturns(pipe), "a logger waited on the stalled stream");
    QElapsedTimer ending;
    ending.start();
    log.reset();
    const qint64 endedAfter = ending.elapsed();
    QVERIFY2(endedAfter < StandardErrorLog::flushTimeout.count() + Deadlines::scaled(5000),
             qPrintable(QString::number(endedAfter)));
    QVERIFY(endedAfter >= StandardErrorLog::flushTimeout.count());
    // Nor does a line logged after the end of the log.
    QVERIFY2(floodReturns(pipe), "a logger waited on the stalled stream");
    // The writer left to the process takes what is queued once the stream does, then rests. It lives on
    // into the tests after this one: the wait ends only once the last line logged here has come, so that
    // none is left on its way to their streams.
    int logged = 0;
    QVERIFY(!pipe.readUntil(
                     [&logged](const QStringList &lines) {
                         if (logged > 0 && !lines.isEmpty() &&
                             lines.back().endsWith(QStringLiteral("rest %1").arg(logged)))
                             return true;
                         qCWarning(lcTest, "rest %d", ++logged);
                         return false;
                     },
                     generous)
                 .isEmpty());
#endif
}

void TestLogFile::aNonBlockingStreamLosesNoLine()
{
#ifdef _WIN32
    QSKIP("the standard error stream is not the log on Windows");
#else
    // Left non-blocking by whoever started the program: a full pipe fails a write with EAGAIN at once.
    StandardErrorOnPipe pipe;
    QCOMPARE(::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK), 0);
    constexpr int count = 3000; // about 120 KB: more than the pipe holds, less than the queue
    const StandardErrorLog log(StandardErrorLog::defaultMaxBytes);
    QVERIFY2(floodReturns(pipe, count), "a logger waited on the stream");
    const QStringList got =
        pipe.readUntil([](const QStringList &lines) { return accountedFor(lines) == count; }, generous);
    QCOMPARE(accountedFor(got), count);
    QCOMPARE(got.size(), count); // none dropped
#endif
}

void TestLogFile::aStreamWithoutReaderIsLeftOnce()
{
#ifdef _WIN32
    QSKIP("the standard error stream is not the log on Windows");
#else
    // A FIFO, so that a reader can come again: what the log no longer writes would reach it.
    const QByteArray fifo = QFile::encodeName(dir_.filePath(QStringLiteral("stream")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    const int firstReader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(firstReader >= 0 && writer >= 0);
    const int saved = ::dup(2);
    ::dup2(writer, 2);
    ::close(writer);
    ::close(firstReader);
    std::signal(SIGPIPE, SIG_IGN); // as the program does
    const QString notice =
        QStringLiteral("the standard error stream's reader has gone: the log is no longer written there");
    const QtMessageHandler before = qInstallMessageHandler(recordingHandler);
    int laterReader = -1;
    {
        const StandardErrorLog log(StandardErrorLog::defaultMaxBytes);
        qCWarning(lcTest) << "nobody reads this";
        QTRY_VERIFY_WITH_TIMEOUT(seenNow().contains(notice), Deadlines::scaled(5000));
        laterReader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        qCWarning(lcTest) << "nor this";
        qCWarning(lcTest) << "nor this";
    } // waits for the lines not yet written
    qInstallMessageHandler(before);
    ::dup2(saved, 2);
    ::close(saved);
    char buffer[64];
    const ssize_t got = ::read(laterReader, buffer, sizeof buffer);
    ::close(laterReader);
    QCOMPARE(got, ssize_t{0}); // no writer left, and nothing was written
    QCOMPARE(seen, QStringList{notice});
#endif
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
