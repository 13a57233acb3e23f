#pragma once

#include <QLabel>

// A display panel of the window. A key number must never be shown cut off: a text wider than the
// panel's inside in the panel's font is shown in that font narrowed, and if need be smaller, just
// enough to fit, for as long as that text is shown. The fitting is done when the panel is painted,
// so setting a text costs no more than a label's.
class TPanel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // The font the current text is shown in: the panel's own wherever the text fits.
    QFont shownFont() const;
    // The width the text may take: the panel's contents less its margins.
    int insideWidth() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};
