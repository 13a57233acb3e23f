/*
 * Exercises the application's outer shell: the title taken from the program path, the wording of
 * error texts, the life of error boxes, the signal handlers, and a start that fails. The box tests
 * send exceptions through Application and read back what is on screen through Probes. Open boxes
 * are state of the whole process, so those tests finish by closing them. The failed start runs in
 * a child process, which reports its box on standard output.
 */
#include "Application.h"
#include "Deadlines.h"
#include "Probes.h"
#include "Shutdown.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <stdexcept>
#include <utility>

#ifndef _WIN32
#include <csignal>
#endif

// A slot ending in _data fills the rows for the slot named without that ending, which Qt Test then
// runs once per row.
class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void title_data();
    void title();
    void errorText_data();
    void errorText();
    void anEscapedExceptionShowsOneBoxPerText();
    void aBoxTakenDownWithItsWindowFreesItsText();
    void everyBoxShowsTheOneErrorIcon();
    void aBoxIsClosedAndReplacedForTheFailureItShows();
    void theEndingSignalsAreGivenBackAsTheyWere();
    void aWindowThatCannotBeBuiltShowsTheBoxAndExitsZero_data();
    void aWindowThatCannotBeBuiltShowsTheBoxAndExitsZero();
};

void TestApplication::title_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/kellnerschloss"
                           << "kellnerschloss";
    // The first letter keeps its case and the rest is lowered: KELLNERSCHLOSS.EXE loses its
    // directory and ending and becomes Kellnerschloss, while the plain row stays lower case
    // throughout.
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
    // A question mark still gets a full stop after it, unlike the full stop, exclamation mark and
    // closing parenthesis below, which are left as they are.
    QTest::newRow("question mark") << "why?"
                                   << "why?.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation mark") << "Stop!"
                                      << "Stop!";
    QTest::newRow("closing parenthesis") << "(see above)"
                                         << "(see above)";
    // An empty message stays empty and does not become a lone full stop.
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
    // guarded returns a callable, which the trailing parentheses run at once; the exception has to
    // end inside it, or it would leave the test function.
    auto fail = [](const char *why) { Application::guarded([why] { throw std::runtime_error(why); })(); };
    fail("Output buffer too small for block");
    fail("Output buffer too small for block");
    fail("ie_NOpen - device not open");
    QCOMPARE(errorTexts(), (QStringList{"Output buffer too small for block.", "ie_NOpen - device not open."}));
    Probes::closeErrorBoxes();
    QVERIFY(errorTexts().isEmpty());
    // A text is held back only while a box shows it, so after the closing the same failure must
    // show again.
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
    // If the destroyed box still counted as showing its text, this second failure would bring up
    // nothing.
    fail();
    QCOMPARE(errorTexts(), QStringList{"Input/output error."});
    Probes::closeErrorBoxes();
}

// The style's error icon, and for every box the same picture of it: one drawn anew for each box stays in
// Qt 6.8's pixmap cache after the box.
void TestApplication::everyBoxShowsTheOneErrorIcon()
{
    auto fail = [](const char *why) { Application::guarded([why] { throw std::runtime_error(why); })(); };
    // The pictures of the boxes shown, which are closed before anything is compared: a box left open
    // would stand in the next test's way.
    auto pictures = [] {
        // Pixmaps sharing the same data have equal cache keys, while a picture drawn anew gets a
        // key of its own.
        QList<qint64> keys;
        bool icons = true;
        for (const QMessageBox *box : Probes::errorBoxes()) {
            keys << box->iconPixmap().cacheKey();
            icons = icons && Probes::showsErrorIcon(box);
        }
        // The keys and icon checks are gathered first, since the boxes cannot be asked once they
        // are closed.
        Probes::closeErrorBoxes();
        return std::pair(keys, icons);
    };
    // The two texts must differ, or the second failure would add no box and there would be nothing
    // to compare.
    fail("Input/output error");
    fail("ie_NOpen - device not open");
    const auto [two, iconsOfTwo] = pictures();
    // Both earlier boxes are gone by now, so an equal key shows that the picture outlives them.
    fail("Input/output error");
    const auto [one, iconOfOne] = pictures();
    QVERIFY(iconsOfTwo && iconOfOne);
    // These size checks stop the test before the indexing below could run out of range; they also
    // rule out an empty list, for which the icon check would hold trivially.
    QCOMPARE(two.size(), 2);
    QCOMPARE(one.size(), 1);
    QCOMPARE(two[1], two[0]);
    QCOMPARE(one[0], two[0]);
}

void TestApplication::aBoxIsClosedAndReplacedForTheFailureItShows()
{
    using Probes::errorTexts;
    // Each call makes a new exception object, and exception pointers compare by object, so two
    // failures of the same text stay distinct.
    auto failure = [](const char *why) { return std::make_exception_ptr(std::runtime_error(why)); };
    const QStringList held{"ie_Open - device already open."};
    const QStringList lost{"Input/output error."};
    // A handler's failure, then the port's with the same text: the one box shows the handler's, and
    // the port's end leaves it open.
    const std::exception_ptr handler = failure("ie_Open - device already open");
    const std::exception_ptr port = failure("ie_Open - device already open");
    Application::HandleException(handler);
    Application::HandleException(port);
    QCOMPARE(errorTexts(), held);
    // The box belongs to handler, so replacing or closing by port must change nothing although the
    // texts match.
    Application::ReplaceErrorBox(port, failure("Input/output error"));
    QCOMPARE(errorTexts(), held);
    Application::CloseErrorBox(port);
    QCOMPARE(errorTexts(), held);
    // Replaced, the box shows the new failure, of the same text or not, and that one's end closes it.
    const std::exception_ptr again = failure("ie_Open - device already open");
    Application::ReplaceErrorBox(handler, again);
    QCOMPARE(errorTexts(), held);
    const std::exception_ptr now = failure("Input/output error");
    // The text was the same after the previous replacement, so only this step shows that the box
    // had passed to again: it is found by that failure and takes the new text.
    Application::ReplaceErrorBox(again, now);
    QCOMPARE(errorTexts(), lost);
    // Both failures have been replaced, so their ends must leave the box to now.
    Application::CloseErrorBox(handler);
    Application::CloseErrorBox(again);
    QCOMPARE(errorTexts(), lost);
    Application::CloseErrorBox(now);
    QVERIFY(errorTexts().isEmpty());
    Probes::closeErrorBoxes();
}

void TestApplication::theEndingSignalsAreGivenBackAsTheyWere()
{
#ifdef _WIN32
    QSKIP("a Windows program without a console gets no such signals");
#else
    // A handler of someone else's, with flags and a mask of its own.
    struct sigaction own {};
    own.sa_handler = [](int) {};
    own.sa_flags = SA_NODEFER;
    sigemptyset(&own.sa_mask);
    sigaddset(&own.sa_mask, SIGUSR1);
    struct sigaction original {};
    // Installed before closeOnRequest, so this is the handler it finds and must give back;
    // original keeps the process's own for the end.
    QCOMPARE(::sigaction(SIGHUP, &own, &original), 0);
    struct sigaction during {};
    struct sigaction after {};
    {
        // The window's end at the closing brace is what gives the signal back, so the handler is
        // read once inside the block and once after it. The later read also puts the original
        // back, ahead of the checks, which may leave the function early.
        QWidget window;
        Shutdown::closeOnRequest(window);
        ::sigaction(SIGHUP, nullptr, &during);
    }
    ::sigaction(SIGHUP, &original, &after);
    QVERIFY(during.sa_handler != own.sa_handler);
    QVERIFY(after.sa_handler == own.sa_handler);
    // Only this bit is compared, as the system may report further flags of its own.
    QCOMPARE(after.sa_flags & SA_NODEFER, SA_NODEFER);
    QVERIFY(sigismember(&after.sa_mask, SIGUSR1));
#endif
}

void TestApplication::aWindowThatCannotBeBuiltShowsTheBoxAndExitsZero_data()
{
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<QString>("text");
    QTest::newRow("a std::exception") << false << "Form description damaged.";
    QTest::newRow("anything else") << true << "unknown failure.";
}

void TestApplication::aWindowThatCannotBeBuiltShowsTheBoxAndExitsZero()
{
    QFETCH(bool, foreign);
    QFETCH(QString, text);
    QProcess start;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child asks only whether the variable is set, not for its value, so it is added for the
    // foreign row alone.
    if (foreign)
        environment.insert(QStringLiteral("FAILED_START_FOREIGN"), QStringLiteral("1"));
    start.setProcessEnvironment(environment);
    // Qt's own options are ignored like the rest of the command line: under the offscreen platform of
    // the environment, "-platform xcb" would otherwise fail for want of a display.
    start.start(QStringLiteral(FAILED_START_PATH), {QStringLiteral("-platform"), QStringLiteral("xcb")});
    // False if the child cannot be started or outlasts the deadline; it dismisses its box by
    // itself after 100 ms.
    QVERIFY(start.waitForFinished(Deadlines::scaled(20000)));
    QCOMPARE(start.exitStatus(), QProcess::NormalExit);
    // The child exits with 3 when it finds no box, so zero also means that one was up.
    QCOMPARE(start.exitCode(), 0);
    // Title, text, icon and number of buttons, as in failedstart|Form description
    // damaged.|critical|1; trimming drops the line end.
    QCOMPARE(QString::fromUtf8(start.readAllStandardOutput()).trimmed(), "failedstart|" + text + "|critical|1");
}

QTEST_MAIN(TestApplication)
#include "tst_application.moc"
