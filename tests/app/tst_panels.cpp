#include "Deadlines.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// No key number is cut off, whichever face fontconfig gives for the window's font: each row points
// fontconfig at one face alone and has the real window's panel show the widest key lines in it.
class TestPanels : public QObject {
    Q_OBJECT
private slots:
    void wholeTextIsShown_data();
    void wholeTextIsShown();
    void noFontsAtAllAreLogged();

private:
    static QString fontConfig(const QTemporaryDir &scratch, const QString &face);
    static void startProbe(QProcess &probe, const QString &config);
    static QByteArray noFontsLine() { return "kellnerschloss.fonts: no fonts found"; }
};

// A fontconfig file that gives the one face, or none at all where face is empty.
QString TestPanels::fontConfig(const QTemporaryDir &scratch, const QString &face)
{
    const QString fonts = scratch.filePath(QStringLiteral("fonts"));
    QDir().mkpath(fonts);
    if (!face.isEmpty())
        QFile::link(face, fonts + "/" + QFileInfo(face).fileName());
    QFile config(scratch.filePath(QStringLiteral("fonts.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return {};
    config.write(QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                "<fontconfig><dir>%1</dir><cachedir>%2</cachedir></fontconfig>\n")
                     .arg(fonts, scratch.filePath(QStringLiteral("cache")))
                     .toUtf8());
    return config.fileName();
}

// The probe on the offscreen platform, with fontconfig's file given.
void TestPanels::startProbe(QProcess &probe, const QString &config)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), config);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(PANEL_PROBE_PATH), {});
}

void TestPanels::wholeTextIsShown_data()
{
    QTest::addColumn<QString>("face");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("asDesigned"); // the usual case: every key line fits the face as it is
    const QString liberation = QStringLiteral("/usr/share/fonts/truetype/liberation/");
    const QString dejavu = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
    // The package's font (fonts-liberation), then the faces fontconfig's own dependencies bring.
    QTest::newRow("Liberation Sans Narrow") << liberation + "LiberationSansNarrow-Regular.ttf"
                                            << "Liberation Sans Narrow" << true;
    QTest::newRow("Liberation Sans") << liberation + "LiberationSans-Regular.ttf"
                                     << "Liberation Sans" << false;
    QTest::newRow("DejaVu Sans Condensed") << dejavu + "DejaVuSansCondensed.ttf"
                                           << "DejaVu Sans Condensed" << false;
    QTest::newRow("DejaVu Sans") << dejavu + "DejaVuSans.ttf"
                                 << "DejaVu Sans" << false;
    QTest::newRow("DejaVu Serif") << dejavu + "DejaVuSerif.ttf"
                                  << "DejaVu Serif" << false;
}

void TestPanels::wholeTextIsShown()
{
    QFETCH(QString, face);
    QFETCH(QString, family);
    QFETCH(bool, asDesigned);
    QVERIFY2(QFile::exists(face), qPrintable(face + " is missing: tools/setup.sh installs it"));
    const QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString config = fontConfig(scratch, face);
    QVERIFY(!config.isEmpty());

    QProcess probe;
    startProbe(probe, config);
    QVERIFY(probe.waitForFinished(Deadlines::scaled(60000)));
    QCOMPARE(probe.exitCode(), 0);
    QVERIFY(!probe.readAllStandardError().contains(noFontsLine()));
    const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), 6);
    for (const QByteArray &json : lines) {
        const QJsonObject line = QJsonDocument::fromJson(json).object();
        const QString text = line["text"].toString();
        qInfo("%s: %d px, stretch %d, %.1f of %d px, ink %d of %d columns", qPrintable(text),
              line["shownPixels"].toInt(), line["stretch"].toInt(), line["advance"].toDouble(), line["inside"].toInt(),
              line["ink"].toInt(), line["unclippedInk"].toInt());
        QCOMPARE(line["family"].toString(), family);
        QVERIFY2(line["advance"].toDouble() <= line["inside"].toInt(), qPrintable(text));
        // What the panel shows has all the ink of the same text drawn without a left edge (one
        // column of leeway for where the glyphs fall on the pixel grid).
        QVERIFY2(qAbs(line["ink"].toInt() - line["unclippedInk"].toInt()) <= 1, qPrintable(text));
        if (asDesigned) {
            QVERIFY2(line["designed"].toBool(), qPrintable(text));
            QCOMPARE(line["shownPixels"].toInt(), 19);
        }
    }
}

void TestPanels::noFontsAtAllAreLogged()
{
    const QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString config = fontConfig(scratch, QString());
    QVERIFY(!config.isEmpty());
    QProcess probe;
    startProbe(probe, config);
    QVERIFY(probe.waitForFinished(Deadlines::scaled(60000)));
    QCOMPARE(probe.readAllStandardError().count(noFontsLine()), 1);
}

QTEST_GUILESS_MAIN(TestPanels)
#include "tst_panels.moc"
