#pragma once

#include "KeyForms.h"

#include <QDateTime>
#include <QDialog>

#include <vector>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// "Schlüssel-Details": the last key of one panel in every form that KeyForms makes, one row each, the
// text selectable and each form with its own copy button. The owner updates it with each new key. A
// dialog that waits for nothing: it stays over the window, which goes on, and Escape closes it.
class KeyDetails : public QDialog {
    Q_OBJECT
public:
    KeyDetails(const QString &panelName, QWidget *owner);

    // The reading and when it was read; none before the panel's first.
    void showReading(const KeyForms::Reading &reading, const QDateTime &at);
    void showNone();

    QString readAt() const;
    // Each row as "label: text", for the tests and the screen reader's order alike.
    QStringList rows() const;
    QPushButton *copyButton(int row) const;

private:
    struct Row {
        QLabel *label;
        QLineEdit *text;
        QPushButton *copy;
    };
    void showRows(const std::vector<KeyForms::Row> &rows);
    Row &row(std::size_t index);

    QLabel *readAt_;
    QGridLayout *grid_;
    std::vector<Row> rows_; // kept for the next key; the ones it needs not are hidden
    std::size_t shownRows_ = 0;
};

// Puts the text on the clipboard and, where the system has one (X11), in the primary selection.
void copyToClipboard(const QString &text);
