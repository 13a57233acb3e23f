#include "Deadlines.h"
#include "KeyDetails.h"
#include "KeyHistory.h"
#include "PanelKeys.h"
#include "PortOneTestMain.h"
#include "Probes.h"
#include "Unit1.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include <sys/mount.h>

using namespace Probes;

// What a technician does to enrol a key, on the real window with the real serial component: the panels'
// context menus, the copy, the key's details and the history. Port 1 is a pseudo-terminal the test
// drives as the lock.
class TestKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void copyFromThePanelMenu_data();
    void copyFromThePanelMenu();
    void menuByKeyboard_data();
    void menuByKeyboard();
    void ctrlCCopiesTheKeyShownLast();
    void detailsFollowTheLineKey();
    void detailsOfAPolledKey();
    void historyListsKeysAndOut();
    void historySavesCsv();
    void historyFileThatCannotBeWritten_data();
    void historyFileThatCannotBeWritten();
    void csvFields_data();
    void csvFields();
    void floodLeavesThePanelsAsTheyWere();

private:
    TForm1 &showForm();
    static QLabel *panel(TForm1 &f, int n) { return f.findChild<QLabel *>(n == 1 ? "Panel1" : "Panel2"); }
    static PanelKeys &keys(TForm1 &f) { return *f.findChild<PanelKeys *>(); }
    static QAction *item(QMenu *menu, const char *text);
    void lineShown(TForm1 &f, const QByteArray &line, const QString &shown);
    // Answers the next request for the panel (1 Orvelo, 2 Dallas) with the key, and waits for the panel.
    void answerFor(TForm1 &f, int n, const QByteArray &key, const QString &shown);
    // What the platform makes of a right click (Qt Test's clicks make none; tests/app/keys.sh clicks on
    // a real display).
    static void rightClick(QWidget *w)
    {
        QContextMenuEvent event(QContextMenuEvent::Mouse, {20, 20}, w->mapToGlobal(QPoint(20, 20)));
        QApplication::sendEvent(w, &event);
    }
    static QMenu *popup() { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }
    static QString clipboard() { return QGuiApplication::clipboard()->text(); }

    std::unique_ptr<LockLine> lock_;
    std::unique_ptr<TForm1> form_;
};

void TestKeys::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestKeys::cleanup()
{
    if (QMenu *menu = popup())
        menu->close();
    form_.reset();
    closeErrorBoxes();
    lock_.reset();
    QGuiApplication::clipboard()->clear();
}

TForm1 &TestKeys::showForm()
{
    if (!lock_)
        lock_ = std::make_unique<LockLine>();
    form_ = std::make_unique<TForm1>();
    form_->show();
    // The window's shortcuts act in the active window only.
    if (!QTest::qWaitForWindowActive(form_.get()))
        qWarning("the window did not become active");
    return *form_;
}

QAction *TestKeys::item(QMenu *menu, const char *text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == QString::fromUtf8(text))
            return a;
    }
    return nullptr;
}

void TestKeys::lineShown(TForm1 &f, const QByteArray &line, const QString &shown)
{
    lock_->write(line + "\n");
    TRY_COMPARE(panel(f, 2)->text(), shown);
}

void TestKeys::answerFor(TForm1 &f, int n, const QByteArray &key, const QString &shown)
{
    QVERIFY(lock_->awaitRequest(n == 1 ? '9' : '1', 2000));
    lock_->write(answer(QByteArray::fromHex(key)));
    TRY_COMPARE(panel(f, n)->text(), shown);
}

void TestKeys::copyFromThePanelMenu_data()
{
    QTest::addColumn<QByteArray>("sent"); // lines, each ended by a line feed; empty: nothing
    QTest::addColumn<QString>("copied");  // empty: the item is disabled
    QTest::newRow("key") << QByteArray("021CB801000000A2\n") << "021CB801000000A2";
    QTest::newRow("key in lower case") << QByteArray("021cb801000000a2\n") << "021CB801000000A2";
    QTest::newRow("nothing yet") << QByteArray() << "";
    QTest::newRow("OUT is no key") << QByteArray("021CB801000000A2\nOUT\n") << "";
    QTest::newRow("17 digits are no key") << QByteArray("021CB801000000A29\n") << "";
}

// A right click on the Dallas panel opens its menu; the copy item copies what the panel shows, and is
// disabled while the panel shows no key.
void TestKeys::copyFromThePanelMenu()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, copied);
    TForm1 &f = showForm();
    if (!sent.isEmpty()) {
        const QByteArray last = sent.chopped(1).split('\n').last();
        lock_->write(sent);
        TRY_COMPARE(panel(f, 2)->text(), last == "OUT" ? QStringLiteral("OUT") : last.left(16).toUpper() + "OUT");
    }
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    rightClick(panel(f, 2));
    TRY_VERIFY(popup() != nullptr);
    QMenu *menu = popup();
    QCOMPARE(menu, keys(f).menuOf(1));
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << a->text();
    QCOMPARE(texts, (QStringList{"Schlüsselnummer kopieren", "Schlüssel-Details …", "", "Verlauf …"}));
    QAction *copy = item(menu, PanelKeys::copyText);
    QCOMPARE(copy->isEnabled(), !copied.isEmpty());
    QCOMPARE(copy->shortcut(), QKeySequence(QKeySequence::Copy));
    if (copied.isEmpty()) {
        menu->close();
        QTest::keyClick(&f, Qt::Key_C, Qt::ControlModifier); // the window's Ctrl+C copies nothing either
        QCOMPARE(clipboard(), QStringLiteral("before"));
        return;
    }
    menu->setActiveAction(copy);
    QTest::keyClick(menu, Qt::Key_Return);
    TRY_VERIFY(popup() == nullptr);
    QCOMPARE(clipboard(), copied);
}

void TestKeys::menuByKeyboard_data()
{
    QTest::addColumn<bool>("shiftF10"); // otherwise the Menu key, which the platform makes an event of
    QTest::newRow("Shift+F10") << true;
    QTest::newRow("Menu key") << false;
}

// The keyboard opens the menu of the panel that showed the last key: the panels take no focus.
void TestKeys::menuByKeyboard()
{
    QFETCH(bool, shiftF10);
    TForm1 &f = showForm();
    const auto press = [&f, shiftF10] {
        if (shiftF10) {
            QTest::keyClick(&f, Qt::Key_F10, Qt::ShiftModifier);
        } else {
            QWidget *focus = f.focusWidget() ? f.focusWidget() : &f;
            QContextMenuEvent event(QContextMenuEvent::Keyboard, {}, focus->mapToGlobal(QPoint()));
            QApplication::sendEvent(focus, &event);
        }
    };
    press();
    TRY_VERIFY(popup() != nullptr);
    QCOMPARE(popup(), keys(f).menuOf(1)); // no key yet: the Dallas panel, line mode's
    popup()->close();
    TRY_VERIFY(popup() == nullptr);
    // The offscreen platform leaves the closed menu the active window; a real one gives it back.
    f.activateWindow();
    TRY_COMPARE(QApplication::activeWindow(), &f);

    form_->findChild<QAction *>("MitPolling1")->trigger();
    answerFor(f, 1, "00000A1B2CFF", QStringLiteral("169553151"));
    press();
    TRY_VERIFY(popup() != nullptr);
    QCOMPARE(popup(), keys(f).menuOf(0));
    QVERIFY(item(popup(), PanelKeys::copyText)->isEnabled());
    QTest::keyClick(popup(), Qt::Key_Escape);
    TRY_VERIFY(popup() == nullptr);
}

// Ctrl+C copies the key shown last, whichever panel showed it, as it is shown.
void TestKeys::ctrlCCopiesTheKeyShownLast()
{
    TForm1 &f = showForm();
    form_->findChild<QAction *>("MitPolling1")->trigger();
    answerFor(f, 1, "00000A1B2CFF", QStringLiteral("169553151"));
    answerFor(f, 2, "000000000102", QStringLiteral("258"));
    QTest::keyClick(&f, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard(), QStringLiteral("258"));
    form_->findChild<QAction *>("HEX1")->trigger();
    answerFor(f, 1, "0000000000FF", QStringLiteral("00 00 00 00 00 FF"));
    QTest::keyClick(&f, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard(), QStringLiteral("00 00 00 00 00 FF"));
    // Blanked by the switch of mode: nothing to copy.
    form_->findChild<QAction *>("OhnePolling1")->trigger();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keyClick(&f, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard(), QStringLiteral("before"));
}

// The details of the Dallas panel's last key, opened from its menu, follow the panel.
void TestKeys::detailsFollowTheLineKey()
{
    TForm1 &f = showForm();
    rightClick(panel(f, 2));
    TRY_VERIFY(popup() != nullptr);
    item(popup(), PanelKeys::detailsText)->trigger();
    auto *details = f.findChild<KeyDetails *>("KeyDetailsDallas");
    QVERIFY(details);
    TRY_VERIFY(details->isVisible());
    QCOMPARE(details->windowTitle(), QStringLiteral("Schlüssel-Details – Dallas"));
    QCOMPARE(details->rows(), QStringList{"Schlüsselnummer: keine Schlüsselnummer"});
    QVERIFY(!details->copyButton(0));

    lineShown(f, "A200000001B81C02", QStringLiteral("A200000001B81C02OUT"));
    TRY_COMPARE(details->rows().size(), 8);
    QCOMPARE(details->rows().mid(4), (QStringList{"Reihenfolge: umgekehrt (Prüfbyte zuerst)", "Familiencode: 02",
                                                  "Seriennummer: 00000001B81C", "Seriennummer dezimal: 112668"}));
    QVERIFY(details->readAt().startsWith(QDate::currentDate().toString(QStringLiteral("'Gelesen 'dd.MM.yyyy"))));
    QVERIFY(details->readAt().endsWith(QStringLiteral("(ohne Polling)")));
    QVERIFY(!details->copyButton(2)); // a verdict, no form
    // What a screen reader is given, through Qt's accessibility layer (AT-SPI, UI Automation).
    const auto name = [](QObject *o) { return QAccessible::queryAccessibleInterface(o)->text(QAccessible::Name); };
    QCOMPARE(name(details->copyButton(6)), QStringLiteral("Seriennummer kopieren"));
    QCOMPARE(name(details->findChildren<QLineEdit *>().at(6)), QStringLiteral("Seriennummer"));
    QCOMPARE(name(keys(f).menuOf(1)), QStringLiteral("Schlüssel: Dallas Stift Nummer"));
    QTest::mouseClick(details->copyButton(6), Qt::LeftButton);
    QCOMPARE(clipboard(), QStringLiteral("00000001B81C"));

    // "OUT" leaves the last key; a damaged key replaces it with none.
    lineShown(f, "OUT", QStringLiteral("OUT"));
    QCOMPARE(details->rows().size(), 8);
    lineShown(f, "021CB801000001A2", QStringLiteral("021CB801000001A2OUT"));
    TRY_COMPARE(details->rows().last(),
                QStringLiteral("Reihenfolge: keine stimmt: ein schlechter Kontakt, oder kein 1-Wire-Schlüssel"));
    QCOMPARE(details->rows().size(), 5);
    lineShown(f, "021CB801000000A299", QStringLiteral("021CB801000000A2OUT"));
    TRY_COMPARE(details->rows(), QStringList{"Schlüsselnummer: keine Schlüsselnummer"});
}

void TestKeys::detailsOfAPolledKey()
{
    TForm1 &f = showForm();
    form_->findChild<QAction *>("MitPolling1")->trigger();
    answerFor(f, 1, "00000A1B2CFF", QStringLiteral("169553151"));
    QTest::keyClick(&f, Qt::Key_D, Qt::ControlModifier); // the last key's panel
    auto *details = f.findChild<KeyDetails *>("KeyDetailsOrvelo");
    QVERIFY(details);
    TRY_VERIFY(details->isVisible());
    QCOMPARE(details->rows(), (QStringList{"Hexadezimal: 00 00 0A 1B 2C FF", "Dezimal: 169553151"}));
    QVERIFY(details->readAt().endsWith(QStringLiteral("(mit Polling)")));
    QTest::mouseClick(details->copyButton(0), Qt::LeftButton);
    QCOMPARE(clipboard(), QStringLiteral("00 00 0A 1B 2C FF"));
    QTest::keyClick(details, Qt::Key_Escape);
    QVERIFY(!details->isVisible());
}

void TestKeys::historyListsKeysAndOut()
{
    TForm1 &f = showForm();
    lineShown(f, "021CB801000000A2", QStringLiteral("021CB801000000A2OUT"));
    lineShown(f, "021CB801000000A2", QStringLiteral("021CB801000000A2OUT")); // the same again: no event
    lineShown(f, "OUT", QStringLiteral("OUT"));
    form_->findChild<QAction *>("MitPolling1")->trigger();
    answerFor(f, 1, "00000A1B2CFF", QStringLiteral("169553151"));

    QTest::keyClick(&f, Qt::Key_H, Qt::ControlModifier);
    auto *window = f.findChild<KeyHistoryWindow *>();
    QVERIFY(window);
    TRY_VERIFY(window->isVisible());
    const QAbstractItemModel &list = *window->list()->model();
    QCOMPARE(list.rowCount(), 3);
    const auto cell = [&list](int row, int column) { return list.index(row, column).data().toString(); };
    // Newest first: local time with milliseconds and offset, panel, mode, what was shown, time in.
    const QRegularExpression time(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d\\d:\\d\\d$"));
    for (int row = 0; row < 3; ++row)
        QVERIFY2(time.match(cell(row, 0)).hasMatch(), qPrintable(cell(row, 0)));
    QCOMPARE((QStringList{cell(0, 1), cell(0, 2), cell(0, 3), cell(0, 4)}),
             (QStringList{"Orvelo", "mit Polling", "169553151", ""}));
    QCOMPARE((QStringList{cell(1, 1), cell(1, 2), cell(1, 3)}), (QStringList{"Dallas", "ohne Polling", "OUT"}));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+,\\d{3}$")).match(cell(1, 4)).hasMatch(), qPrintable(cell(1, 4)));
    QCOMPARE((QStringList{cell(2, 1), cell(2, 3), cell(2, 4)}), (QStringList{"Dallas", "021CB801000000A2OUT", ""}));
    QCOMPARE(window->summary(), QStringLiteral("3 Ereignisse dieses Laufs, neueste zuerst"));

    QTest::mouseClick(window->findChild<QPushButton *>("clear"), Qt::LeftButton);
    QCOMPARE(list.rowCount(), 0);
    QCOMPARE(window->summary(), QStringLiteral("0 Ereignisse dieses Laufs, neueste zuerst"));
}

// "Speichern …" asks for a file without holding up the window and writes the list as CSV.
void TestKeys::historySavesCsv()
{
    TForm1 &f = showForm();
    lineShown(f, "021CB801000000A2", QStringLiteral("021CB801000000A2OUT"));
    lineShown(f, "OUT", QStringLiteral("OUT"));
    KeyHistoryWindow *window = keys(f).openHistory();
    const QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("verlauf.csv"));
    QTest::mouseClick(window->findChild<QPushButton *>("save"), Qt::LeftButton);
    auto *dialog = window->findChild<QFileDialog *>("saveDialog");
    QVERIFY(dialog);
    TRY_VERIFY(dialog->isVisible());
    lineShown(f, "0123456789ABCDEF", QStringLiteral("0123456789ABCDEFOUT")); // the window goes on
    auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(name);
    name->clear();
    QTest::keyClicks(name, path);
    QTest::keyClick(name, Qt::Key_Return);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 5); // header, three events, nothing after the last CRLF
    QCOMPARE(lines[0], QByteArray("Zeit,Anzeige,Betrieb,Angezeigt,Steckdauer (s)\r"));
    const QRegularExpression event(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d,Dallas,ohne Polling,(.*),(.*)\r$"));
    QStringList shown;
    for (int i = 1; i <= 3; ++i) {
        const auto match = event.match(QString::fromUtf8(lines[i]));
        QVERIFY2(match.hasMatch(), lines[i].constData());
        shown << match.captured(1);
        QCOMPARE(QRegularExpression(QStringLiteral("^\\d+\\.\\d{3}$")).match(match.captured(2)).hasMatch(), i == 2);
    }
    QCOMPARE(shown, (QStringList{"0123456789ABCDEFOUT", "OUT", "021CB801000000A2OUT"}));
    QCOMPARE(lines[4], QByteArray());
    QVERIFY(errorBoxes().isEmpty());
}

void TestKeys::historyFileThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("place"); // in the scratch folder
    QTest::addColumn<QString>("mount"); // a file system mounted on the scratch folder first, if any
    QTest::addColumn<QString>("reason");
    QTest::newRow("a folder") << "."
                              << ""
                              << "directory";
    QTest::newRow("no such folder") << "missing/verlauf.csv"
                                    << ""
                                    << "No such file or directory";
    QTest::newRow("read-only") << "verlauf.csv"
                               << "ro"
                               << "Read-only file system";
    QTest::newRow("no space") << "verlauf.csv"
                              << "size=4k"
                              << "No space left on device";
}

// A box names the file and the system's reason; the list stays.
void TestKeys::historyFileThatCannotBeWritten()
{
    QFETCH(QString, place);
    QFETCH(QString, mount);
    QFETCH(QString, reason);
    TForm1 &f = showForm();
    for (int i = 0; i < 200; ++i)
        lineShown(f, i % 2 != 0 ? QByteArray("OUT") : QByteArray::number(0x1000000000000000 + i, 16).toUpper(),
                  i % 2 != 0 ? QStringLiteral("OUT") : QString::number(0x1000000000000000 + i, 16).toUpper() + "OUT");
    const QTemporaryDir scratch;
    // The tests run in a private mount namespace (PortOne.h): the file system goes with it.
    if (!mount.isEmpty())
        QVERIFY2(::mount("tmpfs", qPrintable(scratch.path()), "tmpfs", mount == "ro" ? MS_RDONLY : 0,
                         mount == "ro" ? nullptr : qPrintable(mount)) == 0,
                 std::strerror(errno));
    const QString path = QDir::cleanPath(scratch.filePath(place));
    KeyHistoryWindow *window = keys(f).openHistory();
    QTest::mouseClick(window->findChild<QPushButton *>("save"), Qt::LeftButton);
    auto *dialog = window->findChild<QFileDialog *>("saveDialog");
    QVERIFY(dialog);
    emit dialog->fileSelected(path); // as the dialog reports the user's choice; it would refuse some itself
    TRY_COMPARE(errorTexts().size(), 1);
    const QString text = errorTexts().first();
    QVERIFY2(text.startsWith(QStringLiteral("Der Verlauf konnte nicht in „%1“ gespeichert werden: ").arg(path)),
             qPrintable(text));
    QVERIFY2(text.contains(reason), qPrintable(text));
    QCOMPARE(window->list()->model()->rowCount(), 200);
    if (!mount.isEmpty())
        QCOMPARE(::umount(qPrintable(scratch.path())), 0);
}

void TestKeys::csvFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "0123456789ABCDEFOUT"
                           << "0123456789ABCDEFOUT";
    QTest::newRow("blank inside") << "00 00 0A 1B 2C FF"
                                  << "00 00 0A 1B 2C FF";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("comma") << "a,b"
                           << "\"a,b\"";
    QTest::newRow("quote") << "a\"b"
                           << "\"a\"\"b\"";
    QTest::newRow("line feed") << "a\nb"
                               << "\"a\nb\"";
    QTest::newRow("carriage return") << "a\rb"
                                     << "\"a\rb\"";
    QTest::newRow("all of them") << "\",\n\""
                                 << "\"\"\",\n\"\"\"";
    QTest::newRow("umlaut") << "Schlüssel"
                            << "Schlüssel";
}

void TestKeys::csvFields()
{
    QFETCH(QString, field);
    QFETCH(QString, written);
    QCOMPARE(csvField(field), written);
}

// 10,000 key events in a flood: the panel shows what it would have shown, the port's line rules go on,
// the history keeps the last 1,000 and says how many it dropped.
void TestKeys::floodLeavesThePanelsAsTheyWere()
{
    TForm1 &f = showForm();
    KeyHistoryWindow *window = keys(f).openHistory(); // open, so its list follows the flood too
    const KeyHistory &history = keys(f).history();
    const long before = residentKiB();
    constexpr int events = 10000;
    constexpr int perWrite = 100; // well inside the component's input queue
    for (int at = 0; at < events; at += perWrite) {
        QByteArray chunk;
        for (int i = at; i < at + perWrite; i += 2)
            chunk += QByteArray::number(0x2000000000000000 + i, 16).toUpper() + "\nOUT\n";
        lock_->write(chunk);
        TRY_COMPARE(qint64(history.rowCount()) + history.dropped(), qint64(at + perWrite));
    }
    qInfo("resident memory: %ld KiB before the flood, %ld KiB after it", before, residentKiB());
    QCOMPARE(panel(f, 2)->text(), QStringLiteral("OUT"));
    QCOMPARE(panel(f, 1)->text(), QString());
    QCOMPARE(history.rowCount(), 1000);
    QCOMPARE(history.dropped(), qint64(9000));
    QCOMPARE(window->summary(), QStringLiteral("1000 Ereignisse dieses Laufs, neueste zuerst; 9000 ältere verworfen "
                                               "(es bleiben die letzten 1000)"));
    QCOMPARE(history.events().front().shown, QStringLiteral("OUT"));
    QCOMPARE(history.events()[1].shown, QString::number(0x2000000000000000 + events - 2, 16).toUpper() + "OUT");
    QCOMPARE(history.events().back().shown, QString::number(0x2000000000000000 + 9000, 16).toUpper() + "OUT");
    // Lines after the flood are read as before it.
    lineShown(f, "021CB801000000A2", QStringLiteral("021CB801000000A2OUT"));
    QCOMPARE(keys(f).keyOf(1), QStringLiteral("021CB801000000A2"));
    QVERIFY(errorBoxes().isEmpty());
}

PORT_ONE_TEST_MAIN(TestKeys)
#include "tst_keys.moc"
