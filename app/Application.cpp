#include "Application.h"

#include "AppLog.h"
#include "LogFile.h"
#include "Shutdown.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <algorithm>
#include <optional>

Q_LOGGING_CATEGORY(lcError, "kellnerschloss.error", QtInfoMsg)
Q_LOGGING_CATEGORY(lcKey, "kellnerschloss.key", QtInfoMsg)

namespace Application {

namespace {

QString messageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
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

QMessageBox *makeErrorBox(const QString &message)
{
    const QString text = errorText(message);
    qCWarning(lcError).noquote() << text;
    auto *box = new QMessageBox(QMessageBox::Critical, title(), text, QMessageBox::Ok, mainWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// The texts of the error boxes open now. It belongs to the application object and lives as long as
// that; a box leaves it when the box is destroyed, whether closed by OK or taken down with its window.
class OpenBoxes : public QObject {
public:
    static OpenBoxes &of(QCoreApplication *app)
    {
        static QPointer<OpenBoxes> boxes; // cleared when the application object takes it down
        if (boxes == nullptr)
            boxes = new OpenBoxes(app);
        return *boxes;
    }

    bool contains(const QString &text) const { return texts_.contains(text); }

    void add(QObject *box, const QString &text)
    {
        texts_.insert(text);
        connect(box, &QObject::destroyed, this, [this, text] { texts_.remove(text); });
    }

private:
    explicit OpenBoxes(QObject *app) : QObject(app) {}

    QSet<QString> texts_;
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
    if (open.contains(message))
        return;
    QMessageBox *box = makeErrorBox(message);
    // Not modal: a failure that repeats at every tick must not lock the user out of the menu that
    // stops it, or out of "Beenden".
    box->setWindowModality(Qt::NonModal);
    open.add(box, message);
    box->show();
}

void CloseErrorBox(const std::exception_ptr &error)
{
    // A text is shown in one box at a time, so the text finds the box.
    const QString text = errorText(messageOf(error));
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible() && box->text() == text)
            box->accept();
}

void onFirstEvent(QWidget *widget, int eventType, std::function<void()> hook)
{
    new FirstEventHook(widget, eventType, std::move(hook));
}

int Run(const char *programName, const std::function<std::unique_ptr<QWidget>()> &createMainWindow)
{
    int argc = 1;
    char name[] = "kellnerschloss";
    char *argv[] = {programName ? const_cast<char *>(programName) : name, nullptr};
    // The journal stamps what it keeps, a terminal or a file does not. QT_MESSAGE_PATTERN still wins.
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd HH:mm:ss.zzz t} %{type} %{category}: %{message}"));
    QApplication app(argc, argv);
    LogFile log(LogFile::defaultPath(), LogFile::defaultMaxBytes);
    const LogFile::Installed logging(log);
    std::optional<StandardErrorLog> stream; // where the stream is the log
    if (log.path().isEmpty())
        stream.emplace(StandardErrorLog::defaultMaxBytes);
    try {
        const std::unique_ptr<QWidget> window = createMainWindow();
        Shutdown::closeOnRequest(*window);
        window->show();
        QApplication::exec();
    } catch (const std::exception &e) {
        makeErrorBox(QString::fromLocal8Bit(e.what()))->exec();
    }
    return 0;
}

} // namespace Application
