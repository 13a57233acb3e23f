/*
 * Checks the polled mode, in which the program asks the lock for a key and assembles a ten-byte
 * answer from whatever pieces arrive. PolledReader::nextRequest switches to the other request and
 * starts a new answer, and takeByte then collects bytes and returns a panel and a text once a
 * tenth byte completes an answer with a good check byte. Bytes pass through a real TriggerEngine,
 * so the tests cover the events as well as the reader. A request has to come before each answer,
 * because it drops leftovers and decides which panel is filled.
 */
#include "LockProtocol.h"
#include "PolledReader.h"
#include "Probes.h"
#include "TriggerEngine.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The lock's answer to a request, which it names in the covered byte.
QByteArray answer(const QByteArray &key, std::uint8_t request = LockProtocol::OrveloRequest)
{
    return Probes::answer(key, request);
}

// Works on its own copy, so the caller's good frame stays usable. XOR with a value other than 0 is
// sure to change the byte: FB becomes A1.
QByteArray badCheck(QByteArray frame)
{
    frame[LockProtocol::CheckByte] = static_cast<char>(frame.at(LockProtocol::CheckByte) ^ 0x5A);
    return frame;
}

// The reader fed as the window feeds it: each arrival reaches the serial component's event engine,
// which offers it in one OnTriggerAvail (polled mode holds no trigger), and the handler takes Count
// bytes for the reader, as RecData does.
struct Polled {
    FormFields f;
    TriggerEngine engine;
    QStringList panels; // what each accepted answer showed, as "<panel>:<text>"
    int events = 0;

    explicit Polled(std::uint8_t hexMode)
    {
        // nextRequest moves on from the last request, so starting at '1' makes the first one '9',
        // whose answer belongs to panel 1.
        f.PollChar = '1';
        f.Polling = FlagOn;
        f.HexMode = hexMode;
        // The handler keeps a pointer to this object, so a Polled must stay where it was built and
        // not be copied or moved. The second handler is empty because no trigger is set.
        engine.setHandlers([this](std::uint16_t count) { offered(count); }, [](std::uint16_t) {});
    }

    void request() { PolledReader::nextRequest(f); }

    void receive(const QByteArray &bytes)
    {
        engine.receive(std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size())));
        // receive hands the bytes to the engine and run delivers the event, so when this returns,
        // offered() has dealt with the piece.
        engine.run();
    }

private:
    void offered(std::uint16_t count)
    {
        ++events;
        // Takes just the number of bytes the event names. takeByte yields nothing until an answer
        // is complete, so most calls add no panel entry.
        for (std::uint16_t i = 0; i < count; ++i)
            if (const auto shown = PolledReader::takeByte(f, engine.getChar()))
                panels << QStringLiteral("%1:%2").arg(shown->panel == PolledReader::Panel::Orvelo ? "1" : "2",
                                                      QString::fromLatin1(shown->text));
    }
};

const QByteArray keyA = QByteArray::fromHex("00000A1B2CFF");

} // namespace

class TestPolledReader : public QObject {
    Q_OBJECT
private slots:
    void renderings_data();
    void renderings();
    void answers_data();
    void answers();
    void requestsAlternate();
    void answersAreFramedAsTheLockSendsThem();
    void everySplitOfAnAnswerIsAssembled();
};

void TestPolledReader::renderings_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("dec");
    QTest::newRow("example") << keyA << "00 00 0A 1B 2C FF"
                             << "169553151";
    // One more than a signed 32-bit number can hold; it would turn negative there.
    QTest::newRow("2^31") << QByteArray::fromHex("000080000000") << "00 00 80 00 00 00"
                          << "2147483648";
    // Needs more than 32 bits, so a value cut to that width would show 0.
    QTest::newRow("2^40") << QByteArray::fromHex("010000000000") << "01 00 00 00 00 00"
                          << "1099511627776";
    // All six bytes count: 2^48 - 1.
    QTest::newRow("largest") << QByteArray(6, '\xFF') << "FF FF FF FF FF FF"
                             << "281474976710655";
    QTest::newRow("zero") << QByteArray(6, '\0') << "00 00 00 00 00 00"
                          << "0";
}

void TestPolledReader::renderings()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, hex);
    QFETCH(QString, dec);
    // Hex mode is not tied to the one value FlagOn: 0x01 must give hexadecimal too. The list needs
    // pairs of one type, hence the explicit std::uint8_t.
    for (const auto &[mode, text] :
         {std::pair{FlagOn, hex}, std::pair{std::uint8_t{0x01}, hex}, std::pair{FlagOff, dec}}) {
        Polled p(mode);
        p.request();
        p.receive(answer(key));
        QCOMPARE(p.panels, QStringList{"1:" + text});
    }
}

void TestPolledReader::answers_data()
{
    QTest::addColumn<QList<QByteArray>>("script"); // "?" sends a request, anything else arrives
    QTest::addColumn<QStringList>("panels");
    const QByteArray a = answer(keyA);
    const QByteArray b = answer(QByteArray::fromHex("112233445566"), LockProtocol::DallasRequest);
    const QString showA = QStringLiteral("00 00 0A 1B 2C FF");
    const QString showB = QStringLiteral("11 22 33 44 55 66");

    QTest::newRow("orvelo then dallas") << QList<QByteArray>{"?", a, "?", b} << QStringList{"1:" + showA, "2:" + showB};
    QTest::newRow("bad check byte") << QList<QByteArray>{"?", badCheck(a)} << QStringList{};
    QTest::newRow("short answer") << QList<QByteArray>{"?", a.left(9)} << QStringList{};
    // The second request must drop the nine bytes. Otherwise the first byte of b would be taken as
    // the tenth of a, and b would be lost.
    QTest::newRow("short answer completed by the next")
        << QList<QByteArray>{"?", a.left(9), "?", b} << QStringList{"2:" + showB};
    // Twenty bytes arrive at once. The second answer is good in itself but has no request of its
    // own, so it is ignored.
    QTest::newRow("long answer: bytes after the tenth ignored")
        << QList<QByteArray>{"?", a + b} << QStringList{"1:" + showA};
    QTest::newRow("split in two") << QList<QByteArray>{"?", a.left(4), a.mid(4)} << QStringList{"1:" + showA};
    QTest::newRow("split in three") << QList<QByteArray>{"?", a.left(1), a.mid(1, 7), a.mid(8)}
                                    << QStringList{"1:" + showA};
    QTest::newRow("garbage before a request")
        << QList<QByteArray>{"?", "\x55\xAA\x01", "?", b} << QStringList{"2:" + showB};
    // The panel follows the latest request and not the request named in the answer: a names '9',
    // but '1' was sent last.
    QTest::newRow("answer after the next tick goes to the other panel")
        << QList<QByteArray>{"?", "?", a} << QStringList{"2:" + showA};
    // Two requests in a row bring the turn back to panel 1, where the key stands. The bad answer
    // adds no entry, so that text is left alone.
    QTest::newRow("bad answer leaves the last key")
        << QList<QByteArray>{"?", a, "?", "?", badCheck(a)} << QStringList{"1:" + showA};
    QTest::newRow("the lock's bytes") << QList<QByteArray>{"?", QByteArray::fromHex("0200000A1B2CFF39FB03")}
                                      << QStringList{"1:" + showA};
    // The XOR of zeros is 0 and matches the check byte. The opening 02 and closing 03 are not
    // required for an answer to be shown.
    QTest::newRow("all zero answer passes")
        << QList<QByteArray>{"?", QByteArray(10, '\0')} << QStringList{"1:00 00 00 00 00 00"};
}

void TestPolledReader::answers()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(QStringList, panels);
    Polled p(FlagOn);
    int arrivals = 0;
    for (const QByteArray &step : script) {
        if (step == "?") {
            p.request();
        } else {
            p.receive(step);
            ++arrivals;
        }
    }
    QCOMPARE(p.events, arrivals); // every piece came in an event of its own
    QCOMPARE(p.panels, panels);
    // Holds after long and broken answers too: the count never goes beyond one answer.
    QVERIFY(p.f.RxLen <= LockProtocol::AnswerLength);
}

void TestPolledReader::requestsAlternate()
{
    FormFields f;
    f.PollChar = '1';
    QByteArray sent;
    for (int i = 0; i < 5; ++i)
        sent += static_cast<char>(PolledReader::nextRequest(f));
    QCOMPARE(sent, QByteArray("91919"));
    // With no earlier request to switch from, the sequence starts at '1'.
    f.PollChar = 0;
    QCOMPARE(PolledReader::nextRequest(f), std::uint8_t{'1'});
}

// The answers the other tests send are the bytes a lock sends, written out here by hand.
void TestPolledReader::answersAreFramedAsTheLockSendsThem()
{
    // The frame is 02, six key bytes, the request, the check byte and 03. The check byte is the
    // XOR of key and request without the 02: 0A ^ 1B ^ 2C ^ FF ^ 39 = FB.
    QCOMPARE(answer(keyA).toHex(), QByteArray("0200000a1b2cff39fb03"));
    QCOMPARE(answer(QByteArray::fromHex("112233445566"), LockProtocol::DallasRequest).toHex(),
             QByteArray("02112233445566314603"));
    QCOMPARE(badCheck(answer(keyA)).toHex(), QByteArray("0200000a1b2cff39a103"));
}

void TestPolledReader::everySplitOfAnAnswerIsAssembled()
{
    const QByteArray a = answer(keyA);
    for (qsizetype first = 1; first < a.size(); ++first) {
        // second starts at first, which leaves the middle piece empty. Ten bytes give 9 splits in
        // two and 36 in three.
        for (qsizetype second = first; second < a.size(); ++second) {
            Polled p(FlagOff);
            p.request();
            p.receive(a.left(first));
            p.receive(a.mid(first, second - first));
            p.receive(a.mid(second));
            // An empty piece raises no event, so a split in two counts 2 although receive is
            // called three times.
            QCOMPARE(p.events, second == first ? 2 : 3);
            QCOMPARE(p.panels, QStringList{"1:169553151"});
        }
    }
}

QTEST_APPLESS_MAIN(TestPolledReader)
#include "tst_polledreader.moc"
