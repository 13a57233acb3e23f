/*
 * Fills one panel's dialog with the forms of its latest key. showReading() and showNone() both set
 * the line at the top and pass their rows to showRows(), which takes its widgets from row(); that
 * makes them on first need and keeps them for later keys. shownRows_ parts the rows in use from
 * the hidden ones behind them, and rows() and copyButton() go by it.
 */
#include "KeyDetails.h"

#include "Application.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

void copyToClipboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}

KeyDetails::KeyDetails(const QString &panelName, QWidget *owner)
    : QDialog(owner), readAt_(new QLabel(this)), grid_(new QGridLayout)
{
    setObjectName(QStringLiteral("KeyDetails") + panelName);
    setWindowTitle(QStringLiteral("Schlüssel-Details – %1").arg(panelName));
    readAt_->setAccessibleName(QStringLiteral("Gelesen"));
    readAt_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *close = new QPushButton(QStringLiteral("Schließen"), this);
    close->setDefault(true);
    // The local button hides the member function of the same name, so the call needs its QWidget::
    // to reach the dialog's own close().
    connect(close, &QPushButton::clicked, this, Application::guarded([this] { QWidget::close(); }));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(readAt_);
    layout->addLayout(grid_);
    layout->addStretch();
    layout->addWidget(close, 0, Qt::AlignRight);
    showNone();
}

void KeyDetails::showReading(const KeyForms::Reading &reading, const QDateTime &at)
{
    readAt_->setText(QStringLiteral("Gelesen %1 (%2)")
                         .arg(at.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss,zzz")),
                              reading.mode == KeyForms::Mode::Line ? QStringLiteral("ohne Polling")
                                                                   : QStringLiteral("mit Polling")));
    showRows(KeyForms::rows(reading));
}

void KeyDetails::showNone()
{
    readAt_->setText(QStringLiteral("Noch kein Schlüssel gelesen"));
    // An empty reading goes the same way as a real one, so each text of an earlier key is
    // overwritten or hidden.
    showRows(KeyForms::rows({}));
}

// Makes every missing row up to the index, so that a row's place in rows_ is also its line in the
// grid. The reference holds only until the next row is added, which may move the vector's
// contents.
KeyDetails::Row &KeyDetails::row(std::size_t index)
{
    while (rows_.size() <= index) {
        Row r{new QLabel(this), new QLineEdit(this), new QPushButton(QStringLiteral("Kopieren"), this)};
        r.text->setReadOnly(true);
        r.copy->setAutoDefault(false);
        r.label->setBuddy(r.text);
        // The click handler holds the line edit itself, since r is a local copy. It reads the text
        // when clicked, and so copies the key shown then.
        QLineEdit *text = r.text;
        connect(r.copy, &QPushButton::clicked, this, Application::guarded([text] { copyToClipboard(text->text()); }));
        const int at = static_cast<int>(rows_.size());
        grid_->addWidget(r.label, at, 0);
        grid_->addWidget(r.text, at, 1);
        grid_->addWidget(r.copy, at, 2);
        rows_.push_back(r);
    }
    return rows_[index];
}

void KeyDetails::showRows(const std::vector<KeyForms::Row> &rows)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row &r = row(i);
        const QString label = QString::fromStdString(rows[i].label);
        r.label->setText(label + QLatin1Char(':'));
        r.text->setText(QString::fromStdString(rows[i].text));
        // Wide enough for the whole text, a verdict too, and for 16 digits at the least.
        const QFontMetrics metrics = r.text->fontMetrics();
        r.text->setMinimumWidth(std::max(metrics.horizontalAdvance(r.text->text()),
                                         metrics.horizontalAdvance(QString(20, QLatin1Char('0')))) +
                                metrics.averageCharWidth() * 2);
        // setText() leaves the cursor at the end, which would scroll a long text to its tail.
        r.text->setCursorPosition(0);
        r.text->setAccessibleName(label);
        r.copy->setAccessibleName(label + QStringLiteral(" kopieren"));
        r.label->show();
        r.text->show();
        r.copy->setVisible(rows[i].copyable);
    }
    // After six rows, a reading with four hides rows 4 and 5 and sets shownRows_ to 4.
    for (std::size_t i = rows.size(); i < rows_.size(); ++i) {
        rows_[i].label->hide();
        rows_[i].text->hide();
        rows_[i].copy->hide();
    }
    shownRows_ = rows.size();
}

QString KeyDetails::readAt() const
{
    return readAt_->text();
}

QStringList KeyDetails::rows() const
{
    QStringList list;
    for (std::size_t i = 0; i < shownRows_; ++i)
        list << rows_[i].label->text() + QLatin1Char(' ') + rows_[i].text->text();
    return list;
}

QPushButton *KeyDetails::copyButton(int row) const
{
    // A negative row becomes a huge unsigned number and fails the range test, which gives nullptr.
    // isHidden() asks about the button alone; isVisible() would be false for each button while the
    // dialog is closed.
    const auto at = static_cast<std::size_t>(row);
    return at < shownRows_ && !rows_[at].copy->isHidden() ? rows_[at].copy : nullptr;
}
