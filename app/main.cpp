#include "Application.h"
#include "Unit1.h"

#include <QFont>

int main(int, char **argv)
{
    return Application::Run(argv[0], [] {
        // The window's fonts are those of its Windows original; take the nearest the machine has. A key
        // number fills its panel in the original's narrow bitmap font, so narrow faces come first.
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                                   {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans Narrow"),
                                    QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans"),
                                    QStringLiteral("DejaVu Sans")});
        return std::make_unique<TForm1>();
    });
}
