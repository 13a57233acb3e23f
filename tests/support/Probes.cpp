/*
 * Gathers what a test can observe of the program: its visible message boxes, the text of each box
 * as it is shown, and its port log lines. BoxLog filters the application's events and PortLog
 * replaces Qt's message handler, each from construction to destruction, so a BoxLog needs the
 * application object first. The captured log is one static list that every PortLog clears when it
 * starts.
 */
#include "Probes.h"

#include "LockProtocol.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QStyle>

#include <algorithm>
#include <cstring>

namespace Probes {

namespace {

void capturePortLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Messages of other categories are dropped while this handler is installed, not passed on to
    // the previous one.
    if (qstrcmp(context.category, "kellnerschloss.port") == 0)
        PortLog::lines() << (type == QtInfoMsg ? QStringLiteral("info ") : QStringLiteral("warning ")) + message;
}

} // namespace

PortLog::PortLog() : previous_(qInstallMessageHandler(capturePortLog))
{
    lines().clear();
}

PortLog::~PortLog()
{
    qInstallMessageHandler(previous_);
}

QStringList &PortLog::lines()
{
    static QStringList captured;
    return captured;
}

QList<QMessageBox *> errorBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

QStringList errorTexts()
{
    QStringList texts;
    for (QMessageBox *box : errorBoxes())
        texts << box->text();
    // topLevelWidgets() promises no order, so sorting gives tests a stable list to compare.
    texts.sort();
    return texts;
}

void closeErrorBoxes()
{
    for (QMessageBox *box : errorBoxes())
        box->accept();
    // A closed box deletes itself later, and its text may be shown again only once it is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool showsErrorIcon(const QMessageBox *box)
{
    const QStyle *style = box->style();
    const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
    const QPixmap icon = style->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, box)
                             .pixmap(QSize(size, size), box->devicePixelRatio());
    // Equal pixels need the same size and device pixel ratio, hence the pixmap made for this box
    // above.
    return !icon.isNull() && box->iconPixmap().toImage() == icon.toImage();
}

BoxLog::BoxLog()
{
    qApp->installEventFilter(this);
}

BoxLog::~BoxLog()
{
    qApp->removeEventFilter(this);
}

bool BoxLog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show)
        if (auto *box = qobject_cast<QMessageBox *>(watched))
            texts << box->text();
    // The event is only observed: false lets it go on to the box.
    return false;
}

QByteArray answer(const QByteArray &key, std::uint8_t covered)
{
    LockProtocol::Key bytes{};
    // A key shorter than the array leaves zeros at the end; a longer one is cut.
    std::memcpy(bytes.data(), key.constData(), std::min(bytes.size(), static_cast<std::size_t>(key.size())));
    const LockProtocol::Answer frame = LockProtocol::answer(bytes, covered);
    return {reinterpret_cast<const char *>(frame.data()), static_cast<qsizetype>(frame.size())};
}

} // namespace Probes
