#include "LogFile.h"

#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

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

QStringList seen; // what the handler before the log file's was given
void recordingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    seen << message;
}

} // namespace

class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    void init();
    void linesAreKeptInOrderInAFolderMadeForThem();
    void rotation_data();
    void rotation();
    void messagesGoToTheFileAndOnUntilUninstalled();
    void aLogThatCannotBeWrittenStopsNothing();
    void theDefaultPath();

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
    QCOMPARE(linesOf(path), QStringList{"warning kellnerschloss.test: port 1 lost"});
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

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
