#pragma once

#include "KeyForms.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QDialog>
#include <QString>

#include <cstddef>
#include <deque>
#include <optional>

class QLabel;
class QPushButton;
class QTableView;

// One key event of this run: a panel showed a key, or "OUT".
struct KeyEvent {
    QDateTime at;  // local time
    QString panel; // "Orvelo" or "Dallas"
    KeyForms::Mode mode;
    QString shown;
    std::optional<qint64> keyInMs; // for "OUT": how long the key shown before it was in
};

// This run's key events, newest first. Key numbers are waiters' credentials: the list lives in memory
// only, and only the user's "Speichern …" writes it out. It keeps the last `limit` events and counts the
// older ones it dropped, so that a flood of events costs a bounded amount of memory.
class KeyHistory : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr std::size_t limit = 1000;

    explicit KeyHistory(QObject *parent = nullptr);

    void add(KeyEvent event);
    void clear();
    qint64 dropped() const { return dropped_; } // since the start or the last clear
    const std::deque<KeyEvent> &events() const { return events_; }

    // The list as CSV (RFC 4180: CRLF line ends, fields quoted where they hold a quote, a comma or a
    // line end), a header row first, times in ISO 8601 with milliseconds and UTC offset; UTF-8.
    QByteArray csv() const;
    // Writes csv() to the file atomically: the file is either the old one or the whole new one. Throws,
    // naming the file and the system's reason, where it cannot be written.
    void save(const QString &path) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    void countsChanged();

private:
    std::deque<KeyEvent> events_;
    qint64 dropped_ = 0;
};

// A field of a CSV record as RFC 4180 writes it.
QString csvField(const QString &text);

// "Verlauf": the history's list with what it holds, "Speichern …" and "Leeren"; a dialog that waits
// for nothing, as the key details.
class KeyHistoryWindow : public QDialog {
    Q_OBJECT
public:
    KeyHistoryWindow(KeyHistory &history, QWidget *owner);

    QTableView *list() const { return list_; }
    QString summary() const;

private:
    void chooseFile();
    void showCounts();

    KeyHistory &history_;
    QLabel *counts_;
    QTableView *list_;
};
