#include "Application.h"

#include "AppLog.h"
#include "LogFile.h"
#include "PortLog.h"
#include "Shutdown.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <optional>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#endif

Q_LOGGING_CATEGORY(lcError, "kellnerschloss.error", QtInfoMsg)
Q_LOGGING_CATEGORY(lcKey, "kellnerschloss.key", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEvents, "kellnerschloss.events", QtInfoMsg)
Q_LOGGING_CATEGORY(lcKeyboard, "kellnerschloss.keyboard", QtInfoMsg)

namespace Application {

namespace {

// The same text as the log's, for the box: the component's texts are UTF-8 (SystemText.h), as the
// log takes them.
QString messageOf(const std::exception_ptr &error)
{
    return QString::fromUtf8(failureText(error));
}

// Boxes belong to the main window: they stay in front of it, and closing it ends the program even
// while a box is open.
QWidget *mainWindow()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [](QWidget *w) { return qobject_cast<QMainWindow *>(w) != nullptr; });
    return it == windows.end() ? nullptr : *it;
}

// The error boxes open now, each with the failure it shows and that failure's text. It belongs to the
// application object and lives as long as that; a box leaves it when the box is destroyed, whether
// closed by OK or taken down with its window. A text is shown in one box at a time, so the text finds
// the box that shows it; the box that a failure's end closes is found by the failure itself, for
// another failure of the same text (a handler's) may be the one it shows. It keeps the one picture of
// the error icon that every box shows, too.
class OpenBoxes : public QObject {
public:
    static OpenBoxes &of(QCoreApplication *app)
    {
        static QPointer<OpenBoxes> boxes; // cleared when the application object takes it down
        if (boxes == nullptr)
            boxes = new OpenBoxes(app);
        return *boxes;
    }

    QMessageBox *withText(const QString &message) const
    {
        return find([&](const Shown &shown) { return shown.message == message; });
    }
    QMessageBox *showing(const std::exception_ptr &failure) const
    {
        return find([&](const Shown &shown) { return shown.failure == failure; });
    }
    QString message(QMessageBox *box) const { return boxes_.value(box).message; }

    void add(QMessageBox *box, const std::exception_ptr &failure, const QString &message)
    {
        boxes_.insert(box, {failure, message});
        connect(box, &QObject::destroyed, this, [this, box] { boxes_.remove(box); });
    }

    void change(QMessageBox *box, const std::exception_ptr &failure, const QString &message)
    {
        boxes_[box] = {failure, message};
    }

    // The style's error icon, drawn once for all boxes: a box given its icon by kind draws it anew, and
    // Qt 6.8 keeps each such drawing in its pixmap cache, about 12 KB for every box shown, long after
    // the box.
    QPixmap errorIcon(const QWidget *box)
    {
        const QStyle *style = box->style();
        const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
        const qreal ratio = box->devicePixelRatio();
        if (icon_.isNull() || icon_.devicePixelRatio() != ratio || icon_.size() != QSize(size, size) * ratio)
            icon_ = style->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, box).pixmap(QSize(size, size), ratio);
        return icon_;
    }

private:
    struct Shown {
        std::exception_ptr failure;
        QString message;
    };

    explicit OpenBoxes(QObject *app) : QObject(app) {}

    template <typename Match> QMessageBox *find(Match match) const
    {
        for (auto it = boxes_.cbegin(); it != boxes_.cend(); ++it)
            if (match(it.value()))
                return it.key();
        return nullptr;
    }

    QHash<QMessageBox *, Shown> boxes_;
    QPixmap icon_;
};

QMessageBox *makeErrorBox(const QString &message)
{
    const QString text = errorText(message);
    qCWarning(lcError).noquote() << text;
    auto *box = new QMessageBox(QMessageBox::NoIcon, title(), text, QMessageBox::Ok, mainWindow());
    box->setIconPixmap(OpenBoxes::of(QCoreApplication::instance()).errorIcon(box));
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// A standard descriptor that whoever started the program left closed would be given to the next file
// opened: the X connection, say, which the log would then write into.
void openClosedStandardStreams()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); // the lowest free descriptor: fd
#endif
}

// Qt's complaints that tell the technician nothing, left out of the log. Each error box under Wine:
// Qt's Windows theme asks for the system's error icon in three sizes, every ask fails with
// "QPixmap::fromWinHICON(), failed to GetIconInfo() (Invalid cursor handle.)", and the box is drawn
// with its icon all the same. On a screen of 144 DPI, for each size of the window's bitmap face (MS
// Sans Serif): "DirectWrite: CreateFontFaceFromHDC() failed (...) for QFontDef(...)", and Qt draws
// that text with GDI instead, nothing cut off; there is nothing to do about it.
bool uninformative(const QString &message)
{
    return message.startsWith(QLatin1String("QPixmap::fromWinHICON(), failed to GetIconInfo()")) ||
           message.startsWith(QLatin1String("DirectWrite: CreateFontFaceFromHDC() failed"));
}

// Installed after the log's handlers, so that it sees every message first and hands on the others.
class UninformativeLeftOut {
public:
    UninformativeLeftOut() { next = qInstallMessageHandler(handle); }
    UninformativeLeftOut(const UninformativeLeftOut &) = delete;
    UninformativeLeftOut &operator=(const UninformativeLeftOut &) = delete;
    ~UninformativeLeftOut() { qInstallMessageHandler(next); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (!uninformative(message))
            next(type, context, message);
    }
    static inline QtMessageHandler next = nullptr;
};

class FirstEventHook : public QObject {
public:
    FirstEventHook(QWidget *widget, int type, std::function<void()> hook)
        : QObject(widget), type_(type), hook_(std::move(hook))
    {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == type_) {
            watched->removeEventFilter(this);
            deleteLater();
            hook_();
        }
        return false;
    }

private:
    int type_;
    std::function<void()> hook_;
};

} // namespace

QString titleFor(const QString &executablePath)
{
    const QString name = QFileInfo(executablePath).fileName().section(QLatin1Char('.'), 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

QString title()
{
    return titleFor(QCoreApplication::applicationFilePath());
}

QString errorText(const QString &message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void HandleException(const std::exception_ptr &error) noexcept
{
    OpenBoxes &open = OpenBoxes::of(QCoreApplication::instance());
    const QString message = messageOf(error);
    if (open.withText(message) != nullptr)
        return;
    QMessageBox *box = makeErrorBox(message);
    // Not modal: a failure that repeats at every tick must not lock the user out of the menu that
    // stops it, or out of "Beenden".
    box->setWindowModality(Qt::NonModal);
    open.add(box, error, message);
    box->show();
}

void CloseErrorBox(const std::exception_ptr &error)
{
    if (QMessageBox *box = OpenBoxes::of(QCoreApplication::instance()).showing(error))
        box->accept();
}

void ReplaceErrorBox(const std::exception_ptr &shown, const std::exception_ptr &now)
{
    OpenBoxes &open = OpenBoxes::of(QCoreApplication::instance());
    QMessageBox *box = open.showing(shown);
    if (box == nullptr)
        return;
    const QString message = messageOf(now);
    if (message == open.message(box)) {
        open.change(box, now, message); // the same text, for the failure that lasts now
        return;
    }
    if (open.withText(message) != nullptr) {
        box->accept(); // another box shows it already
        return;
    }
    const QString text = errorText(message);
    qCWarning(lcError).noquote() << text;
    box->setText(text);
    open.change(box, now, message);
}

void onFirstEvent(QWidget *widget, int eventType, std::function<void()> hook)
{
    new FirstEventHook(widget, eventType, std::move(hook));
}

int Run(const char *programName, const std::function<std::unique_ptr<QWidget>()> &createMainWindow)
{
    openClosedStandardStreams();
#ifndef _WIN32
    // A log reader that goes away (`kellnerschloss 2>&1 | head`, a journal stream whose peer closed) must
    // fail the log's write, not end the program and leave its lock file behind.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int argc = 1;
    char name[] = "kellnerschloss";
    char *argv[] = {programName ? const_cast<char *>(programName) : name, nullptr};
    // The time goes before each line (logLine): the journal stamps what it keeps, a terminal or a file
    // does not. QT_MESSAGE_PATTERN still wins.
    qSetMessagePattern(QStringLiteral("%{type} %{category}: %{message}"));
    // Before the application object, which logs already: a stream that takes nothing must not stop it.
    LogFile log(LogFile::defaultPath(), LogFile::defaultMaxBytes);
    const LogFile::Installed logging(log);
    std::optional<StandardErrorLog> stream; // where the stream is the log
    if (log.path().isEmpty())
        stream.emplace(StandardErrorLog::defaultMaxBytes);
    const UninformativeLeftOut leftOut;
    QApplication app(argc, argv);
    try {
        const std::unique_ptr<QWidget> window = createMainWindow();
        Shutdown::closeOnRequest(*window);
        window->show();
        QApplication::exec();
    } catch (...) {
        // Whatever it is: one that is no std::exception would otherwise end the program without a word.
        makeErrorBox(messageOf(std::current_exception()))->exec();
    }
    return 0;
}

} // namespace Application
