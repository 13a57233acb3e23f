#include "ApdExceptions.h"
#include "TriggerEngine.h"

#include <QtTest>

#include <vector>

// Drives the engine with a script and records the events it raises. Steps: "r:<bytes>" receives a
// batch, "t:<match>" adds a trigger, "i:<match>" adds one that ignores case, "x:<n>" removes the n-th
// trigger added. How much each OnTriggerAvail handler takes comes from `takes` ("*" is Count,
// a number that many bytes; after it "-n" removes trigger n from inside the handler, "<b" receives
// the bytes b and runs the engine from inside the handler, "+m" adds a trigger m).
// The log shows "A<count>:<bytes taken>" and "D<n>" for the n-th trigger; "$" stands for a line feed,
// "!" for "Buffer is empty".
class Script {
public:
    explicit Script(QStringList takes) : takes_(std::move(takes))
    {
        engine_.setHandlers([this](std::uint16_t count) { avail(count); },
                            [this](std::uint16_t handle) { log_ << QStringLiteral("D%1").arg(indexOf(handle)); });
    }

    QString play(const QStringList &steps)
    {
        for (const QString &step : steps) {
            const QString arg = step.mid(2);
            switch (step.at(0).toLatin1()) {
            case 'r':
                receive(arg);
                engine_.run();
                break;
            case 't':
            case 'i':
                handles_.push_back(engine_.addDataTrigger(bytesOf(arg).toStdString(), step.at(0) == 'i'));
                break;
            case 'x':
                engine_.removeTrigger(handles_.at(arg.toUInt() - 1));
                break;
            }
        }
        return log_.join(' ');
    }

private:
    static QByteArray bytesOf(QString s) { return s.replace('$', '\n').toLatin1(); }

    void receive(const QString &text)
    {
        const QByteArray bytes = bytesOf(text);
        engine_.receive(
            std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), static_cast<std::size_t>(bytes.size())));
    }

    int indexOf(std::uint16_t handle) const
    {
        return static_cast<int>(std::find(handles_.begin(), handles_.end(), handle) - handles_.begin()) + 1;
    }

    void avail(std::uint16_t count)
    {
        const QString rule = next_ < takes_.size() ? takes_.at(next_) : QStringLiteral("*");
        ++next_;
        static const QRegularExpression form(QStringLiteral("^(\\*|\\d+)(?:-(\\d+))?(?:<([^+]+))?(?:\\+(.+))?$"));
        const auto m = form.match(rule);
        const int take = m.captured(1) == QLatin1String("*") ? count : m.captured(1).toInt();
        QString entry = QStringLiteral("A%1:").arg(count);
        try {
            for (int i = 0; i < take; ++i) {
                const char c = static_cast<char>(engine_.getChar());
                entry += c == '\n' ? QLatin1Char('$') : QLatin1Char(c);
            }
        } catch (const EBufferIsEmpty &) {
            entry += QLatin1Char('!');
        }
        log_ << entry;
        if (!m.captured(2).isEmpty())
            engine_.removeTrigger(handles_.at(m.captured(2).toUInt() - 1));
        if (!m.captured(3).isEmpty()) {
            receive(m.captured(3));
            engine_.run(); // returns at once: the run that raised this event examines the bytes
        }
        if (!m.captured(4).isEmpty())
            handles_.push_back(engine_.addDataTrigger(bytesOf(m.captured(4)).toStdString(), false));
    }

    TriggerEngine engine_;
    QStringList takes_;
    qsizetype next_ = 0;
    std::vector<std::uint16_t> handles_;
    QStringList log_;
};

class TestTriggerEngine : public QObject {
    Q_OBJECT
private slots:
    void events_data();
    void events();
    void countIsBoundedByTheInputBuffer();
    void handlesAreDistinctAndNeverZeroOrOne();
    void triggerFailures();
};

void TestTriggerEngine::events_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("takes");
    QTest::addColumn<QString>("events");

    const QStringList all;
    // The four sequences of the line trigger, with handlers that take Count (rules 2 and 3).
    QTest::newRow("line together") << QStringList{"t:$", "r:KLM$"} << all << "A3:KLM D1 A1:$";
    QTest::newRow("two lines together") << QStringList{"t:$", "r:KL$MN$"} << all << "A2:KL D1 A3:$MN D1 A1:$";
    QTest::newRow("line in two arrivals") << QStringList{"t:$", "r:KL", "r:M$"} << all << "A2:KL A1:M D1 A1:$";
    QTest::newRow("lone line feed") << QStringList{"t:$", "r:$"} << all << "D1 A1:$";

    QTest::newRow("no trigger: one event per arrival")
        << QStringList{"r:0123", "r:456789"} << all << "A4:0123 A6:456789";
    QTest::newRow("no trigger: a line feed is a byte like any") << QStringList{"r:01$23"} << all << "A5:01$23";

    // Handlers that take fewer bytes stall the component until more arrive; the bytes are offered again
    // (rule 4).
    QTest::newRow("take none, then more bytes")
        << QStringList{"t:$", "r:KL", "r:M$"} << QStringList{"0"} << "A2: A3:KLM D1 A1:$";
    QTest::newRow("take none, then the line feed")
        << QStringList{"t:$", "r:KL", "r:$"} << QStringList{"0"} << "A2: D1 A3:KL$";
    QTest::newRow("take none before a line feed: data event waits")
        << QStringList{"t:$", "r:KL$", "r:M"} << QStringList{"0"} << "A2: D1 A4:KL$M";
    QTest::newRow("take one of three") << QStringList{"r:KLM", "r:N"} << QStringList{"1"} << "A3:K A3:LMN";
    QTest::newRow("no more bytes: stays stalled") << QStringList{"t:$", "r:KL$"} << QStringList{"1"} << "A2:K";

    // Handlers that take more than Count read on while bytes are unread, and stall it too (rule 4).
    QTest::newRow("take beyond Count") << QStringList{"t:$", "r:KL$MN", "r:P"} << QStringList{"3"}
                                       << "A2:KL$ D1 A3:MNP";
    QTest::newRow("take beyond the unread bytes") << QStringList{"r:KL"} << QStringList{"5"} << "A2:KL!";

    // Several triggers: the longest matched string is kept unread, the newest trigger reports first.
    QTest::newRow("two triggers on one byte") << QStringList{"t:$", "t:L$", "r:KL$"} << all << "A1:K D2 D1 A2:L$";
    QTest::newRow("two triggers, different bytes")
        << QStringList{"t:$", "t:#", "r:a#b$c"} << all << "A1:a D2 A2:#b D1 A2:$c";
    QTest::newRow("multi-byte trigger over two arrivals")
        << QStringList{"t:AB", "r:xA", "r:By"} << all << "A2:xA D1 A2:By";
    QTest::newRow("overlapping matches") << QStringList{"t:aa", "r:aaa"} << all << "D1 A1:a D1 A2:aa";
    QTest::newRow("ignore case") << QStringList{"i:ok", "r:xOK"} << all << "A1:x D1 A2:OK";
    QTest::newRow("case counts") << QStringList{"t:ok", "r:xOK"} << all << "A3:xOK";
    QTest::newRow("empty trigger never matches") << QStringList{"t:", "r:ab"} << all << "A2:ab";
    QTest::newRow("21-byte trigger") << QStringList{"t:abcdefghijklmnopqrstu", "r:-abcdefghijklmnopqrstu"} << all
                                     << "A1:- D1 A21:abcdefghijklmnopqrstu";

    // Triggers added and removed while bytes flow: only later examinations count (rules 1 and 5).
    QTest::newRow("trigger added mid-stream") << QStringList{"r:K$L", "t:$", "r:M$"} << all << "A3:K$L A1:M D1 A1:$";
    QTest::newRow("trigger removed between arrivals")
        << QStringList{"t:$", "r:K$", "x:1", "r:L$"} << all << "A1:K D1 A1:$ A2:L$";
    QTest::newRow("trigger removed by the handler drops its due event")
        << QStringList{"t:$", "r:KL$M"} << QStringList{"*-1"} << "A2:KL A2:$M";
    QTest::newRow("trigger added by a handler sees the bytes not yet examined")
        << QStringList{"t:$", "r:K$L$"} << QStringList{"*+L"} << "A1:K D1 A1:$ D2 A1:L D1 A1:$";
    // An OnTriggerAvail of rule 2 (TriggerEngine.h) whose data event was dropped: by rule 3 the line
    // feed is not offered again until examination moves on, and then together with the bytes behind it.
    QTest::newRow("trigger removed by the handler: the line feed waits for the next arrival")
        << QStringList{"t:$", "r:K$", "r:L"} << QStringList{"*-1"} << "A1:K A2:$L";
    // Bytes that arrive while a handler runs are examined once it has returned, not at the next arrival.
    QTest::newRow("bytes received by a handler after catching up")
        << QStringList{"t:$", "r:K"} << QStringList{"*<L$"} << "A1:K A1:L D1 A1:$";
    QTest::newRow("bytes received by a handler before a line feed")
        << QStringList{"t:$", "r:K$"} << QStringList{"*<M$"} << "A1:K D1 A2:$M D1 A1:$";
    // Bytes that complete no trigger are passed over in one go, also across the end of the buffer's ring.
    const QString most(8000, 'x'), rest(300, 'y');
    QTest::newRow("line feed past the end of the ring")
        << QStringList{"t:$", "r:" + most, "r:" + rest + "$"} << all << "A8000:" + most + " A300:" + rest + " D1 A1:$";
    QTest::newRow("multi-byte trigger across the end of the ring")
        << QStringList{"t:yz", "r:" + most, "r:" + QString(191, 'x') + "yz"} << all
        << "A8000:" + most + " A191:" + QString(191, 'x') + " D1 A2:yz";
    QTest::newRow("second line trigger matches too") << QStringList{"t:$", "t:$", "r:K$"} << all << "A1:K D2 D1 A1:$";
}

void TestTriggerEngine::events()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, takes);
    QFETCH(QString, events);
    Script script(takes);
    QCOMPARE(script.play(steps), events);
}

void TestTriggerEngine::countIsBoundedByTheInputBuffer()
{
    TriggerEngine engine;
    std::vector<std::uint16_t> counts;
    engine.setHandlers([&](std::uint16_t count) { counts.push_back(count); }, [](std::uint16_t) {});
    const std::vector<std::uint8_t> flood(20000, 'x');
    QCOMPARE(engine.room(), TriggerEngine::InputBufferSize);
    engine.receive(flood);
    QCOMPARE(engine.unread(), TriggerEngine::InputBufferSize);
    QCOMPARE(engine.room(), std::size_t{0});
    engine.run();
    QCOMPARE(counts, std::vector<std::uint16_t>{8192});
    // The handler took nothing: the bytes stay, and the full buffer takes no more.
    engine.receive(flood);
    QCOMPARE(engine.unread(), TriggerEngine::InputBufferSize);
}

void TestTriggerEngine::handlesAreDistinctAndNeverZeroOrOne()
{
    TriggerEngine engine;
    std::vector<std::uint16_t> handles;
    for (int i = 0; i < 70000; ++i) {
        const std::uint16_t h = engine.addDataTrigger("\n", false);
        QVERIFY(h > 1);
        if (i % 2 == 0)
            engine.removeTrigger(h);
        else
            handles.push_back(h);
        if (handles.size() == 100) {
            std::sort(handles.begin(), handles.end());
            QVERIFY(std::adjacent_find(handles.begin(), handles.end()) == handles.end());
            for (const std::uint16_t k : handles)
                engine.removeTrigger(k);
            handles.clear();
        }
    }
}

void TestTriggerEngine::triggerFailures()
{
    TriggerEngine engine;
    QVERIFY_THROWS_EXCEPTION(ETriggerTooLong, engine.addDataTrigger(std::string(22, 'a'), false));
    QVERIFY_THROWS_EXCEPTION(EBadTriggerHandle, engine.removeTrigger(0));
    const std::uint16_t h = engine.addDataTrigger("\n", false);
    engine.removeTrigger(h);
    QVERIFY_THROWS_EXCEPTION(EBadTriggerHandle, engine.removeTrigger(h));
    QVERIFY_THROWS_EXCEPTION(EBufferIsEmpty, engine.getChar());
    try {
        engine.getChar();
        QFAIL("a character from an empty buffer");
    } catch (const EAPDException &e) {
        QCOMPARE(QString::fromLatin1(e.what()), QStringLiteral("Buffer is empty"));
    }
}

QTEST_APPLESS_MAIN(TestTriggerEngine)
#include "tst_triggerengine.moc"
