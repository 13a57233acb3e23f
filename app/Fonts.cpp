#include "Fonts.h"

#include <QFont>
#include <QFontInfo>
#include <QLoggingCategory>
#include <QStringList>

#include <utility>

Q_LOGGING_CATEGORY(lcFonts, "kellnerschloss.fonts", QtInfoMsg)

namespace Fonts {

void substituteNearestFaces()
{
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans Narrow"),
                                QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans")});
    // Without any face every glyph is drawn as a box, keys and captions alike, and nothing else says so.
    // fontconfig names its generic families even then; no real face stands behind them.
    static const bool none = QFontInfo(QFont()).family().isEmpty();
    static bool said = false;
    if (none && !std::exchange(said, true))
        qCWarning(lcFonts, "no fonts found: every text is shown as boxes; install fonts-liberation");
}

} // namespace Fonts
