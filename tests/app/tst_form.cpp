/*
 * Checks a window's layout, menu and starting values on a form that is never shown, and its
 * behaviour on one that showForm() shows while a LockLine plays the lock. Bytes written to lock_
 * reach the window through the port's OnTriggerAvail, and the tests read the outcome from the
 * panels, the form's fields and the error boxes. Because that takes turns of the event loop, they
 * wait with TRY_COMPARE for what arrives and use QCOMPARE for what must already hold. The line and
 * the window live in lock_ and form_, which cleanup() takes down after each test.
 */
#include "Deadlines.h"
#include "PortOneTestMain.h"
#include "Probes.h"
#include "Unit1.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using namespace Probes;

// The real window with the real serial component; port 1 is a pseudo-terminal the test drives.
class TestForm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void structureAndCaptions();
    void menuOrder();
    void fieldsAndComponentsAtStart();
    void showOpensPortOneInLineMode();
    void showRunsOnlyTheFirstTime();
    void linesShowInTheDallasPanel_data();
    void linesShowInTheDallasPanel();
    void aLineSplitAtEveryByteIsShown();
    void linesEndedByACarriageReturnAloneAreLoggedOnce();
    void panelTextsAskForNoLayout();
    void modeSwitching();
    void choosingTheModeThatIsOnIsNoError();
    void radixChoiceChangesNothingOnScreen();
    void beendenClosesThePortAndTheWindow_data();
    void beendenClosesThePortAndTheWindow();
    void missingDeviceShowsTheErrorBox();
    void deviceHeldByAnotherProgram();
    void deviceThatGoesAwayIsReportedOnce();

private:
    TForm1 &showForm();
    // Gives a live reference, not a snapshot, so a waiting macro sees the field change while the
    // event loop runs, as the wait for RxLen in aLineSplitAtEveryByteIsShown() needs.
    static FormFields &fields(TForm1 &f) { return f; }
    static TApdComPort &port(TForm1 &f) { return *f.ApdComPort1; }
    static QTimer &timer(TForm1 &f) { return *f.Timer1; }
    static QLabel *panel(TForm1 &f, int n) { return n == 1 ? f.Panel1 : f.Panel2; }
    static QAction *action(TForm1 &f, const char *name) { return f.findChild<QAction *>(name); }
    // Adds the Count of every OnTriggerAvail to offered, on the way to the window's own handler.
    static void countOffered(TForm1 &f, int &offered)
    {
        // The init capture copies the handler in place before the assignment replaces it, so the
        // window still receives each count. Call this once the window's own handler is set, or
        // there is nothing to pass on to.
        port(f).OnTriggerAvail = [&offered, handler = port(f).OnTriggerAvail](TApdComPort &cp, std::uint16_t count) {
            offered += count;
            handler(cp, count);
        };
    }

    // Declared before form_, so that even without cleanup() the window would be destroyed first
    // and the line after it.
    std::unique_ptr<LockLine> lock_;
    std::unique_ptr<TForm1> form_;
};

void TestForm::initTestCase()
{
    // A skip in initTestCase() makes Qt Test pass over all the test functions of the class, so
    // none of them has to ask again whether port 1 can be had.
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestForm::cleanup()
{
    // The window goes first, while its line still exists: a line that vanishes under an open port
    // is itself an error the window reports, as deviceThatGoesAwayIsReportedOnce() shows. Boxes
    // left over are closed next, so that the following test starts with none.
    form_.reset();
    closeErrorBoxes();
    lock_.reset();
}

TForm1 &TestForm::showForm()
{
    // A test that needs the line before the window, to hide or occupy the port, makes lock_
    // itself, and that one is kept. The reference returned is good until cleanup() resets form_.
    if (!lock_)
        lock_ = std::make_unique<LockLine>();
    form_ = std::make_unique<TForm1>();
    form_->show();
    return *form_;
}

void TestForm::structureAndCaptions()
{
    // Built but not shown: showing is what opens the port, so this needs no line.
    TForm1 f;
    QCOMPARE(f.windowTitle(), QStringLiteral("Orvelo Kellnerschloss V1.0b"));
    QCOMPARE(f.geometry().topLeft(), QPoint(481, 186));
    QCOMPARE(f.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(f.font().pointSize(), 8);

    // One row for each control: the geometry is x, y, width and height within the parent, so
    // Panel1 at 8, 24 is measured from the corner of GroupBox1. The text is compared with the
    // title, label or caption, depending on the widget's class.
    struct Control {
        const char *name;
        const char *parent;
        QRect geometry;
        QString text;
    };
    const Control controls[] = {
        {"GroupBox1", "centralwidget", {16, 16, 233, 73}, "Orvelo Stift Nummer"},
        {"Panel1", "GroupBox1", {8, 24, 217, 41}, ""},
        {"GroupBox2", "centralwidget", {16, 104, 233, 73}, "Dallas Stift Nummer"},
        {"Panel2", "GroupBox2", {8, 24, 217, 41}, ""},
        {"Button1", "centralwidget", {264, 128, 97, 41}, "Beenden"},
    };
    QList<QWidget *> order;
    for (const Control &c : controls) {
        auto *w = f.findChild<QWidget *>(c.name);
        QVERIFY2(w, c.name);
        QCOMPARE(w->parentWidget()->objectName(), QLatin1String(c.parent));
        QCOMPARE(w->geometry(), c.geometry);
        QCOMPARE(w->font().family(), QStringLiteral("MS Sans Serif"));
        // 19 pixels * 72 / 96 gives 14.25, which is 14 in whole points.
        QCOMPARE(w->font().pointSize(), 14); // 19 pixels at 96 dots per inch
        if (auto *box = qobject_cast<QGroupBox *>(w))
            QCOMPARE(box->title(), c.text);
        if (auto *label = qobject_cast<QLabel *>(w)) {
            QCOMPARE(label->text(), c.text);
            QCOMPARE(label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
            QCOMPARE(label->frameShape(), QFrame::NoFrame);
        }
        if (auto *button = qobject_cast<QPushButton *>(w)) {
            QCOMPARE(button->text(), c.text);
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
        // Just the direct children of the central widget are collected, in table order: GroupBox1,
        // GroupBox2 and Button1. The parents were compared above, so order has the three entries
        // that are indexed below.
        if (w->parentWidget()->objectName() == QLatin1String("centralwidget"))
            order << w;
    }
    // Tab order: the frames, then the button, as the controls were laid out.
    const QObjectList children = f.centralWidget()->children();
    // The position among the parent's children stands for the tab order here, since Qt by default
    // chains widgets for focus in the order they are created.
    QCOMPARE(children.indexOf(order[0]) < children.indexOf(order[1]), true);
    QCOMPARE(children.indexOf(order[1]) < children.indexOf(order[2]), true);
}

void TestForm::menuOrder()
{
    TForm1 f;
    auto *bar = f.findChild<QMenuBar *>("MainMenu1");
    QVERIFY(bar);
    QCOMPARE(f.menuBar(), bar);
    // Each menu becomes one string, name=caption[item,item], so a single comparison covers names,
    // captions, nesting and order, and a failure prints the whole menu.
    QStringList layout;
    for (QAction *menu : bar->actions()) {
        QStringList items;
        for (QAction *item : menu->menu()->actions()) {
            items << item->objectName() + "=" + item->text();
            QVERIFY(item->shortcut().isEmpty());
            QVERIFY(!item->isCheckable());
            QVERIFY(item->isEnabled() && item->isVisible());
        }
        layout << menu->menu()->objectName() + "=" + menu->text() + "[" + items.join(',') + "]";
    }
    QCOMPARE(layout, (QStringList{"Prog1=Programm[Beenden1=Beenden]",
                                  "Eigenschaften1=Eigenschaften[HEX1=HEX,DEZ1=DEZ,MitPolling1=Mit Polling,"
                                  "OhnePolling1=Ohne Polling]"}));
}

void TestForm::fieldsAndComponentsAtStart()
{
    TForm1 f;
    const FormFields &x = fields(f);
    // PollChar holds the character '1', not the number 1.
    QCOMPARE(x.PollChar, std::uint8_t{'1'});
    QCOMPARE(x.HexMode, std::uint8_t{0});
    QCOMPARE(x.Polling, std::uint8_t{0});
    QCOMPARE(x.RxBuf, (std::array<std::uint8_t, 30>{}));
    QCOMPARE(x.RxLen, std::uint8_t{0});
    QCOMPARE(x.LineTrigger, std::uint32_t{0});
    QCOMPARE(port(f).Baud(), 9600);
    QCOMPARE(port(f).OutSize(), std::uint16_t{100});
    QVERIFY(!port(f).AutoOpen());
    QVERIFY(!port(f).PromptForPort());
    // The port stays closed until the window is shown; with AutoOpen off, nothing but the window's
    // own start opens it.
    QVERIFY(!port(f).Open());
    QCOMPARE(timer(f).interval(), 100);
    QCOMPARE(timer(f).timerType(), Qt::PreciseTimer);
    QVERIFY(!timer(f).isActive());
}

void TestForm::showOpensPortOneInLineMode()
{
    TForm1 &f = showForm();
    QVERIFY(port(f).Open());
    QCOMPARE(port(f).ComNumber(), std::uint16_t{1});
    QVERIFY(fields(f).LineTrigger != 0);
    QCOMPARE(fields(f).Polling, std::uint8_t{0});
    QVERIFY(!timer(f).isActive());
    // The panels start out empty; the single blank that a change of mode puts there is a different
    // text, and the tests tell the two apart.
    QCOMPARE(panel(f, 1)->text(), QString());
    QCOMPARE(panel(f, 2)->text(), QString());
    QVERIFY(errorBoxes().isEmpty());
}

void TestForm::showRunsOnlyTheFirstTime()
{
    TForm1 &f = showForm();
    // Polled mode serves as the marker: the first show leaves the window in line mode, so FlagOn
    // after hiding and showing again means that the start did not run a second time.
    action(f, "MitPolling1")->trigger();
    f.hide();
    f.show();
    QCOMPARE(fields(f).Polling, FlagOn);
    QVERIFY(errorBoxes().isEmpty());
}

void TestForm::linesShowInTheDallasPanel_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("shown");
    // A key is shown with OUT appended, while the line OUT replaces the whole text. A line that is
    // neither leaves the panel as it was.
    QTest::newRow("key") << QByteArray("0123456789ABCDEF\r\n") << "0123456789ABCDEFOUT";
    QTest::newRow("OUT") << QByteArray("OUT\r\n") << "OUT";
    QTest::newRow("key then OUT") << QByteArray("0123456789ABCDEF\nOUT\n") << "OUT";
    // The length is given because the constructor would otherwise stop at the first NUL: O, NUL,
    // U, NUL, T and the line feed make 6 bytes.
    QTest::newRow("NUL is dropped like a blank") << QByteArray("O\0U\0T\n", 6) << "OUT";
    // With 0xFF in front the second line is no longer OUT, so the key from the first line stays.
    // If the byte were dropped like a NUL, the panel would end as OUT.
    QTest::newRow("0xFF is a character of the line")
        << QByteArray("0123456789ABCDEF\n\xFFOUT\n") << "0123456789ABCDEFOUT";
    // The damaged line still has 16 characters, but X is no hex digit, so the right length alone
    // does not make a key.
    QTest::newRow("damaged key leaves the panel") << QByteArray("OUT\n0123X56789ABCDEF\n") << "OUT";
}

void TestForm::linesShowInTheDallasPanel()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, shown);
    TForm1 &f = showForm();
    int offered = 0;
    countOffered(f, offered);
    lock_->write(sent);
    // This can succeed before all the bytes are in, for instance at the first line of two. The
    // wait for the count, 18 bytes for the row "key", makes the comparison after it final.
    TRY_COMPARE(panel(f, 2)->text(), shown);
    TRY_COMPARE(offered, sent.size()); // nothing after it changes the panel
    QCOMPARE(panel(f, 2)->text(), shown);
    QCOMPARE(panel(f, 1)->text(), QString());
}

void TestForm::linesEndedByACarriageReturnAloneAreLoggedOnce()
{
    // Made before the window, so that it is there for everything the port does in this test.
    const Probes::PortLog log;
    TForm1 &f = showForm();
    int offered = 0;
    countOffered(f, offered);
    // A line with CR LF, an empty CR line, then lines of CR alone: those are the lock's setting.
    const QByteArray sent("OUT\r\n\r\r0123456789ABCDEF\r0123456789ABCDEF\rOUT\r0123456789ABCDEF\r");
    lock_->write(sent);
    TRY_COMPARE(offered, sent.size());
    // Only the first OUT is ended by a line feed. If a carriage return ended a line too, the last
    // key would stand in the panel.
    QCOMPARE(panel(f, 2)->text(), QStringLiteral("OUT")); // the lines are not shown, as before
    // The list has exactly one entry although four texts here end in a carriage return alone: the
    // warning comes once, not for each line.
    QCOMPARE(Probes::PortLog::lines().filter(QStringLiteral("carriage return")),
             QStringList{"warning port 1: the lock ends its lines with a carriage return alone; only a line feed "
                         "ends a line, so they are not shown"});
}

void TestForm::aLineSplitAtEveryByteIsShown()
{
    TForm1 &f = showForm();
    const QByteArray line("01 23 45 67 89 AB CD EF\r\n");
    // The line has 25 bytes, so the cuts run from 1 to 24 and neither part is ever empty. The last
    // cut falls between the carriage return and the line feed.
    for (qsizetype cut = 1; cut < line.size(); ++cut) {
        // Puts the panel back to OUT on each round; otherwise the key left from the round before
        // would satisfy the final comparison at once.
        lock_->write("OUT\n");
        TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));
        const QByteArray part = line.left(cut);
        lock_->write(part);
        // The first part arrives by itself: the reader holds its visible characters.
        const auto visible = std::count_if(part.begin(), part.end(), [](char c) { return c > ' '; });
        // Waiting for RxLen keeps the two writes from being read as one. Blanks and the carriage
        // return are not held: for a cut of 4 the part is "01 2" and RxLen becomes 3, and for a
        // cut of 24 it is 16.
        TRY_COMPARE(qsizetype{fields(f).RxLen}, qsizetype{visible});
        QCOMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));
        lock_->write(line.mid(cut));
        TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    }
}

namespace {

// Counts the layout requests that reach the watched widgets.
class LayoutRequests : public QObject {
public:
    // Qt takes an event filter off by itself when the filter object is destroyed, so the watched
    // widgets need no undoing.
    explicit LayoutRequests(const QList<QWidget *> &watched)
    {
        for (QWidget *w : watched)
            w->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::LayoutRequest)
            ++count;
        // False lets the event go on to its widget: the filter counts and does not change what is
        // laid out.
        return false;
    }
};

} // namespace

// A key shown is one text set per line: it must not also make the panel's group box lay out anew.
void TestForm::panelTextsAskForNoLayout()
{
    TForm1 &f = showForm();
    // The group boxes are watched, not the labels, because a label whose size hint changes makes
    // Qt post the LayoutRequest to its parent. Watching begins after the show, so requests
    // delivered during it do not count.
    const LayoutRequests requests({panel(f, 1)->parentWidget(), panel(f, 2)->parentWidget()});
    lock_->write("0123456789ABCDEF\n");
    TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    action(f, "MitPolling1")->trigger(); // blanks both panels
    QCOMPARE(panel(f, 1)->text(), QStringLiteral(" "));
    // Layout requests are posted, not sent. Those still queued are delivered here, or a count of 0
    // could merely mean that they had not arrived yet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCOMPARE(requests.count, 0);
}

void TestForm::modeSwitching()
{
    TForm1 &f = showForm();
    // Kept to show that line mode gets a new trigger on the way back: polled mode leaves
    // LineTrigger at 0, and the later handle must be neither 0 nor this one.
    const std::uint32_t first = fields(f).LineTrigger;
    lock_->write("OUT\n");
    TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));

    action(f, "MitPolling1")->trigger();
    QCOMPARE(fields(f).Polling, FlagOn);
    QVERIFY(timer(f).isActive());
    QCOMPARE(panel(f, 1)->text(), QStringLiteral(" "));
    QCOMPARE(panel(f, 2)->text(), QStringLiteral(" "));

    action(f, "OhnePolling1")->trigger();
    QCOMPARE(fields(f).Polling, FlagOff);
    QVERIFY(!timer(f).isActive());
    // Going back to line mode does not restore the earlier OUT; the blanks stay until the next
    // line comes in.
    QCOMPARE(panel(f, 1)->text(), QStringLiteral(" "));
    QCOMPARE(panel(f, 2)->text(), QStringLiteral(" "));
    QVERIFY(fields(f).LineTrigger != 0);
    QVERIFY(fields(f).LineTrigger != first);
    lock_->write("0123456789ABCDEF\n");
    TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    QVERIFY(errorBoxes().isEmpty());
}

void TestForm::choosingTheModeThatIsOnIsNoError()
{
    TForm1 &f = showForm();
    // The window is in line mode from the start, so both of these are repeats. The line sent
    // afterwards shows that the trigger left in place still works.
    action(f, "OhnePolling1")->trigger();
    action(f, "OhnePolling1")->trigger();
    const std::uint32_t trigger = fields(f).LineTrigger;
    QVERIFY(trigger != 0);
    lock_->write("OUT\n");
    TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));

    action(f, "MitPolling1")->trigger();
    // The second choice finds LineTrigger already 0 and must neither raise an error box nor stop
    // the timer.
    action(f, "MitPolling1")->trigger();
    QVERIFY(timer(f).isActive());
    QCOMPARE(fields(f).LineTrigger, std::uint32_t{0});
    QCOMPARE(panel(f, 2)->text(), QStringLiteral(" "));
    QVERIFY2(errorBoxes().isEmpty(), qPrintable(errorTexts().join('|')));
}

void TestForm::radixChoiceChangesNothingOnScreen()
{
    TForm1 &f = showForm();
    lock_->write("OUT\n");
    TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));
    action(f, "HEX1")->trigger();
    QCOMPARE(fields(f).HexMode, FlagOn);
    // Choosing HEX again keeps it on: the item sets the mode and does not toggle it.
    action(f, "HEX1")->trigger();
    QCOMPARE(fields(f).HexMode, FlagOn);
    QCOMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));
    lock_->write("0123456789ABCDEF\n");
    TRY_COMPARE(panel(f, 2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    action(f, "DEZ1")->trigger();
    QCOMPARE(fields(f).HexMode, FlagOff);
    // The key stays as it was sent under either radix, and a text already shown is not written
    // anew.
    QCOMPARE(panel(f, 2)->text(), QStringLiteral("0123456789ABCDEFOUT"));
    QCOMPARE(panel(f, 1)->text(), QString());
}

void TestForm::beendenClosesThePortAndTheWindow_data()
{
    QTest::addColumn<bool>("button");
    QTest::newRow("button") << true;
    QTest::newRow("menu") << false;
}

void TestForm::beendenClosesThePortAndTheWindow()
{
    QFETCH(bool, button);
    TForm1 &f = showForm();
    QVERIFY(port(f).Open());
    if (button)
        QTest::mouseClick(f.findChild<QPushButton *>("Button1"), Qt::LeftButton);
    else
        action(f, "Beenden1")->trigger();
    // Compared without waiting: the port must be closed by the time the click or the menu action
    // returns.
    QVERIFY(!port(f).Open());
    QVERIFY(!f.isVisible());
    QVERIFY(errorBoxes().isEmpty());
    // The port is free again for the next program.
    TApdComPort other;
    // form_ still exists at this point, so the port can only have been freed by closing it, not by
    // destroying the window.
    other.setComNumber(1);
    other.setOpen(true);
    QVERIFY(other.Open());
}

void TestForm::missingDeviceShowsTheErrorBox()
{
    // The line is made first, or showForm() would make it while port 1 is hidden. The inner scope
    // then limits the hiding to the opening of the window.
    lock_ = std::make_unique<LockLine>();
    {
        const NoPortOne hidden;
        showForm();
    }
    TForm1 &f = *form_;
    TRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(), QStringLiteral("ie_BadId - Specified comport doesn't exist."));
    QCOMPARE(box->windowTitle(), QStringLiteral("tst_form"));
    QVERIFY(Probes::showsErrorIcon(box));
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->standardButtons(), QMessageBox::Ok);
    // The box stays in front of the window without blocking it.
    QCOMPARE(box->parentWidget(), &f);
    // A modal box would block the window; this one must leave Beenden usable, which the end of the
    // test tries out after the box is closed.
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QVERIFY(f.isVisible());
    QVERIFY(!port(f).Open());
    QCOMPARE(fields(f).LineTrigger, std::uint32_t{0});
    closeErrorBoxes();
    action(f, "Beenden1")->trigger();
    QVERIFY(!f.isVisible());
    QVERIFY(errorBoxes().isEmpty());
}

void TestForm::deviceHeldByAnotherProgram()
{
    lock_ = std::make_unique<LockLine>();
    // Takes the port before the window tries to, so the open fails on a device that exists, with a
    // different text from that for a missing one.
    const PortHolder other;
    TForm1 &f = showForm();
    TRY_COMPARE(errorTexts(), QStringList{"ie_Open - device already open."});
    QVERIFY(!port(f).Open());
}

void TestForm::deviceThatGoesAwayIsReportedOnce()
{
#ifdef _WIN32
    QSKIP("COM1 does not go away while the rig's line lives: closing COM2 leaves it working");
#else
    // Polled mode, half an answer in: one box for the lost device, none for the ticks that follow, and
    // both panels blank.
    TForm1 &f = showForm();
    int offered = 0;
    countOffered(f, offered);
    action(f, "MitPolling1")->trigger();
    QVERIFY(lock_->awaitRequest('9', 2000));
    lock_->write(answer(QByteArray::fromHex("00000A1B2CFF")).left(5));
    // All 5 bytes must have been offered before the line is pulled, or the loss could come before
    // the half answer and the test would miss the case it is for.
    TRY_COMPARE(offered, 5);
    lock_->unplug();
    const QStringList reported{"Input/output error."};
    TRY_COMPARE(errorTexts(), reported);
    QVERIFY(!port(f).Open());
    // The timer keeps running with the port closed. Three more ticks at 100 ms give it the chance
    // to report the loss again, and the list must still hold the one text.
    QSignalSpy ticks(&timer(f), &QTimer::timeout);
    TRY_VERIFY(ticks.count() >= 3);
    QCOMPARE(errorTexts(), reported);
    QCOMPARE(panel(f, 1)->text(), QStringLiteral(" "));
    QCOMPARE(panel(f, 2)->text(), QStringLiteral(" "));
    // Leaving must also work when the port has already been closed by the fault.
    action(f, "Beenden1")->trigger();
    QVERIFY(!f.isVisible());
#endif
}

PORT_ONE_TEST_MAIN(TestForm)
#include "tst_form.moc"
