/*
 * Runs the settings reader once per data row: the row's bytes become the user's settings file,
 * TillSettings::read() loads it, and the fields and problem texts are compared with the row. The
 * reader is given no path, so initTestCase() must point the XDG variables at the temporary
 * directory before the first row runs. All rows share one file path and so depend on each row
 * replacing what the last one wrote.
 */
#include "TillSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The [Events] and [Keyboard] settings as the reader reads them at start, from the user's settings file.
class TestTillSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void read_data();
    void read();

private:
    // Holds both configuration directories and removes them from disk when the test object is
    // destroyed.
    QTemporaryDir home_;
};

void TestTillSettings::initTestCase()
{
    QVERIFY(home_.isValid());
    // Opening a file for writing creates the file but not its directory, so read() needs this one
    // in place.
    QVERIFY(QDir(home_.path()).mkpath(QStringLiteral("user/kellnerschloss")));
    // Stays empty, so that no system-wide setting of the machine running the test mixes with a
    // row's values.
    QVERIFY(QDir(home_.path()).mkpath(QStringLiteral("machine")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home_.filePath(QStringLiteral("user"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(home_.filePath(QStringLiteral("machine"))));
}

void TestTillSettings::read_data()
{
    // Each row streams its values in this column order, and QFETCH and QTEST find them by these
    // names.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<bool>("type");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("suffix");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("panels");
    QTest::addColumn<QString>("problem"); // the box's text after the file's path, or empty

    // Port1 stands outside both sections, so this row pins the defaults.
    QTest::newRow("no settings: stream on, no typing, Enter after a key")
        << QByteArray("Port1=/dev/ttyUSB0\n") << true << false << QByteArray() << QByteArray("\n") << QByteArray()
        << "Dallas Orvelo" << QString();
    // The doubled backslashes put a backslash and a letter into the file; the reader must turn
    // them into one tab or line feed byte.
    QTest::newRow("all set") << QByteArray("[Events]\nStream=false\n[Keyboard]\nType=true\nPrefix=K\nSuffix=\\t\n"
                                           "Out=-\\n\nPanels=Orvelo\n")
                             << false << true << QByteArray("K") << QByteArray("\t") << QByteArray("-\n") << "Orvelo"
                             << QString();
    QTest::newRow("any case, blanks around")
        << QByteArray("[Events]\nStream= FALSE\n[Keyboard]\nType=True\n"
                      "Panels=dallas , ORVELO\n")
        << false << true << QByteArray() << QByteArray("\n") << QByteArray() << "Dallas Orvelo" << QString();
    // An empty Suffix differs from a missing one: it replaces the default line feed with nothing.
    QTest::newRow("an empty suffix") << QByteArray("[Keyboard]\nType=true\nSuffix=\n") << true << true << QByteArray()
                                     << QByteArray() << QByteArray() << "Dallas Orvelo" << QString();
    // The quotes keep the comma and the trailing blank in the prefix.
    QTest::newRow("a text of several words and a comma")
        << QByteArray("[Keyboard]\nType=true\nPrefix=\"Kellner, \"\n") << true << true << QByteArray("Kellner, ")
        << QByteArray("\n") << QByteArray() << "Dallas Orvelo" << QString();
    // A bad Stream turns the stream off although its default is on, and leaves typing as set.
    QTest::newRow("Stream neither true nor false")
        << QByteArray("[Events]\nStream=maybe\n[Keyboard]\nType=true\n") << false << true << QByteArray()
        << QByteArray("\n") << QByteArray() << "Dallas Orvelo"
        << QStringLiteral(": [Events] Stream=maybe is neither true nor false; the event stream is off");
    QTest::newRow("Type a number") << QByteArray("[Keyboard]\nType=1\n") << true << false << QByteArray()
                                   << QByteArray("\n") << QByteArray() << "Dallas Orvelo"
                                   << QStringLiteral(
                                          ": [Keyboard] Type=1 is neither true nor false; no keys are typed");
    // One unknown name stops the typing despite Type=true, and both panels stay on, as by default.
    QTest::newRow("an unknown panel")
        << QByteArray("[Keyboard]\nType=true\nPanels=Dallas,Foo\n") << true << false << QByteArray() << QByteArray("\n")
        << QByteArray() << "Dallas Orvelo"
        << QStringLiteral(
               ": [Keyboard] Panels=Dallas,Foo names a panel other than Dallas and Orvelo; no keys are typed");
    // The file holds the four characters \x1b, but the problem text carries the decoded byte,
    // while its \n and \t are spelled out.
    QTest::newRow("a control character in a text")
        << QByteArray("[Keyboard]\nType=true\nPrefix=\\x1b\n") << true << false << QByteArray() << QByteArray("\n")
        << QByteArray() << "Dallas Orvelo"
        << QStringLiteral(": [Keyboard] Prefix=\x1b holds a control character other than \\n and \\t; no keys are "
                          "typed");
}

void TestTillSettings::read()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, problem);
    const QString path = home_.filePath(QStringLiteral("user/kellnerschloss/kellnerschloss.conf"));
    QFile conf(path);
    // Truncating keeps the tail of a longer earlier row out of this one.
    QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    conf.write(file);
    // Closing flushes the buffered bytes, which the reader would otherwise miss when it opens the
    // file itself.
    conf.close();

    const TillSettings settings = TillSettings::read();
    QTEST(settings.stream, "stream");
    QTEST(settings.type, "type");
    QTEST(QByteArray::fromStdString(settings.prefix), "prefix");
    QTEST(QByteArray::fromStdString(settings.suffix), "suffix");
    QTEST(QByteArray::fromStdString(settings.out), "out");
    // The two flags become one text in fixed order, so "dallas , ORVELO" and no setting at all
    // both give "Dallas Orvelo".
    QStringList panels;
    if (settings.dallas)
        panels << QStringLiteral("Dallas");
    if (settings.orvelo)
        panels << QStringLiteral("Orvelo");
    QTEST(panels.join(u' '), "panels");
    QStringList problems;
    for (const std::string &p : settings.problems)
        problems << QString::fromStdString(p);
    // Comparing whole lists also catches an unexpected extra problem, and a problem in a row that
    // wants none.
    QCOMPARE(problems, problem.isEmpty() ? QStringList() : QStringList{"Settings file " + path + problem});
}

QTEST_GUILESS_MAIN(TestTillSettings)
#include "tst_tillsettings.moc"
