#include "Application.h"
#include "Deadlines.h"
#include "Probes.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <stdexcept>

class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void title_data();
    void title();
    void errorText_data();
    void errorText();
    void anEscapedExceptionShowsOneBoxPerText();
    void aBoxTakenDownWithItsWindowFreesItsText();
    void aWindowThatCannotBeBuiltShowsTheBoxAndExitsZero();
};

void TestApplication::title_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/kellnerschloss"
                           << "kellnerschloss";
    QTest::newRow("upper case") << "/opt/KELLNERSCHLOSS.EXE"
                                << "Kellnerschloss";
    QTest::newRow("cut at the first full stop") << "/opt/Kellner.Schloss.bin"
                                                << "Kellner";
    QTest::newRow("relative") << "./kellnerschloss"
                              << "kellnerschloss";
}

void TestApplication::title()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(Application::titleFor(path), title);
}

void TestApplication::errorText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("letter") << "Bad trigger handle"
                            << "Bad trigger handle.";
    QTest::newRow("digit") << "error 5"
                           << "error 5.";
    QTest::newRow("question mark") << "why?"
                                   << "why?.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation mark") << "Stop!"
                                      << "Stop!";
    QTest::newRow("closing parenthesis") << "(see above)"
                                         << "(see above)";
    QTest::newRow("empty") << ""
                           << "";
}

void TestApplication::errorText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(Application::errorText(message), text);
}

void TestApplication::anEscapedExceptionShowsOneBoxPerText()
{
    using Probes::errorTexts;
    auto fail = [](const char *why) { Application::guarded([why] { throw std::runtime_error(why); })(); };
    fail("Output buffer too small for block");
    fail("Output buffer too small for block");
    fail("ie_NOpen - device not open");
    QCOMPARE(errorTexts(), (QStringList{"Output buffer too small for block.", "ie_NOpen - device not open."}));
    Probes::closeErrorBoxes();
    QVERIFY(errorTexts().isEmpty());
    fail("Output buffer too small for block");
    QCOMPARE(errorTexts(), QStringList{"Output buffer too small for block."});
    Probes::closeErrorBoxes();
}

void TestApplication::aBoxTakenDownWithItsWindowFreesItsText()
{
    using Probes::errorTexts;
    auto fail = [] { Application::guarded([] { throw std::runtime_error("Input/output error"); })(); };
    auto window = std::make_unique<QMainWindow>();
    window->show();
    fail();
    QCOMPARE(errorTexts(), QStringList{"Input/output error."});
    window.reset(); // the box goes with its window, never finished
    QVERIFY(errorTexts().isEmpty());
    fail();
    QCOMPARE(errorTexts(), QStringList{"Input/output error."});
    Probes::closeErrorBoxes();
}

void TestApplication::aWindowThatCannotBeBuiltShowsTheBoxAndExitsZero()
{
    QProcess start;
    // Qt's own options are ignored like the rest of the command line: under the offscreen platform of
    // the environment, "-platform xcb" would otherwise fail for want of a display.
    start.start(QStringLiteral(FAILED_START_PATH), {QStringLiteral("-platform"), QStringLiteral("xcb")});
    QVERIFY(start.waitForFinished(Deadlines::scaled(20000)));
    QCOMPARE(start.exitStatus(), QProcess::NormalExit);
    QCOMPARE(start.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(start.readAllStandardOutput()).trimmed(),
             QStringLiteral("failedstart|Form description damaged.|critical|1"));
}

QTEST_MAIN(TestApplication)
#include "tst_application.moc"
