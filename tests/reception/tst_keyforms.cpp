/*
 * Checks how a key becomes the text to copy and the rows of its details. One test pins the CRC-8
 * on bare bytes, one sends collected lines through KeyForms::fromLine, and one sends a polled
 * six-byte key through fromAnswer. Both kinds of Reading then go through the same two calls,
 * copyText and rows, whose output is compared as text. The _data slots fill tables, and Qt Test
 * runs the slot of the matching name once per row, so a new case normally needs only a new row.
 */
#include "KeyForms.h"

#include <QtTest>

#include <array>

namespace {

// A row as "label: text", with " [kopierbar]" behind the forms that have a copy button.
QStringList shown(const std::vector<KeyForms::Row> &rows)
{
    QStringList list;
    // fromStdString decodes UTF-8, as QString does for the literals in the tables, so labels with
    // umlauts compare equal.
    for (const KeyForms::Row &row : rows)
        list << QString::fromStdString(row.label + ": " + row.text + (row.copyable ? " [kopierbar]" : ""));
    return list;
}

// Builds the panel text that fromLine is given beside the raw line: 021cb801000000a2 becomes
// 021CB801000000A2OUT. For a line shorter than sixteen characters left() returns all of it, so the
// short rows need no special case.
QString panelText(const QByteArray &line)
{
    return line.left(16).toUpper() + "OUT";
}

} // namespace

// The forms of a key, checked against the 1-Wire maker's worked ROM code and its CRC catalogue value.
class TestKeyForms : public QObject {
    Q_OBJECT
private slots:
    void crc8_data();
    void crc8();
    void lineKeys_data();
    void lineKeys();
    void polledKeys_data();
    void polledKeys();
};

void TestKeyForms::crc8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("crc");
    QTest::newRow("nothing") << QByteArray() << 0x00;
    QTest::newRow("catalogue check of 123456789") << QByteArray("123456789") << 0xA1;
    QTest::newRow("worked ROM code, first seven") << QByteArray::fromHex("021CB801000000") << 0xA2;
    // Running the CRC over the data and then over its own CRC byte leaves 0, so a whole code can
    // be checked without splitting off its last byte.
    QTest::newRow("worked ROM code with its CRC") << QByteArray::fromHex("021CB801000000A2") << 0x00;
    // Only the last of the seven bytes differs, 01 for 00, yet the CRC goes from A2 to FC. The
    // same FC comes back as the computed value in the flipped line of lineKeys_data.
    QTest::newRow("one bit flipped") << QByteArray::fromHex("021CB801000001") << 0xFC;
}

void TestKeyForms::crc8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, crc);
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    // QCOMPARE wants the same type on both sides, so the eight-bit result is widened to the int of
    // the column.
    QCOMPARE(int{KeyForms::crc8({data, static_cast<std::size_t>(bytes.size())})}, crc);
}

void TestKeyForms::lineKeys_data()
{
    QTest::addColumn<QByteArray>("line"); // as collected: no blanks
    // Empty marks a line that is no key; lineKeys derives the expected isKey() from it.
    QTest::addColumn<QString>("copied");
    QTest::addColumn<QStringList>("rows");
    const QStringList noKey{"Schlüsselnummer: keine Schlüsselnummer"};

    // The bytes are family code 02, six serial bytes and check byte A2. The serial number arrives
    // low byte first and is shown high byte first: 1C B8 01 00 00 00 becomes 00000001B81C, which
    // is 65536 + 47132 = 112668. Read backwards, the check byte would be 02 while the CRC of the
    // other seven is E3, so just one order holds.
    const QStringList familyFirst{
        "Wie gesendet: 021CB801000000A2 [kopierbar]",
        "Bytes umgekehrt: A200000001B81C02 [kopierbar]",
        "CRC-8 wie gesendet: stimmt (A2)",
        "CRC-8 umgekehrt: stimmt nicht (Prüfbyte 02, berechnet E3)",
        "Reihenfolge: wie gesendet (Familiencode zuerst)",
        "Familiencode: 02 [kopierbar]",
        "Seriennummer: 00000001B81C [kopierbar]",
        "Seriennummer dezimal: 112668 [kopierbar]",
    };
    QTest::newRow("worked ROM code, family byte first")
        << QByteArray("021CB801000000A2") << "021CB801000000A2" << familyFirst;
    QTest::newRow("lower-case digits are the same key")
        << QByteArray("021cb801000000a2") << "021CB801000000A2" << familyFirst;
    // The same key from the other end. The sent and reversed forms change places, but family code
    // and serial number stay as above, because they are taken from the order whose CRC holds. The
    // copied text follows the line as sent, not the order found.
    QTest::newRow("worked ROM code, CRC first") << QByteArray("A200000001B81C02") << "A200000001B81C02"
                                                << QStringList{
                                                       "Wie gesendet: A200000001B81C02 [kopierbar]",
                                                       "Bytes umgekehrt: 021CB801000000A2 [kopierbar]",
                                                       "CRC-8 wie gesendet: stimmt nicht (Prüfbyte 02, berechnet E3)",
                                                       "CRC-8 umgekehrt: stimmt (A2)",
                                                       "Reihenfolge: umgekehrt (Prüfbyte zuerst)",
                                                       "Familiencode: 02 [kopierbar]",
                                                       "Seriennummer: 00000001B81C [kopierbar]",
                                                       "Seriennummer dezimal: 112668 [kopierbar]",
                                                   };
    // With neither CRC right, nothing tells at which end the family code stands, so its row and
    // the serial rows are left out. The line still counts as a key and can be copied.
    QTest::newRow("one bit flipped: neither order holds")
        << QByteArray("021CB801000001A2") << "021CB801000001A2"
        << QStringList{
               "Wie gesendet: 021CB801000001A2 [kopierbar]",
               "Bytes umgekehrt: A201000001B81C02 [kopierbar]",
               "CRC-8 wie gesendet: stimmt nicht (Prüfbyte A2, berechnet FC)",
               "CRC-8 umgekehrt: stimmt nicht (Prüfbyte 02, berechnet D4)",
               "Reihenfolge: keine stimmt: ein schlechter Kontakt, oder kein 1-Wire-Schlüssel",
           };
    // F5 is the CRC of the first seven bytes and 7A that of the last seven taken backwards, so the
    // CRC cannot decide. Both readings are listed, each label naming its order: the serial bytes
    // 10 20 30 40 50 00 give 005040302010 as sent and 102030405000 reversed.
    QTest::newRow("both orders hold, two readings")
        << QByteArray("7A102030405000F5") << "7A102030405000F5"
        << QStringList{
               "Wie gesendet: 7A102030405000F5 [kopierbar]",
               "Bytes umgekehrt: F50050403020107A [kopierbar]",
               "CRC-8 wie gesendet: stimmt (F5)",
               "CRC-8 umgekehrt: stimmt (7A)",
               "Reihenfolge: beide stimmen",
               "Familiencode (wie gesendet): 7A [kopierbar]",
               "Seriennummer (wie gesendet): 005040302010 [kopierbar]",
               "Seriennummer dezimal (wie gesendet): 344674279440 [kopierbar]",
               "Familiencode (umgekehrt): F5 [kopierbar]",
               "Seriennummer (umgekehrt): 102030405000 [kopierbar]",
               "Seriennummer dezimal (umgekehrt): 17730434519040 [kopierbar]",
           };
    // Two orders hold here as well, but their readings are identical, so they are listed once and
    // without an order in the label.
    QTest::newRow("all zero reads the same both ways") << QByteArray("0000000000000000") << "0000000000000000"
                                                       << QStringList{
                                                              "Wie gesendet: 0000000000000000 [kopierbar]",
                                                              "Bytes umgekehrt: 0000000000000000 [kopierbar]",
                                                              "CRC-8 wie gesendet: stimmt (00)",
                                                              "CRC-8 umgekehrt: stimmt (00)",
                                                              "Reihenfolge: beide stimmen",
                                                              "Familiencode: 00 [kopierbar]",
                                                              "Seriennummer: 000000000000 [kopierbar]",
                                                              "Seriennummer dezimal: 0 [kopierbar]",
                                                          };
    QTest::newRow("OUT") << QByteArray("OUT") << "" << noKey;
    QTest::newRow("empty") << QByteArray("") << "" << noKey;
    QTest::newRow("15 digits") << QByteArray("021CB801000000A") << "" << noKey;
    // The panel text made from this line is a good key with OUT behind it, so the refusal has to
    // come from the length of the raw line.
    QTest::newRow("17 digits") << QByteArray("021CB801000000A29") << "" << noKey;
    QTest::newRow("29 digits") << QByteArray("021CB801000000A2021CB80100000") << "" << noKey;
    QTest::newRow("G is no digit") << QByteArray("021CB80100000GA2") << "" << noKey;
    // Where char is signed this byte is negative, so the test for a digit must cope with values
    // outside ASCII.
    QTest::newRow("0xFF is no digit") << QByteArray("021CB801000000A\xFF") << "" << noKey;
}

void TestKeyForms::lineKeys()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, copied);
    QFETCH(QStringList, rows);
    const KeyForms::Reading reading = KeyForms::fromLine(line.toStdString(), panelText(line).toStdString());
    QCOMPARE(reading.mode, KeyForms::Mode::Line);
    QCOMPARE(reading.isKey(), !copied.isEmpty());
    QCOMPARE(QString::fromStdString(KeyForms::copyText(reading)), copied);
    QCOMPARE(shown(KeyForms::rows(reading)), rows);
}

void TestKeyForms::polledKeys_data()
{
    QTest::addColumn<QString>("panel"); // as the panel shows it in the radix chosen
    QTest::newRow("DEZ") << "169553151";
    // Both texts stand for the same six bytes, high byte first: 10 * 16777216 + 27 * 65536 + 44 *
    // 256 + 255 = 169553151.
    QTest::newRow("HEX") << "00 00 0A 1B 2C FF";
}

void TestKeyForms::polledKeys()
{
    QFETCH(QString, panel);
    const std::array<std::uint8_t, 6> key{0x00, 0x00, 0x0A, 0x1B, 0x2C, 0xFF};
    const KeyForms::Reading reading = KeyForms::fromAnswer(key, panel.toStdString());
    QCOMPARE(reading.mode, KeyForms::Mode::Polled);
    QVERIFY(reading.isKey());
    // Copied as shown, whatever the radix; the details give both.
    QCOMPARE(QString::fromStdString(KeyForms::copyText(reading)), panel);
    QCOMPARE(shown(KeyForms::rows(reading)),
             (QStringList{"Hexadezimal: 00 00 0A 1B 2C FF [kopierbar]", "Dezimal: 169553151 [kopierbar]"}));
}

// Supplies a main() without an application object, since nothing here needs an event loop. The moc
// include has to follow because the Q_OBJECT class is defined in this source and not in a header.
QTEST_APPLESS_MAIN(TestKeyForms)
#include "tst_keyforms.moc"
