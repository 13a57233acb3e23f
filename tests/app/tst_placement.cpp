/*
 * Checks the window's opening position twice: a table drives Placement::fitInto with plain
 * rectangles, then a real TForm1 is measured against the primary screen. Both start from the
 * position 481,186, so a change to it must be made in each.
 */
#include "Placement.h"
#include "Unit1.h"

#include <QScreen>
#include <QtTest>

// Where the window opens; run on a 1280x800 screen scaled by 2, as 640x400 of the window's pixels.
class TestPlacement : public QObject {
    Q_OBJECT
private slots:
    void fitInto_data();
    void fitInto();
    void windowOnAScaledScreen();
};

void TestPlacement::fitInto_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QPoint>("placed");
    const QPoint designed(481, 186);
    QTest::newRow("fits") << QRect(0, 0, 1280, 800) << designed;
    // The area is 865x400, so a window flush with the right and bottom edges stays put.
    QTest::newRow("fits exactly") << QRect(0, 0, 481 + 384, 186 + 214) << designed;
    QTest::newRow("too narrow") << QRect(0, 0, 640, 800) << QPoint(640 - 384, 186);
    QTest::newRow("too low") << QRect(0, 0, 1280, 350) << QPoint(481, 350 - 214);
    QTest::newRow("both") << QRect(0, 0, 640, 300) << QPoint(256, 86);
    // Aligning right and bottom would give -84,-14; the area's top left corner wins, keeping the
    // window's own top left visible.
    QTest::newRow("smaller than the window") << QRect(0, 0, 300, 200) << QPoint(0, 0);
    QTest::newRow("second screen, left of the position") << QRect(1280, 0, 1024, 768) << QPoint(1280, 186);
    QTest::newRow("below a panel") << QRect(0, 200, 1280, 600) << QPoint(481, 200);
}

void TestPlacement::fitInto()
{
    QFETCH(QRect, area);
    QFETCH(QPoint, placed);
    QCOMPARE(Placement::fitInto(area, {481, 186}, {384, 214}), placed);
}

void TestPlacement::windowOnAScaledScreen()
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The expected position below uses 640, so any other screen setup has to fail here first.
    QCOMPARE(area.size(), QSize(640, 400));
    TForm1 form; // never shown: port 1 is not opened
    const QRect window = form.frameGeometry();
    QVERIFY2(
        area.contains(window),
        qPrintable(
            QStringLiteral("%1,%2 %3x%4").arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));
    QCOMPARE(window.topLeft(), QPoint(640 - form.width(), 186)); // moved left just enough; the height fits
}

QTEST_MAIN(TestPlacement)
#include "tst_placement.moc"
