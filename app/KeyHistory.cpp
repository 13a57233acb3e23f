/*
 * Keeps the key events in a deque that doubles as a table model, writes them out as CSV and shows
 * them in a window. The newest event is at the front, so a table row is also the index into the
 * deque. add() and clear() tell attached views through the model's begin and end calls, then emit
 * countsChanged(), on which the window rewrites its summary line. Saving runs from the file dialog
 * through save(), which takes its bytes from csv().
 */
#include "KeyHistory.h"

#include "Application.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QTableView>
#include <QVBoxLayout>

#include <stdexcept>
#include <utility>

namespace {

// The order is that of the table's columns, and headers and the fields in csv() must follow it.
// Columns comes last and so is their number.
enum Column { Time, Panel, Mode, Shown, KeyIn, Columns };

// "+01:00": the offset from UTC of the local time then.
QString utcOffset(const QDateTime &at)
{
    const int seconds = at.offsetFromUtc();
    // The sign is taken off before dividing, so that hours and minutes both come out positive:
    // -12600 seconds give 210 minutes and "-03:30".
    const int minutes = (seconds < 0 ? -seconds : seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString listed(const QDateTime &at)
{
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + utcOffset(at);
}

QString iso8601(const QDateTime &at)
{
    return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + utcOffset(at);
}

QString modeName(KeyForms::Mode mode)
{
    return mode == KeyForms::Mode::Line ? QStringLiteral("ohne Polling") : QStringLiteral("mit Polling");
}

// Seconds with milliseconds, the decimal sign given.
QString seconds(qint64 ms, QChar decimal)
{
    // The remainder is padded to three digits: 2007 ms become "2.007" with a point, where without
    // padding they would read "2.7".
    return QStringLiteral("%1%2%3").arg(ms / 1000).arg(decimal).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

const char *const headers[Columns] = {"Zeit", "Anzeige", "Betrieb", "Angezeigt", "Steckdauer (s)"};

} // namespace

KeyHistory::KeyHistory(QObject *parent) : QAbstractTableModel(parent) {}

// A full list loses its oldest event, the last row, before the new one goes in, so it never
// exceeds the limit. Removal and insertion are announced separately, each around its own change,
// because a view must be able to match the row numbers to the contents at every step.
void KeyHistory::add(KeyEvent event)
{
    if (events_.size() == limit) {
        const int last = static_cast<int>(limit) - 1;
        beginRemoveRows({}, last, last);
        events_.pop_back();
        endRemoveRows();
        ++dropped_;
    }
    beginInsertRows({}, 0, 0);
    events_.push_front(std::move(event));
    endInsertRows();
    // Sent once both the list and dropped_ are final, so that a listener reads numbers that belong
    // together.
    emit countsChanged();
}

void KeyHistory::clear()
{
    // A reset also covers a list that is already empty, for which there would be no valid range of
    // rows to remove.
    beginResetModel();
    events_.clear();
    dropped_ = 0;
    endResetModel();
    emit countsChanged();
}

QString csvField(const QString &text)
{
    if (!text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    // Inner quotes are doubled before the outer pair is added, or the outer ones would be doubled
    // too: a"b,c becomes "a""b,c".
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray KeyHistory::csv() const
{
    QString text;
    // Header and events both pass through here, so quoting and line ends are the same for every
    // record.
    const auto record = [&text](const QStringList &fields) {
        QStringList quoted;
        for (const QString &field : fields)
            quoted << csvField(field);
        text += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    QStringList header;
    for (const char *name : headers)
        header << QString::fromUtf8(name);
    record(header);
    // An event without a duration still gets its last field, an empty one, so each record has
    // five. The decimal sign is a point here, as a comma would force quotes around the number.
    for (const KeyEvent &e : events_)
        record({iso8601(e.at), e.panel, modeName(e.mode), e.shown,
                e.keyInMs ? seconds(*e.keyInMs, QLatin1Char('.')) : QString()});
    return text.toUtf8();
}

// QSaveFile writes to a temporary file and puts it in place of the target only at commit(). Each
// throw before that destroys the object uncommitted, which leaves an existing file as it was.
void KeyHistory::save(const QString &path) const
{
    QSaveFile file(path);
    // Builds the exception but leaves the throwing to the caller, who passes the error text
    // current at that moment.
    const auto failed = [&path](const QString &reason) {
        return std::runtime_error(
            QStringLiteral("Der Verlauf konnte nicht in „%1“ gespeichert werden: %2").arg(path, reason).toStdString());
    };
    // Unbuffered: a full disk takes part of a write without an error, which a buffer's flush at commit
    // would not report; the next part brings the system's reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw failed(file.errorString());
    const QByteArray data = csv();
    // One write may take only part of the data, so the loop goes on from what is done. Zero counts
    // as a failure as well, or the loop might never end.
    for (qint64 done = 0; done < data.size();) {
        const qint64 n = file.write(data.constData() + done, data.size() - done);
        if (n <= 0)
            throw failed(file.errorString()); // the unfinished file goes with the object
        done += n;
    }
    if (!file.commit())
        throw failed(file.errorString());
}

int KeyHistory::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and the cells of a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

int KeyHistory::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QVariant KeyHistory::data(const QModelIndex &index, int role) const
{
    // Roles other than the displayed text get an empty value, which leaves font, colour and
    // alignment to the view.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return {};
    const KeyEvent &e = events_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    case Time:
        return listed(e.at);
    case Panel:
        return e.panel;
    case Mode:
        return modeName(e.mode);
    case Shown:
        return e.shown;
    case KeyIn:
        // A decimal comma for the German display, unlike the point in the CSV.
        return e.keyInMs ? seconds(*e.keyInMs, QLatin1Char(',')) : QString();
    default:
        return {};
    }
}

QVariant KeyHistory::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= Columns)
        return {};
    return QString::fromUtf8(headers[section]);
}

// The window refers to the history without owning it, so the history must outlive it.
KeyHistoryWindow::KeyHistoryWindow(KeyHistory &history, QWidget *owner)
    : QDialog(owner), history_(history), counts_(new QLabel(this)), list_(new QTableView(this))
{
    setObjectName(QStringLiteral("KeyHistoryWindow"));
    setWindowTitle(QStringLiteral("Verlauf"));
    list_->setModel(&history_);
    list_->setAccessibleName(QStringLiteral("Schlüsselereignisse, neueste zuerst"));
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setStretchLastSection(true);
    // Fits the columns to the headers and to the events present now; later events do not resize
    // them.
    list_->resizeColumnsToContents();
    counts_->setAccessibleName(QStringLiteral("Umfang des Verlaufs"));

    auto *save = new QPushButton(QStringLiteral("Speichern …"), this);
    save->setObjectName(QStringLiteral("save"));
    auto *clear = new QPushButton(QStringLiteral("Leeren"), this);
    clear->setObjectName(QStringLiteral("clear"));
    auto *close = new QPushButton(QStringLiteral("Schließen"), this);
    // Without this, Enter on a focused button would press that button instead of the default one,
    // "Schließen".
    save->setAutoDefault(false);
    clear->setAutoDefault(false);
    close->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(save);
    buttons->addWidget(clear);
    buttons->addStretch();
    buttons->addWidget(close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(counts_);
    layout->addWidget(list_);
    layout->addLayout(buttons);
    resize(640, 360);

    using Application::guarded;
    connect(save, &QPushButton::clicked, this, guarded([this] { chooseFile(); }));
    connect(clear, &QPushButton::clicked, this, guarded([this] { history_.clear(); }));
    connect(close, &QPushButton::clicked, this, guarded([this] { QWidget::close(); }));
    connect(&history_, &KeyHistory::countsChanged, this, guarded([this] { showCounts(); }));
    showCounts();
}

QString KeyHistoryWindow::summary() const
{
    return counts_->text();
}

void KeyHistoryWindow::showCounts()
{
    QString text = QStringLiteral("%1 Ereignisse dieses Laufs, neueste zuerst").arg(history_.rowCount());
    // After 1005 events since the last clear, the line tells of 1000 listed and 5 dropped.
    if (history_.dropped() > 0)
        text += QStringLiteral("; %1 ältere verworfen (es bleiben die letzten %2)")
                    .arg(history_.dropped())
                    .arg(KeyHistory::limit);
    counts_->setText(text);
}

// The dialog does not wait: the port's events and the panels go on while the user chooses.
void KeyHistoryWindow::chooseFile()
{
    auto *dialog = new QFileDialog(this, QStringLiteral("Verlauf speichern"), QString(),
                                   QStringLiteral("CSV-Dateien (*.csv);;Alle Dateien (*)"));
    dialog->setObjectName(QStringLiteral("saveDialog"));
    // Each call makes a new dialog, which must delete itself or they would pile up until the
    // window goes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    dialog->selectFile(QStringLiteral("schluessel-verlauf.csv"));
    // The list is read when the file is chosen, so events that came while the dialog was open are
    // saved too. The guarded call takes no argument; the path is therefore captured, and the call
    // made at once.
    connect(dialog, &QFileDialog::fileSelected, this,
            [this](const QString &path) { Application::guarded([this, path] { history_.save(path); })(); });
    dialog->open();
}
