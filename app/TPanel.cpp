#include "TPanel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace {

// Narrowed further, digits start to look alike; below this the font is made smaller instead.
constexpr int NarrowestStretch = QFont::Condensed;

bool fits(const QFont &font, const QString &text, int width)
{
    return QFontMetricsF(font).horizontalAdvance(text) <= width;
}

} // namespace

int TPanel::insideWidth() const
{
    return contentsRect().width() - 2 * margin(); // no indent: the panel has no frame
}

QFont TPanel::shownFont() const
{
    const QString shown = text();
    const int inside = insideWidth();
    QFont f = font();
    const qreal width = QFontMetricsF(f).horizontalAdvance(shown);
    if (width <= inside)
        return f;
    // Advances shrink about in step with the stretch, each glyph's rounded to whole pixels: start a
    // little above that estimate and narrow until the text fits.
    int stretch = std::clamp(static_cast<int>(std::floor(100.0 * inside / width)) + 3, NarrowestStretch, 99);
    for (f.setStretch(stretch); !fits(f, shown, inside) && stretch > NarrowestStretch; f.setStretch(--stretch)) {
    }
    for (int pixels = QFontInfo(f).pixelSize() - 1; !fits(f, shown, inside) && pixels > 1; --pixels)
        f.setPixelSize(pixels);
    return f;
}

void TPanel::paintEvent(QPaintEvent *event)
{
    const QFont shown = shownFont();
    if (shown == font()) {
        QLabel::paintEvent(event);
        return;
    }
    // As QLabel paints a plain text, in the fitted font.
    QPainter painter(this);
    drawFrame(&painter);
    painter.setFont(shown);
    const int m = margin();
    style()->drawItemText(&painter, contentsRect().adjusted(m, m, -m, -m),
                          static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())), palette(),
                          isEnabled(), text(), foregroundRole());
}
