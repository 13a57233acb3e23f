// Shows the widest key lines in the window's Dallas panel, in whatever face fontconfig gives for the
// window's font, and prints how each one is shown: one JSON object a line.
#include "PortOne.h"
#include "TPanel.h"
#include "Unit1.h"

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <cstdio>
#include <utility>

namespace {

// The first and last column in which the picture differs from its top left pixel, the background.
std::pair<int, int> inkColumns(const QImage &image)
{
    const QRgb background = image.pixel(0, 0);
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(x, y) != background) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return {first, last};
}

// The text as the panel paints it, right-aligned, with room enough to the left for all of it.
QImage unclipped(const TPanel &panel, const QColor &background)
{
    QImage image(panel.width() * 3, panel.height(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(panel.shownFont());
    painter.setPen(panel.palette().color(panel.foregroundRole()));
    painter.drawText(QRect(QPoint(0, 0), image.size()), static_cast<int>(panel.alignment()), panel.text());
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    PortOne::enterPrivateNamespace(nullptr); // the window is never shown, yet port 1 is never the console
    QApplication app(argc, argv);
    TForm1 form;
    auto *panel = form.findChild<TPanel *>(QStringLiteral("Panel2"));
    const QFont designed = panel->font();
    const QFontMetricsF metrics(designed);

    QChar widest;
    for (const QChar digit : QStringLiteral("0123456789ABCDEF"))
        if (metrics.horizontalAdvance(digit) > metrics.horizontalAdvance(widest))
            widest = digit;
    const QString pair = QString(2, widest);
    const QStringList texts{
        QString(16, widest) + QStringLiteral("OUT"), QStringLiteral("CD").repeated(8) + QStringLiteral("OUT"),
        QStringLiteral("0123456789ABCDEFOUT"),       QStringLiteral("OUT"),
        QStringList(6, pair).join(QLatin1Char(' ')), QStringLiteral("281474976710655")};
    for (const QString &text : texts) {
        panel->setText(text);
        const QImage shot = panel->grab().toImage();
        const auto [first, last] = inkColumns(shot);
        const auto [fullFirst, fullLast] = inkColumns(unclipped(*panel, shot.pixelColor(0, 0)));
        const QFont shown = panel->shownFont();
        const QJsonObject line{
            {"text", text},
            {"family", QFontInfo(shown).family()},
            {"designedPixels", QFontInfo(designed).pixelSize()},
            {"shownPixels", QFontInfo(shown).pixelSize()},
            {"stretch", shown.stretch()},
            {"designed", shown == designed},
            {"advance", QFontMetricsF(shown).horizontalAdvance(text)},
            {"inside", panel->insideWidth()},
            {"ink", last - first + 1},
            {"unclippedInk", fullLast - fullFirst + 1},
        };
        std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    }
    return 0;
}
