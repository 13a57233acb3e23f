/*
 * Checks how characters from the serial line are gathered into a line and what the panel shows
 * when it ends. takeChar stores characters in the RxBuf and RxLen of a FormFields, and endLine
 * judges what was gathered, returns a text or nothing, and sets RxLen back to 0. That state lives
 * on between lines, so several tests send more than one line through the same FormFields. A line
 * is judged only in line mode and only for the handle held in LineTrigger.
 */
#include "LineReader.h"

#include <QtTest>

// Lets Qt Test carry the optional in a table column. It has to stand outside any namespace and
// before the first addColumn or QFETCH of the type.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The number itself does not matter, only that lineMode stores the one that lineShows passes by
// default; Trigger + 1 then serves as a foreign handle.
constexpr std::uint16_t Trigger = 7;

// Feeds one line as the component would and returns what the Dallas panel is given, if anything.
std::optional<QString> lineShows(FormFields &f, const QByteArray &line, std::uint16_t handle = Trigger)
{
    for (const char c : line)
        LineReader::takeChar(f, static_cast<std::uint8_t>(c));
    // An empty result means that the panel keeps what it shows, which is not the same as showing
    // an empty text.
    const auto shown = LineReader::endLine(f, handle);
    return shown ? std::optional<QString>(QString::fromLatin1(*shown)) : std::nullopt;
}

FormFields lineMode()
{
    FormFields f;
    f.LineTrigger = Trigger;
    return f;
}

} // namespace

class TestLineReader : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void leftoversOfEarlierLinesTakeNoPart();
    void otherTriggersAndPolledModeOnlyEndTheLine();
    void aLineNeverWritesPastTheBuffer();
};

void TestLineReader::lines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<std::optional<QString>>("shown");
    const std::optional<QString> unchanged;
    const QString key = QStringLiteral("0123456789ABCDEFOUT");

    // Up to nine characters, blanks and carriage returns not counted, a line needs only to begin
    // with OUT in capitals. What follows is dropped, so OUTPUT shows OUT.
    QTest::newRow("OUT") << QByteArray("OUT") << std::optional<QString>("OUT");
    QTest::newRow("OUT with carriage return") << QByteArray("OUT\r") << std::optional<QString>("OUT");
    QTest::newRow("O U T with blanks") << QByteArray(" O U\tT ") << std::optional<QString>("OUT");
    QTest::newRow("OUTPUT") << QByteArray("OUTPUT") << std::optional<QString>("OUT");
    // The nine characters include OUT itself, which makes this the longest line still read as a
    // short one.
    QTest::newRow("nine characters after OUT") << QByteArray("OUT123456") << std::optional<QString>("OUT");
    QTest::newRow("out") << QByteArray("out") << unchanged;
    QTest::newRow("OU") << QByteArray("OU") << unchanged;
    QTest::newRow("XOUT") << QByteArray("XOUT") << unchanged;
    QTest::newRow("empty line") << QByteArray("") << unchanged;
    // One character more makes ten, and the line is judged as a key: O is no hex digit and there
    // are fewer than sixteen characters, so nothing is shown.
    QTest::newRow("OUT beyond nine is a long line") << QByteArray("OUT1234567") << unchanged;

    // A long line shows its first sixteen characters in upper case with OUT added by the reader,
    // provided that all sixteen are hex digits.
    QTest::newRow("key") << QByteArray("0123456789ABCDEF") << std::optional<QString>(key);
    QTest::newRow("key with CR") << QByteArray("0123456789ABCDEF\r") << std::optional<QString>(key);
    QTest::newRow("key in pairs with blanks") << QByteArray("01 23 45 67 89 AB CD EF") << std::optional<QString>(key);
    QTest::newRow("key with more behind") << QByteArray("0123456789ABCDEF99") << std::optional<QString>(key);
    QTest::newRow("lower-case key") << QByteArray("0123456789abcdef") << std::optional<QString>(key);
    QTest::newRow("key of zeros") << QByteArray("0000000000000000") << std::optional<QString>("0000000000000000OUT");
    QTest::newRow("key of Fs") << QByteArray("FFFFFFFFFFFFFFFF") << std::optional<QString>("FFFFFFFFFFFFFFFFOUT");
    QTest::newRow("key followed by OUT") << QByteArray("0123456789ABCDEFOUT") << std::optional<QString>(key);
    QTest::newRow("29 characters") << QByteArray("0123456789ABCDEF0123456789ABC") << std::optional<QString>(key);
    QTest::newRow("far too long") << QByteArray(200, 'A') << std::optional<QString>("AAAAAAAAAAAAAAAAOUT");

    // A damaged or short key line must not show as a key number.
    QTest::newRow("G in a key") << QByteArray("0G23456789ABCDEF") << unchanged;
    QTest::newRow("non-digit at 16th place") << QByteArray("0123456789ABCDEX") << unchanged;
    // C6 without its top bit is 46, the letter F. A reader that kept only seven bits would
    // therefore take this line for a whole key.
    QTest::newRow("bytes above 127") << QByteArray("0123456789ABCDE\xC6") << unchanged;
    QTest::newRow("ten characters") << QByteArray("0123456789") << unchanged;
    QTest::newRow("fifteen characters") << QByteArray("0123456789ABCDE") << unchanged;
    QTest::newRow("damage behind the 16th is ignored")
        << QByteArray("0123456789ABCDEF-#") << std::optional<QString>(key);
}

void TestLineReader::lines()
{
    QFETCH(QByteArray, line);
    QFETCH(std::optional<QString>, shown);
    FormFields f = lineMode();
    QCOMPARE(lineShows(f, line), shown);
    // This must hold for refused lines too, or their characters would run into the next line.
    QCOMPARE(f.RxLen, std::uint8_t{0});
    // The next line starts afresh, whatever this one was.
    QCOMPARE(lineShows(f, "OUT"), std::optional<QString>("OUT"));
}

void TestLineReader::leftoversOfEarlierLinesTakeNoPart()
{
    FormFields f = lineMode();
    QCOMPARE(lineShows(f, "0123456789ABCDEF"), std::optional<QString>("0123456789ABCDEFOUT"));
    // These twelve digits equal the start of the line before. If the length were not heeded, the
    // old CDEF in places 13 to 16 could complete them to the same key.
    QCOMPARE(lineShows(f, "0123456789AB"), std::nullopt);
    QCOMPARE(lineShows(f, "OUXXXXXXXX"), std::nullopt);
    QCOMPARE(lineShows(f, "OU"), std::nullopt);
}

void TestLineReader::otherTriggersAndPolledModeOnlyEndTheLine()
{
    FormFields f = lineMode();
    // A foreign handle shows nothing, yet the line is used up; the same goes for polled mode
    // below.
    QCOMPARE(lineShows(f, "OUT", Trigger + 1), std::nullopt);
    QCOMPARE(f.RxLen, std::uint8_t{0});
    f.Polling = FlagOn;
    QCOMPARE(lineShows(f, "OUT"), std::nullopt);
    QCOMPARE(f.RxLen, std::uint8_t{0});
}

void TestLineReader::aLineNeverWritesPastTheBuffer()
{
    FormFields f = lineMode();
    // No endLine comes in between, so takeChar alone has to stop at the limit.
    for (int i = 0; i < 1000; ++i)
        LineReader::takeChar(f, '7');
    QCOMPARE(f.RxLen, LineReader::MaxLineLength);
    // Index 29 still has its initial zero; a 7 stored there would show that the limit was overrun.
    QCOMPARE(f.RxBuf[29], std::uint8_t{0});
}

QTEST_APPLESS_MAIN(TestLineReader)
#include "tst_linereader.moc"
